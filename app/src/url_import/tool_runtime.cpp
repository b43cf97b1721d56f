// The downloader tool runtime: the installed copy, the check with the service, and the
// download, verification, unpacking and activation of an offered package.
#include "url_import/tool_runtime.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <set>
#include <sstream>

#include "common/json/json_reader.hpp"
#include "common/crypto/ed25519.hpp"
#include "common/files/paths.hpp"
#include "common/crypto/sha256.hpp"
#include "common/text/text.hpp"
#include "common/time_util.hpp"
#include "common/text/utf8.hpp"
#include "common/crypto/uuid.hpp"
#include "runtime/runtime.hpp"
#include "service/http_client.hpp"
#include "url_import/hls_playlist.hpp"
#include "url_import/import_log.hpp"

namespace url_import {
using common::text::trim;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Bytes read per step in verify_sha256, which looks for a pause between steps. A larger piece
// makes a pause wait longer.
constexpr size_t kHashPiece = 131072;
// Upper bound, 1 MiB, handed to post_json for the answer to the update check.
constexpr size_t kMaxCheckAnswer = 1 << 20;


// Gives the general update failure code. Failures that callers must tell apart, such as a checksum
// mismatch or a missing runtime, are built directly with their own codes.
UrlImportError tool_error(std::string message) { return UrlImportError::make("yt_dlp_update_failed", std::move(message), "tool"); }

// Has three states: no usable manifest (both flags false), a manifest whose files or identity do
// not hold up (only manifest_parsed), and a usable copy (both). The runtime field is filled only
// in the last one, so check valid before reading it.
struct Installed {
  OnlineVideoRuntime runtime;
  bool manifest_parsed = false;
  bool valid = false;
};

// Holds the service's answer as received. Apart from status, any field may be absent, and
// install_offer checks for those it needs before dereferencing them.
struct Offer {
  std::string status;
  std::optional<std::string> version, downloadUrl, sha256, signature;
  std::optional<uint64_t> sizeBytes;
};

// A missing key, a null and a value of another type all come back as nullopt.
std::optional<std::string> text_field(const ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Reads at most limit + 1 bytes, so a longer file comes back cut, with no error. A file that
// cannot be opened gives an empty string, which the JSON parsers then reject.
std::string read_small(const fs::path& p, uint64_t limit) {
  std::ifstream in(p, std::ios::binary);
  std::string out(limit + 1, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

// There are three outcomes: true for a match, false for a mismatch, and an error when the file
// cannot be read or work is paused. Callers have to test the expected before the bool inside it.
std::expected<bool, UrlImportError> verify_sha256(const ImportServices& s, const fs::path& path, const std::string& expected) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(tool_error("Unable to read file for checksum: cannot open " + path.filename().string()));
  common::crypto::Hasher hasher;
  std::string buffer(kHashPiece, '\0');
  // The last read usually comes up short and sets the fail bit, yet its gcount bytes still have to
  // be hashed. That is why the update follows the read without a check in between.
  while (in) {
    if (s.rt->pause.is_work_paused()) return std::unexpected(UrlImportError::paused());
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    hasher.update(std::string_view(buffer.data(), static_cast<size_t>(in.gcount())));
  }
  // Reaching the end sets eof and fail as a matter of course; only bad marks a real read error.
  if (in.bad()) return std::unexpected(tool_error("Unable to read file for checksum: read failed"));
  const std::string digest = hasher.finish_hex();
  // The expected value is lowered first, so upper-case hex in a manifest or an offer still
  // matches. An empty expected value fails on its length.
  return digest.size() == expected.size() && common::text::to_lower_ascii(expected) == digest;
}

// Hashes both executables again on each call instead of relying on the manifest alone. Problems
// are not returned as errors; they show only as valid staying false.
Installed read_installed(const ImportServices& s, const fs::path& root) {
  Installed out;
  const fs::path manifest = root / "current" / "manifest.json";
  ordered_json j = common::json::parse_or_discarded<ordered_json>(read_small(manifest, kMaxManifestEntry));
  if (!j.is_object()) return out;
  const char* keys[] = {"toolName", "version", "platform", "sha256", "ytDlpPath", "ytDlpSha256", "denoPath", "denoSha256", "installedAt"};
  // Each key must be present as a string, which is what lets the lines below dereference
  // text_field without checking.
  for (const char* k : keys)
    if (!text_field(j, k)) return out;
  out.manifest_parsed = true;
  if (*text_field(j, "toolName") != kToolName || *text_field(j, "platform") != kToolPlatform) return out;
  const fs::path yt = *text_field(j, "ytDlpPath"), deno = *text_field(j, "denoPath");
  std::error_code ec;
  if (!fs::is_regular_file(yt, ec) || !fs::is_regular_file(deno, ec)) return out;
  auto yt_ok = verify_sha256(s, yt, *text_field(j, "ytDlpSha256"));
  if (!yt_ok || !*yt_ok) return out;
  auto deno_ok = verify_sha256(s, deno, *text_field(j, "denoSha256"));
  if (!deno_ok || !*deno_ok) return out;
  out.valid = true;
  // The final false is the updated flag: this copy was already there.
  out.runtime = {yt, deno, *text_field(j, "version"), false};
  return out;
}

// An empty optional means there is nothing to install, and an error means the check itself failed.
// ensure_yt_dlp treats the two differently.
std::expected<std::optional<Offer>, UrlImportError> check_for_update(ImportServices& s, const ToolUpdateRequest& request,
                                                                     const Installed& installed, const std::string& server) {
  // A copy that failed validation is sent as a null version, the same as having none. When valid
  // is true the version is set, so the dereference holds.
  ordered_json body = {{"clientVersion", KESTROVA_VERSION},
                       {"currentVersion", installed.valid ? ordered_json(*installed.runtime.version) : ordered_json()},
                       {"installId", request.installId ? ordered_json(*request.installId) : ordered_json()},
                       {"platform", kToolPlatform},
                       {"toolName", kToolName}};
  const ImportHttp http = import_http(s, request.proxyMode);
  const std::string url = service::normalize_server_url(server) + "/tools/check";
  // The job's error type is common::Error, so the HTTP failure is wrapped inside the lambda and
  // turned back into a UrlImportError below. Pause and cancel are kept apart there, because
  // ensure_yt_dlp must pass them on and not treat them as a failed check.
  auto sent = s.rt->pause.run_async<std::pair<long, std::string>>(
      [&](common::threads::JobContext& ctx) -> std::expected<std::pair<long, std::string>, common::Error> {
        auto answer = http.post_json(ctx, url, body.dump(), kMaxCheckAnswer);
        if (!answer) return std::unexpected(common::Error::failed(answer.error().message));
        return *answer;
      });
  if (!sent) {
    if (sent.error().is_paused() || sent.error().is_cancelled()) return std::unexpected(UrlImportError::paused(sent.error().message()));
    return std::unexpected(tool_error("Unable to check web video runtime updates: " + sent.error().message()));
  }
  // An answer outside 2xx counts as no offer, not as a failure, so an installed copy stays in use.
  if (sent->first < 200 || sent->first > 299) return std::optional<Offer>();
  ordered_json j = common::json::parse_or_discarded<ordered_json>(sent->second);
  if (!j.is_object() || !text_field(j, "status"))
    return std::unexpected(tool_error("Invalid web video runtime update response: missing field `status`"));
  Offer offer{*text_field(j, "status"), text_field(j, "version"), text_field(j, "downloadUrl"), text_field(j, "sha256"),
              text_field(j, "signature"), std::nullopt};
  // A negative, fractional or text size is ignored, and download_package then has no length to
  // compare with.
  if (auto it = j.find("sizeBytes"); it != j.end() && it->is_number_unsigned()) offer.sizeBytes = it->get<uint64_t>();
  if (offer.status != "update_available") return std::optional<Offer>();
  return std::optional<Offer>(offer);
}

// The version becomes a folder name under downloads and staging, so separators and ".." must not
// get through: "2026.01.01" passes, "a/b" and "1..2" do not. An empty version would name the
// parent folder and is refused too.
bool valid_version(const std::string& v) {
  if (v.empty() || v.find("..") != std::string::npos) return false;
  for (char c : v)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

// Streams the body straight into target. A failed transfer leaves the partial file behind; the
// next attempt at the same version opens it with trunc and starts over.
std::expected<void, UrlImportError> download_package(ImportServices& s, const ToolUpdateRequest& request, const Offer& offer,
                                                     const fs::path& target) {
  const ImportHttp http = import_http(s, request.proxyMode);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(tool_error("Unable to save web video runtime: cannot create " + target.filename().string()));
  // The sink callbacks can only answer false to stop the transfer, so the reason is kept here. It
  // is read before the transfer's own result, since it says more precisely what went wrong.
  std::optional<UrlImportError> failure;
  BodySink sink{.on_head = [&](const ResponseHead& head) {
                  if (head.status < 200 || head.status > 299) {
                    failure = tool_error("Unable to download the web video runtime.");
                    return false;
                  }
                  // Compared only when both sizes are known and the header parses. This ends a
                  // wrong download early; the checksum in install_offer still decides on the
                  // content.
                  if (const std::string* length = head.header("content-length"); length && offer.sizeBytes)
                    if (auto n = parse_unsigned(trim(*length)); n && *n != *offer.sizeBytes) {
                      failure = tool_error("Web video runtime download size did not match metadata.");
                      return false;
                    }
                  return true;
                },
                .on_piece = [&](std::string_view piece) {
                  out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
                  if (!out) failure = tool_error("Unable to save web video runtime: write failed");
                  return static_cast<bool>(out);
                }};
  auto sent = s.rt->pause.run_async<TransferResult>(
      [&](common::threads::JobContext& ctx) -> std::expected<TransferResult, common::Error> {
        auto result = http.get(ctx, *offer.downloadUrl, {}, sink);
        if (!result) return std::unexpected(common::Error::failed(result.error().message));
        return *result;
      });
  // Closing writes out the buffered tail, which verify_sha256 needs because it reads the file
  // through a stream of its own.
  out.close();
  if (failure) return std::unexpected(*failure);
  if (!sent) {
    if (sent.error().is_paused() || sent.error().is_cancelled()) return std::unexpected(UrlImportError::paused(sent.error().message()));
    return std::unexpected(tool_error("Unable to download web video runtime: " + sent.error().message()));
  }
  return {};
}

// Runs the program with --version. For deno the second word of the line is taken, otherwise the
// whole trimmed output. A program that cannot run, exits with failure or prints nothing usable
// gives nullopt.
std::optional<std::string> probe_version(ImportServices& s, const fs::path& exe, bool deno) {
  auto out = s.rt->workers.output({.program = exe.string(), .args = {"--version"}});
  if (!out || !out->status.success()) return std::nullopt;
  const std::string text = common::text::lossy_utf8(out->stdout_bytes);
  if (!deno) {
    std::string v(trim(text));
    return v.empty() ? std::nullopt : std::optional(v);
  }
  for (std::string_view line : split_lines(text)) {
    if (line.size() <= 4 || !line.starts_with("deno ")) continue;
    std::string_view rest = trim(line.substr(5));
    // For "deno 2.9.6 (stable)" the rest is "2.9.6 (stable)" and the cut leaves "2.9.6". Without a
    // space the position is npos, and substr keeps the whole text.
    const size_t space = rest.find_first_of(" \t");
    rest = rest.substr(0, space);
    if (!rest.empty()) return std::string(rest);
  }
  return std::nullopt;
}

// Files written through ofstream do not get the execute bit, so this has to run before
// probe_version can start them.
std::expected<void, UrlImportError> prepare_executable(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  if (ec) return std::unexpected(tool_error("Unable to inspect runtime: " + ec.message()));
  fs::permissions(p, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) return std::unexpected(tool_error("Unable to prepare runtime: " + ec.message()));
  return {};
}

}  // namespace

// Swaps folders by renaming: current to backup, then staging to current. Between the two renames
// only the backup exists, and ensure_yt_dlp puts it back on its next run if the process stops
// there. Staging must be on the same file system as root, because rename does not copy.
std::expected<void, UrlImportError> activate_runtime(const fs::path& root, const fs::path& staging) {
  std::error_code ec;
  const fs::path current = root / "current", backup = root / "current.backup";
  // A leftover backup has to go first, as a rename cannot replace a folder that has contents. If
  // the backup were the only copy this would delete it, so the caller must restore a lone backup
  // beforehand, as ensure_yt_dlp does.
  if (fs::exists(backup)) {
    fs::remove_all(backup, ec);
    if (ec) return std::unexpected(tool_error("Unable to clear runtime backup: " + ec.message()));
  }
  if (fs::exists(current)) {
    fs::rename(current, backup, ec);
    if (ec) return std::unexpected(tool_error("Unable to stage the current runtime: " + ec.message()));
  }
  fs::rename(staging, current, ec);
  if (!ec) {
    std::error_code ignored;
    // The new runtime is already in place, so failing to delete the old one is not reported; the
    // next activation clears it.
    fs::remove_all(backup, ignored);
    return {};
  }
  std::string suffix;
  // Puts the old runtime back when the new one could not be moved in. ec keeps the original
  // reason, and a second error variable lets the message carry both. If the rollback fails too,
  // the backup folder stays for ensure_yt_dlp to recover.
  if (fs::exists(backup)) {
    std::error_code rollback;
    fs::rename(backup, current, rollback);
    if (rollback) suffix = "; rollback failed: " + rollback.message();
  }
  return std::unexpected(tool_error("Unable to activate web video runtime: " + ec.message() + suffix));
}

namespace {

// Removes a folder with its contents when it goes out of scope.
struct DirectoryCleanup {
  // Clear this to keep the folder; an empty path makes the destructor do nothing.
  fs::path path;
  ~DirectoryCleanup() {
    std::error_code ec;
    // The error_code form keeps a file system error from being thrown out of the destructor.
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// The paths name the current folder although the text is written in staging, because activation
// renames the whole folder there. sha256 is the sum of the zip, while the component sums come from
// the package's own manifest. Every key here is one that read_installed requires as a string, so
// change the two together.
std::string manifest_text(const fs::path& root, const std::string& version, const Offer& offer, const ordered_json& package) {
  ordered_json m = {{"toolName", kToolName},
                    {"version", version},
                    {"platform", kToolPlatform},
                    {"sha256", *offer.sha256},
                    {"ytDlpPath", (root / "current" / "yt-dlp").string()},
                    {"ytDlpSha256", package["components"]["ytDlp"]["sha256"]},
                    {"denoPath", (root / "current" / "deno").string()},
                    {"denoSha256", package["components"]["deno"]["sha256"]},
                    {"installedAt", common::rfc3339_utc_now()}};
  return m.dump(2);
}

// Metadata, version order and signature are checked before anything is fetched or written. The
// package is then downloaded, matched to its checksum, unpacked in staging and renamed into place,
// so current is untouched until the last step.
std::expected<OnlineVideoRuntime, UrlImportError> install_offer(ImportServices& s, const ToolUpdateRequest& request,
                                                                const Installed& installed, const fs::path& root,
                                                                const Offer& offer) {
  if (!offer.version) return std::unexpected(tool_error("Web video runtime update metadata is incomplete."));
  const std::string version = *offer.version;
  if (!valid_version(version)) return std::unexpected(tool_error("Web video runtime version metadata is invalid."));
  if (!offer.downloadUrl || !offer.sha256) return std::unexpected(tool_error("Web video runtime update metadata is incomplete."));
  auto url = parse_url(trim(*offer.downloadUrl));
  if (!url || url->scheme != "https") return std::unexpected(tool_error("Web video runtime packages are only downloaded over HTTPS."));
  // Refuses a step back, for example from 2026.01.01 to 2025.12.31. An equal version goes through,
  // and without a valid installed copy there is nothing to compare with.
  if (installed.valid && installed.runtime.version && compare_versions(version, *installed.runtime.version) < 0)
    return std::unexpected(tool_error("The offered web video runtime is older than the installed one."));
  // The signed text covers the tool name, version and checksum. The URL is outside it, but the
  // downloaded bytes must hash to the signed checksum further down. With no public key configured
  // every offer is refused.
  if (s.tool_public_key.empty() || !offer.signature ||
      !common::crypto::verify_base64(s.tool_public_key, tool_offer_signed_text(version, *offer.sha256),
                                     *offer.signature))
    return std::unexpected(tool_error("Web video runtime package signature is not valid."));
  log(s.log, "info", std::string("url_import_tool_download_started toolName=") + kToolName + " toolVersion=" + version);
  const fs::path downloads = root / "downloads" / version;
  std::error_code ec;
  fs::create_directories(downloads, ec);
  if (ec) return std::unexpected(tool_error("Unable to create runtime download folder: " + ec.message()));
  // The download has its own name, so runtime.zip appears only after the checksum has matched.
  const fs::path partial = downloads / "runtime.zip.download", zip = downloads / "runtime.zip";
  if (auto got = download_package(s, request, offer, partial); !got) return std::unexpected(got.error());
  auto matches = verify_sha256(s, partial, *offer.sha256);
  if (!matches) return std::unexpected(matches.error());
  // A mismatch gets its own error code, separate from the other update failures, and the file is
  // dropped.
  if (!*matches) {
    fs::remove(partial, ec);
    return std::unexpected(UrlImportError::make("yt_dlp_checksum_failed", "Web video runtime checksum verification failed.", "tool"));
  }
  if (fs::exists(zip)) {
    fs::remove(zip, ec);
    if (ec) return std::unexpected(tool_error("Unable to replace cached web video runtime: " + ec.message()));
  }
  fs::rename(partial, zip, ec);
  if (ec) return std::unexpected(tool_error("Unable to cache web video runtime: " + ec.message()));
  // The random suffix gives each attempt an empty folder, so files left by an interrupted one
  // cannot mix in.
  const fs::path staging = root / "staging" / (version + "-" + common::crypto::uuid_v4());
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(tool_error("Unable to create runtime staging folder: " + ec.message()));
  // Set up before unpacking, so each error return below removes the half-filled folder.
  DirectoryCleanup cleanup{staging};
  if (auto valid = extract_and_validate_runtime_package(s, zip, staging, version); !valid) return std::unexpected(valid.error());
  // The validator does not hand back the manifest it parsed, so it is read again. manifest_text
  // can index the component checksums directly because validation has already matched them to the
  // files.
  auto package = common::json::parse<ordered_json>(read_small(staging / "runtime-manifest.json", kMaxManifestEntry));
  if (!package) return std::unexpected(tool_error("Invalid web video runtime manifest: " + package.error().message()));
  {
    // The enclosing block closes the file before the folder is renamed, and the explicit flush
    // brings out write errors that the destructor would hide.
    std::ofstream out(staging / "manifest.json", std::ios::binary | std::ios::trunc);
    out << manifest_text(root, version, offer, *package);
    if (!out.flush()) return std::unexpected(tool_error("Unable to write runtime manifest: write failed"));
  }
  if (auto activated = activate_runtime(root, staging); !activated) return std::unexpected(activated.error());
  // Staging has become current by now, so the cleanup has nothing left to remove.
  cleanup.path.clear();
  log(s.log, "info",
      std::string("url_import_tool_download_completed toolName=") + kToolName + " toolVersion=" + version);
  log(s.log, "info",
      std::string("url_import_tool_ready toolName=") + kToolName + " toolVersion=" + version + " updated=true");
  return OnlineVideoRuntime{root / "current" / "yt-dlp", root / "current" / "deno", version, true};
}

// Settles what happens when nothing gets installed. A valid copy is used as it is. Otherwise a
// required runtime is an error, while an optional one gives an empty runtime as a success, so
// callers must check its paths. The warning appears only when a manifest was there but its copy
// did not hold up.
std::expected<OnlineVideoRuntime, UrlImportError> without_update(const ImportServices& s, const Installed& installed,
                                                                 bool required) {
  if (installed.valid) {
    log(s.log, "info",
        std::string("url_import_tool_ready toolName=") + kToolName +
            " toolVersion=" + installed.runtime.version.value_or("unknown") + " updated=false");
    return installed.runtime;
  }
  if (installed.manifest_parsed) log(s.log, "warn", std::string("url_import_tool_invalid toolName=") + kToolName);
  if (required)
    return std::unexpected(UrlImportError::make("yt_dlp_missing", "Kestrova could not prepare the web video runtime.", "provider"));
  return OnlineVideoRuntime{};
}

}  // namespace

// Has to equal the signed text byte for byte, including the final newline. The checksum is
// lowered, so the letter case in an offer does not affect the signature.
std::string tool_offer_signed_text(const std::string& version, const std::string& sha256) {
  return std::string(kToolName) + "\n" + version + "\n" + common::text::to_lower_ascii(sha256) + "\n";
}

// Returns -1, 0 or 1, comparing part by part between dots. Numeric parts compare as numbers, so
// 1.9 is below 1.10, and missing parts count as 0, so 1.2 equals 1.2.0.
int compare_versions(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& v) {
    std::vector<std::string> out;
    std::stringstream ss(v);
    for (std::string p; std::getline(ss, p, '.');) out.push_back(p);
    return out;
  };
  const auto pa = parts(a), pb = parts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const std::string x = i < pa.size() ? pa[i] : "0", y = i < pb.size() ? pb[i] : "0";
    auto nx = parse_unsigned(x), ny = parse_unsigned(y);
    if (nx && ny) {
      if (*nx != *ny) return *nx < *ny ? -1 : 1;
    } else if (x != y) {
      // When either part is not a number both are compared as text: "1" sorts before "rc1". Equal
      // text moves on to the next part.
      return x < y ? -1 : 1;
    }
  }
  return 0;
}

// Only serverUrl is mandatory. An installId or proxyMode of the wrong type is treated as absent.
// An empty serverUrl is accepted here, and ensure_yt_dlp takes it to mean that no check is made.
std::expected<ToolUpdateRequest, common::Error> read_tool_update_request(const ordered_json& value) {
  if (!value.is_object())
    return std::unexpected(common::Error::invalid_input("invalid type: expected struct ToolUpdateRequest"));
  auto it = value.find("serverUrl");
  if (it == value.end()) return std::unexpected(common::Error::invalid_input("missing field `serverUrl`"));
  if (!it->is_string())
    return std::unexpected(common::Error::invalid_input("invalid type for `serverUrl`: expected a string"));
  ToolUpdateRequest r{it->get<std::string>(), text_field(value, "installId"), text_field(value, "proxyMode")};
  return r;
}

// Expects staging to exist and fills it with the three package files. On failure the files
// unpacked so far stay there, and removing them is up to the caller.
std::expected<void, UrlImportError> extract_and_validate_runtime_package(ImportServices& s, const fs::path& zip_path,
                                                                         const fs::path& staging, const std::string& version) {
  int err = 0;
  // The archive is only read, so zip_discard, which closes it without writing, fits as the deleter
  // on every path.
  std::unique_ptr<zip_t, decltype(&zip_discard)> z(zip_open(zip_path.c_str(), ZIP_RDONLY, &err), &zip_discard);
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, err);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return std::unexpected(tool_error("Invalid web video runtime package: " + text));
  }
  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  // Turns away odd archives before any entry is read. Completeness is settled after the loop, when
  // all three names must have been seen.
  if (count < 1 || count > 3) return std::unexpected(tool_error("Web video runtime package has an invalid file count."));
  std::set<std::string> seen;
  for (zip_int64_t i = 0; i < count; ++i) {
    if (s.rt->pause.is_work_paused()) return std::unexpected(UrlImportError::paused());
    zip_stat_t st;
    // libzip fills only the fields it knows and flags them in valid, so the flag is tested before
    // the name is used, and again for the size below.
    if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return std::unexpected(tool_error(std::string("Unable to read runtime package entry: ") + zip_strerror(z.get())));
    std::string name = common::text::lossy_utf8(st.name);
    // Treats backslashes as separators, so "..\x" is caught below as "../x".
    for (char& c : name)
      if (c == '\\') c = '/';
    if (name.starts_with('/') || name == ".." || name.starts_with("../") || name.find("/../") != std::string::npos ||
        name.ends_with("/.."))
      return std::unexpected(tool_error("Web video runtime package contains an unsafe path."));
    // Only the three known names at the top level pass, and insert reports a repeated one. The
    // name becomes a path under staging further down, so this test must come before the file is
    // opened.
    if (name.find('/') != std::string::npos || (name != "deno" && name != "yt-dlp" && name != "runtime-manifest.json") ||
        !seen.insert(name).second)
      return std::unexpected(tool_error("Web video runtime package contains unexpected files."));
    const uint64_t limit = name == "runtime-manifest.json" ? kMaxManifestEntry : kMaxExecutableEntry;
    // An entry that does not state its size is refused along with one that is too large.
    if (!(st.valid & ZIP_STAT_SIZE) || st.size > limit)
      return std::unexpected(tool_error("Web video runtime package entry is too large."));
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(z.get(), static_cast<zip_uint64_t>(i), 0), &zip_fclose);
    if (!file) return std::unexpected(tool_error(std::string("Unable to read runtime package entry: ") + zip_strerror(z.get())));
    std::ofstream out(staging / name, std::ios::binary | std::ios::trunc);
    std::string buffer(65536, '\0');
    uint64_t total = 0;
    for (;;) {
      if (s.rt->pause.is_work_paused()) return std::unexpected(UrlImportError::paused());
      const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
      if (n < 0) return std::unexpected(tool_error("Unable to extract runtime package: read failed"));
      if (n == 0) break;
      // Counts the bytes really unpacked, since the size tested above is only what the archive
      // states. The test comes before the write, so no more than the limit reaches the disk.
      total += static_cast<uint64_t>(n);
      if (total > limit) return std::unexpected(tool_error("Web video runtime package entry is too large."));
      out.write(buffer.data(), n);
    }
    if (!out.flush()) return std::unexpected(tool_error("Unable to extract runtime package: write failed"));
  }
  if (seen.size() != 3) return std::unexpected(tool_error("Web video runtime package is incomplete."));
  ordered_json m =
      common::json::parse_or_discarded<ordered_json>(read_small(staging / "runtime-manifest.json", kMaxManifestEntry));
  // Follows the keys down into the manifest and gives an empty string when one is missing or the
  // value is not a string. The comparisons below then fail without an exception.
  auto text_at = [&](std::initializer_list<const char*> path) -> std::string {
    const ordered_json* node = &m;
    for (const char* key : path) {
      if (!node->is_object() || !node->contains(key)) return {};
      node = &(*node)[key];
    }
    return node->is_string() ? node->get<std::string>() : std::string();
  };
  if (!m.is_object()) return std::unexpected(tool_error("Invalid web video runtime manifest: not a JSON object"));
  // schemaVersion has to be the number 1; the string "1" does not match, and a missing value
  // compares as null.
  const bool matches = m.value("schemaVersion", ordered_json()) == ordered_json(1) && text_at({"toolName"}) == kToolName &&
                       text_at({"version"}) == version && text_at({"platform"}) == kToolPlatform &&
                       text_at({"components", "ytDlp", "path"}) == "yt-dlp" && text_at({"components", "deno", "path"}) == "deno";
  if (!matches) return std::unexpected(tool_error("Web video runtime manifest does not match this release."));
  // The order matters: the checksum must match before the file is made executable, and the file
  // must be executable before it is started to ask for its version.
  for (const char* component : {"ytDlp", "deno"}) {
    const std::string file = component == std::string("ytDlp") ? "yt-dlp" : "deno";
    auto ok = verify_sha256(s, staging / file, text_at({"components", component, "sha256"}));
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return std::unexpected(tool_error("Web video runtime component checksum verification failed."));
    if (auto prepared = prepare_executable(staging / file); !prepared) return prepared;
    auto probed = probe_version(s, staging / file, file == "deno");
    // The program's own answer must equal the manifest's version text exactly; a program that
    // gives no answer fails as well.
    if (!probed || *probed != text_at({"components", component, "version"}))
      return std::unexpected(tool_error("Web video runtime component version verification failed."));
  }
  return {};
}

