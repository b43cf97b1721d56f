#pragma once
// Test support: stand-in `llama-server` and `whisper-server` executables in a folder of their
// own. Each is a small shell script that sets its script variables (see
// local_server_stand_in.cpp) and replaces itself with the stand-in program, so the process the
// supervisor starts is the stand-in itself.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "local_ai/runtime/local_ai_runtime.hpp"

namespace testing_support {

class LocalServerStandIns {
 public:
  LocalServerStandIns();
  ~LocalServerStandIns();
  LocalServerStandIns(const LocalServerStandIns&) = delete;
  LocalServerStandIns& operator=(const LocalServerStandIns&) = delete;

  // (Re)writes the executable `role` ("llama-server" or "whisper-server") with these script
  // variables; returns its path. Every start is recorded.
  std::filesystem::path install(const std::string& role, const std::map<std::string, std::string>& variables = {});
  // The recorded starts of `role`, oldest first: {"pid": ..., "args": [...], "env": {...}}.
  std::vector<nlohmann::json> starts(const std::string& role) const;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// Where the supervisor finds its servers, models and hardware profile in a test: the fields
// as the test sets them. The profile starts supported, 32768 tokens of context, 4 threads.
struct StandInLocator : local_ai::runtime::Locator {
  StandInLocator();
  std::optional<std::filesystem::path> llama, whisper;
  // What runtime_origin answers for each.
  std::string llama_origin = "package", whisper_origin = "package";
  // "small" gives this file, "other" ggml-other.bin beside it; other names are unsupported.
  std::filesystem::path whisper_model_file = "/models/whisper/ggml-small.bin";
  std::filesystem::path gemma_model_file = "/models/gemma-4-e4b/gemma-4-E4B-it-Q4_0.gguf";
  std::filesystem::path gemma_mmproj_file = "/models/gemma-4-e4b/mmproj-gemma-4-E4B-it-Q8_0.gguf";
  local_ai::runtime::LocalLlmHardwareProfile profile;
  std::atomic<int> gemma_asks{0};

  std::expected<std::optional<std::filesystem::path>, common::Error> installed_executable(
      local_ai::runtime::RuntimeComponent component) override;
  std::expected<std::filesystem::path, common::Error> whisper_model(const std::string& name) override;
  std::expected<local_ai::runtime::GemmaModelFiles, common::Error> gemma_model() override;
  local_ai::runtime::LocalLlmHardwareProfile hardware_profile() override { return profile; }
  std::string runtime_origin(local_ai::runtime::RuntimeComponent component) override {
    return component == local_ai::runtime::RuntimeComponent::kLlm ? llama_origin : whisper_origin;
  }
};

// A loopback port that was free a moment ago (bound to port 0, then closed).
uint16_t free_loopback_port();

}  // namespace testing_support
