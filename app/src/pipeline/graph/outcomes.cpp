// Node-run bookkeeping: attempts started, failed, skipped and completed, and graph completion.
#include <nlohmann/json.hpp>

#include "common/text/utf8.hpp"
#include "common/log/logger.hpp"
#include "pipeline/graph/run_store.hpp"
#include "pipeline/graph/store_internal.hpp"
#include "runtime/task_cancel.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace pipeline::graph {

namespace {
std::string not_part(const GraphSpec& g, const std::string& id) {
  return "Pipeline node is not part of " + g.id + ": " + id;
}

// The binding a node key names and its effective input fingerprint: where every outcome starts.
struct Target {
  // The two halves of the node key: the binding's id in the graph and the shard, as node_identity
  // splits them.
  std::string binding_id;
  std::string shard;
  std::string effective;
  // Borrowed from the run's graph and not owned; resolve_target never returns a Target in which it
  // is null.
  const NodeBinding* binding;
};
// Splits the key, computes the effective fingerprint and then looks up the binding. An error from
// the fingerprint step is therefore reported before the check that the node belongs to the graph.
std::expected<Target, common::Error> resolve_target(const RunStore& run, std::string_view node_key,
                                                    std::string_view supplied) {
  auto [binding_id, shard] = node_identity(node_key);
  auto effective = run.effective_input_fingerprint(node_key, supplied);
  if (!effective) return std::unexpected(effective.error());
  const NodeBinding* b = run.graph().find(binding_id);
  if (!b) return std::unexpected(common::Error::failed(not_part(run.graph(), binding_id)));
  return Target{std::move(binding_id), std::move(shard), std::move(*effective), b};
}

// Removes the artifact rows of a node's shard whatever attempt stored them, as the key has no
// attempt number. It opens no transaction of its own; both callers run it inside theirs, so the
// rows go together with the change that replaces them.
std::expected<void, common::Error> delete_node_artifacts(common::sqlite::Connection& db, const std::string& run_id,
                                                         const std::string& node_id, const std::string& shard) {
  auto del = db.prepare("delete from artifacts where graph_run_id=?1 and node_id=?2 and shard_key=?3");
  if (!del) return std::unexpected(del.error());
  del->bind(1, run_id).bind(2, node_id).bind(3, shard);
  if (auto done = del->run(); !done) return std::unexpected(done.error());
  return {};
}

// One attempt of a node recorded as skipped, with its checkpoint. `over_running` turns the
// running row of that attempt into the skipped one and drops the artifacts it had stored.
struct SkippedAttempt {
  // The record borrows nearly everything: these references and the reason's view must outlive the
  // write_skipped call that uses them.
  const std::string& run_id;
  const std::string& node_id;
  const std::string& node_version;
  const std::string& shard;
  int64_t attempt;
  const std::string& input_fingerprint;
  std::string_view reason;
  // A single timestamp for the start, the finish and the checkpoint, so the three agree.
  const std::string& at;
};
// Writes the row, the artifact removal and the checkpoint in one transaction, with the commit as
// the last step; each error returns before it. Without `over_running` the insert has no conflict
// clause, so an attempt number that is already taken is an error and not an overwrite.
std::expected<void, common::Error> write_skipped(common::sqlite::Connection& db, const SkippedAttempt& s,
                                                 bool over_running) {
  auto tx = common::sqlite::Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  std::string sql =
      "insert into node_runs(graph_run_id,node_id,node_version,shard_key,attempt,status,input_fingerprint,"
      "artifacts_json,metadata_json,started_at,finished_at,error) "
      "values (?1,?2,?3,?4,?5,'skipped',?6,'[]',?7,?8,?8,'')";
  // The conflict branch leaves started_at alone: an attempt that ran for a while before being
  // skipped keeps its real start time and gets only a new finish time.
  if (over_running)
    sql +=
        " on conflict(graph_run_id,node_id,shard_key,attempt) do update set status='skipped',artifacts_json='[]',"
        "metadata_json=excluded.metadata_json,finished_at=excluded.finished_at,error=''";
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(st.error());
  // Parameters 1 to 6 follow the column order. Number 8 fills both started_at and finished_at, so
  // a freshly inserted skip has zero duration.
  st->bind(1, s.run_id).bind(2, s.node_id).bind(3, s.node_version).bind(4, s.shard).bind(5, s.attempt);
  st->bind(6, s.input_fingerprint).bind(7, internal::compact_sorted({{"reason", std::string(s.reason)}})).bind(8, s.at);
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  if (over_running) {
    // A skipped attempt lists no artifacts in its row ('[]'), so stored artifact rows for this
    // shard would contradict it.
    if (auto r = delete_node_artifacts(db, s.run_id, s.node_id, s.shard); !r) return r;
  }
  ordered_json checkpoint = {{"attempt", s.attempt}, {"reason", std::string(s.reason)}, {"status", "skipped"}};
  if (auto r = internal::upsert_checkpoint(db, s.run_id, s.node_id, s.shard, checkpoint, s.at); !r) return r;
  if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  return {};
}
}  // namespace

