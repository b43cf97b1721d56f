#include "perception/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/files/output_file.hpp"

namespace perception {
namespace {
// The failure of the call that set errno, in strerror's text: not_found for a missing file.
common::Error system_failure() {
  const int code = errno;
  std::string text = std::strerror(code);
  return code == ENOENT ? common::Error::not_found(std::move(text)) : common::Error::failed(std::move(text));
}
}  // namespace

std::expected<std::string, common::Error> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_failure());
  std::string bytes;
  char block[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      common::Error error = system_failure();
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    bytes.append(block, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::expected<void, common::Error> write_file(const std::filesystem::path& path, std::string_view bytes, bool durable) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(system_failure());
  std::expected<void, common::Error> result;
  size_t done = 0;
  while (result && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = std::unexpected(system_failure());
    } else {
      done += static_cast<size_t>(n);
    }
  }
  if (result && durable && ::fsync(fd) != 0) result = std::unexpected(system_failure());
  if (::close(fd) != 0 && result) result = std::unexpected(system_failure());
  return result;
}

std::optional<std::string> refused_worker_outputs(const std::vector<std::filesystem::path>& outputs,
                                                  const std::vector<std::filesystem::path>& inputs) {
  for (size_t i = 0; i < outputs.size(); ++i) {
    std::vector<std::filesystem::path> others = inputs;
    others.insert(others.end(), outputs.begin(), outputs.begin() + static_cast<std::ptrdiff_t>(i));
    if (auto checked = common::files::check_output(outputs[i], others); !checked) return checked.error().message;
    for (size_t j = 0; j < i; ++j)
      if (outputs[i].lexically_normal() == outputs[j].lexically_normal())
        return "The output " + outputs[i].string() + " is named twice; name another file for each";
  }
  return std::nullopt;
}

std::expected<void, common::Error> publish_worker_file(const std::filesystem::path& path, std::string_view bytes) {
  return common::files::replace_output(path, bytes);
}

void drain(int fd, int log_fd) {
  if (fd < 0 || log_fd < 0) return;
  char block[8192];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(log_fd, block + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      done += w;
    }
  }
}

}  // namespace perception
