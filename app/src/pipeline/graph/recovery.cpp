// Operations on a run store by its path: inspection, marking the latest run failed or
// interrupted, and artifact retention.
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "common/json/json_record.hpp"
#include "common/json/optional_text.hpp"
#include "common/log/logger.hpp"
#include "pipeline/graph/run_store.hpp"
#include "pipeline/graph/store_internal.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace pipeline::graph {

namespace {

// Uses the non-throwing overload, so a missing path, a directory and a failed status query all
// give false. Each entry point below asks this before it opens anything; without that check,
// opening could create a database at a path where there was none.
bool is_store_file(const fs::path& store) {
  std::error_code ec;
  return fs::is_regular_file(store, ec) && !ec;
}

// Applies the schema on each open, so a zero-length file gains its tables and later queries find
// no rows instead of failing on a missing table. Inspection goes through here too, so even a read
// may write to the store.
std::expected<common::sqlite::Connection, common::Error> open_with_schema(const fs::path& store) {
  auto db = open_store(store);
  if (!db) return std::unexpected(db.error());
  if (auto r = init_schema(*db); !r) return std::unexpected(r.error());
  return std::move(*db);
}

// JSON text parsed, or the fallback when it does not parse.
ordered_json parse_or(const std::string& text, ordered_json fallback) {
  auto parsed = common::json::parse_node(text);
  // The parse error is dropped on purpose of display: a column holding "not json" reads as the
  // given fallback, and one damaged cell does not fail the whole inspection.
  if (!parsed) return fallback;
  return common::json::to_json(*parsed);
}

using common::json::text_or_null;

// Reads the columns of the current row; the first failing read ends it.
struct RowReader {
  // Borrowed, not owned: the reader must not outlive the statement, and it reads whichever row the
  // statement currently stands on.
  const common::sqlite::Statement& st;
  // Set by the first failing read and kept. Later reads still run and return placeholder values,
  // so the caller must test this before it uses anything read from the row.
  std::optional<std::string> error;
  std::string text(int c) {
    auto v = st.text(c);
    if (!v) {
      if (!error) error = v.error().message();
      return {};
    }
    return *v;
  }
  // A NULL column and a failed read both return nullopt; only `error` tells them apart.
  std::optional<std::string> opt(int c) {
    auto v = st.optional_text(c);
    if (!v) {
      if (!error) error = v.error().message();
      return std::nullopt;
    }
    return *v;
  }
  int64_t integer(int c) {
    auto v = st.integer(c);
    if (!v) {
      if (!error) error = v.error().message();
      // The 0 is a placeholder that looks like a real value, which is why `error` has to be
      // checked after the row is read.
      return 0;
    }
    return *v;
  }
};

// Every row of a prepared statement, each read into an item by `read`; the first failing step
// or column read fails the whole.
template <class Read>
auto read_rows(common::sqlite::Statement& st, Read read)
    -> std::expected<std::vector<decltype(read(std::declval<RowReader&>()))>, common::Error> {
  // The item type is whatever `read` returns, so the same loop builds JSON objects for inspection
  // and plain structs for recovery and retention.
  std::vector<decltype(read(std::declval<RowReader&>()))> items;
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    // A step that yields false is the end of the rows. A query that matches nothing therefore
    // gives an empty vector, not an error.
    if (!*row) return items;
    // A fresh reader for each row starts with no error. The check comes before the push, so an
    // item built from placeholder values never enters the result.
    RowReader r{st};
    auto item = read(r);
    if (r.error) return std::unexpected(common::Error::failed(*r.error));
    items.push_back(std::move(item));
  }
}

// How a column of an inspected table reads into its row's JSON object.
enum class Cell {
  Text,
  Integer,
  Flag,          // an integer, true when not 0
  OptionalText,  // null for NULL
  Array,         // JSON text; [] when it does not parse
  Object,        // JSON text; {} when it does not parse
};
// One entry drives both the select list and the JSON output: its position in the array is also its
// column index in the result row.
struct InspectedColumn {
  const char* column;
  const char* key;  // null: the layout's name for the binding
  Cell cell;
};

