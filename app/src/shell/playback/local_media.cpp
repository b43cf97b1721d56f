#include "shell/playback/local_media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/files/quiet_files.hpp"
#include "common/text/text.hpp"
#include "shell/playback/connections.hpp"

namespace shell::playback {

using common::files::errno_text;

std::expected<void, common::Error> serve_local(int fd, const Request& request, const ServerContext& context,
                                               const std::string& token) {
  std::filesystem::path path;
  {
    auto registry = context.registry->lock();
    if (!registry) return std::unexpected(common::Error::failed(std::string(kRegistryUnavailable)));
    auto it = (*registry)->media.find(token);
    if (it == (*registry)->media.end()) return write_error(fd, 404, "Not Found", request.cors_origin);
    path = it->second;
  }
  int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return std::unexpected(common::Error::failed(errno_text(errno)));
  FdCloser file_closer{file};
  struct stat info {};
  if (::fstat(file, &info) != 0) return std::unexpected(common::Error::failed(errno_text(errno)));
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  const std::string content_type = media_content_type(path);
  const bool with_body = request.method == "GET";

  uint64_t first = 0;
  uint64_t length = size;
  if (auto range_header = find_header(request.head, "range")) {
    auto range = parse_range(*range_header, size);
    if (!range) {
      return write_headers(fd, 416, "Range Not Satisfiable", {{"Content-Range", "bytes */" + std::to_string(size)}}, 0,
                           request.cors_origin);
    }
    first = range->first;
    length = range->second - range->first + 1;
    auto head = write_headers(fd, 206, "Partial Content",
                              {{"Content-Type", content_type},
                               {"Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                     std::to_string(range->second) + "/" + std::to_string(size)}},
                              length, request.cors_origin);
    if (!head) return head;
  } else {
    auto head = write_headers(fd, 200, "OK", {{"Content-Type", content_type}}, size, request.cors_origin);
    if (!head) return head;
  }
  if (!with_body) return {};

  std::vector<char> buffer(64 * 1024);
  uint64_t offset = first;
  uint64_t left = length;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    ssize_t n = ::pread(file, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::Error::failed(errno_text(errno)));
    }
    if (n == 0) return std::unexpected(common::Error::failed("Video file ended before the requested bytes"));
    auto sent = send_all(fd, std::string_view(buffer.data(), static_cast<size_t>(n)));
    if (!sent) return sent;
    offset += static_cast<uint64_t>(n);
    left -= static_cast<uint64_t>(n);
  }
  return {};
}

std::optional<std::pair<uint64_t, uint64_t>> parse_range(std::string_view value, uint64_t size) {
  if (size == 0 || value.find(',') != std::string_view::npos) return std::nullopt;
  if (!value.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = value.substr(6);
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view first_text = spec.substr(0, dash);
  std::string_view last_text = spec.substr(dash + 1);
  if (!first_text.empty()) {
    auto first = parse_decimal(first_text);
    if (!first || *first >= size) return std::nullopt;
    uint64_t end = size - 1;
    if (!last_text.empty()) {
      auto last = parse_decimal(last_text);
      if (!last) return std::nullopt;
      end = std::min(end, *last);
    }
    if (end < *first) return std::nullopt;
    return std::make_pair(*first, end);
  }
  if (last_text.empty()) return std::nullopt;
  auto suffix = parse_decimal(last_text);
  if (!suffix || *suffix == 0) return std::nullopt;
  uint64_t start = *suffix >= size ? 0 : size - *suffix;
  return std::make_pair(start, size - 1);
}

std::string media_content_type(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (ext.size() == 3 || ext.size() == 4) {
    ext = common::text::to_lower_ascii(ext);
    if (ext == "webm") return "video/webm";
    if (ext == "mov") return "video/quicktime";
    if (ext == "mkv") return "video/x-matroska";
    if (ext == "avi") return "video/x-msvideo";
  }
  return "video/mp4";
}

}  // namespace shell::playback
