#pragma once
// "media.frame_extract": samples the source video into JPEG analysis frames through the media
// core, keeps them in a frames directory guarded by a checkpoint of what they were made from,
// and publishes the frame index document with the deterministic vision sample.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "media/kestrova_ffi.hpp"
#include "pipeline/graph/node.hpp"

namespace pipeline::nodes {

struct MediaFrameExtractParameters {
  double framesPerSecond = 1.0;
  uint32_t frameHeight = 360;
  bool enableHardwareDecode = false;
};

struct MediaFrameExtractServices : pipeline::graph::NodeServiceAccess {
  std::filesystem::path source_video_path;
  std::filesystem::path frames_dir;
  std::filesystem::path frame_index_path;
  std::filesystem::path audio_path;
  std::filesystem::path asr_path;
  // The words the media core polls (the runtime's, when the run may be cancelled).
  media::CancelSource cancel;
  double duration_sec = 0;
};

struct MediaFrameExtractNode {
  static std::string_view node_type() { return "media.frame_extract"; }
  std::expected<pipeline::graph::NodeResult, common::Error> execute(const pipeline::graph::NodeExecutionContext& ctx,
                                                                    const MediaFrameExtractServices& services) const;
};

}  // namespace pipeline::nodes

namespace pipeline::nodes {

inline constexpr const char* kFrameCheckpointName = ".kestrova-frame-checkpoint.json";

// What the media core's progress callback reports into during an extraction: the node's
// services and the first error their progress sink returned.
struct AnalysisFrameProgress {
  const pipeline::graph::NodeServices* node = nullptr;
  std::mutex mutex;
  std::optional<std::string> error;
};

// The progress function handed to the media core (context: an AnalysisFrameProgress). Never
// lets a failure escape into the library; once the sink failed, later calls do nothing.
void analysis_frame_progress_callback(double fraction, const char* stage, void* context);

}  // namespace pipeline::nodes
