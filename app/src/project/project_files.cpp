#include "project/project_files.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <unistd.h>

#include "common/json/json_reader.hpp"
#include "common/json/json_record.hpp"
#include "common/crypto/sha256.hpp"
#include "common/files/storage_ids.hpp"
#include "common/text/utf8.hpp"

namespace project {

namespace fs = std::filesystem;

namespace {

std::expected<std::string, std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno ? errno : ENOENT)));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("read failed: ") + path.string());
  return out.str();
}

std::expected<std::string, common::Error> read_text(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::unexpected(common::Error::failed(std::strerror(EISDIR)));
  auto bytes = read_bytes(path);
  if (!bytes) return std::unexpected(common::Error::failed(std::move(bytes.error())));
  if (!common::text::is_valid_utf8(*bytes))
    return std::unexpected(common::Error::invalid_input("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

// "<name>.<pid>-<n>.tmp" beside the target: unique per process and per write.
fs::path temporary_for(const fs::path& path) {
  static std::atomic<uint64_t> counter{0};
  const std::string unique = std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  return path.parent_path() / (path.filename().string() + "." + unique + ".tmp");
}

}  // namespace

std::expected<nlohmann::json, common::Error> read_json(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(text.error());
  auto document = common::json::parse(*text);
  if (!document) return std::unexpected(document.error());
  return std::move(*document);
}

std::expected<void, common::Error> write_text_atomically(const fs::path& path, std::string_view text) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(common::Error::failed(ec.message()));
  }
  const fs::path temporary = temporary_for(path);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(common::Error::failed(std::strerror(errno ? errno : EACCES)));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) {
      fs::remove(temporary, ec);
      return std::unexpected(common::Error::failed("write failed: " + temporary.string()));
    }
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(common::Error::failed(ec.message()));
  }
  return {};
}

std::expected<void, common::Error> write_text_atomically_if_changed(const fs::path& path, std::string_view text) {
  if (auto existing = read_text(path); existing && *existing == text) return {};
  return write_text_atomically(path, text);
}

std::optional<std::string> json_content_sha256(const fs::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return std::nullopt;
  auto value = common::json::parse_or_discarded<nlohmann::json>(*bytes);
  if (value.is_discarded()) return std::nullopt;
  return common::crypto::sha256_hex(value.dump());
}

bool json_file_ready(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

std::string safe_storage_id(std::string_view id) { return common::files::safe_storage_id(id); }

}  // namespace project
