#pragma once
// The fan-out of the language-model stages (event localization, the highlight script and
// precision refinement): one item function over a list of items, at most `workers` at a time
// on short-lived threads, results in input order.
//
//   auto values = parallel_map_ordered(inputs.llm, batch, max_concurrency,
//                                      [&](size_t position, const nlohmann::json& item)
//                                          -> std::expected<nlohmann::json, common::Error> { ... });
//
// Every worker behaves like the calling thread: it binds the caller's task id and counts as
// one live activity of that task (in the activity counts of the request services of
// `context`), and gives both back when it ends; the item function reaches the language-model
// context through what it captured. A worker whose item function throws, or of a `context`
// without a provider, fails with "Parallel pipeline worker panicked"; nothing it throws leaves
// the worker. No worker outlives the call.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "smart_clip/llm/llm_context.hpp"

namespace smart_clip::llm {

inline constexpr const char* kWorkerPanicked = "Parallel pipeline worker panicked";

using StageItemFn =
    std::function<std::expected<nlohmann::json, common::Error>(size_t position, const nlohmann::json& item)>;

// `workers` 0 and 1 run the items in order on the calling thread (the first error stops the
// rest). Otherwise the items run in consecutive chunks of `workers`, one thread per item; the
// first error in item order, once its chunk has ended, is the result, with its kind.
std::expected<std::vector<nlohmann::json>, common::Error> parallel_map_ordered(const LlmExecutionContext& context,
                                                                               const std::vector<nlohmann::json>& items,
                                                                               uint64_t workers, const StageItemFn& fn);

// The outcome of one item when the failures of single items are kept.
using StageItemOutcome = std::expected<nlohmann::json, common::Error>;

// Like parallel_map_ordered, but an item that fails does not end the others: every item's
// value or error, in input order. The call itself fails only with the first error of an item
// that failed while `interrupted` answered yes (work cancelled or paused: the rest then stop as
// parallel_map_ordered stops them) or with "Parallel pipeline worker panicked".
std::expected<std::vector<StageItemOutcome>, common::Error> parallel_map_outcomes(
    const LlmExecutionContext& context, const std::vector<nlohmann::json>& items, uint64_t workers,
    const std::function<bool()>& interrupted, const StageItemFn& fn);

}  // namespace smart_clip::llm
