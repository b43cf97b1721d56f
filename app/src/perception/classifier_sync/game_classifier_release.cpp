#include "perception/classifier_sync/game_classifier_release.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "common/json/json_record.hpp"
#include "common/crypto/sha256.hpp"
#include "common/text/text.hpp"
#include "local_ai/resources/resource_manager.hpp"
#include "perception/file_io.hpp"

namespace fs = std::filesystem;
using common::Error;

namespace {

constexpr size_t kHashBlock = 64 * 1024;

// Digest of the file, read 64 KiB at a time with one buffer.
std::expected<std::string, Error> file_digest(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::failed(std::generic_category().message(errno)));
  common::crypto::Hasher hasher;
  std::vector<char> buffer(kHashBlock);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(Error::failed(std::generic_category().message(err)));
    }
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return hasher.finish_hex();
}

}  // namespace

namespace perception::classifier_sync {

namespace {

constexpr size_t kMaxNameLength = 128;

constexpr std::array<std::string_view, 3> kModels = {"game_identity", "game_genre", "game_scene"};
constexpr std::array<std::string_view, 3> kModelFiles = {"manifest.json", "best.onnx", "label_map.json"};
constexpr std::array<std::string_view, 2> kRules = {"config/genre-map.json", "config/coarse-genre-bridge.json"};

// A prompt family: the listed path must start with `prefix` and end with `suffix`.
struct PromptFamily {
  std::string_view prefix;
  std::string_view suffix;
  std::string_view label;
};
constexpr std::array<PromptFamily, 3> kPromptFamilies = {{
    {"config/games/", ".md", "game highlight prompts"},
    {"config/genres/", "/highlight-prompt.md", "genre highlight prompts"},
    {"config/tags/", "/highlight-addendum.md", "tag highlight prompts"},
}};

std::unexpected<Error> refused_bundle(std::string message) {
  return std::unexpected(Error::invalid_input(std::move(message)));
}

bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

bool listed(const std::vector<BundleEntry>& entries, std::string_view path) {
  return std::any_of(entries.begin(), entries.end(), [&](const BundleEntry& e) { return e.path == path; });
}

bool is_integer_one(const common::json::Node& node) {
  using K = common::json::Node::Kind;
  return (node.kind == K::UInt && node.uint_value == 1) || (node.kind == K::Int && node.int_value == 1);
}

const common::json::Node* member(const common::json::Node& object, std::string_view key) {
  if (object.kind != common::json::Node::Kind::Object) return nullptr;
  const common::json::Node* found = nullptr;
  for (const auto& m : object.members)
    if (m.key == key) found = &m.value;  // of a key given twice the later counts
  return found;
}

}  // namespace

bool valid_version_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), name_char);
}

