#pragma once
// The ONNX Runtime loader shared by every model of the program and by the command-line check
// `app --verify-onnx-runtime`. The library file "libonnxruntime.so" is looked up next to the
// executable, then in the resource folder, and loaded once per process on first use; a
// failed load is final for the process and every user gets the same text.
//
// The accelerated provider of the original platform (CoreML) has no counterpart here: a
// library is taken to include it only when it exports the provider's registration function,
// which the Linux builds of ONNX Runtime never do.
#include <expected>
#include <filesystem>
#include <string>

namespace local_game_scene {

// The library's file name and the exported function that registers the accelerated provider.
inline constexpr const char* kLibraryFileName = "libonnxruntime.so";
inline constexpr const char* kCoreMlRegistration = "OrtSessionOptionsAppendExecutionProvider_CoreML";

namespace macos_onnx_library {
// Loads the library on the first call (concurrent first callers wait); the load error text
// otherwise, the same one for the whole process.
std::expected<void, std::string> ensure_loaded();
// The file that was loaded (empty before a successful load).
std::filesystem::path loaded_path();
}  // namespace macos_onnx_library

// Whether the loaded runtime offers the accelerated provider "CoreMLExecutionProvider".
std::expected<bool, std::string> coreml_available();

// Session options with the common settings, built against the loaded runtime.
struct SessionBuilder {};
std::expected<SessionBuilder, std::string> common_session_builder();
std::expected<void, std::string> register_macos_coreml(SessionBuilder& builder);

// The check of `--verify-onnx-runtime`: prints one line and returns the exit status (0 when
// the runtime and its accelerated provider are usable, 1 otherwise).
int verify_onnx_runtime();

}  // namespace local_game_scene
