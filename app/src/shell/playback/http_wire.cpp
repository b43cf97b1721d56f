#include "shell/playback/http_wire.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "common/files/quiet_files.hpp"
#include "common/text/text.hpp"

namespace shell::playback {

using common::files::errno_text;

std::expected<void, common::Error> send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::Error::failed(errno_text(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

bool is_header_safe(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

std::optional<uint64_t> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> find_header(std::string_view head, std::string_view name) {
  size_t line_start = head.find('\n');
  const std::string wanted = common::text::to_lower_ascii(name);
  while (line_start != std::string_view::npos && line_start < head.size()) {
    ++line_start;
    size_t lf = head.find('\n', line_start);
    std::string_view line =
        head.substr(line_start, lf == std::string_view::npos ? std::string_view::npos : lf - line_start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && common::text::to_lower_ascii(line.substr(0, colon)) == wanted) {
      return std::string(common::text::trim(line.substr(colon + 1)));
    }
    line_start = lf;
  }
  return std::nullopt;
}

std::expected<void, common::Error> write_headers(int fd, int status, std::string_view reason, const Headers& extra,
                                                 std::optional<uint64_t> content_length,
                                                 std::optional<std::string_view> cors_origin) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  if (content_length) head += "Content-Length: " + std::to_string(*content_length) + "\r\n";
  head += "Accept-Ranges: bytes\r\n";
  if (cors_origin) {
    head += "Access-Control-Allow-Origin: " + std::string(*cors_origin) + "\r\n";
    head += "Vary: Origin\r\n";
    head += "Access-Control-Allow-Private-Network: true\r\n";
    head += "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n";
    head += "Access-Control-Allow-Headers: Range, Content-Type, Accept\r\n";
    head += "Access-Control-Expose-Headers: Accept-Ranges, Content-Length, Content-Range\r\n";
  }
  head += "Cache-Control: no-store\r\n";
  head += "Connection: close\r\n";
  for (const auto& [name, value] : extra) head += name + ": " + value + "\r\n";
  head += "\r\n";
  return send_all(fd, head);
}

std::expected<void, common::Error> write_error(int fd, int status, std::string_view reason,
                                               std::optional<std::string_view> cors_origin) {
  return write_headers(fd, status, reason, {{"Content-Type", "text/plain; charset=utf-8"}}, 0, cors_origin);
}

}  // namespace shell::playback
