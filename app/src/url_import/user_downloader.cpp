#include "url_import/user_downloader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/files/atomic_file.hpp"
#include "common/json/json_record.hpp"
#include "common/files/paths.hpp"
#include "common/crypto/sha256.hpp"
#include "common/text/text.hpp"
#include "common/time_util.hpp"
#include "common/text/utf8.hpp"
#include "runtime/bounded_output.hpp"
#include "runtime/runtime.hpp"
#include "url_import/hls_playlist.hpp"
#include "url_import/import_log.hpp"
#include "url_import/tool_runtime.hpp"

using url_import::ChosenDownloader;

template <>
struct common::json::RecordDef<ChosenDownloader> {
  static const RecordDefinition<ChosenDownloader>& get() {
    using D = ChosenDownloader;
    constexpr auto R = Presence::Required;
    static const RecordDefinition<D> def{"ChosenDownloader",
                                         {
                                             field("path", &D::path, R),
                                             field("sha256", &D::sha256, R),
                                             field("version", &D::version, R),
                                             field("chosenAt", &D::chosenAt),
                                         }};
    return def;
  }
};

namespace url_import {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* kOriginSettings = "settings";
constexpr const char* kOriginPath = "path";
constexpr size_t kShownAnswer = 60;

UrlImportError missing(std::string message) {
  return UrlImportError::make("yt_dlp_missing", std::move(message), "provider");
}

std::string name_of(const fs::path& path) { return common::text::lossy_utf8(path.native()); }

// The first line of a program's answer, trimmed.
std::string first_line(std::string_view answer) {
  const std::string text = common::text::lossy_utf8(answer);
  const auto lines = split_lines(text);
  return lines.empty() ? std::string() : std::string(common::text::trim(lines.front()));
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + 1)
    parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  return parts;
}

// A short, printable piece of what a program answered, for a message.
std::string shown(std::string_view answer) {
  std::string text = truncate_log_value(first_line(answer), kShownAnswer);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

std::expected<fs::path, common::Error> record_path(const ImportServices& s) {
  auto data = s.rt->app_paths.data_dir();
  if (!data) return std::unexpected(data.error());
  return *data / std::string(kDownloaderRecordName);
}

// The recorded choice; none when there is none. A damaged record is kept as ".corrupt" and
// read as none, as every state file is.
std::optional<ChosenDownloader> load_choice(const ImportServices& s) {
  auto path = record_path(s);
  if (!path) return std::nullopt;
  auto text = common::files::read_state_text(*path);
  std::string damage;
  if (!text) {
    damage = text.error().message();
  } else if (!*text) {
    return std::nullopt;
  } else if (auto chosen = read_downloader_record(**text)) {
    return *chosen;
  } else {
    damage = chosen.error().message();
  }
  s.log.write_line("warn", kCategory, "ignoring damaged " + std::string(kDownloaderRecordName), damage);
  common::files::keep_corrupt_copy(*path);
  return std::nullopt;
}

// An executable regular file (links followed) of the user or of root; why not otherwise.
std::expected<void, std::string> executable_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("it is not a regular file"));
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return std::unexpected(std::string("it belongs to another user"));
  if ((st.st_mode & S_IXUSR) == 0 || ::access(path.c_str(), X_OK) != 0)
    return std::unexpected(std::string("it is not executable"));
  return {};
}

