#pragma once
// Classification of sampled frames by the gameplay-scene model, in batches of the model's
// batch size, with one checkpoint file per finished batch in the checkpoint folder:
// "batch-0001.json", "batch-0002.json", ... (written as "....json.tmp" and renamed, so a file
// under its final name is always complete). A later worker given the same folder reuses every
// batch whose file still matches, and the parent counts the files for progress.
//
// A checkpoint holds the batch's records and a fingerprint of what produced them: the model's
// identity (digest, version, sizes, threshold, batch size) and the batch's frames (times and
// paths). A file whose fingerprint or record count differs, or that does not read, is
// recomputed and replaced, so a new model or another frame list never reuses old answers.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "perception/game_scene/game_scene_records.hpp"

struct OrtSession;

namespace perception::game_scene {

// Runs the model over one batch: `input` holds batch × 3 × side × side floats; the result is
// the first output's elements in storage order, or the failure text.
using BatchRunner = std::function<std::expected<std::vector<float>, common::Error>(std::vector<float>& input,
                                                                                   uint64_t batch, uint32_t side)>;

// A runner over an inference session (its first input and first output, by position).
BatchRunner session_runner(OrtSession* session);

// One frame made ready for the model: 3 × S × S floats, planes red, green, blue.
std::expected<std::vector<float>, common::Error> preprocess_frame(const std::string& path, uint32_t resize_size,
                                                                  uint32_t input_size);
// The size after resizing so the shorter side becomes `resize_size`, and the crop's corner.
struct ResizePlan {
  uint32_t width = 0, height = 0, left = 0, top = 0;
};
ResizePlan plan_resize(uint32_t width, uint32_t height, uint32_t resize_size, uint32_t input_size);

// The gameplay probability of logits (l0, l1) for `positive_index`, in single precision.
float gameplay_score(float l0, float l1, uint64_t positive_index);

// "batch-0001.json" for batch 1.
std::string checkpoint_name(uint64_t batch);

// Classifies every frame; one record per frame in frame order.
std::expected<std::vector<Json>, common::Error> run_classification(const BatchRunner& runner,
                                                                   const std::vector<SampledFrame>& frames,
                                                                   const std::filesystem::path& checkpoint_dir,
                                                                   const GameSceneModel& model);

}  // namespace perception::game_scene
