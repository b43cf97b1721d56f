#include "common/files/atomic_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files/output_file.hpp"
#include "common/text/utf8.hpp"

namespace common::files {
namespace {

std::string failed_step_text(const char* step, const std::filesystem::path& path, int err) {
  return std::string(step) + " " + path.string() + ": " + std::strerror(err);
}

}  // namespace

void fsync_folder(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

std::filesystem::path temp_sibling(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

std::expected<void, common::Error> write_atomically(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(common::Error::failed("failed to create " + parent.string() + ": " + ec.message()));
  }
  // A new name each time, created exclusively: nothing standing beside the file (a link left
  // at a name a writer once used) is ever written through.
  auto temporary = create_temporary(path, 0600);
  if (!temporary)
    return std::unexpected(
        common::Error::failed(failed_step_text("failed to create a temporary beside", path, temporary.error())));
  const int fd = temporary->fd;
  const std::filesystem::path& tmp = temporary->path;
  if (!write_all(fd, bytes)) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(common::Error::failed(failed_step_text("failed to write", path, err)));
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(common::Error::failed(failed_step_text("failed to flush", path, err)));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(common::Error::failed(failed_step_text("failed to replace", path, err)));
  }
  fsync_folder(parent);
  return {};
}

std::expected<std::string, ReadFailure> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return std::unexpected(ReadFailure{err == ENOENT, failed_step_text("failed to open", path, err)});
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(ReadFailure{false, failed_step_text("failed to read", path, err)});
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<std::optional<std::string>, common::Error> read_state_text(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    if (bytes.error().missing) return std::optional<std::string>();
    return std::unexpected(common::Error::failed(bytes.error().message));
  }
  if (!common::text::is_valid_utf8(*bytes))
    return std::unexpected(common::Error::failed("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(*bytes));
}

void keep_corrupt_copy(const std::filesystem::path& path) {
  std::filesystem::path copy = path;
  copy += ".corrupt";
  std::error_code ec;
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, ec);
}

}  // namespace common::files