// `yt-dlp --version`, within its time: the version, or the failure in the program's words.
std::expected<std::string, UrlImportError> probe_version(ImportServices& s, const fs::path& tool) {
  const std::string name = name_of(tool);
  runtime::Command command{.program = tool.string(), .args = {"--version"}, .dies_with_starter = true};
  std::optional<runtime::Ruleset> sandbox;
  prepare_downloader(s, command, {}, sandbox);
  auto out = runtime::output_within(s.rt->workers, std::move(command),
                                    {.within = s.tuning.tool_answer_within, .max_bytes = 64 * 1024});
  if (!out) return std::unexpected(missing("The video downloader " + name + " cannot be started: " + out.error().message()));
  if (s.rt->pause.is_work_paused()) return std::unexpected(UrlImportError::paused());
  if (out->timed_out)
    return std::unexpected(missing("The video downloader " + name + " did not answer --version within " +
                                   std::to_string(s.tuning.tool_answer_within.count() / 1000) + " s. " +
                                   kInstallDownloader));
  if (!out->output.status.success())
    return std::unexpected(missing("The video downloader " + name + " ended --version with status " +
                                   std::to_string(out->output.status.code().value_or(-1)) + ". " + kInstallDownloader));
  auto version = read_yt_dlp_version(out->output.stdout_bytes);
  if (!version)
    return std::unexpected(missing("The program " + name + " does not answer like yt-dlp (its --version printed \"" +
                                   shown(out->output.stdout_bytes) + "\"). " + kInstallDownloader));
  if (compare_versions(*version, kOldestYtDlp) < 0)
    return std::unexpected(missing("The video downloader " + name + " is yt-dlp " + *version +
                                   ", which is too old: Kestrova needs " + kOldestYtDlp +
                                   " or newer. Update yt-dlp or choose a newer one in Settings."));
  return *version;
}

OnlineVideoRuntime user_runtime(const fs::path& tool, std::string version, const char* origin) {
  OnlineVideoRuntime runtime;
  runtime.yt_dlp = tool;
  runtime.version = std::move(version);
  runtime.origin = origin;
  return runtime;
}

// The settings' choice while it is still the file that was chosen.
std::expected<OnlineVideoRuntime, UrlImportError> chosen_runtime(ImportServices& s, const ChosenDownloader& chosen) {
  const fs::path tool = chosen.path;
  if (auto usable = executable_file(tool); !usable)
    return std::unexpected(missing("The video downloader " + chosen.path + " chosen in Settings cannot be used (" +
                                   usable.error() + "); choose it again in Settings."));
  auto digest = common::crypto::file_sha256_hex(tool);
  if (!digest || *digest != chosen.sha256)
    return std::unexpected(
        missing("The video downloader " + chosen.path + " changed since it was chosen; choose it again in Settings."));
  auto version = probe_version(s, tool);
  if (!version) return std::unexpected(version.error());
  return user_runtime(tool, *version, kOriginSettings);
}

// Every executable `yt-dlp` of the search path's absolute folders, in their order.
std::vector<fs::path> on_search_path(const std::string& search_path) {
  std::vector<fs::path> found;
  for (std::string_view folder : split(search_path, ':')) {
    if (folder.empty() || folder.front() != '/') continue;  // relative entries are never searched
    const fs::path candidate = fs::path(folder) / "yt-dlp";
    if (executable_file(candidate) && std::find(found.begin(), found.end(), candidate) == found.end())
      found.push_back(candidate);
  }
  return found;
}

// The first of the search path's `yt-dlp` that answers like a recent enough yt-dlp: a broken one
// early on the path (a script that prints nothing, an old copy) does not hide a good one after
// it, and is named in the log. None answering: the first one's failure; none there: nothing.
std::optional<std::expected<OnlineVideoRuntime, UrlImportError>> runtime_on_search_path(ImportServices& s) {
  std::optional<UrlImportError> first_failure;
  for (const fs::path& tool : on_search_path(s.tool_search_path)) {
    auto version = probe_version(s, tool);
    if (version) return user_runtime(tool, *version, kOriginPath);
    if (version.error().is_paused()) return std::unexpected(version.error());
    log(s.log, "warn",
        "url_import_downloader_passed_over path=" + tool.string() + " reason=" + version.error().message);
    if (!first_failure) first_failure = version.error();
  }
  if (first_failure) return std::unexpected(*first_failure);
  return std::nullopt;
}

}  // namespace

std::expected<ChosenDownloader, common::Error> read_downloader_record(std::string_view text) {
  auto read = common::json::read_text<ChosenDownloader>(text);
  if (!read) return std::unexpected(common::Error::invalid_input(read.error().message));
  return *read;
}

std::string downloader_record_text(const ChosenDownloader& chosen) { return common::json::write_pretty(chosen); }

