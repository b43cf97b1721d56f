#pragma once
// Test support: a loopback server that answers every request with the same raw bytes and
// closes the connection, for answers no HTTP server library would send (bytes that are not
// HTTP at all, a broken status line). It reads the whole request (head and Content-Length
// body) first, so the client has finished sending when the bytes arrive.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback_listener.hpp"

namespace testing_support {

class RawReplyServer {
 public:
  explicit RawReplyServer(std::string reply);
  ~RawReplyServer();
  RawReplyServer(const RawReplyServer&) = delete;
  RawReplyServer& operator=(const RawReplyServer&) = delete;

  std::string url(const std::string& path) const;
  // Requests read completely so far.
  int requests() const { return requests_.load(); }
  // The head of each request read completely so far, exactly as received (request line and
  // header lines, each ending in CR LF, without the blank line), oldest first.
  std::vector<std::string> heads() const;

 private:
  void serve();
  void answer(int conn);
  const std::string reply_;
  LoopbackListener listener_{"raw reply server", 8};
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace testing_support