// The column names are pasted into SQL as they stand, so each must exist in node_runs. Adding an
// entry here is enough to select the column and show it under its key.
constexpr InspectedColumn kNodeRunColumns[] = {
    {"node_id", nullptr, Cell::Text},
    {"node_version", "nodeVersion", Cell::Text},
    {"shard_key", "shardKey", Cell::Text},
    {"attempt", "attempt", Cell::Integer},
    {"status", "status", Cell::Text},
    {"input_fingerprint", "inputFingerprint", Cell::Text},
    {"artifacts_json", "artifacts", Cell::Array},
    {"metadata_json", "metadata", Cell::Object},
    {"started_at", "startedAt", Cell::OptionalText},
    {"finished_at", "finishedAt", Cell::OptionalText},
    {"error", "error", Cell::Text},
};
// Shows where an artifact is and whether it is still retained. Type, hash and size are left out
// here; reconcile_artifact_retention selects those itself.
constexpr InspectedColumn kRetentionColumns[] = {
    {"node_id", nullptr, Cell::Text},
    {"shard_key", "shardKey", Cell::Text},
    {"artifact_index", "artifactIndex", Cell::Integer},
    {"path", "path", Cell::Text},
    {"retained", "retained", Cell::Flag},
    {"retired_at", "retiredAt", Cell::OptionalText},
};
constexpr InspectedColumn kCheckpointColumns[] = {
    {"node_id", nullptr, Cell::Text},
    {"shard_key", "shardKey", Cell::Text},
    {"checkpoint_json", "checkpoint", Cell::Object},
    {"updated_at", "updatedAt", Cell::Text},
};

// Turns one column into JSON by its kind. A failed read is not visible in the returned value; it
// surfaces through the reader's `error`, which read_rows tests once the row is complete.
ordered_json read_cell(RowReader& r, int column, Cell cell) {
  switch (cell) {
    case Cell::Text: return r.text(column);
    case Cell::Integer: return r.integer(column);
    case Cell::Flag: return r.integer(column) != 0;
    case Cell::OptionalText: return text_or_null(r.opt(column));
    case Cell::Array: return parse_or(r.text(column), ordered_json::array());
    case Cell::Object: return parse_or(r.text(column), ordered_json::object());
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return nullptr;
}

// The rows of one table for one graph run (`order` its order by clause), each as a JSON
// object of the columns' keys, the binding named `node_key`; the whole as a JSON array.
std::expected<ordered_json, common::Error> run_rows_json(common::sqlite::Connection& db, std::string_view table,
                                                         std::span<const InspectedColumn> columns,
                                                         std::string_view order, const std::string& run_id,
                                                         const char* node_key) {
  // Table, column and order texts are spliced in because SQL parameters cannot stand for
  // identifiers. They must come from constants in the code; only the run id is bound as a value.
  std::string sql = "select ";
  for (const auto& c : columns) {
    // `c` is a reference into the span, so comparing its address with the start finds the first
    // element and puts commas only between names, as in "select node_id,shard_key,path".
    if (&c != columns.data()) sql += ",";
    sql += c.column;
  }
  sql += " from " + std::string(table) + " where graph_run_id=?1 order by " + std::string(order);
  auto q = db.prepare(sql);
  if (!q) return std::unexpected(q.error());
  q->bind(1, run_id);
  auto rows = read_rows(*q, [&](RowReader& r) {
    ordered_json o = ordered_json::object();
    // Index i names the same column in the result row as in the span, because the select list was
    // built by walking that span in order.
    for (size_t i = 0; i < columns.size(); ++i)
      o[columns[i].key ? columns[i].key : node_key] = read_cell(r, static_cast<int>(i), columns[i].cell);
    return o;
  });
  if (!rows) return std::unexpected(rows.error());
  // Starts as an array so that a run without rows gives [] and not null.
  ordered_json out = ordered_json::array();
  for (auto& o : *rows) out.push_back(std::move(o));
  return out;
}

}  // namespace

