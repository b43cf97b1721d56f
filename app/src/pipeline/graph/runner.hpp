#pragma once
// The GraphRunner: the driver of a graph run. It starts (or resumes) a run in its run store
// (run_store.hpp) and executes nodes one at a time: it admits them in graph order,
// fingerprints their inputs, guards the node body, checks its outputs and has the store
// record every attempt. run_to_completion is the headless loop over every binding.
//
// Locking: a GraphRunner holds no lock of its own; its RunStore opens one connection per
// operation. Several runners (threads, or processes) may work on one store at once; a node
// key ("binding" or "binding/shard") is never executed on two threads at once.
//
//   auto runner = pipeline_graph::GraphRunner::start(workspace / "node-pipeline.sqlite3", graph, registry,
//                                                    task_id, {.run = pipeline_graph::RunStart::ResumeLatest});
//   if (!runner) return std::unexpected(runner.error());
//   if (!runner->store().is_completed_for_input("scan", supplied, {out}))
//     if (auto r = runner->execute_node("scan", supplied, ScanNode{}, scan_services); !r) return ...;
//
// What is asked of or recorded in the store goes through store(); recovery and inspection by
// path are RunStore's own (RunStore::mark_latest_interrupted, inspect_latest, ...).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "pipeline/graph/artifact.hpp"
#include "pipeline/graph/node.hpp"
#include "pipeline/graph/run_store.hpp"
#include "pipeline/graph/spec.hpp"

namespace pipeline::graph {

// Inputs of the headless drive loop.
struct HeadlessInputs {
  // (binding id, message, fraction) for every progress report of the running node.
  std::function<void(const std::string&, const std::string&, double)> progress;
  std::function<bool()> is_cancelled;
  std::filesystem::path workspace;
  std::string supplied_fingerprint;
};

class GraphRunner;
// Runs one binding of the headless graph: prepares its node kind's services from `node` (the
// run-wide services) and calls runner.execute_node(binding.id, inputs.supplied_fingerprint, ...).
using HeadlessExecutor = std::function<std::expected<void, common::Error>(
    const GraphRunner& runner, const NodeBinding& binding, const HeadlessInputs& inputs, NodeServices& node)>;
// Keyed by node type.
using HeadlessExecutors = std::map<std::string, HeadlessExecutor, std::less<>>;

// The limit of a headless binding id: the text after its last "." as a non-negative decimal
// (optional leading "+"); the error is the reason ("invalid digit found in string", ...).
std::expected<uint64_t, common::Error> parse_binding_limit(std::string_view binding_id);

class GraphRunner {
 public:
  // ---- starting, resuming, attaching (RunStore::start and RunStore::attach) ----
  static std::expected<GraphRunner, common::Error> start(const std::filesystem::path& store, const GraphSpec& graph,
                                                         const NodeRegistry& registry,
                                                         const std::string& external_job_id, StartOptions options);
  static std::expected<GraphRunner, common::Error> attach(const std::filesystem::path& store,
                                                          const NodeRegistry& registry, common::log::LogSink log = {});
  explicit GraphRunner(RunStore store) : store_(std::move(store)) {}

  const RunStore& store() const { return store_; }
  const std::string& graph_run_id() const { return store_.graph_run_id(); }
  const std::string& external_job_id() const { return store_.external_job_id(); }
  const GraphSpec& graph() const { return store_.graph(); }

  // ---- execution ----
  // Runs one shard of one binding with the node kind K and its services record S.
  template <class K, class S>
  requires PipelineNode<K, S> std::expected<NodeResult, common::Error> execute_node(
      std::string_view node_key, std::string_view supplied, const K& kind, S& services,
      Admission admission = Admission::Scheduled)
  const {
    return execute_node_with(
        node_key, supplied, K::node_type(),
        [&kind, &services](const NodeExecutionContext& ctx) { return kind.execute(ctx, std::as_const(services)); },
        static_cast<NodeServiceAccess&>(services).node, admission);
  }
  // The same with the node kind given as its type string and execute operation.
  // Fails as not found for a binding outside the graph or an unregistered type, as invalid
  // input for a kind of another type; the node's own error keeps its kind.
  using NodeBody = std::function<std::expected<NodeResult, common::Error>(const NodeExecutionContext&)>;
  std::expected<NodeResult, common::Error> execute_node_with(std::string_view node_key, std::string_view supplied,
                                                             std::string_view kind_node_type, const NodeBody& body,
                                                             NodeServices& services,
                                                             Admission admission = Admission::Scheduled) const;

  // The headless loop: runs the next runnable binding with the executor of its node type
  // until every binding is finished, then completes the graph run. A finished binding whose
  // recorded input no longer matches runs again.
  std::expected<void, common::Error> run_to_completion(const HeadlessInputs& inputs,
                                                       const HeadlessExecutors& executors) const;

 private:
  RunStore store_;
};

}  // namespace pipeline::graph
