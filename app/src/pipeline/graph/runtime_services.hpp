#pragma once
// What a graph run receives from the application: the data directory and the handle through
// which its nodes start, size, restart and stop the shared local language-model and speech
// servers. The application implements LocalAiRuntimeService over its one shared runtime;
// tests implement it with stand-ins.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "speech/speech_server_runtime.hpp"

namespace pipeline::graph {

// The speech-server half is what the local speech provider holds of it.
class LocalAiRuntimeService : public speech::SpeechServerRuntime {
 public:
  virtual ~LocalAiRuntimeService() = default;
  // Base address of the language-model server's OpenAI-compatible interface.
  virtual std::expected<std::string, common::Error> ensure_llama() = 0;
  virtual std::optional<uint64_t> llama_context_tokens() = 0;
  virtual void stop_llama() = 0;
  // Base address of the speech server for this Whisper model.
  std::expected<std::string, common::Error> ensure_whisper(const std::string& model) override = 0;
  bool whisper_can_fallback() override = 0;
  std::expected<std::string, common::Error> restart_whisper_with_fallback(const std::string& model) override = 0;
  void stop_whisper() override = 0;
};

struct PipelineRuntimeServices {
  std::filesystem::path data_dir;
  std::shared_ptr<LocalAiRuntimeService> local_ai;
};

}  // namespace pipeline::graph
