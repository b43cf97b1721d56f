#include "common/files/quiet_files.hpp"

#include <cstring>
#include <system_error>

#include "common/text/utf8.hpp"

namespace common::files {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::string(std::strerror(err)); }

std::string os_error_text(int err) { return errno_text(err) + " (os error " + std::to_string(err) + ")"; }

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_non_empty_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec;
}

uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

std::string extension_text(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return common::text::is_valid_utf8(ext) ? ext : std::string();
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::string path_text(const fs::path& path) { return common::text::lossy_utf8(path.native()); }

}  // namespace common::files
