#pragma once
// Gameplay sessions: normalisation of the scene classifier's sessions, the per-session game
// detection, and copying each session's game profile into the session record.
//
// Detection samples up to 24 frames per session and hands one group per session to the game
// identity classifier of the release whose configuration root it is given, when that release
// carries the identity model ("models/game_identity/best.onnx" beside the root); otherwise
// every session gets the generic profile. The classifier itself runs elsewhere (in worker
// processes the caller starts); it comes in as a function:
//
//   auto profiles = smart_clip::detect_session_games(
//       {.config_root = config, .frames = frames, .sessions = sessions, .analysis_dir = work},
//       classify, progress);
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"
#include "smart_clip/discovery/signal_scan.hpp"
#include "smart_clip/signal_types.hpp"

namespace smart_clip::games {

// Frames handed to the identity classifier for one session: at most this many, spread evenly.
inline constexpr size_t kIdentityFramesPerSession = 24;
// Carried by every game profile and the run input document: raising it invalidates every
// stored game detection.
inline constexpr uint64_t kGameDetectionPolicyVersion = 5;

std::vector<nlohmann::json> normalize_session_array(const nlohmann::json& sessions, double duration_sec);

// The profile every session gets when the game-identity model is missing.
nlohmann::json generic_game_profile();

// The name of the release folder (the parent of the configuration root), or "".
std::string classifier_version_of(const std::filesystem::path& config_root);

// The identity model of the release whose configuration root is `config_root`, when it is a
// regular file; none otherwise (also for a root without parent).
std::optional<std::filesystem::path> identity_model_of(const std::filesystem::path& config_root);

// The frames of one session handed to the identity classifier: of the k frames with
// start <= t < end (in the order given), the ones at floor(j * k / m), m = min(k, 24). Fails
// with "No frames are available for game identity classification" when k is 0.
using FrameGroup = std::vector<TimedFrame>;
std::expected<FrameGroup, common::Error> session_frame_group(const std::vector<TimedFrame>& frames,
                                                             const nlohmann::json& session);

// The identity classifier: one profile per group, in group order, for the release of
// `config_root`; scratch files go below `work_dir`. Errors keep their kind (cancelled ...).
using SessionClassifier = std::function<std::expected<std::vector<nlohmann::json>, common::Error>(
    const std::filesystem::path& config_root, const std::vector<FrameGroup>& groups,
    const std::filesystem::path& work_dir)>;

struct SessionDetectionInputs {
  std::filesystem::path config_root;            // the release's "config", or the empty fallback
  const std::vector<TimedFrame>& frames;        // the analysis frames, in time order
  const std::vector<nlohmann::json>& sessions;  // normalised gameplay sessions
  std::filesystem::path analysis_dir;           // where the classifier keeps its scratch folder
  common::log::LogSink log;                     // where a warning goes; empty: the installed session
};

// Detects the game of every session; the caller publishes the result as
// `session-game-detections.json`. With the identity model installed, `classify` names the
// games (an empty function fails detection with a clear message instead of pretending);
// without it every session gets the generic profile and a warning is logged. Every profile
// carries `classifier_version` and `game_detection_policy_version`.
std::expected<std::vector<nlohmann::json>, common::Error> detect_session_games(
    const SessionDetectionInputs& in, const SessionClassifier& classify,
    const smart_clip::discovery::ProgressFn& progress);

std::vector<nlohmann::json> enrich_sessions(std::vector<nlohmann::json> sessions,
                                            const std::vector<nlohmann::json>& profiles);

}  // namespace smart_clip::games
