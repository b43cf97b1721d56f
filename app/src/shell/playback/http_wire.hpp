#pragma once
// The server's side of HTTP/1.1 on a connection's socket: the request as read, its header
// lines, and the response heads written back.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "shell/playback/upstream_client.hpp"

namespace shell::playback {

// One request as read from its connection.
struct Request {
  std::string_view head;  // request line and header lines, without the blank line
  std::string method;
  std::string target;
  std::optional<std::string> cors_origin;
};

// Closes a file descriptor when it goes out of scope (none for -1).
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes all of `data`, however many sends it takes.
std::expected<void, common::Error> send_all(int fd, std::string_view data);
// Tab and visible ASCII only: safe to repeat in a response head.
bool is_header_safe(std::string_view value);
// A decimal number without sign (a "+" in front allowed) that fits 64 bits.
std::optional<uint64_t> parse_decimal(std::string_view text);

// The first header named `name` (any letter case) of a request head, value trimmed.
std::optional<std::string> find_header(std::string_view head, std::string_view name);

// The response head: status line, Content-Length (left out when unknown), Accept-Ranges,
// CORS lines for an allowed origin, Cache-Control, Connection, the extra headers.
std::expected<void, common::Error> write_headers(int fd, int status, std::string_view reason, const Headers& extra,
                                                 std::optional<uint64_t> content_length,
                                                 std::optional<std::string_view> cors_origin = std::nullopt);
std::expected<void, common::Error> write_error(int fd, int status, std::string_view reason,
                                               std::optional<std::string_view> cors_origin = std::nullopt);

}  // namespace shell::playback
