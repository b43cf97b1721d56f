#pragma once
// Remote streams relayed through the playback server: the registered address and those its
// rewritten playlists named, fetched with the registration's client.
#include <cstddef>
#include <expected>

#include "common/error.hpp"
#include "shell/playback/http_wire.hpp"

namespace shell::playback {

struct ServerContext;

// Playlists larger than this are not rewritten (the request fails).
inline constexpr size_t MAX_PLAYLIST_BYTES = 8 * 1024 * 1024;

// Answers `request` ("/hls/{token}?url={remote}") with the remote response: a media body as
// it arrives, a playlist rewritten first.
std::expected<void, common::Error> serve_remote(int fd, const Request& request, const ServerContext& context);

}  // namespace shell::playback
