#pragma once
// The frame index document of the analysis frames ("frames.index"): listing extracted frame
// files, the deterministic vision sample, and reading the document back.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"
#include "smart_clip/signal_types.hpp"

namespace pipeline::nodes {

using smart_clip::TimedFrame;

inline constexpr const char* kFrameIndexSchema = "local-smart-clip-v5";

// Frame files "frame-<ms>ms.jpg" of a directory, by time; "No analysis frames were extracted"
// when there is none.
std::expected<std::vector<TimedFrame>, common::Error> load_extracted_frames(const std::filesystem::path& frames_dir);

// A sixth of the frames (at least one), the same on every run for the same list.
std::vector<TimedFrame> sample_vision_frames(const std::vector<TimedFrame>& frames);

// The frame index document for the given frames and settings.
nlohmann::json frame_index_document(const std::vector<TimedFrame>& frames, const std::vector<TimedFrame>& sampled,
                                    const std::string& audio_path, const std::string& asr_path, double duration_sec,
                                    double fps, uint32_t height);

// Frames of "frame_paths" that still exist, or nothing.
std::optional<std::vector<TimedFrame>> load_preprocessed_frames(const std::filesystem::path& index_path);
// All frames when every one is a readable image; a broken one is deleted, logged in `log`
// (empty: the installed session), and nothing.
std::optional<std::vector<TimedFrame>> load_cached_preprocessed_frames(const std::filesystem::path& index_path,
                                                                       const common::log::LogSink& log = {});

}  // namespace pipeline::nodes
