#pragma once
// Test support: an HTTP proxy on 127.0.0.1 that refuses everything it is asked ("502 Bad
// Gateway", CONNECT included) and counts what reached it, and the proxy variables of this
// process pointed at it while it lives (every spelling libcurl reads), restored after.
//
//   testing_support::ProxyStandIn proxy;       // http_proxy, HTTPS_PROXY, ALL_PROXY -> proxy
//   ... a request in proxy mode "none" ...
//   EXPECT_EQ(proxy.requests(), 0);
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "testing/loopback_listener.hpp"

namespace testing_support {

class ProxyStandIn {
 public:
  ProxyStandIn();
  ~ProxyStandIn();
  ProxyStandIn(const ProxyStandIn&) = delete;
  ProxyStandIn& operator=(const ProxyStandIn&) = delete;

  // The requests that reached the proxy so far.
  int requests() const { return requests_.load(); }
  std::string url() const { return listener_.url(""); }

 private:
  void serve();

  LoopbackListener listener_{"proxy stand-in", 16};
  std::atomic<int> requests_{0};
  std::map<std::string, std::optional<std::string>> saved_;
  std::thread thread_;
};

}  // namespace testing_support
