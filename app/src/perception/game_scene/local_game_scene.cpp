#include "perception/game_scene/local_game_scene.hpp"

#include <cstdio>

#include "perception/vad/local_vad.hpp"

namespace local_game_scene {

const onnx_runtime::SessionTexts kSceneSessionTexts{
    .create_options = "Cannot create ONNX Runtime session: {}",
    .optimize = "Cannot optimize EfficientNet model: {}",
    .threads = "",
    .accelerated = "Cannot initialize EfficientNet with CoreML: {}",
    .cpu = "Cannot initialize EfficientNet on CPU: {}",
};

namespace macos_onnx_library {
std::expected<void, std::string> ensure_loaded() {
  auto loaded = onnx_runtime::ensure_loaded();
  if (!loaded) return std::unexpected(loaded.error());
  return {};
}
std::filesystem::path loaded_path() {
  auto loaded = onnx_runtime::ensure_loaded();
  return loaded ? (*loaded)->path : std::filesystem::path();
}
}  // namespace macos_onnx_library

std::expected<bool, std::string> coreml_available() {
  return onnx_runtime::provider_available(onnx_runtime::kCoreMlProvider);
}

std::expected<onnx_runtime::SessionOptions, std::string> common_session_builder() {
  return onnx_runtime::common_options(kSceneSessionTexts);
}

std::expected<void, std::string> register_macos_coreml(onnx_runtime::SessionOptions& options) {
  return onnx_runtime::register_coreml(options.get());
}

int verify_onnx_runtime() {
  auto fail = [](const std::string& reason) {
    std::fprintf(stderr, "ONNX Runtime verification failed: %s\n", reason.c_str());
    return 1;
  };
  if (auto loaded = macos_onnx_library::ensure_loaded(); !loaded) return fail(loaded.error());
  auto available = onnx_runtime::provider_available(onnx_runtime::kCpuProvider);
  if (!available) return fail("Cannot inspect CPUExecutionProvider availability: " + available.error());
  if (!*available) return fail("The bundled ONNX Runtime does not include the CPU provider");
  if (auto builder = common_session_builder(); !builder) return fail(builder.error());
  if (auto session = local_vad::create_session(); !session) return fail(session.error());
  std::printf("Bundled ONNX Runtime verified: %s is available\n", onnx_runtime::kCpuProvider);
  return 0;
}

}  // namespace local_game_scene
