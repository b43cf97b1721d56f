#pragma once
// The language-model context of the current thread: which provider clip finding asks, the
// task its requests are logged under, and the request services the run shares (pause gate,
// back-off wait, log sink, request numbering). The driver installs it once per run; every
// worker thread that sends requests installs a copy first.
//
//   auto guard = LlmExecutionContextGuard::install(provider, task_id, services);
//   auto context = current_llm_execution_context();     // copy for a worker thread
//   std::thread([context] { auto g = LlmExecutionContextGuard::install(*context); ... });
//
// The slot is per thread and takes no lock; the provider and the services are shared by
// every copy and must be safe for concurrent use (they are).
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
#include "common/poison.hpp"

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
using LlmWait = std::function<std::expected<void, error::Error>(std::chrono::milliseconds)>;

// What the requests of a run share besides the provider. Built at start-up (or by a test) and
// handed to every install.
struct LlmRequestServices {
  const runtime::PauseGate* gate = nullptr;      // none: work is never paused
  runtime::Activities* activities = nullptr;     // counts the stages' worker threads; none: not counted
  LlmWait wait;                                  // empty: the gate's wait (or a plain sleep)
  LlmLogSink log;                                // empty: the application log
  std::atomic<uint64_t> request_sequence{1};     // the next request identifier
  // Serialises every write of the candidate JPEG caches (conversion included); the sequence
  // numbers the temporary files of those writes.
  poison::Lock jpeg_cache_write_lock;
  std::atomic<uint64_t> jpeg_write_sequence{1};

  bool is_work_paused() const;
  std::expected<void, error::Error> wait_for(std::chrono::milliseconds delay) const;
  void write_line(std::string_view level, std::string_view category, std::string_view message,
                  std::optional<std::string_view> detail = std::nullopt) const;
};

struct LlmExecutionContext {
  std::string task_id = "unknown";
  std::shared_ptr<local_ai::llm::LlmProvider> provider;
  std::shared_ptr<LlmRequestServices> services;
};

class LlmExecutionContextGuard {
 public:
  // Installs a context with `task_id` ("unknown" when none); without `services` the context
  // gets services of its own.
  static LlmExecutionContextGuard install(std::shared_ptr<local_ai::llm::LlmProvider> provider,
                                          std::optional<std::string> task_id,
                                          std::shared_ptr<LlmRequestServices> services = nullptr);
  // Installs a copy taken with current_llm_execution_context (a worker's first step).
  static LlmExecutionContextGuard install(const LlmExecutionContext& context);

  ~LlmExecutionContextGuard();
  LlmExecutionContextGuard(LlmExecutionContextGuard&& other) noexcept;
  LlmExecutionContextGuard(const LlmExecutionContextGuard&) = delete;
  LlmExecutionContextGuard& operator=(const LlmExecutionContextGuard&) = delete;
  LlmExecutionContextGuard& operator=(LlmExecutionContextGuard&&) = delete;

 private:
  explicit LlmExecutionContextGuard(std::optional<LlmExecutionContext> previous)
      : previous_(std::move(previous)), active_(true) {}
  std::optional<LlmExecutionContext> previous_;
  bool active_ = false;
};

// A copy of the installed context, none when the slot is empty.
std::optional<LlmExecutionContext> current_llm_execution_context();

// The images one request may carry: 15 per 32768 context tokens (the window kept within
// 32768..65536), at most the provider's own limit. Aborts without a context.
uint64_t llm_image_budget();
// The length of a window without an end: twice the unlimited image budget, in seconds.
double llm_default_window_seconds();
// The unlimited image budget of a context window (the arithmetic of both above).
uint64_t image_budget_for_context(uint64_t context_window_tokens);

}  // namespace smart_clip::llm