// Takes the run with the greatest created_at, whatever its status, then collects the rows of three
// tables by that run's id. Unlike the other operations here, a missing store or a store without
// runs is an error, since there is nothing to show.
std::expected<ordered_json, common::Error> RunStore::inspect_latest(const fs::path& store, InspectionLayout layout) {
  const bool nested = layout == InspectionLayout::RunDocument;
  const char* node_key = nested ? "node" : "nodeId";
  if (!is_store_file(store))
    return std::unexpected(common::Error::not_found("Node pipeline database does not exist: " + store.string()));
  auto db = open_with_schema(store);
  if (!db) return std::unexpected(db.error());
  auto st = db->prepare(
      "select graph_run_id,graph_id,graph_version,external_job_id,status,graph_json,created_at,updated_at,error "
      "from graph_runs order by created_at desc limit 1");
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(common::Error::failed(std::string("Node pipeline has no graph runs")));
  RowReader r{*st};
  ordered_json run = ordered_json::object();
  // Copied out because the three row queries below are filtered by this id as well.
  std::string run_id = r.text(0);
  run["graphRunId"] = run_id;
  run["graphId"] = r.text(1);
  run["graphVersion"] = r.text(2);
  run["externalJobId"] = r.text(3);
  run["status"] = r.text(4);
  // Kept apart from `run`: it is stored as text but goes into the document parsed, under
  // "definition".
  std::string graph_json = r.text(5);
  run["createdAt"] = r.text(6);
  run["updatedAt"] = r.text(7);
  run["error"] = r.text(8);
  // One check covers all nine reads above, because the reader remembers its first failure.
  if (r.error) return std::unexpected(common::Error::failed(*r.error));

  // Ordering by rowid lists attempts in the order they were inserted, so a second attempt of a
  // node comes after the first attempts of nodes that ran before it.
  auto node_runs = run_rows_json(*db, "node_runs", kNodeRunColumns, "rowid", run_id, node_key);
  if (!node_runs) return std::unexpected(node_runs.error());
  auto retention =
      run_rows_json(*db, "artifacts", kRetentionColumns, "node_id,shard_key,artifact_index", run_id, node_key);
  if (!retention) return std::unexpected(retention.error());
  auto checkpoints = run_rows_json(*db, "node_checkpoints", kCheckpointColumns, "node_id,shard_key", run_id, node_key);
  if (!checkpoints) return std::unexpected(checkpoints.error());
  // The run document holds the run's columns under "graphRun"; the flat view beside the rows.
  ordered_json doc = nested ? ordered_json::object() : std::move(run);
  doc["artifactRetention"] = std::move(*retention);
  doc["definition"] = parse_or(graph_json, ordered_json::object());
  // `run` is moved exactly once: in the flat layout it already became `doc` above, and in the
  // nested layout it is still whole here.
  if (nested) doc["graphRun"] = std::move(run);
  doc["nodeCheckpoints"] = std::move(*checkpoints);
  doc["nodeRuns"] = std::move(*node_runs);
  // Sorting makes the insertion order above irrelevant. In the flat view "createdAt" from the run
  // ends up between "artifactRetention" and "definition".
  return common::json::sorted_keys(doc);
}