// One more than the highest attempt recorded for this shard in this run, whatever its status: with
// attempts 1 and 2 stored it gives 3, with none stored coalesce turns the null maximum into 0 and
// it gives 1. Nothing is reserved; the number is taken only once a caller inserts its row.
std::expected<int64_t, common::Error> RunStore::next_attempt(std::string_view binding_id,
                                                             std::string_view shard_key) const {
  auto db = open_store(store_);
  if (!db) return std::unexpected(db.error());
  auto st = db->prepare(
      "select coalesce(max(attempt),0)+1 from node_runs where graph_run_id=?1 and node_id=?2 and shard_key=?3");
  if (!st) return std::unexpected(st.error());
  st->bind(1, graph_run_id_).bind(2, binding_id).bind(3, shard_key);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // An aggregate without grouping yields one row even over an empty table, so this branch covers
  // only a query that breaks that expectation.
  if (!*row) return std::unexpected(common::Error::failed(std::string("Query returned no rows")));
  auto value = st->integer(0);
  if (!value) return std::unexpected(value.error());
  return *value;
}

// The attempt an outcome should be written to: the highest one still running, or else a new
// number. With 1 failed and 2 running it gives 2, and the outcome closes that row; with 1 failed
// and 2 completed it gives 3, so a finished attempt is not overwritten.
std::expected<int64_t, common::Error> RunStore::current_or_next_attempt(std::string_view binding_id,
                                                                        std::string_view shard_key) const {
  auto db = open_store(store_);
  if (!db) return std::unexpected(db.error());
  auto st = db->prepare(
      "select max(attempt) from node_runs where graph_run_id=?1 and node_id=?2 and shard_key=?3 "
      "and status='running'");
  if (!st) return std::unexpected(st.error());
  st->bind(1, graph_run_id_).bind(2, binding_id).bind(3, shard_key);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // max() over no rows still returns a row, holding null. The null check, not the missing row, is
  // what tells that nothing is running.
  if (*row && !st->is_null(0)) {
    auto value = st->integer(0);
    if (!value) return std::unexpected(value.error());
    return *value;
  }
  auto next = db->prepare(
      "select coalesce(max(attempt),0)+1 from node_runs where graph_run_id=?1 and node_id=?2 and shard_key=?3");
  if (!next) return std::unexpected(next.error());
  next->bind(1, graph_run_id_).bind(2, binding_id).bind(3, shard_key);
  row = next->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(common::Error::failed(std::string("Query returned no rows")));
  auto value = next->integer(0);
  if (!value) return std::unexpected(value.error());
  return *value;
}

// Opens a new attempt and returns its number. It uses next_attempt, so a row still marked as
// running from before is left as it is and the new one gets a higher number; the outcome methods
// then pick the highest running one.
std::expected<int64_t, common::Error> RunStore::mark_running(std::string_view node_key,
                                                             std::string_view supplied) const {
  auto target = resolve_target(*this, node_key, supplied);
  if (!target) return std::unexpected(target.error());
  const auto& [binding_id, shard, effective, b] = *target;
  auto attempt = next_attempt(binding_id, shard);
  if (!attempt) return std::unexpected(attempt.error());
  auto db = open_store(store_);
  if (!db) return std::unexpected(db.error());
  // finished_at stays null and the artifacts and metadata empty until an outcome method fills in
  // the same row through its conflict clause.
  auto st = db->prepare(
      "insert into node_runs(graph_run_id,node_id,node_version,shard_key,attempt,status,input_fingerprint,"
      "artifacts_json,metadata_json,started_at,finished_at,error) "
      "values (?1,?2,?3,?4,?5,'running',?6,'[]','{}',?7,null,'')");
  if (!st) return std::unexpected(st.error());
  st->bind(1, graph_run_id_).bind(2, binding_id).bind(3, b->version).bind(4, shard).bind(5, *attempt);
  st->bind(6, effective).bind(7, now());
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  // The checkpoint carries the same attempt number and status as the row, keyed by node and shard.
  ordered_json checkpoint = {{"attempt", *attempt}, {"status", "running"}};
  if (auto r = internal::upsert_checkpoint(*db, graph_run_id_, binding_id, shard, checkpoint, now()); !r)
    return std::unexpected(r.error());
  return *attempt;
}

