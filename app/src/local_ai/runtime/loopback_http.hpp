#pragma once
// Plain GET requests to the local servers on the loopback address: no proxy, one total
// timeout, and a cap on the body so that a server answering without end cannot fill memory.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "common/error.hpp"

namespace local_ai::runtime {

struct Response {
  long status = 0;
  std::string body;
};

// The response, or failed with the transfer's error text (also for a body longer than
// `max_body_bytes`).
std::expected<Response, common::Error> get(const std::string& url, std::chrono::milliseconds timeout,
                                           size_t max_body_bytes);

}  // namespace local_ai::runtime
