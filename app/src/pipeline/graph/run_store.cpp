// Run store file, schema, connections, timestamps, and starting, resuming and attaching runs.
#include <chrono>
#include <system_error>

#include "common/crypto/uuid.hpp"
#include "pipeline/graph/run_store.hpp"
#include "pipeline/graph/store_internal.hpp"

namespace fs = std::filesystem;

namespace pipeline::graph {

namespace internal {

// Backs a graph run with a SQLite file: it prepares the tables, picks or creates the run's row and
// hands back a RunStore holding the path, ids, graph and registry. Both start and attach open a
// connection, bring the schema up to date and only then query graph_runs. Their choice of the
// newest run rests on created_at, text written by format_timestamp. No connection outlives a call,
// so later operations reopen the file through with_connection, which expects the tables to exist.
// The internal helpers supply checkpoint writing and the artifact query on a connection the caller
// owns.
std::string compact_sorted(const nlohmann::ordered_json& value) { return canonical_json(value); }

// Runs on the caller's connection, so it takes part in a transaction already open there. The bind
// order must match the parameters of kCheckpointUpsert, and the table key allows one checkpoint
// per run, node and shard.
std::expected<void, common::Error> upsert_checkpoint(common::sqlite::Connection& db, std::string_view run_id,
                                                     std::string_view node_id, std::string_view shard_key,
                                                     const nlohmann::ordered_json& checkpoint, std::string_view at) {
  auto st = db.prepare(kCheckpointUpsert);
  if (!st) return std::unexpected(st.error());
  st->bind(1, run_id).bind(2, node_id).bind(3, shard_key).bind(4, compact_sorted(checkpoint)).bind(5, at);
  if (auto done = st->run(); !done) return std::unexpected(done.error());
  return {};
}

// Builds a query that yields artifacts only while the newest attempt of the node and shard is
// completed: if attempt 1 completed and attempt 2 failed, it returns no rows. The columns text is
// spliced in unescaped, so it must come from code, and names found in both tables, such as
// node_id, need the artifacts or latest prefix. Bind run, node and shard as ?1, ?2 and ?3.
std::string artifact_rows_query(std::string_view columns) {
  return "select " + std::string(columns) +
         " from artifacts join node_runs latest on latest.graph_run_id=artifacts.graph_run_id "
         "and latest.node_id=artifacts.node_id and latest.shard_key=artifacts.shard_key "
         "where artifacts.graph_run_id=?1 and artifacts.node_id=?2 and artifacts.retained=1 "
         "and artifacts.shard_key=?3 and latest.status='completed' "
         "and latest.attempt=(select max(candidate.attempt) from node_runs candidate "
         "where candidate.graph_run_id=latest.graph_run_id and candidate.node_id=latest.node_id "
         "and candidate.shard_key=latest.shard_key) "
         "order by artifacts.shard_key,artifacts.artifact_index";
}

}  // namespace internal

// Stored times are compared as text in "order by created_at". Fractions of differing length still
// sort by time, because "+" precedes both "." and the digits in ASCII.
std::string format_timestamp(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  int64_t secs = ns_total / 1'000'000'000;
  int64_t frac = ns_total % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1.5 s gives secs -1 and
  // frac -500000000, corrected to secs -2 and frac 500000000, which prints as 23:59:58.500.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    // The shortest width that loses nothing wins, with leading zeros kept: 250000000 gives ".250",
    // 250001000 gives ".250001" and 7 gives ".000000007".
    if (frac % 1'000'000 == 0)
      std::snprintf(f, sizeof f, ".%03lld", static_cast<long long>(frac / 1'000'000));
    else if (frac % 1'000 == 0)
      std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(frac / 1'000));
    else
      std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    out += f;
  }
  out += "+00:00";
  return out;
}

std::string now() { return format_timestamp(std::chrono::system_clock::now()); }

// Later slashes stay in the shard key: "a/b/c" gives "a" and "b/c". Both "a" and "a/" give an
// empty shard key.
std::pair<std::string, std::string> node_identity(std::string_view node_key) {
  auto slash = node_key.find('/');
  if (slash == std::string_view::npos) return {std::string(node_key), std::string()};
  return {std::string(node_key.substr(0, slash)), std::string(node_key.substr(slash + 1))};
}

// Creates no tables; a new file needs init_schema before any query.
std::expected<common::sqlite::Connection, common::Error> open_store(const fs::path& store) {
  auto value = common::sqlite::Connection::open(store, std::chrono::milliseconds(5000));
  if (!value) return std::unexpected(value.error());
  return std::move(*value);
}

// Looks only at the artifacts table, whatever table alter_statement names. SQLite has no "if not
// exists" for adding a column, so the existing columns are checked first.
std::expected<void, common::Error> ensure_column(common::sqlite::Connection& db, std::string_view column,
                                                 std::string_view alter_statement) {
  auto st = db.prepare("pragma table_info(artifacts)");
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // Column 1 of a table_info row is the column name.
    auto name = st->text(1);
    if (!name) return std::unexpected(name.error());
    if (*name == column) return {};
  }
  if (auto done = db.exec(alter_statement); !done) return std::unexpected(done.error());
  return {};
}

std::expected<void, common::Error> init_schema(common::sqlite::Connection& db) {
  // Repeatable on an existing store, but not inside a transaction, where SQLite cannot switch to
  // WAL. The node_runs key includes the attempt, so earlier attempts are kept; artifacts and
  // node_checkpoints leave it out and hold one current set per node and shard.
  auto r = db.exec(
      "pragma journal_mode=wal;"
      "create table if not exists graph_runs ("
      " graph_run_id text primary key,"
      " graph_id text not null,"
      " graph_version text not null,"
      " external_job_id text not null,"
      " status text not null,"
      " graph_json text not null,"
      " created_at text not null,"
      " updated_at text not null,"
      " error text not null default '');"
      "create table if not exists node_runs ("
      " graph_run_id text not null,"
      " node_id text not null,"
      " node_version text not null,"
      " shard_key text not null default '',"
      " attempt integer not null,"
      " status text not null,"
      " input_fingerprint text not null,"
      " artifacts_json text not null default '[]',"
      " metadata_json text not null default '{}',"
      " started_at text,"
      " finished_at text,"
      " error text not null default '',"
      " primary key (graph_run_id, node_id, shard_key, attempt));"
      "create table if not exists artifacts ("
      " graph_run_id text not null,"
      " node_id text not null,"
      " shard_key text not null default '',"
      " artifact_index integer not null,"
      " artifact_type text not null,"
      " schema_version text not null,"
      " path text not null,"
      " sha256 text not null,"
      " size_bytes integer not null,"
      " producer_version text not null,"
      " retained integer not null default 1,"
      " retired_at text,"
      " primary key (graph_run_id, node_id, shard_key, artifact_index));"
      "create table if not exists node_checkpoints ("
      " graph_run_id text not null,"
      " node_id text not null,"
      " shard_key text not null default '',"
      " checkpoint_json text not null,"
      " updated_at text not null,"
      " primary key (graph_run_id, node_id, shard_key));");
  if (!r) return std::unexpected(r.error());
  // "create table if not exists" leaves an existing table unchanged, so columns it lacks are added
  // here. The default of 1 is required for a not-null column and makes existing rows count as
  // retained.
  if (auto c = ensure_column(db, "retained", "alter table artifacts add column retained integer not null default 1");
      !c)
    return c;
  return ensure_column(db, "retired_at", "alter table artifacts add column retired_at text");
}

// The work must not keep the reference, since the connection ends with this call. An error from
// the work is returned unchanged.
std::expected<void, common::Error> RunStore::with_connection(
    const std::function<std::expected<void, common::Error>(common::sqlite::Connection&)>& work) const {
  auto db = open_store(store_);
  if (!db) return std::unexpected(db.error());
  return work(*db);
}

// A bare file name gives an empty path, which stands for the current directory.
fs::path RunStore::workspace() const { return store_.has_parent_path() ? store_.parent_path() : fs::path(); }

// Validation comes before any disk access, so a rejected graph leaves neither folder nor file
// behind. Resumed and new runs then share one upsert and differ only in where run_id comes from.
std::expected<RunStore, common::Error> RunStore::start(const fs::path& store, const GraphSpec& graph,
                                                       const NodeRegistry& registry, const std::string& external_job_id,
                                                       StartOptions options) {
  if (auto err = graph.validate()) return std::unexpected(common::Error::failed(*err));
  if (auto err = registry.validate(graph)) return std::unexpected(common::Error::failed(*err));
  // A bare file name has no folder to create, and create_directories would be handed an empty
  // path. A folder that already exists is not an error.
  if (store.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(store.parent_path(), ec);
    if (ec)
      return std::unexpected(common::Error::failed(ec.message() + " (os error " + std::to_string(ec.value()) + ")"));
  }
  auto db = open_store(store);
  if (!db) return std::unexpected(db.error());
  if (auto r = init_schema(*db); !r) return std::unexpected(r.error());

  std::string run_id;
  if (options.run == RunStart::ResumeLatest) {
    // Only one of two fixed status lists is spliced in; caller values are bound. With StartAnew, a
    // completed run is passed over, yet an older failed run of the same job, graph and version
    // still matches.
    std::string sql =
        "select graph_run_id from graph_runs where external_job_id=?1 and graph_id=?2 and graph_version=?3 "
        "and status in " +
        std::string(options.completed == CompletedRuns::Resume ? "('running','failed','interrupted','completed')"
                                                               : "('running','failed','interrupted')") +
        " order by created_at desc limit 1";
    auto st = db->prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind(1, external_job_id).bind(2, graph.id).bind(3, graph.version);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (*row) {
      auto id = st->text(0);
      if (!id) return std::unexpected(id.error());
      run_id = *id;
    }
  }
  // An empty id covers both a Fresh start and a search without a match.
  if (run_id.empty()) run_id = common::crypto::uuid_v4();

  const std::string at = now();
  const std::string text = graph.to_compact_text();
  // On resume the conflict branch keeps created_at, so the run holds its place in the newest-first
  // order, while the graph text is replaced and the old error cleared. Rows in node_runs are not
  // touched.
  auto up = db->prepare(
      "insert into graph_runs(graph_run_id,graph_id,graph_version,external_job_id,status,graph_json,created_at,"
      "updated_at,error) values (?1,?2,?3,?4,'running',?5,?6,?6,'') "
      "on conflict(graph_run_id) do update set status='running',graph_json=excluded.graph_json,"
      "updated_at=excluded.updated_at,error=''");
  if (!up) return std::unexpected(up.error());
  up->bind(1, run_id).bind(2, graph.id).bind(3, graph.version).bind(4, external_job_id).bind(5, text).bind(6, at);
  if (auto r = up->run(); !r) return std::unexpected(r.error());

  // Built only once the row is recorded, so a returned RunStore has its run in the store.
  RunStore run;
  run.store_ = store;
  run.graph_run_id_ = std::move(run_id);
  run.external_job_id_ = external_job_id;
  run.graph_ = graph;
  run.registry_ = registry;
  run.log_ = std::move(options.log);
  return run;
}

// Takes the newest unfinished run of any job or graph and leaves its row as it is: a failed run
// stays failed, unlike with start.
std::expected<RunStore, common::Error> RunStore::attach(const fs::path& store, const NodeRegistry& registry,
                                                        common::log::LogSink log) {
  auto db = open_store(store);
  if (!db) return std::unexpected(db.error());
  if (auto r = init_schema(*db); !r) return std::unexpected(r.error());
  auto st = db->prepare(
      "select graph_run_id,external_job_id,graph_json from graph_runs "
      "where status in ('running','failed','interrupted') order by created_at desc limit 1");
  if (!st) return std::unexpected(common::Error::failed("No active node graph run: " + st.error().message()));
  auto row = st->step();
  if (!row) return std::unexpected(common::Error::failed("No active node graph run: " + row.error().message()));
  // An empty result has its own error kind, so callers can tell it from a failed query although
  // the message prefix is the same.
  if (!*row) return std::unexpected(common::Error::not_found("No active node graph run: Query returned no rows"));
  auto id = st->text(0);
  auto job = st->text(1);
  auto text = st->text(2);
  if (!id) return std::unexpected(common::Error::failed("No active node graph run: " + id.error().message()));
  if (!job) return std::unexpected(common::Error::failed("No active node graph run: " + job.error().message()));
  if (!text) return std::unexpected(common::Error::failed("No active node graph run: " + text.error().message()));
  // Reads back the text start recorded, so the run continues with its own graph.
  auto graph = GraphSpec::from_text(*text);
  if (!graph) return std::unexpected(graph.error());
  // The registry comes from the caller and may differ from the one the run started with, so it is
  // checked against the recorded graph.
  if (auto err = registry.validate(*graph)) return std::unexpected(common::Error::failed(*err));
  RunStore run;
  run.store_ = store;
  run.graph_run_id_ = *id;
  run.external_job_id_ = *job;
  run.graph_ = std::move(*graph);
  run.registry_ = registry;
  run.log_ = std::move(log);
  return run;
}

}  // namespace pipeline::graph