// Records the failure in three places with one timestamp: the node's attempt, the graph run and
// the checkpoint. It also works without a preceding mark_running: no running row is found, so the
// insert creates a new attempt that starts and ends at the same moment.
std::expected<void, common::Error> RunStore::mark_failed(std::string_view node_key, std::string_view supplied,
                                                         const common::Error& failure) const {
  const std::string& error = failure.message();
  auto target = resolve_target(*this, node_key, supplied);
  if (!target) return std::unexpected(target.error());
  const auto& [binding_id, shard, effective, b] = *target;
  auto attempt = current_or_next_attempt(binding_id, shard);
  if (!attempt) return std::unexpected(attempt.error());
  const std::string at = now();
  // The kind of the error decides, not its text: an interruption such as a cancel or a pause
  // becomes "interrupted", all else "failed". The same word goes into the attempt, the graph run
  // and the checkpoint.
  const std::string status = runtime::interruption_reason(failure, nullptr) ? "interrupted" : "failed";
  auto db = open_store(store_);
  if (!db) return std::unexpected(db.error());
  // On a running row only the status, the finish time and the error change; its start time,
  // version and fingerprint stay as mark_running stored them.
  auto st = db->prepare(
      "insert into node_runs(graph_run_id,node_id,node_version,shard_key,attempt,status,input_fingerprint,"
      "artifacts_json,metadata_json,started_at,finished_at,error) "
      "values (?1,?2,?3,?4,?5,?6,?7,'[]','{}',?8,?8,?9) "
      "on conflict(graph_run_id,node_id,shard_key,attempt) do update set "
      "status=excluded.status,finished_at=excluded.finished_at,error=excluded.error");
  if (!st) return std::unexpected(st.error());
  st->bind(1, graph_run_id_).bind(2, binding_id).bind(3, b->version).bind(4, shard).bind(5, *attempt);
  st->bind(6, status).bind(7, effective).bind(8, at).bind(9, error);
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  // One failed or interrupted node gives the whole run that status, with the node's message as the
  // run's error.
  auto run = db->prepare("update graph_runs set status=?2,updated_at=?3,error=?4 where graph_run_id=?1");
  if (!run) return std::unexpected(run.error());
  run->bind(1, graph_run_id_).bind(2, status).bind(3, at).bind(4, error);
  if (auto r = run->run(); !r) return std::unexpected(r.error());
  ordered_json checkpoint = {{"attempt", *attempt}, {"error", std::string(error)}, {"status", status}};
  return internal::upsert_checkpoint(*db, graph_run_id_, binding_id, shard, checkpoint, at);
}

// Skips a node that was not started: it creates an attempt of its own instead of closing a running
// one, which is the task of mark_current_skipped.
std::expected<void, common::Error> RunStore::mark_skipped(std::string_view node_key, std::string_view supplied,
                                                          std::string_view reason) const {
  auto matches = terminal_checkpoint_matches_input(node_key, supplied);
  if (!matches) return std::unexpected(matches.error());
  // The node already reached a terminal state for this very input, so a repeated skip succeeds
  // without adding an attempt or writing log lines.
  if (*matches) return {};
  // Comes before the attempt number is taken and the skip is written, so an error here leaves no
  // skipped attempt behind.
  if (auto r = ensure_scheduled(node_key, supplied); !r) return r;
  auto target = resolve_target(*this, node_key, supplied);
  if (!target) return std::unexpected(target.error());
  const auto& [binding_id, shard, effective, b] = *target;
  // Read only for the "inputs" field of the log line, yet an error here still ends the call before
  // the skip is recorded.
  auto inputs = input_artifacts(b->dependencies);
  if (!inputs) return std::unexpected(inputs.error());
  auto attempt = next_attempt(binding_id, shard);
  if (!attempt) return std::unexpected(attempt.error());
  const std::string at = now();
  // The "started" line goes out before the write and the "finished" line only after it succeeded,
  // so a lone "started" marks a skip that was not recorded.
  log_.log_event("info", "pipeline-node",
                 "started graph_run_id=" + graph_run_id_ + " node_id=" + binding_id + " node_type=" + b->node_type +
                     " node_version=" + b->version + " shard=" + shard + " attempt=" + std::to_string(*attempt) +
                     " mode=skip input_fingerprint=" + effective + " inputs=" + artifact_log_json(*inputs));
  auto written = with_connection([&](common::sqlite::Connection& db) {
    // Passing false asks for a plain insert, which fits because next_attempt has just given an
    // unused number.
    return write_skipped(db, {graph_run_id_, binding_id, b->version, shard, *attempt, effective, reason, at}, false);
  });
  if (!written) return written;
  log_.log_event("info", "pipeline-node",
                 "finished graph_run_id=" + graph_run_id_ + " node_id=" + binding_id + " shard=" + shard +
                     " attempt=" + std::to_string(*attempt) +
                     " mode=skip completion=skipped reason=" + std::string(reason) + " outputs=[]");
  return {};
}