// Marks the newest run that is still running, together with its running nodes, as failed with the
// given text. A missing store, or one with no running run, is success without any change.
std::expected<void, common::Error> RunStore::mark_latest_failed(const fs::path& store, std::string_view error) {
  if (!is_store_file(store)) return {};
  auto db = open_with_schema(store);
  if (!db) return std::unexpected(db.error());
  // Declared outside the block so that the id outlives the select statement, whose lifetime ends
  // before the transaction begins.
  std::string run_id;
  {
    // The status filter applies before the ordering, so a newer completed run is passed over in
    // favour of an older running one.
    auto st =
        db->prepare("select graph_run_id from graph_runs where status='running' order by created_at desc limit 1");
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    auto id = st->text(0);
    if (!id) return std::unexpected(id.error());
    run_id = *id;
  }
  // Taken once, so the checkpoints, the node rows and the run row all carry the same time.
  const std::string at = now();
  // The three writes belong together: commit is reached only when each has succeeded, so a run is
  // not left failed with nodes still shown as running.
  auto tx = common::sqlite::Transaction::begin(*db);
  if (!tx) return std::unexpected(tx.error());
  const std::string checkpoint = internal::compact_sorted({{"error", std::string(error)}, {"status", "failed"}});
  // Must come before the node_runs update, because its select finds the nodes by status='running',
  // which that update clears. An existing checkpoint for the same run, node and shard is
  // overwritten. The where clause also keeps SQLite from reading "on conflict" as part of a join.
  auto cp = db->prepare(
      "insert into node_checkpoints(graph_run_id,node_id,shard_key,checkpoint_json,updated_at) "
      "select graph_run_id,node_id,shard_key,?3,?2 from node_runs where graph_run_id=?1 and status='running' "
      "on conflict(graph_run_id,node_id,shard_key) do update set "
      "checkpoint_json=excluded.checkpoint_json,updated_at=excluded.updated_at");
  if (!cp) return std::unexpected(cp.error());
  cp->bind(1, run_id).bind(2, at).bind(3, checkpoint);
  if (auto r = cp->run(); !r) return std::unexpected(r.error());
  // Limited to running rows, so attempts that already finished keep their status, error and finish
  // time.
  auto nr = db->prepare(
      "update node_runs set status='failed',finished_at=?2,error=?3 where graph_run_id=?1 and status='running'");
  if (!nr) return std::unexpected(nr.error());
  nr->bind(1, run_id).bind(2, at).bind(3, error);
  if (auto r = nr->run(); !r) return std::unexpected(r.error());
  auto gr = db->prepare("update graph_runs set status='failed',updated_at=?2,error=?3 where graph_run_id=?1");
  if (!gr) return std::unexpected(gr.error());
  gr->bind(1, run_id).bind(2, at).bind(3, error);
  if (auto r = gr->run(); !r) return std::unexpected(r.error());
  if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  return {};
}

