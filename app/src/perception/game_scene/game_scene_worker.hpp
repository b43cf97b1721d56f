#pragma once
// The gameplay-scene worker: a copy of `app` started as
//   app --kestrova-game-scene-worker <request.json> <response.json>
// reads the request, opens an inference session on the requested backend, classifies the
// frames (with batch checkpoints), groups them into gameplay sessions and publishes the
// response in one rename (written first as "<response>.json.tmp"). Every failure of the work
// is reported inside the response; only a response that cannot be written or moved into
// place shows in the exit status (3, the reason on standard error).
#include <expected>
#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "perception/onnx_services.hpp"
#include "perception/game_scene/game_scene_records.hpp"

namespace perception::game_scene {

// The text of a request whose model names no file: this build carries no scene model.
inline constexpr const char* kNoEmbeddedModel =
    "Cannot read game scene model: this build carries no gameplay-scene model";

// One request; 0 once a response was published, 3 otherwise. (Also declared in
// local_game_scene.hpp for the mode selection, which needs nothing else of this header.)
// `resource_dir`: the program's resource folder, where ONNX Runtime is looked for after the
// executable's folder.
int run_worker_entry(const std::string& request_path, const std::string& response_path,
                     const std::filesystem::path& resource_dir);
// The work of one request, its session loaded through `onnx`.
std::expected<GameSceneOutput, common::Error> execute_worker(WorkerRequest request,
                                                             const perception::OnnxServices& onnx);

}  // namespace perception::game_scene
