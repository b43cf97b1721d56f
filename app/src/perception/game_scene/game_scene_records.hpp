#pragma once
// The records of the gameplay-scene classifier: the model descriptor, the worker's request and
// response files, and the result `GameSceneOutput`.
//
// Fixed records are written with their keys in declaration order; the per-frame and session
// records inside the output are free-form objects whose keys are in alphabetical order.
// Reading is strict (json_record.hpp): a missing required key fails with "missing field `x`",
// a repeated one with "duplicate field `x`", other keys are skipped.
//
// Included by the perception sources and their tests only: it carries nlohmann/json.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace perception::game_scene {

using Json = nlohmann::ordered_json;

// The descriptor of one scene model and its inference settings.
struct GameSceneModel {
  std::string version;
  std::string sha256;                     // 64 lower-case hexadecimal characters
  std::optional<std::string> model_path;  // none: the model carried in the program
  uint32_t input_size = 224;
  uint32_t resize_size = 256;
  uint64_t positive_index = 1;
  float threshold = 0.5f;
  uint64_t batch_size = 16;

  // The record that identifies the model and its settings (no path), keys sorted.
  Json identity() const;
};

enum class WorkerBackend { Accelerated, Cpu };
// "accelerated" / "cpu".
const char* request_value(WorkerBackend backend);
// "CoreML GPU/ANE worker" / "CPU worker".
const char* worker_label(WorkerBackend backend);
// "CoreML GPU/ANE" / "CPU": what the output names as its backend.
const char* output_label(WorkerBackend backend);

struct SampledFrame {
  double time = 0;
  std::string path;
};

struct WorkerRequest {
  std::vector<SampledFrame> sampled_frames;
  double duration = 0;
  std::string checkpoint_dir;
  GameSceneModel model;
  WorkerBackend backend = WorkerBackend::Accelerated;
};

struct GameSceneOutput {
  std::vector<Json> classifications;
  std::vector<Json> sessions;
  std::string backend;
  std::string model_version;
  std::string model_sha256;

  // The stored form: the five keys in sorted order.
  std::expected<nlohmann::json, common::Error> serialize() const;
};

// What the parent reads of a response: either may be missing (null).
struct WorkerResponse {
  std::optional<GameSceneOutput> output;
  std::optional<std::string> error;
};

// Compact JSON in declaration order.
std::string write_request(const WorkerRequest& request);
std::string write_response(const WorkerResponse& response);
// Strict readers; the error is the decoder's message with its position.
std::expected<WorkerRequest, common::Error> read_request(std::string_view text);
std::expected<WorkerResponse, common::Error> read_response(std::string_view text);
// A stored output (the serialized form, or the response's object).
std::expected<GameSceneOutput, common::Error> read_output(const nlohmann::json& value);

}  // namespace perception::game_scene
