#pragma once
// The gameplay-scene module's door to ONNX Runtime (onnx_runtime.hpp), the command-line
// check `app --verify-onnx-runtime` and the entry of its worker mode.
//
// The accelerated provider of the original platform (CoreML) is not part of any Linux build
// of ONNX Runtime: accelerated sessions report it missing with the usual texts, and the check
// verifies what runs here instead, a CPU session.
#include <expected>
#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "perception/onnx_runtime.hpp"

namespace perception::game_scene {

// The texts of the scene model's session steps.
extern const perception::SessionTexts kSceneSessionTexts;

// Session options with the scene module's common settings.
std::expected<perception::SessionOptions, common::Error> common_session_builder(const perception::OnnxServices& onnx);

// The check of `--verify-onnx-runtime`: loads the library, checks that the CPU provider is
// listed and creates a CPU session from the embedded voice-activity model, then prints one
// line and returns the exit status (0 verified, 1 failed). `resource_dir`: the program's
// resource folder, where the library is looked for after the executable's folder.
int verify_onnx_runtime(const std::filesystem::path& resource_dir);

// One gameplay-scene request (game_scene_worker.hpp); the exit status (0 or 3).
int run_worker_entry(const std::string& request_path, const std::string& response_path,
                     const std::filesystem::path& resource_dir);

}  // namespace perception::game_scene
