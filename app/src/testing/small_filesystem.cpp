#include "testing/small_filesystem.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/crypto/uuid.hpp"

namespace testing_support {

SmallFilesystem::SmallFilesystem(uint64_t bytes) {
  root_ = std::filesystem::temp_directory_path() / ("kestrova-small-fs-" + common::crypto::uuid_v4());
  std::error_code ec;
  std::filesystem::create_directories(root_, ec);
  if (ec) {
    error_ = "cannot create " + root_.string() + ": " + ec.message();
    return;
  }
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", root_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
    mounted_ = true;
    return;
  }
  // A user namespace of this process cannot help: it needs a process with one thread, and
  // the libraries of a test program start threads while loading. The caller may run itself
  // again under `unshare`.
  error_ = std::string("cannot mount a small tmpfs here: ") + std::strerror(errno);
}

SmallFilesystem::~SmallFilesystem() {
  if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void SmallFilesystem::fill() {
  int fd = ::open((root_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::vector<char> zeros(64 * 1024, 0);
  for (;;) {
    ssize_t n = ::write(fd, zeros.data(), zeros.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(fd);
}

void SmallFilesystem::release() {
  std::error_code ec;
  std::filesystem::remove(root_ / ".filler", ec);
}

bool SmallFilesystem::make_read_only() {
  if (!mounted_) return false;
  if (::mount(nullptr, root_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0) return true;
  error_ = std::string("cannot mount the small tmpfs read-only: ") + std::strerror(errno);
  return false;
}

}  // namespace testing_support
