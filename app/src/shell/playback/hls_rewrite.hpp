#pragma once
// The rewriting of an HLS playlist, so that every address it names comes through the
// playback server too.
#include <string>
#include <string_view>
#include <vector>

namespace shell::playback {

// Every URI line and URI="..." attribute, resolved against `upstream`, becomes a proxy
// address under `local_base`. The absolute addresses produced are appended to `produced`.
std::string rewrite_hls_playlist(std::string_view text, std::string_view upstream, std::string_view local_base,
                                 std::vector<std::string>* produced = nullptr);
std::string rewrite_hls_uri_attributes(std::string_view line, std::string_view upstream, std::string_view local_base,
                                       std::vector<std::string>* produced = nullptr);
// "{base}?url={form-encoded remote}"; the base unchanged when it does not parse as a URL.
std::string proxy_url(std::string_view local_base, std::string_view remote);

}  // namespace shell::playback
