#pragma once
// Game profile enrichment: a detected game profile gets its canonical genre and tags, the
// game's highlight strategy and prompt supplement, and the guidance text for the language
// model, from the classifier's configuration folder and the built-in tables.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace smart_clip::games {

// The profile with `genre`, `tags`, `highlight_strategy_json`, `highlight_prompt_supplement`
// and `highlight_guidance` filled in; the first unreadable or invalid configuration file is
// an error.
std::expected<nlohmann::json, common::Error> enrich_game_profile(nlohmann::json profile,
                                                                 const std::filesystem::path& config_root);

// Where the file `file_name` of a game is expected (it need not exist); nothing when a name
// that would become a path component cannot name a file (a separator, "." or "..").
std::optional<std::filesystem::path> candidate_artifact_path(const std::filesystem::path& config_root,
                                                             const std::filesystem::path& games_dir,
                                                             const std::optional<std::filesystem::path>& game_dir,
                                                             std::string_view slug, std::string_view game_name,
                                                             std::string_view file_name);

}  // namespace smart_clip::games
