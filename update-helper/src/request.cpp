/*
 * Finds, reads and checks the request that tells the helper which update to install.
 * request_path_from_args takes the path from the arguments, read_request limits the size and loads
 * the text, and parse_request maps it to an UpdateRequest through the record definitions. Parsing
 * does not call validate_request, so a caller has to run that on the result before acting on it.
 * An unreadable file is reported as Error::failed, unacceptable content as Error::invalid_input.
 */
#include "request.hpp"

#include <algorithm>
#include <charconv>

#include "common/files/atomic_file.hpp"
#include "common/json/json_record.hpp"
#include "common/text/text.hpp"

namespace common::json {

using update_helper::UpdateRequest;
using update_helper::WindowBounds;

// Both specializations have to stand before parse_request, whose read_text call uses them; C++
// wants an explicit specialization declared before its first use. Each definition is a
// function-local static, built once on the first call and shared afterwards.
template <>
struct RecordDef<WindowBounds> {
  static const RecordDefinition<WindowBounds>& get() {
    static const RecordDefinition<WindowBounds> def = [] {
      RecordDefinition<WindowBounds> d;
      d.name = "WindowBounds";
      d.accept_array = false;
      d.fields.push_back(field("x", &WindowBounds::x, Presence::Required));
      d.fields.push_back(field("y", &WindowBounds::y, Presence::Required));
      d.fields.push_back(field("width", &WindowBounds::width, Presence::Required));
      d.fields.push_back(field("height", &WindowBounds::height, Presence::Required));
      return d;
    }();
    return def;
  }
};

template <>
struct RecordDef<UpdateRequest> {
  static const RecordDefinition<UpdateRequest>& get() {
    using R = UpdateRequest;
    static const RecordDefinition<R> def = [] {
      RecordDefinition<R> d;
      d.name = "UpdateRequest";
      d.accept_array = false;
      // Declaration order is the order in which a missing key is named.
      d.fields.push_back(field("schemaVersion", &R::schemaVersion, Presence::Required));
      d.fields.push_back(field("updateMode", &R::updateMode, Presence::Required));
      d.fields.push_back(field("environment", &R::environment, Presence::Required));
      d.fields.push_back(field("currentVersion", &R::currentVersion, Presence::Required));
      d.fields.push_back(field("targetVersion", &R::targetVersion, Presence::Required));
      d.fields.push_back(field("downloadUrl", &R::downloadUrl, Presence::Required));
      d.fields.push_back(field("sha256", &R::sha256, Presence::Required));
      d.fields.push_back(field("mainPid", &R::mainPid, Presence::Required));
      d.fields.push_back(field("installPath", &R::installPath, Presence::Required));
      d.fields.push_back(field("executablePath", &R::executablePath, Presence::Required));
      d.fields.push_back(field("relaunchAfterInstall", &R::relaunchAfterInstall, Presence::Required));
      d.fields.push_back(field("silent", &R::silent, Presence::Required));
      // The last three fields are not marked Required and validate_request looks at none of them,
      // so code that uses them must not count on a value.
      d.fields.push_back(field("sizeBytes", &R::sizeBytes));
      d.fields.push_back(field("releaseNotes", &R::releaseNotes));
      d.fields.push_back(field("mainWindowBounds", &R::mainWindowBounds));
      return d;
    }();
    return def;
  }
};

}  // namespace common::json

