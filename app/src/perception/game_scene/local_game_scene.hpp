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

#include "perception/onnx_runtime.hpp"

namespace local_game_scene {

namespace macos_onnx_library {
// Loads the library on the first call (concurrent first callers wait); the load error text
// otherwise, the same one for the whole process.
std::expected<void, std::string> ensure_loaded();
// The file that was loaded (empty before a successful load).
std::filesystem::path loaded_path();
}  // namespace macos_onnx_library

// The texts of the scene model's session steps.
extern const onnx_runtime::SessionTexts kSceneSessionTexts;

// Whether the loaded runtime offers the accelerated provider "CoreMLExecutionProvider".
std::expected<bool, std::string> coreml_available();

// Session options with the scene module's common settings.
std::expected<onnx_runtime::SessionOptions, std::string> common_session_builder();
// Attaches the accelerated provider (flags 8) to options not yet used for a session.
std::expected<void, std::string> register_macos_coreml(onnx_runtime::SessionOptions& options);

// The check of `--verify-onnx-runtime`: loads the library, checks that the CPU provider is
// listed and creates a CPU session from the embedded voice-activity model, then prints one
// line and returns the exit status (0 verified, 1 failed).
int verify_onnx_runtime();

// One gameplay-scene request (game_scene_worker.hpp); the exit status (0 or 3).
int run_worker_entry(const std::string& request_path, const std::string& response_path);

}  // namespace local_game_scene
