#pragma once
// A runtime handle for tests whose language-model server answers at a given address (the
// OpenAI stand-in's, say) or fails to start; it has no speech server. It counts the starts
// and stops it was asked for.
#include <atomic>
#include <optional>
#include <string>

#include "pipeline/graph/runtime_services.hpp"

namespace testing_support {

class LlamaRuntimeStandIn : public pipeline::graph::LocalAiRuntimeService {
 public:
  // The message of a start that fails.
  static constexpr const char* kNotInstalled = "llama-server is not installed";

  std::expected<std::string, common::Error> ensure_llama() override {
    ++ensures;
    if (!address) return std::unexpected(common::Error::failed(kNotInstalled));
    return *address;
  }
  std::optional<uint64_t> llama_context_tokens() override { return context; }
  void stop_llama() override { ++stops; }
  std::expected<std::string, common::Error> ensure_whisper(const std::string&) override {
    return std::unexpected(common::Error::failed("no speech server here"));
  }
  bool whisper_can_fallback() override { return false; }
  std::expected<std::string, common::Error> restart_whisper_with_fallback(const std::string&) override {
    return std::unexpected(common::Error::failed("no speech server here"));
  }
  void stop_whisper() override {}

  // Set before the handle is shared.
  std::optional<std::string> address;
  std::optional<uint64_t> context;
  std::atomic<int> ensures = 0;
  std::atomic<int> stops = 0;
};

}  // namespace testing_support
