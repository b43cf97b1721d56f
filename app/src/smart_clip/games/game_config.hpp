#pragma once
// The game configuration of a classifier release: where its games, genres and tags folders
// are, how game, genre and tag names become configuration keys, and the built-in guidance
// texts that tell the language model what counts as a highlight in a game. Free functions
// without state; nothing here writes a file.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace smart_clip::games {

struct ConfigRoots {
  std::filesystem::path games;
  std::filesystem::path genres;
  std::filesystem::path tags;
};

// The games, genres and tags folders of a configuration root (none needs to exist).
ConfigRoots config_roots(const std::filesystem::path& root);

// Nothing when the path is not an existing regular file; otherwise its text without leading
// and trailing white space. A read failure or text that is not UTF-8 is an error.
std::expected<std::optional<std::string>, common::Error> read_optional_text(const std::filesystem::path& path);
// The whole file's bytes, or the system's error text.
std::expected<std::string, common::Error> read_config_file(const std::filesystem::path& path);

// Trimmed, ASCII letters lower-cased, every other character but ASCII letters and digits
// turned into one "-", leading and trailing "-" removed.
std::string normalize_config_key(std::string_view text);
// The configuration keys of the text elements that are vocabulary tags, differ from the
// profile's genre, in order of first appearance.
std::vector<std::string> normalize_config_tags(const nlohmann::json& values, const nlohmann::json& profile);
std::vector<std::string> default_tags_for_slug(std::string_view slug);

// Built-in texts, looked up by guidance key (trimmed, ASCII lower-cased, "_" as "-").
std::string_view tag_guidance(std::string_view tag);
std::string_view base_game_guidance(std::string_view genre);
// The genre's built-in guidance followed by the built-in guidance of each text tag.
std::string game_guidance(std::string_view genre, const nlohmann::json* tags);
// The guidance of a session, profile or candidate record; never fails, never reads a file.
std::string session_game_guidance(const nlohmann::json& record);

}  // namespace smart_clip::games
