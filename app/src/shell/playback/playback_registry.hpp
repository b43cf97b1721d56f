#pragma once
// What the playback server has been given to serve: local files and remote registrations, by
// their tokens. Guarded by its mutex; shared by the server and its connections.
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "common/threads/poison.hpp"
#include "shell/playback/upstream_client.hpp"

namespace shell::playback {

inline constexpr std::string_view kRegistryUnavailable = "Local video playback registry is unavailable";

struct RemotePlayback {
  std::string base;  // "http://{addr}/hls/{token}"
  std::shared_ptr<HttpClient> client;
  // Remote addresses this registration may fetch: the registered one and those its
  // rewritten playlists produced.
  std::set<std::string> allowed;
};

struct PlaybackRegistry {
  std::map<std::string, std::filesystem::path> media;         // token -> canonical path
  std::map<std::filesystem::path, std::string> media_tokens;  // canonical path -> token
  std::map<std::string, RemotePlayback> remote;               // token -> registration
};
using SharedRegistry = std::shared_ptr<common::threads::Mutex<PlaybackRegistry>>;

}  // namespace shell::playback
