#include "testing/proxy_stand_in.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace testing_support {

namespace {

constexpr const char* kProxyVariables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "ALL_PROXY",  "all_proxy"};
constexpr const char* kNoProxyVariables[] = {"no_proxy", "NO_PROXY"};

}  // namespace

ProxyStandIn::ProxyStandIn() {
  for (const char* name : kProxyVariables) {
    const char* value = std::getenv(name);
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    ::setenv(name, url().c_str(), 1);
  }
  for (const char* name : kNoProxyVariables) {
    const char* value = std::getenv(name);
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    ::unsetenv(name);
  }
  thread_ = std::thread([this] { serve(); });
}

ProxyStandIn::~ProxyStandIn() {
  listener_.wake();
  thread_.join();
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

void ProxyStandIn::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {listener_.wake_fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) return;
    const int client = ::accept(listener_.fd(), nullptr, nullptr);
    if (client < 0) continue;
    ++requests_;
    // The head of the request (or of its CONNECT), then the refusal.
    std::string head;
    char buffer[4096];
    pollfd in{client, POLLIN, 0};
    while (head.find("\r\n\r\n") == std::string::npos && ::poll(&in, 1, 2000) > 0) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    constexpr std::string_view kRefusal = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::send(client, kRefusal.data(), kRefusal.size(), MSG_NOSIGNAL);
    ::close(client);
  }
}

}  // namespace testing_support