std::optional<std::string> read_yt_dlp_version(std::string_view output) {
  const std::string line = first_line(output);
  // YYYY.MM.DD, then at most one more number.
  const std::vector<std::string_view> parts = split(line, '.');
  if (parts.size() < 3 || parts.size() > 4) return std::nullopt;
  const size_t widths[] = {4, 2, 2, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty() || parts[i].size() > 12 || parts[i].find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    if (widths[i] != 0 && parts[i].size() != widths[i]) return std::nullopt;
  }
  return line;
}

std::expected<OnlineVideoRuntime, UrlImportError> ensure_downloader(ImportServices& s, const ToolUpdateRequest& request,
                                                                   bool required) {
  if (auto chosen = load_choice(s)) return chosen_runtime(s, *chosen);
  std::optional<UrlImportError> runtime_failure;
  if (!s.tool_public_key.empty()) {
    auto runtime = ensure_yt_dlp(s, request, false);
    if (runtime && runtime->yt_dlp && runtime->deno) return *runtime;
    if (!runtime) {
      if (runtime.error().is_paused()) return std::unexpected(runtime.error());
      runtime_failure = runtime.error();
    }
  }
  if (auto found = runtime_on_search_path(s)) return *found;
  if (runtime_failure) return std::unexpected(*runtime_failure);
  if (!required) return OnlineVideoRuntime{};
  return std::unexpected(missing(std::string("Kestrova could not find the video downloader yt-dlp. ") + kInstallDownloader));
}

std::expected<ChosenDownloader, UrlImportError> choose_downloader(ImportServices& s, const fs::path& given) {
  const std::string name = name_of(given);
  auto refused = [&](const std::string& why) { return missing("Cannot use " + name + " as the video downloader: " + why); };
  if (given.empty() || !given.is_absolute()) return std::unexpected(refused("it is not a full path"));
  if (!common::json::valid_utf8(given.native())) return std::unexpected(refused("its path is not valid UTF-8"));
  const fs::path tool = given.lexically_normal();
  if (auto usable = executable_file(tool); !usable) return std::unexpected(refused(usable.error()));
  auto version = probe_version(s, tool);
  if (!version) return std::unexpected(version.error());
  auto digest = common::crypto::file_sha256_hex(tool);
  if (!digest) return std::unexpected(refused(digest.error().message()));
  ChosenDownloader chosen{tool.string(), *digest, *version, common::unix_seconds_text()};
  auto path = record_path(s);
  if (!path) return std::unexpected(UrlImportError::make("storage_unavailable", path.error().message(), "tool"));
  if (auto written = common::files::write_atomically(*path, downloader_record_text(chosen)); !written)
    return std::unexpected(UrlImportError::make("storage_unavailable", written.error().message(), "tool"));
  log(s.log, "info", "url_import_downloader_chosen path=" + chosen.path + " version=" + chosen.version);
  return chosen;
}

std::expected<void, common::Error> forget_downloader(ImportServices& s) {
  auto path = record_path(s);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  return {};
}

void prepare_downloader(const ImportServices& s, runtime::Command& command, std::vector<fs::path> writable,
                        std::optional<runtime::Ruleset>& holder) {
  writable.insert(writable.end(), s.TEST_downloader_writable.begin(), s.TEST_downloader_writable.end());
  auto ruleset = runtime::Ruleset::make(writable);
  if (!ruleset) {
    log(s.log, "warn", "url_import_downloader_unsandboxed reason=" + ruleset.error().message());
    return;
  }
  holder = std::move(*ruleset);
  command.write_ruleset_fd = holder->fd();
  command.dies_with_starter = true;
}

ordered_json downloader_status(ImportServices& s) {
  ordered_json out = {{"chosen", nullptr}, {"inUse", nullptr}, {"message", nullptr}};
  if (auto chosen = load_choice(s)) out["chosen"] = {{"path", chosen->path}, {"version", chosen->version}};
  auto in_use = ensure_downloader(s, {"", std::nullopt, std::nullopt}, true);
  if (!in_use) {
    out["message"] = in_use.error().message;
  } else {
    out["inUse"] = {{"path", in_use->yt_dlp ? common::text::lossy_utf8(in_use->yt_dlp->native()) : std::string()},
                    {"version", in_use->version ? ordered_json(*in_use->version) : ordered_json()},
                    {"origin", in_use->origin}};
  }
  return out;
}

}  // namespace url_import
