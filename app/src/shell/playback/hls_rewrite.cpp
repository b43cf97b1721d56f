#include "shell/playback/hls_rewrite.hpp"

#include "common/text/text.hpp"
#include "shell/playback/playback_urls.hpp"

namespace shell::playback {

std::string proxy_url(std::string_view local_base, std::string_view remote) {
  if (!parse_url(local_base)) return std::string(local_base);
  return std::string(local_base) + "?url=" + form_encode(remote);
}

std::string rewrite_hls_uri_attributes(std::string_view line, std::string_view upstream, std::string_view local_base,
                                       std::vector<std::string>* produced) {
  constexpr std::string_view opening = "URI=\"";
  std::string out(line);
  size_t pos = 0;
  for (;;) {
    size_t at = out.find(opening, pos);
    if (at == std::string::npos) break;
    size_t value_start = at + opening.size();
    size_t close = out.find('"', value_start);
    if (close == std::string::npos) break;
    std::string value = out.substr(value_start, close - value_start);
    auto resolved = resolve_url(upstream, value);
    if (resolved) {
      std::string replacement = proxy_url(local_base, resolved->text);
      if (produced) produced->push_back(resolved->text);
      out.replace(value_start, close - value_start, replacement);
      pos = value_start + replacement.size() + 1;
    } else {
      pos = close + 1;
    }
  }
  return out;
}

std::string rewrite_hls_playlist(std::string_view text, std::string_view upstream, std::string_view local_base,
                                 std::vector<std::string>* produced) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    std::string_view trimmed = common::text::trim(lines[i]);
    if (!trimmed.empty() && trimmed.front() != '#') {
      auto resolved = resolve_url(upstream, trimmed);
      if (resolved) {
        if (produced) produced->push_back(resolved->text);
        out += proxy_url(local_base, resolved->text);
      } else {
        out += lines[i];
      }
    } else {
      out += rewrite_hls_uri_attributes(lines[i], upstream, local_base, produced);
    }
  }
  return out;
}

}  // namespace shell::playback
