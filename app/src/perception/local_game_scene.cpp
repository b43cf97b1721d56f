/*
 * Finds the ONNX Runtime library, loads it once per process and answers questions about it by
 * looking up symbols. Every public function goes through the one shared LoadOutcome, so the first
 * call does the loading and later ones reuse its result, be it a handle or an error text.
 * verify_onnx_runtime chains the other functions and stops at the first that fails.
 */
#include "perception/local_game_scene.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <mutex>
#include <optional>

#include "common/paths.hpp"
#include "common/logger.hpp"

namespace local_game_scene {
namespace fs = std::filesystem;
namespace {

// Either `handle` is set, together with `path`, or `error` tells why not.
struct LoadOutcome {
  void* handle = nullptr;  // kept open for the life of the process
  fs::path path;
  std::string error;
};

std::string loader_error() {
  // dlerror gives the latest error once and clears it, and returns null when there is none.
  const char* text = ::dlerror();
  return text ? text : "unknown error";
}

LoadOutcome load_library() {
  LoadOutcome out;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    out.error = "Cannot locate the ONNX Runtime: " + ec.message();
    return out;
  }
  if (!exe.has_parent_path()) {
    out.error = "Cannot locate the application directory";
    return out;
  }
  // The order decides: a library beside the executable wins over one in the resource folder.
  const fs::path candidates[] = {exe.parent_path() / kLibraryFileName, paths::resource_dir() / kLibraryFileName};
  std::optional<fs::path> chosen;
  for (const auto& candidate : candidates) {
    // With the error code form, a candidate that cannot be examined counts as absent instead of
    // throwing.
    if (fs::is_regular_file(candidate, ec)) {
      chosen = candidate;
      break;
    }
  }
  if (!chosen) {
    out.error = "The bundled ONNX Runtime is missing. Reinstall Kestrova.";
    return out;
  }
  void* handle = ::dlopen(chosen->c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    out.error = "Cannot load the bundled ONNX Runtime: " + loader_error();
    return out;
  }
  ::dlerror();
  // A file can load and still be some other library, so its entry point is looked up before the
  // handle is stored.
  if (!::dlsym(handle, "OrtGetApiBase")) {
    out.error = "Cannot load the bundled ONNX Runtime: " + loader_error();
    ::dlclose(handle);
    return out;
  }
  out.handle = handle;
  out.path = *chosen;
  logger::write_line("info", "onnx-runtime", "Loaded ONNX Runtime from " + chosen->string());
  return out;
}

const LoadOutcome& outcome() {
  static std::once_flag once;
  static LoadOutcome loaded;
  // Threads that arrive during the loading wait for it. A failure is kept too, so a library
  // installed later is noticed only after a restart.
  std::call_once(once, [] { loaded = load_library(); });
  return loaded;
}

}  // namespace

namespace macos_onnx_library {
std::expected<void, std::string> ensure_loaded() {
  const auto& out = outcome();
  if (!out.handle) return std::unexpected(out.error);
  return {};
}
fs::path loaded_path() { return outcome().path; }
}  // namespace macos_onnx_library

std::expected<bool, std::string> coreml_available() {
  // Must come before the lookup: on Linux dlsym takes a null handle as a search through all
  // globally loaded libraries.
  if (auto loaded = macos_onnx_library::ensure_loaded(); !loaded) return std::unexpected(loaded.error());
  ::dlerror();
  return ::dlsym(outcome().handle, kCoreMlRegistration) != nullptr;
}

std::expected<SessionBuilder, std::string> common_session_builder() {
  if (auto loaded = macos_onnx_library::ensure_loaded(); !loaded) return std::unexpected(loaded.error());
  // Model sessions belong to the perception models, which this build does not include.
  return std::unexpected(
      std::string("Cannot create ONNX Runtime session options: model sessions are not part of this build"));
}

std::expected<void, std::string> register_macos_coreml(SessionBuilder&) {
  if (auto loaded = macos_onnx_library::ensure_loaded(); !loaded) return std::unexpected(loaded.error());
  ::dlerror();
  if (!::dlsym(outcome().handle, kCoreMlRegistration))
    return std::unexpected("The bundled ONNX Runtime has no CoreML provider: " + loader_error());
  return {};
}

int verify_onnx_runtime() {
  auto fail = [](const std::string& reason) {
    std::fprintf(stderr, "ONNX Runtime verification failed: %s\n", reason.c_str());
    return 1;
  };
  auto available = coreml_available();
  if (!available) return fail(available.error());
  if (!*available) return fail("The bundled ONNX Runtime does not include CoreML");
  auto builder = common_session_builder();
  if (!builder) return fail(builder.error());
  if (auto registered = register_macos_coreml(*builder); !registered) return fail(registered.error());
  std::printf("Bundled ONNX Runtime verified: CoreMLExecutionProvider is available\n");
  return 0;
}

}  // namespace local_game_scene
