// Execution of one node shard: admission, the running attempt, the guarded node body, the
// output check, the recorded outcome and the node's log lines.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>

#include "common/log/logger.hpp"
#include "common/text/text.hpp"
#include "pipeline/graph/runner.hpp"
#include "runtime/task_cancel.hpp"

namespace fs = std::filesystem;

namespace pipeline::graph {

namespace {

// The guarded part: the "Running" report and the node kind itself. Anything thrown inside
// becomes the node's error, a failure.
std::expected<NodeResult, common::Error> guarded_body(const NodeExecutionContext& ctx, NodeServices& services,
                                                      bool managed, const GraphRunner::NodeBody& body) {
  auto panicked = [&](const std::string& what) {
    return std::unexpected(common::Error::failed("Pipeline node " + ctx.node_id + " panicked: " + what));
  };
  try {
    if (managed) {
      if (auto r = services.progress("Running " + ctx.node_id, 0.0); !r) return std::unexpected(r.error());
    }
    return body(ctx);
  } catch (const std::exception& e) {
    return panicked(e.what());
  } catch (const std::string& s) {
    return panicked(s);
  } catch (const char* s) {
    return panicked(std::string(s ? s : ""));
  } catch (...) {
    return panicked("unknown panic payload");
  }
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec)) && !ec;
}

// Milliseconds since the node started, as its log lines give them.
class Stopwatch {
 public:
  std::string elapsed_ms() const {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count());
  }

 private:
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// The graph's binding of the node, when its type is registered and is the kind's own.
std::expected<NodeBinding, common::Error> checked_binding(const RunStore& store, const std::string& binding_id,
                                                          std::string_view kind_node_type) {
  const GraphSpec& graph = store.graph();
  const NodeBinding* found = graph.find(binding_id);
  if (!found)
    return std::unexpected(common::Error::not_found("Pipeline node is not part of " + graph.id + ": " + binding_id));
  if (!store.registry().find(found->node_type))
    return std::unexpected(common::Error::not_found("Unregistered pipeline node type: " + found->node_type));
  if (found->node_type != kind_node_type)
    return std::unexpected(common::Error::invalid_input("Pipeline node " + binding_id + " expects implementation " +
                                                        found->node_type + ", received " +
                                                        std::string(kind_node_type)));
  return *found;
}

// The node's share of the run's progress as the run store gives it (logged as given) and as
// the node reports through `services` (inside 0..1, a NaN span none).
struct ProgressShare {
  double logged_base = 0.0;
  double logged_span = 0.0;
};

std::expected<ProgressShare, common::Error> apply_progress_share(const RunStore& store, const std::string& binding_id,
                                                                 NodeServices& services) {
  auto range = store.node_progress_range(binding_id);
  if (!range) return std::unexpected(range.error());
  const double base = std::clamp(range->first, 0.0, 1.0);
  double span = std::isnan(range->second) ? 0.0 : std::max(range->second, 0.0);
  span = std::min(span, 1.0 - base);
  services.progress_base = base;
  services.progress_span = span;
  return ProgressShare{range->first, range->second};
}

// The body's failure, recorded and logged: an interruption as what it was, anything else as a
// failure.
common::Error record_body_failure(const RunStore& store, std::string_view node_key, std::string_view supplied,
                                  common::Error failure, const NodeServices& services, const std::string& head,
                                  const Stopwatch& clock) {
  const std::string& message = failure.message();
  if (auto persisted = store.mark_failed(node_key, supplied, failure); !persisted)
    return common::Error::failed(message + "; failed to persist node failure: " + persisted.error().message());
  if (auto reason = runtime::interruption_reason(failure, services.pause_gate))
    services.log.log_event("info", "pipeline-node",
                           std::string(*reason) + " " + head + " mode=execute elapsed_ms=" + clock.elapsed_ms() +
                               " outputs=[] reason=" + message);
  else
    services.log.log_event(
        "error", "pipeline-node",
        "failed " + head + " mode=execute elapsed_ms=" + clock.elapsed_ms() + " outputs=[] error=" + message);
  return failure;
}

