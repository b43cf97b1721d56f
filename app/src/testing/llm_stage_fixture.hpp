#pragma once
// Test support: what a language-model stage test starts from. A runtime (pause gate and
// activity counts), the OpenAI stand-in, a provider on it, request services that collect log
// lines and skip back-off waits, a scratch analysis folder, and the context a stage is handed.
//
//   testing_support::LlmStageFixture f;
//   inputs.llm = f.context();                     // context of task "task-7"
//   f.server.answer_with(...);
//   ... run the stage ...
//   EXPECT_EQ(f.lines_with("llm-response-contract").size(), 1u);
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "local_ai/llm/llm_provider.hpp"
#include "runtime/runtime.hpp"
#include "smart_clip/llm/llm_context.hpp"
#include "smart_clip/understanding/understanding_io.hpp"
#include "testing/graph_fixture.hpp"
#include "testing/openai_stand_in.hpp"

namespace testing_support {

class LlmStageFixture {
 public:
  LlmStageFixture();

  runtime::Runtime rt;
  OpenAiStandIn server;
  std::shared_ptr<smart_clip::llm::LlmRequestServices> services;
  testing_support::graph_fixture::TempDir dir;
  // The key the providers send (none: no key).
  std::optional<std::string> api_key;

  // A provider on the stand-in (retry_count 0 by default: one attempt per request).
  std::shared_ptr<local_ai::llm::LlmProvider> provider(uint64_t context_tokens = 32768, uint32_t max_concurrency = 4,
                                                       uint32_t retry_count = 0);
  // A provider of `context_tokens` with the fixture's services, for task "task-7".
  smart_clip::llm::LlmExecutionContext context(uint64_t context_tokens = 32768, uint32_t retry_count = 0);
  // Publishes documents the way the graph's nodes do (write_json_artifact).
  static smart_clip::understanding::JsonDocumentWriter artifact_writer();
  // "category message" of every log line that contains `phrase`.
  std::vector<std::string> lines_with(std::string_view phrase) const;
  // The texts of a request's user content, in order.
  static std::vector<std::string> sent_texts(const RecordedRequest& request);
  // The system prompt of a request.
  static std::string system_prompt(const RecordedRequest& request);
  // The number of image items of a request.
  static size_t sent_images(const RecordedRequest& request);
  // Whether the request's system prompt is `prompt`.
  static bool has_system_prompt(const nlohmann::json& body, std::string_view prompt);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace testing_support
