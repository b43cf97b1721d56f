#pragma once
// Gameplay sessions: normalisation of the scene classifier's sessions, the per-session game
// detection (the generic profile while no identity model is installed), and copying each
// session's game profile into the session record.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "smart_clip/discovery/signal_scan.hpp"
#include "smart_clip/signal_types.hpp"

namespace smart_clip {

std::vector<nlohmann::json> normalize_session_array(const nlohmann::json& sessions, double duration_sec);

// The profile every session gets when the game-identity model is missing.
nlohmann::json generic_game_profile();

// The name of the release folder (the parent of the configuration root), or "".
std::string classifier_version_of(const std::filesystem::path& config_root);

// Detects the game of every session; the caller publishes the result as
// `session-game-detections.json` in the analysis folder. Only the generic profile is available here: with an identity
// model installed, detection fails with a clear message instead of pretending.
std::expected<std::vector<nlohmann::json>, std::string> detect_session_games(
    const std::filesystem::path& config_root, const std::vector<TimedFrame>& frames,
    const std::vector<nlohmann::json>& sessions, const ProgressFn& progress);

std::vector<nlohmann::json> enrich_sessions(std::vector<nlohmann::json> sessions,
                                            const std::vector<nlohmann::json>& profiles);

}  // namespace smart_clip
