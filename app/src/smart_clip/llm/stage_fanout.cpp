#include "smart_clip/llm/stage_fanout.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <system_error>
#include <thread>

#include "common/internal_error.hpp"
#include "runtime/task_scope.hpp"

namespace smart_clip::llm {

namespace {

using Result = std::expected<nlohmann::json, common::Error>;

// What one worker starts from: a copy of the caller's task binding, the activity counts of
// the stage's request services, and whether the stage was handed a provider.
struct WorkerStart {
  size_t position = 0;
  const nlohmann::json* item = nullptr;
  std::optional<std::string> task_id;
  runtime::Activities* activities = nullptr;
  bool has_provider = false;
};

Result run_worker(const WorkerStart& start, const StageItemFn& fn) {
  try {
    runtime::ContextGuard bind(start.task_id);
    std::optional<runtime::ActivityGuard> activity;
    if (start.activities) activity = start.activities->activity(start.task_id);
    if (!start.has_provider) throw common::InternalError("LLM provider context must be installed");
    return fn(start.position, *start.item);
  } catch (...) {
    // An item function that ends abnormally never takes the stage (or the program) with it.
    return std::unexpected(common::Error::failed(kWorkerPanicked));
  }
}

}  // namespace

std::expected<std::vector<nlohmann::json>, common::Error> parallel_map_ordered(const LlmExecutionContext& context,
                                                                               const std::vector<nlohmann::json>& items,
                                                                               uint64_t workers,
                                                                               const StageItemFn& fn) {
  std::vector<nlohmann::json> values;
  values.reserve(items.size());
  if (workers <= 1) {
    for (size_t i = 0; i < items.size(); ++i) {
      auto value = fn(i, items[i]);
      if (!value) return std::unexpected(value.error());
      values.push_back(std::move(*value));
    }
    return values;
  }
  runtime::Activities* const activities = context.services ? context.services->activities : nullptr;
  const std::optional<std::string> task_id = runtime::current_task_id();
  for (size_t first = 0; first < items.size(); first += workers) {
    const size_t count = std::min<size_t>(workers, items.size() - first);
    std::vector<Result> results(count, std::unexpected(common::Error::failed(kWorkerPanicked)));
    std::vector<std::thread> threads;
    threads.reserve(count);
    std::optional<std::string> spawn_failure;
    for (size_t k = 0; k < count; ++k) {
      WorkerStart start{first + k, &items[first + k], task_id, activities, context.provider != nullptr};
      try {
        threads.emplace_back([start, &fn, &slot = results[k]] { slot = run_worker(start, fn); });
      } catch (const std::system_error&) {
        spawn_failure = "failed to spawn thread";
        break;
      }
    }
    for (auto& thread : threads) thread.join();  // every worker of the chunk ends before we go on
    if (spawn_failure) throw common::InternalError(*spawn_failure);
    for (auto& result : results) {
      if (!result) return std::unexpected(result.error());
      values.push_back(std::move(*result));
    }
  }
  return values;
}

std::expected<std::vector<StageItemOutcome>, common::Error> parallel_map_outcomes(
    const LlmExecutionContext& context, const std::vector<nlohmann::json>& items, uint64_t workers,
    const std::function<bool()>& interrupted, const StageItemFn& fn) {
  // Each item writes only its own slot, so the workers share nothing.
  std::vector<StageItemOutcome> outcomes(items.size(), nlohmann::json());
  auto kept = parallel_map_ordered(context, items, workers, [&](size_t position, const nlohmann::json& item) -> Result {
    auto outcome = fn(position, item);
    if (!outcome && interrupted && interrupted()) return std::unexpected(outcome.error());
    outcomes[position] = std::move(outcome);
    return nlohmann::json();
  });
  if (!kept) return std::unexpected(kept.error());
  return outcomes;
}

}  // namespace smart_clip::llm
