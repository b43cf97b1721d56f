#include "pipeline/graph/artifact.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <system_error>

#include "common/files/quiet_files.hpp"
#include "common/json/json_record.hpp"
#include "common/json/json_value.hpp"
#include "common/crypto/sha256.hpp"
#include "common/text/utf8.hpp"

namespace fs = std::filesystem;

namespace pipeline::graph {

namespace {

using common::files::os_error_text;

// Reads a whole file into memory.
std::expected<std::string, std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(os_error_text(errno ? errno : ENOENT));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(os_error_text(errno ? errno : EIO));
  return bytes;
}

std::expected<void, std::string> collect_inner(const fs::path& root, const fs::path& folder,
                                               std::vector<std::pair<std::string, fs::path>>& out,
                                               std::set<std::pair<dev_t, ino_t>>& active) {
  std::error_code ec;
  // A folder reached again through a link to one of its own ancestors ends that branch.
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (!active.insert({st.st_dev, st.st_ino}).second) return {};
  }
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(os_error_text(ec.value()));
    const fs::path p = it->path();
    std::error_code sec;
    auto status = fs::status(p, sec);
    if (!sec && fs::is_directory(status)) {
      if (auto r = collect_inner(root, p, out, active); !r) return r;
    } else if (!sec && fs::is_regular_file(status)) {
      // Outside the root only when the relative path climbs out of it; "..notes" is inside.
      fs::path rel = p.lexically_relative(root);
      bool outside = rel.empty() || *rel.begin() == "..";
      std::string name = outside ? p.native() : rel.native();
      name = common::text::lossy_utf8(name);
      std::replace(name.begin(), name.end(), '\\', '/');
      out.emplace_back(std::move(name), p);
    }
  }
  if (ec) return std::unexpected(os_error_text(ec.value()));
  active.erase({st.st_dev, st.st_ino});
  return {};
}

}  // namespace

std::expected<void, common::Error> collect_files(const fs::path& root, const fs::path& folder,
                                                 std::vector<std::pair<std::string, fs::path>>& out) {
  std::set<std::pair<dev_t, ino_t>> active;
  if (auto r = collect_inner(root, folder, out, active); !r) return std::unexpected(common::Error::failed(r.error()));
  return {};
}

std::expected<std::pair<std::string, uint64_t>, common::Error> hash_path(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (!ec && fs::is_regular_file(status)) {
    auto bytes = read_whole(path);
    if (!bytes) return std::unexpected(common::Error::failed(bytes.error()));
    return std::pair{common::crypto::sha256_hex(*bytes), static_cast<uint64_t>(bytes->size())};
  }
  if (!ec && fs::is_directory(status)) {
    std::vector<std::pair<std::string, fs::path>> files;
    if (auto r = collect_files(path, path, files); !r) return std::unexpected(r.error());
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    common::crypto::Hasher d;
    uint64_t size = 0;
    for (const auto& [name, full] : files) {
      auto bytes = read_whole(full);
      if (!bytes) return std::unexpected(common::Error::failed(bytes.error()));
      d.update(name);
      const char zero = 0;
      d.update(&zero, 1);
      d.update(*bytes);
      uint64_t n = bytes->size();
      size = size > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max() : size + n;
    }
    return std::pair{d.finish_hex(), size};
  }
  return std::unexpected(
      common::Error::not_found("Artifact does not exist: " + common::text::lossy_utf8(path.native())));
}

bool artifact_is_current(const ArtifactRef& a) {
  auto h = hash_path(a.path);
  return h && h->first == a.sha256 && h->second == a.size_bytes;
}

bool artifact_is_available(const ArtifactRef& a) {
  std::error_code ec;
  auto status = fs::status(a.path, ec);
  if (ec) return false;
  if (fs::is_directory(status)) return true;
  if (!fs::is_regular_file(status)) return false;
  auto size = fs::file_size(a.path, ec);
  return !ec && size == a.size_bytes;
}

