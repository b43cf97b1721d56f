/*
 * Checks the ONNX Runtime library in steps that build on each other: load it, find the CPU
 * provider, make session options, create a real session. The first step that fails ends the check
 * with its reason on standard error and status 1. The session texts defined here are used wherever
 * options are made for the scene model.
 */
#include "perception/game_scene/local_game_scene.hpp"

#include <cstdio>

#include "perception/vad/local_vad.hpp"

namespace perception::game_scene {

const perception::SessionTexts kSceneSessionTexts{
    .create_options = "Cannot create ONNX Runtime session: {}",
    .optimize = "Cannot optimize EfficientNet model: {}",
    .threads = "",
    .accelerated = "Cannot initialize EfficientNet with CoreML: {}",
    .cpu = "Cannot initialize EfficientNet on CPU: {}",
};

std::expected<perception::SessionOptions, common::Error> common_session_builder(const perception::OnnxServices& onnx) {
  auto options = perception::common_options(onnx, kSceneSessionTexts);
  // Only the message is kept; whatever kind the error had, callers here get a failed one.
  if (!options) return std::unexpected(common::Error::failed(options.error().message()));
  return std::move(*options);
}

int verify_onnx_runtime(const std::filesystem::path& resource_dir) {
  // A check run from a terminal before any log session: its lines go to the installed session
  // (none), as the empty sink writes.
  const perception::OnnxServices onnx{resource_dir, {}};
  auto fail = [](const std::string& reason) {
    std::fprintf(stderr, "ONNX Runtime verification failed: %s\n", reason.c_str());
    return 1;
  };
  if (auto loaded = perception::ensure_loaded(onnx); !loaded) return fail(loaded.error().message());
  auto available = perception::provider_available(onnx, perception::kCpuProvider);
  if (!available) return fail("Cannot inspect CPUExecutionProvider availability: " + available.error().message());
  if (!*available) return fail("The bundled ONNX Runtime does not include the CPU provider");
  if (auto builder = common_session_builder(onnx); !builder) return fail(builder.error().message());
  // A listed provider does not prove that a model can run, so a session is really created and
  // dropped again at once.
  if (auto session = perception::vad::create_session(onnx); !session) return fail(session.error().message());
  std::printf("Bundled ONNX Runtime verified: %s is available\n", perception::kCpuProvider);
  return 0;
}

}  // namespace perception::game_scene
