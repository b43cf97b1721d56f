#pragma once
// The game-recognition review: when game recognition was unsure about some gameplay sessions
// of a project, sample frames of (at most three of) those sessions and their recognition results
// go once to the analysis service, packed in one ZIP with the manifest "review.json". It runs
// only when the user allows usage analytics and the service address and installation
// identifier are known. The marker "game-recognition-review-uploaded.json" in the project's
// work folder records the review identifier sent, so unchanged results are never sent twice.
//
//   auto frames = game_recognition_review::upload_if_needed(diagnostics, settings, project_id, work, token);
//
// The upload is the diagnostics upload's: a signed (or token-carried) preparation request to
// "/v1/kestrova/diagnostics/uploads", then the archive to the address it answers, by PUT or
// POST only. Blocks for up to 60 s per request.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace state {
struct AppConfig;
}
namespace service {
class Diagnostics;
}

namespace service {

inline constexpr double kLowConfidence = 0.75;
inline constexpr size_t kReviewedSessions = 3;
inline constexpr size_t kFramesPerSession = 24;
inline constexpr size_t kFramesPerArchive = 72;
inline constexpr uint64_t kMaxArchiveBytes = 52428800;
inline constexpr std::string_view kMarkerFile = "game-recognition-review-uploaded.json";

struct LoadedFrame {
  double time_sec = 0;
  std::string path;
};
struct ReviewFrame {
  std::string path;
  uint64_t session_index = 0;
  double time_sec = 0;
};

// The usable entries of "frame_paths" of a preprocessing document (existing regular files);
// "no game recognition frames are available" when none is.
std::expected<std::vector<LoadedFrame>, common::Error> load_frames(const std::filesystem::path& document);
// "frames/session-01/frame-002-0000012500ms.png".
std::string archive_frame_name(size_t position, const ReviewFrame& frame);
// SHA-256 of install id, NUL, project id, NUL, detection document bytes.
std::string review_id(std::string_view install_id, std::string_view project_id, std::string_view detection_bytes);
// The indexes of the uncertain detections, at most three, in order.
std::vector<size_t> uncertain_sessions(const std::string& detection_json);
// The frames of the reviewed sessions: up to 24 spread over each session's window, each image
// once, at most 72 in all.
std::vector<ReviewFrame> choose_frames(const std::string& detection_json, const std::vector<size_t>& sessions,
                                       const std::vector<LoadedFrame>& frames);

// The number of frames uploaded, 0 when nothing was to be sent, or the message.
std::expected<size_t, common::Error> upload_if_needed(const service::Diagnostics& diagnostics,
                                                      const state::AppConfig& settings, const std::string& project_id,
                                                      const std::filesystem::path& work_dir,
                                                      const std::optional<std::string>& access_token);

}  // namespace service
