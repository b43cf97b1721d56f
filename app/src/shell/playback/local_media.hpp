#pragma once
// Local video files served with byte ranges, so that seeking works.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "shell/playback/http_wire.hpp"

namespace shell::playback {

struct ServerContext;

// A single byte range "bytes=a-b", "bytes=a-" or "bytes=-n" of a file of `size` bytes.
std::optional<std::pair<uint64_t, uint64_t>> parse_range(std::string_view value, uint64_t size);
std::string media_content_type(const std::filesystem::path& path);
// Answers `request` with the file registered under `token` (the part that the range names).
std::expected<void, common::Error> serve_local(int fd, const Request& request, const ServerContext& context,
                                               const std::string& token);

}  // namespace shell::playback
