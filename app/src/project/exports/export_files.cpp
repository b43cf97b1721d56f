#include "project/exports/export_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/atomic_file.hpp"
#include "common/uuid.hpp"
#include "project/exports/clip_export.hpp"

namespace project::exports {
namespace {

constexpr int kTemporaryAttempts = 8;

std::string errno_text(int err) { return std::string(std::strerror(err)); }

// A new file beside `path` that no link can stand in for (created here, exclusively); its
// descriptor, or the errno.
std::expected<int, int> create_temporary(const std::filesystem::path& path, std::filesystem::path& temporary) {
  int err = EEXIST;
  for (int i = 0; i < kTemporaryAttempts && err == EEXIST; ++i) {
    temporary = path.parent_path() / ("." + path.filename().string() + "." + uuid::v4().substr(0, 8) + ".tmp");
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    err = errno;
  }
  return std::unexpected(err);
}

}  // namespace

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path temporary;
  auto fd = create_temporary(path, temporary);
  if (!fd) return std::unexpected(errno_text(fd.error()));
  bool ok = atomic_file::write_all(*fd, bytes);
  int saved = errno;
  if (::close(*fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    return std::unexpected(errno_text(saved));
  }
  return {};
}

std::expected<void, std::string> write_companion(const std::filesystem::path& path, std::string_view bytes,
                                                 const std::filesystem::path& source) {
  if (auto distinct = project::exports::ensure_distinct_media_paths(source, path); !distinct)
    return std::unexpected(distinct.error());
  return write_file(path, bytes);
}

}  // namespace project::exports