// Hashes and describes the outputs first, then stores the attempt, its artifacts and the
// checkpoint in one transaction. Returns the attempt number together with the records, in the
// order of `outputs`. An empty list is valid and completes the node with no artifacts.
std::expected<std::pair<int64_t, std::vector<ArtifactRef>>, common::Error> RunStore::mark_completed(
    std::string_view node_key, std::string_view supplied, const std::vector<fs::path>& outputs,
    const common::json::Value& metadata) const {
  auto target = resolve_target(*this, node_key, supplied);
  if (!target) return std::unexpected(target.error());
  const auto& [binding_id, shard, effective, b] = *target;
  std::vector<ArtifactRef> records;
  for (const auto& path : outputs) {
    // Done before the transaction begins, so an output that cannot be hashed leaves the attempt's
    // row untouched, and reading large files does not hold the transaction open.
    auto hashed = hash_path(path);
    if (!hashed) return std::unexpected(hashed.error());
    ArtifactRef a;
    std::string name = path.filename().native();
    // The type is the file name, for example "report.json" for out/report.json. A path ending in a
    // slash has an empty file name, and a name need not be valid UTF-8; both get the generic
    // "artifact".
    a.artifact_type = name.empty() || !common::text::is_valid_utf8(name) ? "artifact" : name;
    a.schema_version = "1.0";
    a.path = path;
    a.sha256 = hashed->first;
    a.size_bytes = hashed->second;
    a.producer_node = b->id;
    a.producer_version = b->version;
    records.push_back(std::move(a));
  }
  auto artifacts_text = artifacts_to_compact_text(records);
  if (!artifacts_text) return std::unexpected(artifacts_text.error());
  // Normally the row mark_running opened. If none is running, the insert below creates a completed
  // attempt under the next number.
  auto attempt = current_or_next_attempt(binding_id, shard);
  if (!attempt) return std::unexpected(attempt.error());
  const std::string at = now();
  auto written = with_connection([&](common::sqlite::Connection& db) -> std::expected<void, common::Error> {
    auto tx = common::sqlite::Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    auto st = db.prepare(
        "insert into node_runs(graph_run_id,node_id,node_version,shard_key,attempt,status,input_fingerprint,"
        "artifacts_json,metadata_json,started_at,finished_at,error) "
        "values (?1,?2,?3,?4,?5,'completed',?6,?7,?8,?9,?9,'') "
        "on conflict(graph_run_id,node_id,shard_key,attempt) do update set status='completed',"
        "artifacts_json=excluded.artifacts_json,metadata_json=excluded.metadata_json,"
        "finished_at=excluded.finished_at,error=''");
    if (!st) return std::unexpected(st.error());
    st->bind(1, graph_run_id_).bind(2, binding_id).bind(3, b->version).bind(4, shard).bind(5, *attempt);
    // Number 9 serves as start and finish of a new row; on a conflict only finished_at is
    // replaced, so the running row keeps its start time.
    st->bind(6, effective).bind(7, *artifacts_text).bind(8, internal::compact_sorted(metadata.get())).bind(9, at);
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    // Clears the shard before inserting, because indexes start again at 0: if an earlier attempt
    // stored three artifacts and this one two, the old row with index 2 would otherwise remain.
    if (auto r = delete_node_artifacts(db, graph_run_id_, binding_id, shard); !r) return r;
    ordered_json checkpoint_artifacts = ordered_json::array();
    for (size_t i = 0; i < records.size(); ++i) {
      const auto& a = records[i];
      auto ins = db.prepare(
          "insert into artifacts(graph_run_id,node_id,shard_key,artifact_index,artifact_type,schema_version,path,"
          "sha256,size_bytes,producer_version,retained,retired_at) values (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,1,null)");
      if (!ins) return std::unexpected(ins.error());
      // The index is the position in `outputs`, which keeps the order of the node's results in the
      // table.
      ins->bind(1, graph_run_id_).bind(2, binding_id).bind(3, shard).bind(4, static_cast<int64_t>(i));
      // The column holds text while a path may hold arbitrary bytes, so invalid UTF-8 is replaced
      // here and the stored path can then differ from the one on disk.
      ins->bind(5, a.artifact_type).bind(6, a.schema_version).bind(7, common::text::lossy_utf8(a.path.native()));
      ins->bind(8, a.sha256).bind(9, static_cast<int64_t>(a.size_bytes)).bind(10, a.producer_version);
      if (auto r = ins->run(); !r) return std::unexpected(r.error());
      auto stored = artifact_to_json(a);
      if (!stored) return std::unexpected(stored.error());
      checkpoint_artifacts.push_back(std::move(*stored));
    }
    // Unlike the running, failed and skipped checkpoints written here, this one also holds the
    // effective fingerprint and the artifacts.
    ordered_json checkpoint = {{"artifacts", checkpoint_artifacts},
                               {"attempt", *attempt},
                               {"inputFingerprint", effective},
                               {"status", "completed"}};
    if (auto r = internal::upsert_checkpoint(db, graph_run_id_, binding_id, shard, checkpoint, at); !r) return r;
    // Only the time of the run changes. Its status is left alone, since a single completed node
    // does not complete the graph; mark_graph_completed does that.
    auto run = db.prepare("update graph_runs set updated_at=?2 where graph_run_id=?1");
    if (!run) return std::unexpected(run.error());
    run->bind(1, graph_run_id_).bind(2, at);
    if (auto r = run->run(); !r) return std::unexpected(r.error());
    if (auto done = tx->commit(); !done) return std::unexpected(done.error());
    return {};
  });
  if (!written) return std::unexpected(written.error());
  // The records are moved out only after the commit, as the lambda reads them by reference.
  return std::pair{*attempt, std::move(records)};
}

