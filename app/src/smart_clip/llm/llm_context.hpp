#pragma once
// The language-model context of a run: which provider clip finding asks, the task its
// requests are logged under, and the request services the run shares (pause gate, back-off
// wait, log sink, request numbering). The driver builds it once per run and hands it to every
// stage in the stage's inputs; a stage hands it on to its requests and its worker threads.
//
//   smart_clip::llm::LlmExecutionContext llm{task_id, provider, services};
//   inputs.llm = llm;                                      // a stage's inputs
//   auto answer = call_json_with_policy(inputs.llm, "event_localize", ...);
//
// A context is a plain value: copies share the provider and the services, which are safe for
// concurrent use.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/threads/poison.hpp"

namespace local_ai::llm {
class LlmProvider;
}
namespace runtime {
class PauseGate;
}
namespace runtime {
class Activities;
}

namespace smart_clip::llm {

// Receives every log line of the request policy; empty: the application log.
using LlmLogSink = std::function<void(std::string_view level, std::string_view category, std::string_view message,
                                      std::optional<std::string_view> detail)>;
// Waits the back-off delay; cancelled when work is paused meanwhile.
using LlmWait = std::function<std::expected<void, common::Error>(std::chrono::milliseconds)>;

// What the requests of a run share besides the provider. Built at start-up (or by a test) and
// handed to every context of the run.
struct LlmRequestServices {
  const runtime::PauseGate* gate = nullptr;      // none: work is never paused
  runtime::Activities* activities = nullptr;     // counts the stages' worker threads; none: not counted
  LlmWait wait;                                  // empty: the gate's wait (or a plain sleep)
  LlmLogSink log;                                // empty: the application log
  std::atomic<uint64_t> request_sequence{1};     // the next request identifier
  // Serialises every write of the candidate JPEG caches (conversion included); the sequence
  // numbers the temporary files of those writes.
  common::threads::Lock jpeg_cache_write_lock;
  std::atomic<uint64_t> jpeg_write_sequence{1};

  bool is_work_paused() const;
  std::expected<void, common::Error> wait_for(std::chrono::milliseconds delay) const;
  void write_line(std::string_view level, std::string_view category, std::string_view message,
                  std::optional<std::string_view> detail = std::nullopt) const;
};

struct LlmExecutionContext {
  std::string task_id = "unknown";
  std::shared_ptr<local_ai::llm::LlmProvider> provider;
  std::shared_ptr<LlmRequestServices> services;

  // A context with `task_id` ("unknown" when none); without `services` the context gets
  // services of its own.
  static LlmExecutionContext make(std::shared_ptr<local_ai::llm::LlmProvider> provider,
                                  std::optional<std::string> task_id,
                                  std::shared_ptr<LlmRequestServices> services = nullptr);
};

// The images one request to `provider` may carry: 15 per 32768 context tokens (the window kept
// within 32768..65536), at most the provider's own limit.
uint64_t llm_image_budget(const local_ai::llm::LlmProvider& provider);
// The length of a window without an end: twice the unlimited image budget, in seconds.
double llm_default_window_seconds(const local_ai::llm::LlmProvider& provider);
// The provider of `context`; an internal error (the stage was handed no provider) without one.
const local_ai::llm::LlmProvider& provider_of(const LlmExecutionContext& context);
// The request services of `context`; an internal error without them.
LlmRequestServices& services_of(const LlmExecutionContext& context);
// The unlimited image budget of a context window (the arithmetic of both above).
uint64_t image_budget_for_context(uint64_t context_window_tokens);

}  // namespace smart_clip::llm