// Marks the newest run that is running or failed as interrupted. A run already interrupted does
// not match, so calling this twice leaves that run as the first call set it.
std::expected<void, common::Error> RunStore::mark_latest_interrupted(const fs::path& store,
                                                                     const common::log::LogSink& log) {
  if (!is_store_file(store)) return {};
  auto db = open_with_schema(store);
  if (!db) return std::unexpected(db.error());
  std::string run_id;
  {
    auto st = db->prepare(
        "select graph_run_id from graph_runs where status in ('running','failed') order by created_at desc limit 1");
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    auto id = st->text(0);
    if (!id) return std::unexpected(id.error());
    run_id = *id;
  }
  // What is needed from each running row after its status has changed: the fields for its
  // checkpoint and for its log line.
  struct Running {
    std::string node_id, node_version, shard_key;
    int64_t attempt;
    std::string input_fingerprint;
    std::optional<std::string> started_at;
  };
  std::vector<Running> running;
  {
    // Read before the update below, which would leave nothing to match. The order decides the
    // order of the log lines; SQLite sorts a NULL started_at first.
    auto st = db->prepare(
        "select node_id,node_version,shard_key,attempt,input_fingerprint,started_at from node_runs "
        "where graph_run_id=?1 and status='running' order by started_at,node_id,shard_key,attempt");
    if (!st) return std::unexpected(st.error());
    st->bind(1, run_id);
    auto rows = read_rows(
        *st, [](RowReader& r) { return Running{r.text(0), r.text(1), r.text(2), r.integer(3), r.text(4), r.opt(5)}; });
    if (!rows) return std::unexpected(rows.error());
    running = std::move(*rows);
  }
  const std::string at = now();
  {
    auto tx = common::sqlite::Transaction::begin(*db);
    if (!tx) return std::unexpected(tx.error());
    for (const auto& item : running) {
      // Carries the row's own attempt and input fingerprint, so it is built per node here, where
      // the failed case can write one shared text for all nodes with a single statement.
      ordered_json checkpoint = {{"artifacts", ordered_json::array()},
                                 {"attempt", item.attempt},
                                 {"error", "interrupted"},
                                 {"inputFingerprint", item.input_fingerprint},
                                 {"status", "interrupted"}};
      if (auto r = internal::upsert_checkpoint(*db, run_id, item.node_id, item.shard_key, checkpoint, at); !r) return r;
    }
    auto nr = db->prepare(
        "update node_runs set status='interrupted',finished_at=?2,error='interrupted' "
        "where graph_run_id=?1 and status='running'");
    if (!nr) return std::unexpected(nr.error());
    nr->bind(1, run_id).bind(2, at);
    if (auto r = nr->run(); !r) return std::unexpected(r.error());
    // Also applies to a run that had failed, whose earlier error text is replaced by
    // "interrupted".
    auto gr = db->prepare(
        "update graph_runs set status='interrupted',updated_at=?2,error='interrupted' where graph_run_id=?1");
    if (!gr) return std::unexpected(gr.error());
    gr->bind(1, run_id).bind(2, at);
    if (auto r = gr->run(); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  }
  // Logged only after the commit, so a line never reports an interruption that was not stored. A
  // run without running nodes logs nothing.
  for (const auto& item : running)
    log.log_event("warn", "pipeline-node",
                  "interrupted graph_run_id=" + run_id + " node_id=" + item.node_id + " node_version=" +
                      item.node_version + " shard=" + item.shard_key + " attempt=" + std::to_string(item.attempt) +
                      " mode=recovery started_at=" + item.started_at.value_or("") + " outputs=[] error=interrupted");
  return {};
}

// Covers artifacts of all runs in the store, not just the latest. Returns how many rows were
// retired; a missing store counts as 0. No transaction spans the loop, so if one update fails, the
// rows retired before it stay retired.
std::expected<uint64_t, common::Error> RunStore::reconcile_artifact_retention(const fs::path& store) {
  if (!is_store_file(store)) return 0;
  auto db = open_with_schema(store);
  if (!db) return std::unexpected(db.error());
  struct Row {
    std::string run_id, node_id, shard_key;
    int64_t index;
    ArtifactRef artifact;
  };
  std::vector<Row> rows;
  {
    // Rows already retired are not selected, so they keep their first retired_at and a second pass
    // over unchanged files returns 0.
    auto st = db->prepare(
        "select graph_run_id,node_id,shard_key,artifact_index,artifact_type,schema_version,path,sha256,size_bytes,"
        "producer_version from artifacts where retained=1");
    if (!st) return std::unexpected(st.error());
    auto read = read_rows(*st, [](RowReader& r) {
      Row item;
      item.run_id = r.text(0);
      item.node_id = r.text(1);
      item.shard_key = r.text(2);
      item.index = r.integer(3);
      item.artifact.artifact_type = r.text(4);
      item.artifact.schema_version = r.text(5);
      item.artifact.path = fs::path(r.text(6));
      item.artifact.sha256 = r.text(7);
      item.artifact.size_bytes = static_cast<uint64_t>(r.integer(8));
      // Not a column of its own in the select: the producer is the node that the row belongs to.
      item.artifact.producer_node = item.node_id;
      item.artifact.producer_version = r.text(9);
      return item;
    });
    if (!read) return std::unexpected(read.error());
    rows = std::move(*read);
  }
  // All rows are in memory by now and the select is done, so the updates do not change the table
  // under an open cursor.
  uint64_t retired = 0;
  for (const auto& item : rows) {
    // Looks at the file itself against the recorded reference; a file of the same size with other
    // bytes is not current.
    if (artifact_is_current(item.artifact)) continue;
    // The index is part of the key, so one stale file retires its own row and leaves the node's
    // other artifacts retained.
    auto st = db->prepare(
        "update artifacts set retained=0,retired_at=?5 where graph_run_id=?1 and node_id=?2 and shard_key=?3 "
        "and artifact_index=?4");
    if (!st) return std::unexpected(st.error());
    st->bind(1, item.run_id).bind(2, item.node_id).bind(3, item.shard_key).bind(4, item.index).bind(5, now());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    // Adds the rows changed by the update just run, so it must be read before another statement
    // writes.
    retired += static_cast<uint64_t>(db->changes());
  }
  return retired;
}

}  // namespace pipeline::graph