// Turns the attempt in progress into a skipped one, for a node that was started and then found
// nothing to do. Unlike mark_skipped it does not check for a matching terminal checkpoint,
// schedule the node or write log lines.
std::expected<void, common::Error> RunStore::mark_current_skipped(std::string_view node_key, std::string_view supplied,
                                                                  std::string_view reason) const {
  auto target = resolve_target(*this, node_key, supplied);
  if (!target) return std::unexpected(target.error());
  const auto& [binding_id, shard, effective, b] = *target;
  auto attempt = current_or_next_attempt(binding_id, shard);
  if (!attempt) return std::unexpected(attempt.error());
  const std::string at = now();
  return with_connection([&](common::sqlite::Connection& db) {
    // Passing true updates the running row and drops the shard's artifact rows. If no attempt is
    // running, the number is new, the conflict clause does not apply and the row is simply
    // inserted.
    return write_skipped(db, {graph_run_id_, binding_id, b->version, shard, *attempt, effective, reason, at}, true);
  });
}

// Completes the run only when every node of the graph is ready; the first that is not, in graph
// order, is named in the error and the run's row stays unchanged. A graph without nodes passes the
// loop and completes at once.
std::expected<void, common::Error> RunStore::mark_graph_completed() const {
  for (const auto& b : graph_.nodes) {
    auto ready = node_is_ready(b.id);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready)
      return std::unexpected(
          common::Error::failed("Pipeline graph cannot complete before node " + b.id + " reaches a terminal state"));
  }
  auto db = open_store(store_);
  if (!db) return std::unexpected(db.error());
  // Also empties the run's error, so a message left by mark_failed from an earlier attempt does
  // not stay on a run that completed in the end.
  auto st = db->prepare("update graph_runs set status='completed',updated_at=?2,error='' where graph_run_id=?1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, graph_run_id_).bind(2, now());
  if (auto done = st->run(); !done) return std::unexpected(done.error());
  return {};
}

}  // namespace pipeline::graph
