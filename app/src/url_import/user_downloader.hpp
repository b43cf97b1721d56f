#pragma once
// The video-site downloader on Linux: Debian's (or the user's own) `yt-dlp`, chosen in the
// settings or found on the search path, besides the signed runtime package that only a build
// with a signing key can install. Its `--version` is read within a bounded time and must not be
// older than the oldest yt-dlp that has every option of the program's command lines
// (kOldestYtDlp). It runs without `deno`: a recent yt-dlp finds its script runtime itself.
//
// Which one an import uses, in this order: the choice in the settings; the signed runtime
// (only in a build with a key); the first `yt-dlp` of the search path that answers like one
// (others before it are passed over, and the log names them).
// A broken choice is refused by name rather than passed over, so that the user learns why
// their own downloader is not used.
//
// The choice is recorded with the file's SHA-256 in "video-downloader.json" of the data
// directory (not in the settings record, which the page writes whole with save_config) and is
// checked again before every use: a file that changed is refused until it is chosen again. Its
// path comes only from the file dialog the program opens itself (choose_video_downloader); no
// command takes a downloader's path from the page.
//
//   auto tool = url_import::ensure_downloader(services, {serverUrl, installId, proxyMode}, true);
//   ... tool->yt_dlp; tool->deno only for the signed runtime ...
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/write_sandbox.hpp"
#include "url_import/url_import.hpp"

namespace url_import {

// The oldest yt-dlp the program's command lines work with: --retry-sleep (with its
// "linear=START::END" form) came in 2022.06.22; every other option is older.
inline constexpr const char* kOldestYtDlp = "2022.06.22";
inline constexpr std::string_view kDownloaderRecordName = "video-downloader.json";
// What a Linux user is told to do when no usable downloader is there.
inline constexpr const char* kInstallDownloader = "Install yt-dlp (sudo apt install yt-dlp) or choose it in Settings.";

// The downloader chosen in the settings, as recorded.
struct ChosenDownloader {
  std::string path;
  std::string sha256;  // lower case, of the file when it was chosen
  std::string version;
  std::string chosenAt;  // UNIX seconds as text

  bool operator==(const ChosenDownloader&) const = default;
};
std::expected<ChosenDownloader, common::Error> read_downloader_record(std::string_view text);
std::string downloader_record_text(const ChosenDownloader& chosen);

// The version `yt-dlp --version` printed: its first line, trimmed, when it reads as
// "YYYY.MM.DD" with at most one further dot-separated number (a nightly's); none otherwise.
std::optional<std::string> read_yt_dlp_version(std::string_view output);

// The downloader for an import or a preview (see the top). `required`: finding none is a
// failure (yt_dlp_missing, with what to install); otherwise a runtime without paths.
std::expected<OnlineVideoRuntime, UrlImportError> ensure_downloader(ImportServices& s, const ToolUpdateRequest& request,
                                                                   bool required);

// Checks `path` as a downloader (an executable regular file of the user or root whose
// --version is recent enough) and records it; a refused file leaves the earlier choice.
std::expected<ChosenDownloader, UrlImportError> choose_downloader(ImportServices& s, const std::filesystem::path& path);
// Forgets the choice (the file itself is left alone).
std::expected<void, common::Error> forget_downloader(ImportServices& s);

// The downloader's command made ready to run: in a write sandbox, so that it (and what it
// starts) may write only below `writable` (empty: nowhere but /dev/null), whatever a page or a
// broken tool makes it try; the sandbox is kept in `holder` until the worker has started, and
// where the kernel has none the command runs as it is and the log says so.
void prepare_downloader(const ImportServices& s, runtime::Command& command, std::vector<std::filesystem::path> writable,
                        std::optional<runtime::Ruleset>& holder);

// What the settings show: {"chosen": {path, version} or null, "inUse": {path, version, origin}
// or null, "message": why none can be used, or null}.
nlohmann::ordered_json downloader_status(ImportServices& s);

}  // namespace url_import
