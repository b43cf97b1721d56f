#include "common/files/installation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text/text.hpp"

namespace common::files {

namespace {

// Longer than any version text: the file is read no further.
constexpr size_t kMaxVersionFileBytes = 256;

}  // namespace

std::expected<std::string, common::Error> stated_version(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / kVersionFile;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(common::Error::failed(std::string(kVersionFile) + ": " + std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(common::Error::failed(std::string(kVersionFile) + " is not a file"));
  }
  char buffer[kMaxVersionFileBytes + 1];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  const int read_errno = errno;
  ::close(fd);
  if (got < 0)
    return std::unexpected(common::Error::failed(std::string(kVersionFile) + ": " + std::strerror(read_errno)));
  const std::string_view bytes(buffer, static_cast<size_t>(got));
  const std::string line = common::text::trimmed(bytes.substr(0, bytes.find('\n')));
  if (line.empty() || static_cast<size_t>(got) > kMaxVersionFileBytes)
    return std::unexpected(common::Error::failed(std::string(kVersionFile) + " states no version"));
  return line;
}

bool replaceable_by_user(const std::filesystem::path& folder) {
  const std::filesystem::path parent = folder.parent_path();
  return !parent.empty() && ::access(parent.c_str(), W_OK | X_OK) == 0;
}

}  // namespace common::files
