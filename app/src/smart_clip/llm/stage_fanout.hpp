#pragma once
// The fan-out of the language-model stages (event localization, the highlight script and
// precision refinement): one item function over a list of items, at most `workers` at a time
// on short-lived threads, results in input order.
//
//   auto values = parallel_map_ordered(batch, max_concurrency,
//                                      [&](size_t position, const nlohmann::json& item)
//                                          -> std::expected<nlohmann::json, std::string> { ... });
//
// Every worker behaves like the calling thread: it binds the caller's task id, counts as one
// live activity of that task (in the activity counts of the context's request services) and
// installs a copy of the caller's language-model context, and gives all three back when it
// ends. A worker whose item function throws ends with "Parallel pipeline worker panicked";
// nothing it throws leaves the worker. No worker outlives the call.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace smart_clip::llm {

inline constexpr const char* kWorkerPanicked = "Parallel pipeline worker panicked";

using StageItemFn =
    std::function<std::expected<nlohmann::json, std::string>(size_t position, const nlohmann::json& item)>;

// `workers` 0 and 1 run the items in order on the calling thread (the first error stops the
// rest). Otherwise the items run in consecutive chunks of `workers`, one thread per item; the
// first error in item order, once its chunk has ended, is the result.
std::expected<std::vector<nlohmann::json>, std::string> parallel_map_ordered(const std::vector<nlohmann::json>& items,
                                                                             uint64_t workers, const StageItemFn& fn);

// The outcome of one item when the failures of single items are kept.
using StageItemOutcome = std::expected<nlohmann::json, std::string>;

// Like parallel_map_ordered, but an item that fails does not end the others: every item's
// value or error, in input order. The call itself fails only with the first error of an item
// that failed while `interrupted` answered yes (work cancelled or paused: the rest then stop as
// parallel_map_ordered stops them) or with "Parallel pipeline worker panicked".
std::expected<std::vector<StageItemOutcome>, std::string> parallel_map_outcomes(
    const std::vector<nlohmann::json>& items, uint64_t workers, const std::function<bool()>& interrupted,
    const StageItemFn& fn);

}  // namespace smart_clip::llm

#include <memory>
#include <optional>
#include <utility>

#include "smart_clip/llm/llm_context.hpp"

namespace smart_clip::llm {

// Runs a stage body with `provider` and `task_id` installed as the thread's language-model
// context, and puts the previous context back afterwards, whatever the body returns.
template <class Body>
auto with_llm_execution_context(std::shared_ptr<local_ai::llm::LlmProvider> provider,
                                std::optional<std::string> task_id, std::shared_ptr<LlmRequestServices> services,
                                Body&& body) {
  auto guard = LlmExecutionContextGuard::install(std::move(provider), std::move(task_id), std::move(services));
  return std::forward<Body>(body)();
}

}  // namespace smart_clip::llm
