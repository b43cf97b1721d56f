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

namespace pipeline_graph {

class LocalAiRuntimeService {
 public:
  virtual ~LocalAiRuntimeService() = default;
  // Base address of the language-model server's OpenAI-compatible interface.
  virtual std::expected<std::string, std::string> ensure_llama() = 0;
  virtual std::optional<uint64_t> llama_context_tokens() = 0;
  virtual void stop_llama() = 0;
  // Base address of the speech server for this Whisper model.
  virtual std::expected<std::string, std::string> ensure_whisper(const std::string& model) = 0;
  virtual bool whisper_can_fallback() = 0;
  virtual std::expected<std::string, std::string> restart_whisper_with_fallback(const std::string& model) = 0;
  virtual void stop_whisper() = 0;
};

struct PipelineRuntimeServices {
  std::filesystem::path data_dir;
  std::shared_ptr<LocalAiRuntimeService> local_ai;
};

}  // namespace pipeline_graph
