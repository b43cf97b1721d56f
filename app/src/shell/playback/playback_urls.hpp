#pragma once
// The addresses the playback server reads and writes: absolute URLs through libcurl's URL
// parser, and the form encoding of the remote address in a proxy address's query.
#include <expected>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace shell::playback {

// A parsed, normalised absolute URL.
struct ParsedUrl {
  std::string text;    // normalised form
  std::string scheme;  // lower case
  std::string path;
};
std::expected<ParsedUrl, common::Error> parse_url(std::string_view text);
// `reference` resolved against `base`.
std::expected<ParsedUrl, common::Error> resolve_url(std::string_view base, std::string_view reference);
std::string form_encode(std::string_view text);
std::string form_decode(std::string_view text);

}  // namespace shell::playback