bool safe_bundle_path(std::string_view path) {
  if (path.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find('/', start);
    const std::string_view segment = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (!valid_version_name(segment)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::expected<std::vector<BundleEntry>, Error> read_bundle(std::string_view text, std::string_view expected_version) {
  auto parsed = common::json::parse_node(text);
  if (!parsed) return refused_bundle(parsed.error().message);
  const common::json::Node* schema = member(*parsed, "schema_version");
  const common::json::Node* version = member(*parsed, "version");
  if (schema == nullptr || !is_integer_one(*schema) || version == nullptr ||
      version->kind != common::json::Node::Kind::String || version->string != expected_version)
    return refused_bundle("Invalid classifier bundle version");
  const common::json::Node* files = member(*parsed, "files");
  if (files == nullptr || files->kind != common::json::Node::Kind::Object)
    return refused_bundle("Missing bundle file hashes");
  std::vector<BundleEntry> entries;
  entries.reserve(files->members.size());
  for (const auto& m : files->members) {
    BundleEntry entry{m.key, std::nullopt};
    if (m.value.kind == common::json::Node::Kind::String) entry.sha256 = m.value.string;
    auto same = std::find_if(entries.begin(), entries.end(), [&](const BundleEntry& e) { return e.path == m.key; });
    if (same != entries.end()) {
      *same = std::move(entry);
    } else {
      entries.push_back(std::move(entry));
    }
  }
  std::sort(entries.begin(), entries.end(), [](const BundleEntry& a, const BundleEntry& b) { return a.path < b.path; });
  return entries;
}

std::expected<void, Error> check_listed(const std::vector<BundleEntry>& entries) {
  for (std::string_view model : kModels)
    for (std::string_view file : kModelFiles)
      if (!listed(entries, "models/" + std::string(model) + "/" + std::string(file)))
        return refused_bundle("Incomplete classifier models");
  for (std::string_view rule : kRules)
    if (!listed(entries, rule)) return refused_bundle("Incomplete classifier rules");
  for (const PromptFamily& family : kPromptFamilies) {
    const bool found = std::any_of(entries.begin(), entries.end(), [&](const BundleEntry& e) {
      return e.path.starts_with(family.prefix) && e.path.ends_with(family.suffix);
    });
    if (!found) return refused_bundle("Classifier bundle is missing " + std::string(family.label));
  }
  return {};
}

std::expected<void, Error> verify(const fs::path& release_dir, std::string_view expected_version) {
  auto text = perception::read_file(release_dir / kBundleFile);
  if (!text) return std::unexpected(text.error());
  auto entries = read_bundle(*text, expected_version);
  if (!entries) return std::unexpected(entries.error());
  for (const BundleEntry& entry : *entries) {
    if (!safe_bundle_path(entry.path)) return refused_bundle("Unsafe classifier bundle path");
    if (!entry.sha256) return refused_bundle("Invalid bundle hash");
    if (auto same = perception::classifier_sync::verify_archive_hash(release_dir / entry.path, *entry.sha256); !same)
      return same;
  }
  return check_listed(*entries);
}

std::expected<fs::path, Error> active(const local_ai::resources::ResourceStore& store, const fs::path& data_dir) {
  const auto manager = local_ai::resources::ResourceManager::create(store, data_dir);
  auto installation = manager.installed(kResourceId);
  if (!installation) return std::unexpected(installation.error());
  if (!*installation) return std::unexpected(Error::not_found("Game classifier model is not installed"));
  const auto& record = **installation;
  if (record.installed_paths.empty())
    return std::unexpected(Error::not_found("Game classifier installation has no release path"));
  const fs::path& release = record.installed_paths.front();
  if (auto valid = verify(release, record.manifest.version); !valid) return std::unexpected(valid.error());
  return release;
}

std::optional<fs::path> latest_valid_cached(const fs::path& data_dir) {
  struct Candidate {
    fs::path path;
    fs::file_time_type modified;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir / kStoreFolder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!common::json::valid_utf8(name) || name.starts_with('.') || !valid_version_name(name)) continue;
    std::error_code kind_ec;
    if (!it->is_directory(kind_ec)) continue;
    std::error_code time_ec;
    auto modified = fs::last_write_time(it->path(), time_ec);
    if (time_ec) modified = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    candidates.push_back({it->path(), modified});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
  for (const Candidate& c : candidates)
    if (verify(c.path, c.path.filename().string())) return c.path;
  return std::nullopt;
}

std::expected<fs::path, Error> bundled_fallback_config(const fs::path& data_dir) {
  const fs::path config = data_dir / "bundled-game-classifier" / "config";
  for (std::string_view folder : {"games", "genres", "tags"}) {
    std::error_code ec;
    fs::create_directories(config / folder, ec);
    if (ec) return std::unexpected(Error::failed(ec.message()));
  }
  return config;
}

}  // namespace perception::classifier_sync

namespace perception::classifier_sync {

std::expected<void, Error> verify_archive_hash(const fs::path& path, std::string_view expected_sha256) {
  auto actual = file_digest(path);
  if (!actual) return std::unexpected(actual.error());
  const std::string expected = common::text::to_lower_ascii(expected_sha256);
  if (expected == *actual) return {};
  return std::unexpected(Error::invalid_input("game config archive SHA-256 mismatch expected=" + expected +
                                              " actual=" + *actual));
}

}  // namespace perception::classifier_sync
