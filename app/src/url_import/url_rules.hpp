#pragma once
// The rules an import applies to a link before anything is fetched: which kind of source it is,
// the name of the file it becomes, and the small text helpers of the import's log lines.
//
//   auto type = url_import::classify_url(" https://example.com/Match.MP4?x=1 ");  // kDirectMp4
//   auto path = url_import::unique_import_output_path(folder, address, *type);   // .../match.mp4
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/http_rules.hpp"
#include "url_import/import_error.hpp"

namespace url_import {

enum class UrlSourceType { kDirectMp4 = 0, kM3u8 = 1, kYoutube = 2, kTwitch = 3 };

// "direct_mp4", "m3u8", "youtube", "twitch".
std::string_view source_type_text(UrlSourceType type);
std::optional<UrlSourceType> source_type_from_text(std::string_view text);

// The parts of an absolute URL the import looks at, after the URL parser's normalisation (the
// downloads' one reading of a URL); and `reference` resolved against `base`.
using ParsedUrl = runtime::UrlParts;
using runtime::parse_url;
using runtime::resolve_url;

std::expected<UrlSourceType, UrlImportError> classify_url(std::string_view address);

inline constexpr size_t kMaxNameChars = 80;
inline constexpr int kMaxNumberedNames = 999;
// The import's file name stem for the address ("youtube-abc_12", "my-20clip", "url-video").
std::string import_file_stem(std::string_view address, UrlSourceType type);
std::expected<std::filesystem::path, UrlImportError> unique_import_output_path(const std::filesystem::path& folder,
                                                                              std::string_view address,
                                                                              UrlSourceType type);

// The first 12 hexadecimal digits of the text's SHA-256.
std::string short_hash(std::string_view text);
// The text when it fits in `limit` bytes, else its longest prefix ending on a character
// boundary followed by "...".
std::string truncate_log_value(std::string_view text, size_t limit);
// The first trimmed line that begins with "https://".
std::optional<std::string> first_https_line(std::string_view bytes);

}  // namespace url_import