namespace update_helper {
namespace {

// The largest request file read: a request is a few hundred bytes plus its release notes.
constexpr size_t kMaxRequestBytes = 1 << 20;

// Comparing ranges instead of calling isalnum keeps the locale out of it and avoids undefined
// behaviour for negative char values.
bool version_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

}  // namespace

// The first "--request" wins and the argument after it is taken as it is. The bound i + 1 means a
// flag in last place, having no value, gives nullopt, and so does an empty list.
std::optional<std::string> request_path_from_args(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--request") return args[i + 1];
  return std::nullopt;
}

std::expected<UpdateRequest, common::Error> parse_request(std::string_view text) {
  auto parsed = common::json::read_text<UpdateRequest>(text);
  if (!parsed) return std::unexpected(common::Error::invalid_input(parsed.error().message));
  return *parsed;
}

std::expected<UpdateRequest, common::Error> read_request(const std::filesystem::path& path) {
  std::error_code ec;
  // On an error file_size returns the largest possible value, so without the !ec test a missing
  // file would be reported as too large. Such errors fall through to read_file, which supplies the
  // message.
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kMaxRequestBytes)
    return std::unexpected(common::Error::invalid_input("the request file is larger than 1 MiB"));
  auto text = common::files::read_file(path);
  if (!text) return std::unexpected(common::Error::failed(text.error().message));
  return parse_request(*text);
}

std::expected<std::string, common::Error> safe_version(std::string_view version) {
  // The empty string needs its own test because all_of is true for an empty range.
  if (version.empty() || !std::all_of(version.begin(), version.end(), version_char))
    return std::unexpected(common::Error::invalid_input("invalid update version"));
  return std::string(version);
}

// Collects each run of digits as a number and treats everything else as a separator, so
// "2.10.0-b7" gives {2, 10, 0, 7}. Text without digits gives an empty key.
std::vector<uint64_t> version_key(std::string_view version) {
  std::vector<uint64_t> key;
  size_t i = 0;
  while (i < version.size()) {
    if (version[i] < '0' || version[i] > '9') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < version.size() && version[end] >= '0' && version[end] <= '9') ++end;
    uint64_t value = 0;
    auto [ptr, err] = std::from_chars(version.data() + i, version.data() + end, value);
    if (err == std::errc() && ptr == version.data() + end) key.push_back(value);
    i = end;
  }
  return key;
}

bool newer_version(std::string_view target, std::string_view current) {
  const auto t = version_key(target);
  const auto c = version_key(current);
  for (size_t i = 0; i < std::min(t.size(), c.size()); ++i)
    if (t[i] != c[i]) return t[i] > c[i];
  return t.size() > c.size();
}

// Stops at the first rule broken, so the order below decides which message is reported.
std::expected<void, common::Error> validate_request(const UpdateRequest& r) {
  auto fail = [](const char* text) { return std::unexpected(common::Error::invalid_input(text)); };
  if (r.schemaVersion != 1) return fail("unsupported update request schema");
  if (r.updateMode == UpdateKind::Force && r.silent) return fail("forced updates cannot run silently");
  if (r.updateMode == UpdateKind::Other) return fail("invalid update mode");
  constexpr std::string_view kEnvironments[] = {"development", "test", "local", "production"};
  if (std::find(std::begin(kEnvironments), std::end(kEnvironments), r.environment) == std::end(kEnvironments))
    return fail("invalid update environment");
  if (!r.downloadUrl.starts_with("https://")) return fail("update download URL must use HTTPS");
  // A SHA-256 is 32 bytes, hence 64 hex digits. Both cases are accepted and the text is not
  // normalized, so comparing it with a computed digest has to allow for either.
  if (r.sha256.size() != 64 || !std::all_of(r.sha256.begin(), r.sha256.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      }))
    return fail("invalid update SHA256");
  // The character check comes before the comparison because version_key skips whatever is not a
  // digit and would not notice unsuitable characters.
  if (auto v = safe_version(r.currentVersion); !v) return std::unexpected(v.error());
  if (auto v = safe_version(r.targetVersion); !v) return std::unexpected(v.error());
  // Equal versions fail as well, so neither a downgrade nor a reinstallation of the same version
  // gets past this point.
  if (!newer_version(r.targetVersion, r.currentVersion))
    return fail("update target version is not newer than the installed version");
  // Trimming makes a path of nothing but blanks count as missing. Only the test uses the trimmed
  // text; the request keeps its paths as given.
  if (common::text::trimmed(r.installPath).empty() || common::text::trimmed(r.executablePath).empty())
    return fail("missing installation path");
  return {};
}

}  // namespace update_helper
