// Fuzz target: the playback server's playlist rewriting and the address forms it uses. The
// input's first line is the upstream address of the playlist, the rest the playlist.
// Properties: no crash; the rewritten playlist keeps the line count; every address it names
// comes back, through the proxy address's query, as exactly the address the registration is
// then allowed to fetch.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "shell/playback/playback_server.hpp"

namespace ps = shell::playback;

namespace {
constexpr std::string_view kBase = "http://127.0.0.1:43117/hls/remote1";

// Lines as the rewriting splits them: a final line break ends the last line rather than
// starting an empty one.
size_t count_lines(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n + (text.ends_with('\n') ? 0 : 1);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t lf = input.find('\n');
  const std::string_view upstream = input.substr(0, lf);
  const std::string_view playlist = lf == std::string_view::npos ? std::string_view{} : input.substr(lf + 1);

  std::vector<std::string> produced;
  const std::string out = ps::rewrite_hls_playlist(playlist, upstream, kBase, &produced);
  if (!playlist.empty()) {
    size_t out_breaks = 0;
    for (char c : out) out_breaks += c == '\n';
    FUZZ_CHECK(out_breaks + 1 == count_lines(playlist), out);
  }

  // Each proxy address decodes back to the address that was allowed (unless the playlist
  // itself already held text of that form).
  size_t found = 0;
  const std::string prefix = std::string(kBase) + "?url=";
  if (input.find(prefix) != std::string_view::npos) return 0;
  for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1)) {
    size_t end = out.find_first_of("\"\n", at);
    std::string_view encoded = std::string_view(out).substr(at + prefix.size(), end - at - prefix.size());
    FUZZ_CHECK(found < produced.size(), out);
    FUZZ_CHECK(ps::form_decode(encoded) == produced[found], produced[found]);
    ++found;
  }
  FUZZ_CHECK(found == produced.size(), out);
  for (const auto& address : produced) FUZZ_CHECK(ps::parse_url(address).has_value(), address);

  (void)ps::parse_url(upstream);
  const std::string encoded = ps::form_encode(upstream);
  FUZZ_CHECK(ps::form_decode(encoded) == upstream, encoded);
  (void)ps::parse_range(upstream, 1000);
  (void)ps::find_header(input, "range");
  return 0;
}
