#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/files/quiet_files.hpp"
#include "runtime/worker_internal.hpp"

namespace runtime {

using common::files::errno_text;

std::expected<void, common::Error> ChildPipes::open(const Stdio (&modes)[3]) {
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Pipe && ::pipe2(fds_[i], O_CLOEXEC) != 0) {
      const std::string err = errno_text(errno);
      close_all();
      return std::unexpected(common::Error::failed(err));
    }
  }
  return {};
}

std::optional<Fd> ChildPipes::take_parent_end(int i) {
  int& fd = i == 0 ? fds_[0][1] : fds_[i][0];
  if (fd < 0) return std::nullopt;
  return Fd(std::exchange(fd, -1));
}

void ChildPipes::close_all() {
  for (auto& p : fds_)
    for (int& fd : p)
      if (fd >= 0) ::close(std::exchange(fd, -1));
}

std::string read_until_end(int fd, int stop_fd, std::optional<std::string>& error) {
  std::string bytes;
  char buf[8192];
  bool draining = false;
  for (;;) {
    if (!draining) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        error = errno_text(errno);
        break;
      }
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        if ((fds[1].revents & POLLIN) == 0) continue;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        draining = true;
      }
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (draining && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      error = errno_text(errno);
      break;
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

}  // namespace runtime