// Lets one call at a time check and install, then goes through recovery, the installed copy, the
// service check and the installation. A call that waited reads the installed copy only after
// getting the lock, so it sees what the previous one put in place.
std::expected<OnlineVideoRuntime, UrlImportError> ensure_yt_dlp(ImportServices& s, const ToolUpdateRequest& request,
                                                                bool required) {
  std::unique_lock<std::mutex> lock(s.tool_lock, std::defer_lock);
  // Polls every 50 ms, because blocking on the mutex would leave a pause unanswered while another
  // call downloads.
  while (!lock.try_lock()) {
    if (s.rt->pause.is_work_paused()) return std::unexpected(UrlImportError::paused());
    if (auto waited = s.rt->pause.wait(std::chrono::milliseconds(50)); !waited)
      return std::unexpected(UrlImportError::paused(waited.error().message()));
  }
  log(s.log, "info", std::string("url_import_tool_check_started toolName=") + kToolName);
  auto data = s.rt->app_paths.data_dir();
  if (!data) return std::unexpected(UrlImportError::make("storage_unavailable", data.error().message(), "tool"));
  const fs::path root = *data / "tools" / kToolName;
  std::error_code ec;
  // Restores the old runtime when an earlier activation stopped between its two renames. This must
  // come before read_installed, which looks only in current.
  if (!fs::exists(root / "current") && fs::exists(root / "current.backup")) {
    fs::rename(root / "current.backup", root / "current", ec);
    if (ec) return std::unexpected(tool_error("Unable to recover the previous runtime: " + ec.message()));
  }
  const Installed installed = read_installed(s, root);
  const std::string server(trim(request.serverUrl));
  if (server.empty()) return without_update(s, installed, required);
  auto offer = check_for_update(s, request, installed, server);
  if (!offer) {
    // A failed check is put off only when a valid copy can serve instead. A pause is passed on
    // even then, and without a valid copy the error is returned whether or not the runtime is
    // required.
    if (offer.error().is_paused() || !installed.valid) return std::unexpected(offer.error());
    log(s.log, "warn",
        std::string("url_import_tool_check_deferred toolName=") + kToolName + " errorCode=" + offer.error().code +
            " error=" + offer.error().message);
    return without_update(s, installed, required);
  }
  // The outer layer was the check's success; this tests the inner one, whether there is an offer
  // at all.
  if (!*offer) return without_update(s, installed, required);
  return install_offer(s, request, installed, root, **offer);
}

// All five keys are present in each answer, with null where there is no value. On failure only
// errorCode is filled, and an empty runtime from without_update shows null for version, path and
// errorCode alike.
ordered_json tool_status(const std::expected<OnlineVideoRuntime, UrlImportError>& outcome) {
  ordered_json out = {{"toolName", kToolName}, {"version", nullptr}, {"path", nullptr}, {"updated", false}, {"errorCode", nullptr}};
  if (!outcome) {
    out["errorCode"] = outcome.error().code;
    return out;
  }
  if (outcome->version) out["version"] = *outcome->version;
  // A path may hold bytes that are not valid UTF-8, which the JSON library refuses to write out,
  // so they are replaced first.
  if (outcome->yt_dlp) out["path"] = common::text::lossy_utf8(outcome->yt_dlp->string());
  out["updated"] = outcome->updated;
  return out;
}

}  // namespace url_import
