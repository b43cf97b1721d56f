#pragma once
// The run store: one SQLite file per graph and workspace (WAL mode) with the tables
// graph_runs, node_runs, artifacts and node_checkpoints. A RunStore is one graph run in such
// a file; it answers what a driver asks before a step (is this binding finished, does its
// recorded input still match, which binding comes next) and records every attempt and its
// outcome. It executes nothing: GraphRunner (runner.hpp) is the driver on top of it.
//
// Locking: a RunStore holds no lock and no open connection. Every operation opens its own
// connection with a 5 s busy wait and closes it before returning, so any number of stores
// (threads, or processes) may work on one file at once; SQLite's own locks are the only ones,
// and writes that belong together run in one transaction.
//
//   auto run = pipeline_graph::RunStore::start(workspace / "node-pipeline.sqlite3", graph, registry,
//                                              task_id, {.run = pipeline_graph::RunStart::ResumeLatest});
//   if (!run) return std::unexpected(run.error());
//   if (!run->is_completed_for_input("scan", supplied, {out}))
//     ... run the step (GraphRunner::execute_node), or do it yourself and then:
//   if (auto r = run->adopt_completed("scan", supplied, {out}); !r) return ...;
//
// Recovery and inspection work on a store by path, without a run (RunStore::mark_latest_interrupted,
// mark_latest_failed, reconcile_artifact_retention, inspect_latest).
#include <chrono>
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
#include "common/json/json_value.hpp"
#include "common/log/log_sink.hpp"
#include "pipeline/graph/artifact.hpp"
#include "pipeline/graph/node.hpp"
#include "pipeline/graph/spec.hpp"

namespace common::sqlite {
class Connection;
}

namespace pipeline::graph {

// Current UTC time, RFC 3339 with "+00:00" and a 3, 6 or 9 digit fraction only when non-zero.
std::string now();
std::string format_timestamp(std::chrono::system_clock::time_point tp);

// Splits "binding/shard" at the first "/"; no "/" gives the empty shard key.
std::pair<std::string, std::string> node_identity(std::string_view node_key);

// Opens a store connection (read-write, created when missing, 5000 ms busy timeout).
std::expected<common::sqlite::Connection, common::Error> open_store(const std::filesystem::path& store);
// Creates the four tables (journal mode WAL) and adds columns missing from older stores.
std::expected<void, common::Error> init_schema(common::sqlite::Connection& db);
std::expected<void, common::Error> ensure_column(common::sqlite::Connection& db, std::string_view column,
                                                 std::string_view alter_statement);

// Which run a start works on.
enum class RunStart {
  // The newest run of the job with the graph's id and version that is running, failed or
  // interrupted (or completed, where completed runs are resumed); a new run when there is none.
  ResumeLatest,
  // Always a new run.
  Fresh,
};
// Whether a completed run of the job counts as one to resume.
enum class CompletedRuns {
  Resume,
  // A completed run is left as it is and a new run starts.
  StartAnew,
};
struct StartOptions {
  RunStart run = RunStart::ResumeLatest;
  CompletedRuns completed = CompletedRuns::Resume;
  // Where the run's scheduling and records are logged; empty: the installed session.
  common::log::LogSink log;
};
// How a node is admitted: as the graph's next runnable binding, or again although its
// binding is finished with a result recorded for this very input, because the caller refused
// that result (a stored document that still holds work to retry).
enum class Admission {
  Scheduled,
  RerunFinished,
};

class RunStore {
 public:
  // ---- starting, resuming, attaching ----
  // Checks the graph and its registry, creates the store (and its folder) when missing and
  // records the run as running.
  static std::expected<RunStore, common::Error> start(const std::filesystem::path& store, const GraphSpec& graph,
                                                      const NodeRegistry& registry, const std::string& external_job_id,
                                                      StartOptions options);
  // The newest run that is running, failed or interrupted, with the graph it recorded.
  // `log` as StartOptions::log.
  static std::expected<RunStore, common::Error> attach(const std::filesystem::path& store, const NodeRegistry& registry,
                                                       common::log::LogSink log = {});

  const std::filesystem::path& store_path() const { return store_; }
  const std::string& graph_run_id() const { return graph_run_id_; }
  const std::string& external_job_id() const { return external_job_id_; }
  const GraphSpec& graph() const { return graph_; }
  const NodeRegistry& registry() const { return registry_; }
  // The folder of the store file: the work folder of the run's nodes.
  std::filesystem::path workspace() const;

  // Opens a connection to the store, runs the work, closes it.
  std::expected<void, common::Error> with_connection(
      const std::function<std::expected<void, common::Error>(common::sqlite::Connection&)>& work) const;

