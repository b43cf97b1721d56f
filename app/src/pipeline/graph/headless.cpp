// The headless drive loop: every runnable binding in graph order, one at a time, until the
// graph run is completed.
#include <memory>
#include <set>

#include "common/text/text.hpp"
#include "pipeline/graph/runner.hpp"

namespace pipeline::graph {

std::expected<uint64_t, common::Error> parse_binding_limit(std::string_view binding_id) {
  auto dot = binding_id.rfind('.');
  auto value =
      common::text::parse_whole_number(dot == std::string_view::npos ? binding_id : binding_id.substr(dot + 1));
  if (!value) return std::unexpected(value.error());
  return *value;
}

std::expected<void, common::Error> GraphRunner::run_to_completion(const HeadlessInputs& inputs,
                                                                  const HeadlessExecutors& executors) const {
  auto current = std::make_shared<std::string>();
  NodeServices node;
  node.work_dir = inputs.workspace;
  node.progress_sink = [current, progress = inputs.progress](const std::string& message,
                                                             double fraction) -> std::expected<void, common::Error> {
    if (progress) progress(*current, message, fraction);
    return {};
  };
  node.is_cancelled = inputs.is_cancelled;
  node.progress_base = 0.0;
  node.progress_span = 1.0;

  // A finished binding is reused only while its recorded input still matches the present
  // one; the first that no longer does is scheduled again, and its dependants follow. A
  // binding found matching, or run by this loop, keeps matching until one of its upstream
  // bindings runs again (all of which come earlier in graph order), so each is checked once.
  std::set<std::string> settled;
  auto next_binding = [&]() -> std::expected<std::optional<NodeBinding>, common::Error> {
    std::optional<std::string> invalidated;
    auto ready = store_.readiness();
    if (!ready) return std::unexpected(ready.error());
    for (const auto& b : store_.graph().nodes) {
      auto it = ready->find(b.id);
      if (it == ready->end() || !it->second || settled.count(b.id)) continue;
      auto matches =
          store_.terminal_checkpoint_matches_input(b.id + "/" + b.completion_shard, inputs.supplied_fingerprint);
      if (!matches) return std::unexpected(matches.error());
      if (!*matches) {
        invalidated = b.id;
        break;
      }
      settled.insert(b.id);
    }
    return store_.next_scheduled_node_with_invalidation(invalidated);
  };
  // Forgets what was settled downstream of a binding that just ran.
  auto unsettle_dependants = [&](const std::string& id) {
    std::set<std::string> changed{id};
    for (const auto& b : store_.graph().nodes)
      for (const auto& dep : b.dependencies)
        if (changed.count(dep)) {
          changed.insert(b.id);
          settled.erase(b.id);
          break;
        }
  };

  auto next = next_binding();
  if (!next) return std::unexpected(next.error());
  while (*next) {
    const NodeBinding binding = **next;
    auto executor = executors.find(binding.node_type);
    if (executor == executors.end())
      return std::unexpected(common::Error::failed("No headless executor for node type " + binding.node_type));
    *current = binding.id;
    node.progress_base = 0.0;
    node.progress_span = 1.0;
    if (auto r = executor->second(*this, binding, inputs, node); !r) return r;
    auto ready = store_.node_is_ready(binding.id);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready)
      return std::unexpected(
          common::Error::failed("Pipeline executor returned before node " + binding.id + " reached a terminal state"));
    settled.erase(binding.id);  // checked again: a skipped node or a changed output must not pass unseen
    unsettle_dependants(binding.id);
    next = next_binding();
    if (!next) return std::unexpected(next.error());
  }
  return store_.mark_graph_completed();
}

}  // namespace pipeline::graph
