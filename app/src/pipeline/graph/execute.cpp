// Execution of one node shard: admission, the running attempt, the guarded node body, the
// output check, the recorded outcome and the node's log lines.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>

#include "common/logger.hpp"
#include "common/text.hpp"
#include "pipeline/graph/runner.hpp"
#include "runtime/task_cancel.hpp"

namespace fs = std::filesystem;

namespace pipeline_graph {

namespace {

std::string six_decimals(double v) { return text::fixed(v, 6); }

// The guarded part: the "Running" report and the node kind itself. Anything thrown inside
// becomes the node's error, a failure.
std::expected<NodeResult, error::Error> guarded_body(const NodeExecutionContext& ctx, NodeServices& services,
                                                     bool managed, const GraphRunner::NodeBody& body) {
  auto panicked = [&](const std::string& what) {
    return std::unexpected(error::Error::failed("Pipeline node " + ctx.node_id + " panicked: " + what));
  };
  try {
    if (managed) {
      if (auto r = services.progress("Running " + ctx.node_id, 0.0); !r)
        return std::unexpected(error::Error::failed(r.error()));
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

}  // namespace

std::expected<NodeResult, error::Error> GraphRunner::execute_node_with(std::string_view node_key,
                                                                       std::string_view supplied,
                                                                       std::string_view kind_node_type,
                                                                       const NodeBody& body, NodeServices& services,
                                                                       Admission admission) const {
  auto failed = [](std::string message) { return std::unexpected(error::Error::failed(std::move(message))); };
  auto [binding_id, shard] = node_identity(node_key);
  const GraphSpec& graph = store_.graph();
  const NodeBinding* found = graph.find(binding_id);
  if (!found)
    return std::unexpected(error::Error::not_found("Pipeline node is not part of " + graph.id + ": " + binding_id));
  const NodeBinding binding = *found;
  if (!store_.registry().find(binding.node_type))
    return std::unexpected(error::Error::not_found("Unregistered pipeline node type: " + binding.node_type));
  if (binding.node_type != kind_node_type)
    return std::unexpected(error::Error::invalid_input("Pipeline node " + binding_id + " expects implementation " +
                                                       binding.node_type + ", received " +
                                                       std::string(kind_node_type)));
  if (auto r = store_.ensure_scheduled(node_key, supplied, admission); !r) return failed(r.error());
  auto effective = store_.effective_input_fingerprint(node_key, supplied);
  if (!effective) return failed(effective.error());
  auto inputs = store_.input_artifacts(binding.dependencies);
  if (!inputs) return failed(inputs.error());
  auto attempt = store_.mark_running(node_key, supplied);
  if (!attempt) return failed(attempt.error());

  const std::string inputs_log = artifact::artifact_log_json(*inputs);
  NodeExecutionContext ctx =
      NodeExecutionContext::make(store_.graph_run_id(), store_.external_job_id(), binding, shard,
                                 static_cast<uint32_t>(*attempt), store_.workspace(), std::move(*inputs), *effective);
  const bool managed = shard == binding.completion_shard;
  double logged_base = 0.0, logged_span = 0.0;
  if (managed) {
    auto range = store_.node_progress_range(binding_id);
    if (!range) return failed(range.error());
    logged_base = range->first;
    logged_span = range->second;
    double base = std::clamp(range->first, 0.0, 1.0);
    double span = std::isnan(range->second) ? 0.0 : std::max(range->second, 0.0);
    span = std::min(span, 1.0 - base);
    services.progress_base = base;
    services.progress_span = span;
  }

  const std::string head = "graph_run_id=" + store_.graph_run_id() + " node_id=" + binding_id + " shard=" + shard +
                           " attempt=" + std::to_string(*attempt);
  const auto started = std::chrono::steady_clock::now();
  logger::log_event("info", "pipeline-node",
                    "started graph_run_id=" + store_.graph_run_id() + " node_id=" + binding_id +
                        " node_type=" + binding.node_type + " node_version=" + binding.version + " shard=" + shard +
                        " attempt=" + std::to_string(*attempt) +
                        " mode=execute progress_managed=" + (managed ? "true" : "false") +
                        " progress_base=" + six_decimals(logged_base) + " progress_span=" + six_decimals(logged_span) +
                        " input_fingerprint=" + *effective + " inputs=" + inputs_log);
  auto elapsed = [&] {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  };

  auto result = guarded_body(ctx, services, managed, body);
  if (!result) {
    const std::string& error = result.error().message();
    if (auto persisted = store_.mark_failed(node_key, supplied, result.error()); !persisted)
      return failed(error + "; failed to persist node failure: " + persisted.error());
    auto reason = task_cancel::interruption_reason(result.error(), services.pause_gate);
    if (reason)
      logger::log_event(
          "info", "pipeline-node",
          std::string(*reason) + " " + head + " mode=execute elapsed_ms=" + elapsed() + " outputs=[] reason=" + error);
    else
      logger::log_event("error", "pipeline-node",
                        "failed " + head + " mode=execute elapsed_ms=" + elapsed() + " outputs=[] error=" + error);
    return std::unexpected(std::move(result.error()));
  }

  std::optional<std::string> finalize_error;
  if (result->skip_reason) {
    if (auto r = store_.mark_current_skipped(node_key, supplied, *result->skip_reason); r)
      logger::log_event("info", "pipeline-node",
                        "finished " + head + " mode=execute completion=skipped elapsed_ms=" + elapsed() +
                            " reason=" + *result->skip_reason + " outputs=[]");
    else
      finalize_error = r.error();
  } else {
    for (const auto& out : result->outputs) {
      if (!entry_exists(out)) {
        finalize_error = "Node " + std::string(node_key) + " did not create artifact: " + out.string();
        break;
      }
    }
    if (!finalize_error) {
      auto completed = store_.mark_completed(node_key, supplied, result->outputs, result->metadata);
      if (completed)
        logger::log_event("info", "pipeline-node",
                          "finished " + head + " mode=execute elapsed_ms=" + elapsed() +
                              " outputs=" + artifact::artifact_log_json(completed->second));
      else
        finalize_error = completed.error();
    }
  }
  if (finalize_error) {
    if (auto persisted = store_.mark_failed(node_key, supplied, error::Error::failed(*finalize_error)); !persisted)
      return failed(*finalize_error + "; failed to persist node failure: " + persisted.error());
    logger::log_event(
        "error", "pipeline-node",
        "failed " + head + " mode=finalize elapsed_ms=" + elapsed() + " outputs=[] error=" + *finalize_error);
    return failed(*finalize_error);
  }
  if (managed) {
    if (auto r = services.progress("Completed " + binding_id, 1.0); !r) return failed(r.error());
  }
  return std::move(*result);
}

}  // namespace pipeline_graph