bool same_path(const fs::path& a, const fs::path& b) {
  if (std::equal(a.begin(), a.end(), b.begin(), b.end())) return true;
  std::error_code ec;
  fs::path ca = fs::canonical(a, ec);
  if (ec) return false;
  fs::path cb = fs::canonical(b, ec);
  if (ec) return false;
  return std::equal(ca.begin(), ca.end(), cb.begin(), cb.end());
}

std::string canonical_json(const nlohmann::ordered_json& value) {
  return common::json::dump_compact(common::json::sorted_keys(value));
}

std::string canonical_json(const nlohmann::json& value) { return canonical_json(nlohmann::ordered_json(value)); }

std::string artifact_fingerprint(const nlohmann::ordered_json& value) {
  return common::crypto::sha256_hex(canonical_json(value));
}
std::string artifact_fingerprint(const nlohmann::json& value) {
  return common::crypto::sha256_hex(canonical_json(value));
}

std::expected<nlohmann::ordered_json, common::Error> artifact_to_json(const ArtifactRef& a) {
  if (!common::text::is_valid_utf8_path(a.path))
    return std::unexpected(common::Error::invalid_input("path contains invalid UTF-8 characters"));
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["artifact_type"] = a.artifact_type;
  o["schema_version"] = a.schema_version;
  o["path"] = a.path.native();
  o["sha256"] = a.sha256;
  o["size_bytes"] = a.size_bytes;
  o["producer_node"] = a.producer_node;
  o["producer_version"] = a.producer_version;
  return o;
}

std::expected<std::string, common::Error> artifacts_to_compact_text(const std::vector<ArtifactRef>& artifacts) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& a : artifacts) {
    auto o = artifact_to_json(a);
    if (!o) return std::unexpected(o.error());
    arr.push_back(std::move(*o));
  }
  return common::json::dump_compact(arr);
}

namespace {
struct StoredArtifact {
  std::string artifact_type, schema_version, path, sha256;
  uint64_t size_bytes = 0;
  std::string producer_node, producer_version;
};
}  // namespace
}  // namespace pipeline::graph

namespace common::json {
template <>
struct RecordDef<pipeline::graph::StoredArtifact> {
  static const RecordDefinition<pipeline::graph::StoredArtifact>& get() {
    using A = pipeline::graph::StoredArtifact;
    static const RecordDefinition<A> def{"ArtifactRef",
                                         {
                                             field("artifact_type", &A::artifact_type, Presence::Required),
                                             field("schema_version", &A::schema_version, Presence::Required),
                                             field("path", &A::path, Presence::Required),
                                             field("sha256", &A::sha256, Presence::Required),
                                             field("size_bytes", &A::size_bytes, Presence::Required),
                                             field("producer_node", &A::producer_node, Presence::Required),
                                             field("producer_version", &A::producer_version, Presence::Required),
                                         },
                                         true};
    return def;
  }
};
}  // namespace common::json

namespace pipeline::graph {

std::expected<std::vector<ArtifactRef>, common::Error> artifacts_from_text(std::string_view text) {
  auto r = common::json::read_text<std::vector<StoredArtifact>>(text);
  if (!r) return std::unexpected(common::Error::invalid_input(r.error().message));
  std::vector<ArtifactRef> out;
  for (auto& s : *r)
    out.push_back(ArtifactRef{std::move(s.artifact_type), std::move(s.schema_version), fs::path(s.path),
                              std::move(s.sha256), s.size_bytes, std::move(s.producer_node),
                              std::move(s.producer_version)});
  return out;
}

nlohmann::ordered_json artifact_log_view(const ArtifactRef& a) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["path"] = common::text::lossy_utf8(a.path.native());
  o["producerNode"] = a.producer_node;
  o["producerVersion"] = a.producer_version;
  o["schemaVersion"] = a.schema_version;
  o["sha256"] = a.sha256;
  o["sizeBytes"] = a.size_bytes;
  o["type"] = a.artifact_type;
  return o;
}

std::string artifact_log_json(const std::vector<ArtifactRef>& artifacts) {
  try {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& a : artifacts) arr.push_back(artifact_log_view(a));
    return common::json::dump_compact(arr);
  } catch (...) {
    return "[]";
  }
}

}  // namespace pipeline::graph
