#pragma once
// The images clip finding sends to a language model: JPEG data URLs. JPEG frames travel as
// stored; PNG frames inside candidate windows are converted once into a per-task cache
// ("candidate-llm-jpegs/v1-q85" in the analysis folder) that every later request, pass and
// rerun reads. A cache file is named by the frame's name, size and modification time, so a
// frame that was sampled again never reuses the old picture.
//
// Writes of every cache of the process go through the request services' write lock, with
// temporary names from its write sequence and a final rename: a reader sees no file or a
// whole one.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "smart_clip/llm/llm_budget.hpp"
#include "smart_clip/signal_types.hpp"

namespace smart_clip::llm {

struct LlmRequestServices;

// The cache folder of an analysis folder.
std::filesystem::path candidate_llm_jpeg_dir(const std::filesystem::path& analysis_dir);
// "png" in any letter case, exactly.
bool is_png_frame(const std::filesystem::path& frame);

// The frame as JPEG bytes (quality 85, 8-bit RGB, same size).
std::expected<std::string, common::Error> encode_llm_jpeg(const std::filesystem::path& frame);
// "<stem>-<size>-<mtime ns>.jpg" in the cache folder.
std::expected<std::filesystem::path, common::Error> candidate_llm_jpeg_path(const std::filesystem::path& cache_dir,
                                                                            const std::filesystem::path& frame);
// True when this call wrote the cache file, false when a readable one was there.
std::expected<bool, common::Error> ensure_candidate_llm_jpeg(LlmRequestServices& services,
                                                             const std::filesystem::path& frame,
                                                             const std::filesystem::path& cache_path);

using JpegProgress = std::function<std::expected<void, common::Error>(std::string_view message, double fraction)>;
// Converts every PNG frame inside a candidate window (`start_sec` <= time <= `end_sec`).
// `is_cancelled` is asked before every frame (empty: never, the headless form); a yes ends the
// call as cancelled.
std::expected<void, common::Error> prepare_candidate_llm_jpegs(LlmRequestServices& services,
                                                               const std::filesystem::path& analysis_dir,
                                                               const std::vector<TimedFrame>& frames,
                                                               const std::vector<nlohmann::json>& candidates,
                                                               const JpegProgress& progress,
                                                               const std::function<bool()>& is_cancelled);

// Appends one image item per frame; items appended before a failure stay.
std::expected<void, common::Error> append_frames(LlmRequestServices& services, LlmContent& content,
                                                 const std::vector<TimedFrame>& frames);

}  // namespace smart_clip::llm