  // ---- scheduling and fingerprints ----
  std::expected<void, common::Error> ensure_scheduled(std::string_view node_key, std::string_view supplied,
                                                      Admission admission = Admission::Scheduled) const;
  std::expected<std::optional<NodeBinding>, common::Error> next_scheduled_node_with_invalidation(
      const std::optional<std::string>& invalidated) const;
  std::expected<std::string, common::Error> effective_input_fingerprint(std::string_view node_key,
                                                                        std::string_view supplied) const;
  std::expected<std::vector<ArtifactRef>, common::Error> input_artifacts(
      const std::vector<std::string>& binding_ids) const;
  std::expected<std::pair<double, double>, common::Error> node_progress_range(std::string_view binding_id) const;
  std::expected<bool, common::Error> terminal_checkpoint_matches_input(std::string_view node_key,
                                                                       std::string_view supplied) const;
  // One flag per dependency of the binding; `invalidated` counts as not finished.
  std::expected<std::vector<bool>, common::Error> dependency_readiness(
      const NodeBinding& binding, const std::optional<std::string>& invalidated) const;

  // ---- node-run bookkeeping ----
  std::expected<int64_t, common::Error> mark_running(std::string_view node_key, std::string_view supplied) const;
  // Records the attempt's error message; "interrupted" when the error's kind is an
  // interruption (task_cancel::interruption_reason), "failed" otherwise.
  std::expected<void, common::Error> mark_failed(std::string_view node_key, std::string_view supplied,
                                                 const common::Error& error) const;
  std::expected<void, common::Error> mark_skipped(std::string_view node_key, std::string_view supplied,
                                                  std::string_view reason) const;
  std::expected<int64_t, common::Error> next_attempt(std::string_view binding_id, std::string_view shard_key) const;
  std::expected<int64_t, common::Error> current_or_next_attempt(std::string_view binding_id,
                                                                std::string_view shard_key) const;
  std::expected<bool, common::Error> node_is_ready(std::string_view binding_id) const;
  // node_is_ready of every binding of the graph, read with one query.
  std::expected<std::map<std::string, bool, std::less<>>, common::Error> readiness() const;

  // ---- outcomes ----
  std::expected<std::pair<int64_t, std::vector<ArtifactRef>>, common::Error> mark_completed(
      std::string_view node_key, std::string_view supplied, const std::vector<std::filesystem::path>& outputs,
      const common::json::Value& metadata) const;
  std::expected<void, common::Error> mark_current_skipped(std::string_view node_key, std::string_view supplied,
                                                          std::string_view reason) const;
  std::expected<void, common::Error> mark_graph_completed() const;

  // ---- reuse ----
  bool is_completed_for_input(std::string_view node_key, std::string_view supplied,
                              const std::vector<std::filesystem::path>& outputs) const;
  std::optional<nlohmann::ordered_json> load_completed_json(std::string_view node_key, std::string_view supplied,
                                                            const std::filesystem::path& output) const;
  std::expected<void, common::Error> adopt_completed(std::string_view node_key, std::string_view supplied,
                                                     const std::vector<std::filesystem::path>& outputs) const;

  // ---- by path ----
  // The newest graph run of a store as JSON (keys sorted), in one of two layouts.
  enum class InspectionLayout {
    // The run's columns as the object "graphRun" beside "artifactRetention", "definition",
    // "nodeCheckpoints" and "nodeRuns"; rows name their binding "node". The answer of the
    // pipeline-run inspection command.
    RunDocument,
    // The run's columns at the top level beside the same four members; rows name their
    // binding "nodeId". The view of a store read by path alone.
    FlatView,
  };
  static std::expected<nlohmann::ordered_json, common::Error> inspect_latest(const std::filesystem::path& store,
                                                                             InspectionLayout layout);
  static std::expected<void, common::Error> mark_latest_failed(const std::filesystem::path& store,
                                                               std::string_view error);
  // Logs each node it interrupts in `log` (empty: the installed session).
  static std::expected<void, common::Error> mark_latest_interrupted(const std::filesystem::path& store,
                                                                    const common::log::LogSink& log = {});
  static std::expected<uint64_t, common::Error> reconcile_artifact_retention(const std::filesystem::path& store);

 private:
  RunStore() = default;
  std::expected<std::vector<std::tuple<std::string, int64_t, std::string>>, common::Error> upstream_hashes(
      const NodeBinding& dependency) const;

  std::filesystem::path store_;
  std::string graph_run_id_;
  std::string external_job_id_;
  GraphSpec graph_;
  NodeRegistry registry_;
  common::log::LogSink log_;
};

}  // namespace pipeline::graph
