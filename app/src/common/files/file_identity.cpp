#include "common/files/file_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "common/crypto/sha256.hpp"

namespace common::files {
namespace {

std::string last_errno_text() { return std::error_code(errno, std::system_category()).message(); }

class OpenFile {
 public:
  explicit OpenFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Feeds `length` bytes from `offset` to the hasher; false when the file ends early or fails.
bool hash_range(int fd, uint64_t offset, uint64_t length, common::crypto::Hasher& hasher, std::vector<char>& buffer) {
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) errno = 0;  // the file is shorter than it was a moment ago
    if (got <= 0) return false;
    hasher.update(buffer.data(), static_cast<size_t>(got));
    offset += static_cast<uint64_t>(got);
    length -= static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace

std::expected<FileIdentity, common::Error> identity_of(const std::filesystem::path& path) {
  OpenFile file(path);
  if (file.fd() < 0) return std::unexpected(common::Error::failed(last_errno_text()));
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(common::Error::failed(last_errno_text()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(common::Error::failed("not a regular file"));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t head = std::min(size, kIdentitySampledBytes);
  const uint64_t tail = std::min(size - head, kIdentitySampledBytes);
  common::crypto::Hasher hasher;
  std::vector<char> buffer(static_cast<size_t>(kIdentitySampledBytes));
  if (!hash_range(file.fd(), 0, head, hasher, buffer) || !hash_range(file.fd(), size - tail, tail, hasher, buffer))
    return std::unexpected(common::Error::failed(errno != 0 ? last_errno_text() : std::string("the file ended early")));
  return FileIdentity{.size = size,
                      .modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                      .content_sha256 = hasher.finish_hex()};
}

}  // namespace common::files
