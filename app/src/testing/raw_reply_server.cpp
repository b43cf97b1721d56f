#include "testing/raw_reply_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "common/text/text.hpp"

namespace testing_support {

RawReplyServer::RawReplyServer(std::string reply) : reply_(std::move(reply)) {
  thread_ = std::thread([this] { serve(); });
}

RawReplyServer::~RawReplyServer() {
  listener_.wake();
  thread_.join();
}

std::string RawReplyServer::url(const std::string& path) const { return listener_.url(path); }

std::vector<std::string> RawReplyServer::heads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heads_;
}

void RawReplyServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {listener_.wake_fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN)) return;
    const int conn = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    answer(conn);
    ::close(conn);
  }
}

void RawReplyServer::answer(int conn) {
  std::string request;
  size_t wanted = std::string::npos;  // head and body, once the head is read
  char buf[4096];
  while (request.size() < wanted) {
    pollfd p[2] = {{conn, POLLIN, 0}, {listener_.wake_fd(), POLLIN, 0}};
    if (::poll(p, 2, 5000) <= 0 || (p[1].revents & POLLIN)) return;
    const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<size_t>(n));
    const size_t head_end = request.find("\r\n\r\n");
    if (wanted == std::string::npos && head_end != std::string::npos) {
      const std::string head = common::text::to_lower_ascii(request.substr(0, head_end));
      const size_t at = head.find("content-length:");
      const size_t body = at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 15, nullptr, 10);
      wanted = head_end + 4 + body;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    heads_.push_back(request.substr(0, request.find("\r\n\r\n") + 2));
  }
  ++requests_;
  size_t sent = 0;
  while (sent < reply_.size()) {
    const ssize_t n = ::send(conn, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace testing_support