// The body's result recorded: skipped with its reason, or completed once every output exists.
// The text of what kept it from being recorded otherwise.
std::optional<std::string> record_result(const RunStore& store, std::string_view node_key, std::string_view supplied,
                                         const NodeResult& result, const common::log::LogSink& log,
                                         const std::string& head, const Stopwatch& clock) {
  if (result.skip_reason) {
    auto r = store.mark_current_skipped(node_key, supplied, *result.skip_reason);
    if (!r) return r.error().message();
    log.log_event("info", "pipeline-node",
                  "finished " + head + " mode=execute completion=skipped elapsed_ms=" + clock.elapsed_ms() +
                      " reason=" + *result.skip_reason + " outputs=[]");
    return std::nullopt;
  }
  for (const auto& out : result.outputs)
    if (!entry_exists(out)) return "Node " + std::string(node_key) + " did not create artifact: " + out.string();
  auto completed = store.mark_completed(node_key, supplied, result.outputs, result.metadata);
  if (!completed) return completed.error().message();
  log.log_event("info", "pipeline-node",
                "finished " + head + " mode=execute elapsed_ms=" + clock.elapsed_ms() +
                    " outputs=" + artifact_log_json(completed->second));
  return std::nullopt;
}

// A result that could not be recorded, recorded as the node's failure.
common::Error record_finalize_failure(const RunStore& store, std::string_view node_key, std::string_view supplied,
                                      const std::string& finalize_error, const common::log::LogSink& log,
                                      const std::string& head, const Stopwatch& clock) {
  if (auto persisted = store.mark_failed(node_key, supplied, common::Error::failed(finalize_error)); !persisted)
    return common::Error::failed(finalize_error + "; failed to persist node failure: " + persisted.error().message());
  log.log_event(
      "error", "pipeline-node",
      "failed " + head + " mode=finalize elapsed_ms=" + clock.elapsed_ms() + " outputs=[] error=" + finalize_error);
  return common::Error::failed(finalize_error);
}

}  // namespace

std::expected<NodeResult, common::Error> GraphRunner::execute_node_with(std::string_view node_key,
                                                                        std::string_view supplied,
                                                                        std::string_view kind_node_type,
                                                                        const NodeBody& body, NodeServices& services,
                                                                        Admission admission) const {
  auto [binding_id, shard] = node_identity(node_key);
  auto checked = checked_binding(store_, binding_id, kind_node_type);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const NodeBinding binding = std::move(*checked);
  if (auto r = store_.ensure_scheduled(node_key, supplied, admission); !r) return std::unexpected(r.error());
  auto effective = store_.effective_input_fingerprint(node_key, supplied);
  if (!effective) return std::unexpected(effective.error());
  auto inputs = store_.input_artifacts(binding.dependencies);
  if (!inputs) return std::unexpected(inputs.error());
  auto attempt = store_.mark_running(node_key, supplied);
  if (!attempt) return std::unexpected(attempt.error());

  const std::string inputs_log = artifact_log_json(*inputs);
  NodeExecutionContext ctx =
      NodeExecutionContext::make(store_.graph_run_id(), store_.external_job_id(), binding, shard,
                                 static_cast<uint32_t>(*attempt), store_.workspace(), std::move(*inputs), *effective);
  const bool managed = shard == binding.completion_shard;
  ProgressShare share;
  if (managed) {
    auto applied = apply_progress_share(store_, binding_id, services);
    if (!applied) return std::unexpected(applied.error());
    share = *applied;
  }

  const std::string head = "graph_run_id=" + store_.graph_run_id() + " node_id=" + binding_id + " shard=" + shard +
                           " attempt=" + std::to_string(*attempt);
  const Stopwatch clock;
  services.log.log_event(
      "info", "pipeline-node",
      "started graph_run_id=" + store_.graph_run_id() + " node_id=" + binding_id + " node_type=" + binding.node_type +
          " node_version=" + binding.version + " shard=" + shard + " attempt=" + std::to_string(*attempt) +
          " mode=execute progress_managed=" + (managed ? "true" : "false") + " progress_base=" +
          common::text::fixed(share.logged_base, 6) + " progress_span=" + common::text::fixed(share.logged_span, 6) +
          " input_fingerprint=" + *effective + " inputs=" + inputs_log);

  auto result = guarded_body(ctx, services, managed, body);
  if (!result)
    return std::unexpected(
        record_body_failure(store_, node_key, supplied, std::move(result.error()), services, head, clock));
  if (auto finalize_error = record_result(store_, node_key, supplied, *result, services.log, head, clock))
    return std::unexpected(
        record_finalize_failure(store_, node_key, supplied, *finalize_error, services.log, head, clock));
  if (managed) {
    if (auto r = services.progress("Completed " + binding_id, 1.0); !r) return std::unexpected(r.error());
  }
  return std::move(*result);
}

}  // namespace pipeline::graph
