// Readiness, admission in graph order, effective input fingerprints, input artifacts and
// progress ranges.
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/log/logger.hpp"
#include "pipeline/graph/run_store.hpp"
#include "pipeline/graph/store_internal.hpp"

namespace fs = std::filesystem;

namespace pipeline::graph {

namespace {

// Whether the latest attempt of a binding's completion shard leaves the binding finished:
// completed at the binding's version with every recorded artifact still in place, or skipped.
bool finished_attempt(const NodeBinding& b, const std::string& status, const std::string& version,
                      const std::string& artifacts_json) {
  // Checked before the status so that a version change also invalidates skipped attempts: one
  // recorded at version 1 is unfinished for a binding at version 2.
  if (version != b.version) return false;
  if (status == "skipped") return true;
  if (status != "completed") return false;
  // An artifact list that cannot be parsed counts as unfinished and not as an error, which lets
  // the binding run again. An empty list passes, so a node may complete without files.
  auto artifacts = artifacts_from_text(artifacts_json);
  if (!artifacts) return false;
  for (const auto& a : *artifacts)
    if (!artifact_is_available(a)) return false;
  return true;
}

}  // namespace

// Looks at the newest attempt of the completion shard alone: a failure in attempt 3 hides a
// completion in attempt 2, and attempts of other shards have no influence. A binding without an
// attempt is simply not ready, while an unknown binding is an error.
std::expected<bool, common::Error> RunStore::node_is_ready(std::string_view binding_id) const {
  const NodeBinding* b = graph_.find(binding_id);
  if (!b) return std::unexpected(common::Error::failed("Pipeline graph is missing node " + std::string(binding_id)));
  auto db = open_store(store_);
  if (!db) return std::unexpected(db.error());
  auto st = db->prepare(
      "select status,node_version,artifacts_json from node_runs "
      "where graph_run_id=?1 and node_id=?2 and shard_key=?3 order by attempt desc limit 1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, graph_run_id_).bind(2, b->id).bind(3, b->completion_shard);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  auto status = st->text(0);
  if (!status) return std::unexpected(status.error());
  auto version = st->text(1);
  if (!version) return std::unexpected(version.error());
  auto artifacts_json = st->text(2);
  if (!artifacts_json) return std::unexpected(artifacts_json.error());
  return finished_attempt(*b, *status, *version, *artifacts_json);
}

// Answers the same question as node_is_ready for the whole graph with one query. Both use
// finished_attempt and the newest attempt, and must stay in agreement, because ensure_scheduled
// combines their results.
std::expected<std::map<std::string, bool, std::less<>>, common::Error> RunStore::readiness() const {
  auto db = open_store(store_);
  if (!db) return std::unexpected(db.error());
  // The latest attempt of every shard of the run.
  auto st = db->prepare(
      "select node_id,shard_key,status,node_version,artifacts_json from node_runs n "
      "where graph_run_id=?1 and attempt=(select max(attempt) from node_runs m "
      "where m.graph_run_id=n.graph_run_id and m.node_id=n.node_id and m.shard_key=n.shard_key)");
  if (!st) return std::unexpected(st.error());
  st->bind(1, graph_run_id_);
  // Keeps every shard under its node and shard pair, since the completion shard to look up comes
  // from the graph and not from the table.
  std::map<std::pair<std::string, std::string>, std::tuple<std::string, std::string, std::string>> latest;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto node = st->text(0);
    auto shard = st->text(1);
    auto status = st->text(2);
    auto version = st->text(3);
    auto artifacts_json = st->text(4);
    // All five reads are checked through pointers before any value is moved out, so a failed
    // column returns its error and leaves no partial entry.
    for (const auto* e : {&node, &shard, &status, &version, &artifacts_json})
      if (!*e) return std::unexpected(e->error());
    latest[{std::move(*node), std::move(*shard)}] = {std::move(*status), std::move(*version),
                                                     std::move(*artifacts_json)};
  }
  std::map<std::string, bool, std::less<>> ready;
  // Walks the graph and not the rows, so a binding without attempts still gets an entry, set to
  // false, and rows for nodes outside the graph are ignored.
  for (const auto& b : graph_.nodes) {
    if (ready.count(b.id)) continue;  // the first binding of an id decides, as graph_.find does
    auto it = latest.find({b.id, b.completion_shard});
    ready[b.id] = it != latest.end() &&
                  finished_attempt(b, std::get<0>(it->second), std::get<1>(it->second), std::get<2>(it->second));
  }
  return ready;
}

// Returns one flag per dependency, in the order in which the binding lists them. An invalidated
// dependency is false without a look at the store.
std::expected<std::vector<bool>, common::Error> RunStore::dependency_readiness(
    const NodeBinding& binding, const std::optional<std::string>& invalidated) const {
  std::vector<bool> flags;
  for (const auto& dep : binding.dependencies) {
    if (invalidated && dep == *invalidated) {
      flags.push_back(false);
      continue;
    }
    auto ready = node_is_ready(dep);
    if (!ready) return std::unexpected(ready.error());
    flags.push_back(*ready);
  }
  return flags;
}

// Picks the first binding in graph order that is unfinished and has all its dependencies finished.
// The invalidated binding counts as unfinished: with a and b finished and a invalidated, a is
// chosen. An empty result means that nothing can run, either because everything is finished or
// because the rest is blocked.
std::expected<std::optional<NodeBinding>, common::Error> RunStore::next_scheduled_node_with_invalidation(
    const std::optional<std::string>& invalidated) const {
  // Readiness is read once, so all bindings are judged on the same snapshot.
  auto ready = readiness();
  if (!ready) return std::unexpected(ready.error());
  auto finished = [&](const std::string& id) {
    if (invalidated && id == *invalidated) return false;
    auto it = ready->find(id);
    return it != ready->end() && it->second;
  };
  for (const auto& b : graph_.nodes) {
    if (finished(b.id)) continue;
    bool all = true;
    // The loop goes on after an unfinished dependency, so a later dependency that is missing from
    // the graph is still reported as an error.
    for (const auto& dep : b.dependencies) {
      if (!graph_.find(dep)) return std::unexpected(common::Error::failed("Pipeline graph is missing node " + dep));
      all = all && finished(dep);
    }
    if (all) return std::optional<NodeBinding>(b);
  }
  return std::optional<NodeBinding>();
}

// Decides whether a node key may run now; it reads the store and logs, but records no attempt. The
// checks run in a fixed order: binding known, dependencies finished, binding already running, then
// graph order. The order decides which message a caller gets when several checks would fail.
std::expected<void, common::Error> RunStore::ensure_scheduled(std::string_view node_key, std::string_view supplied,
                                                              Admission admission) const {
  auto [binding_id, shard] = node_identity(node_key);
  const NodeBinding* b = graph_.find(binding_id);
  if (!b)
    return std::unexpected(common::Error::failed("Pipeline node is not part of " + graph_.id + ": " + binding_id));
  for (const auto& dep : b->dependencies) {
    auto ready = node_is_ready(dep);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready)
      return std::unexpected(
          common::Error::failed("Pipeline node " + binding_id + " cannot run before dependency " + dep));
  }
  {
    // The block ends this connection's scope before the calls below open their own.
    auto db = open_store(store_);
    if (!db) return std::unexpected(db.error());
    auto st =
        db->prepare("select exists(select 1 from node_runs where graph_run_id=?1 and node_id=?2 and status='running')");
    if (!st) return std::unexpected(st.error());
    st->bind(1, graph_run_id_).bind(2, binding_id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // A select of exists() yields one row, so the 0 is a fallback for a step that returns none.
    auto running = *row ? st->integer(0) : std::expected<int64_t, common::Error>(0);
    if (!running) return std::unexpected(running.error());
    if (*running != 0) {
      log_.write_line("info", "pipeline-scheduler",
                      "continued graph_run_id=" + graph_run_id_ + " node_id=" + binding_id + " shard=" + shard +
                          " reason=active_binding");
      return {};
    }
  }
  // Stays empty unless a finished binding has to run again. Without it the scheduler below would
  // pass over the finished binding and refuse the request.
  std::optional<std::string> invalidated;
  auto ready = node_is_ready(binding_id);
  if (!ready) return std::unexpected(ready.error());
  // This comes first so that a caller who rejected the result gets a rerun even when the recorded
  // input still matches.
  if (*ready && admission == Admission::RerunFinished) {
    invalidated = binding_id;
  } else if (*ready) {
    // Readiness came from the completion shard, but this compares the attempt of the requested
    // shard. If b is finished and b/7 has no attempt yet, there is no match, and b is invalidated
    // so that b/7 can run.
    auto matches = terminal_checkpoint_matches_input(node_key, supplied);
    if (!matches) return std::unexpected(matches.error());
    if (!*matches) invalidated = binding_id;
  }
  // Graph order also holds for a rerun: an earlier unfinished binding with finished dependencies
  // is chosen first, and the request is refused.
  auto next = next_scheduled_node_with_invalidation(invalidated);
  if (!next) return std::unexpected(next.error());
  if (!*next)
    return std::unexpected(common::Error::failed("Pipeline graph " + graph_.id + " has no runnable node, but " +
                                                 binding_id + " was requested"));
  if ((*next)->id != binding_id)
    return std::unexpected(common::Error::failed("Pipeline graph " + graph_.id + " scheduled " + (*next)->id +
                                                 ", but " + binding_id + " was requested"));
  if (invalidated)
    log_.log_event("info", "pipeline-scheduler",
                   "rescheduled graph_run_id=" + graph_run_id_ + " node_id=" + binding_id + " shard=" + shard +
                       " reason=checkpoint_invalidated");
  else
    log_.log_event("info", "pipeline-scheduler",
                   "selected graph_run_id=" + graph_run_id_ + " node_id=" + binding_id + " node_type=" + b->node_type +
                       " shard=" + shard);
  return {};
}

// Reads the artifact hashes of the dependency's completion shard. The row order goes into the
// consumer's fingerprint, so it must be the same on every read.
std::expected<std::vector<std::tuple<std::string, int64_t, std::string>>, common::Error> RunStore::upstream_hashes(
    const NodeBinding& dependency) const {
  auto db = open_store(store_);
  if (!db) return std::unexpected(db.error());
  auto st = db->prepare(internal::artifact_rows_query("artifacts.shard_key,artifacts.artifact_index,artifacts.sha256"));
  if (!st) return std::unexpected(st.error());
  st->bind(1, graph_run_id_).bind(2, dependency.id).bind(3, dependency.completion_shard);
  std::vector<std::tuple<std::string, int64_t, std::string>> rows;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto shard = st->text(0);
    if (!shard) return std::unexpected(shard.error());
    auto index = st->integer(1);
    if (!index) return std::unexpected(index.error());
    auto digest = st->text(2);
    if (!digest) return std::unexpected(digest.error());
    rows.emplace_back(std::move(*shard), *index, std::move(*digest));
  }
  return rows;
}

// Hashes everything that should make a binding run again when it changes: graph, binding,
// parameters, supplied value and upstream artifacts. The dependencies must be finished, since
// their hashes are part of the input. The shard is left out, so shards that need different
// fingerprints must differ in the supplied value.
std::expected<std::string, common::Error> RunStore::effective_input_fingerprint(std::string_view node_key,
                                                                                std::string_view supplied) const {
  auto [binding_id, shard] = node_identity(node_key);
  const NodeBinding* b = graph_.find(binding_id);
  if (!b)
    return std::unexpected(common::Error::failed("Pipeline node is not part of " + graph_.id + ": " + binding_id));
  nlohmann::ordered_json upstream = nlohmann::ordered_json::array();
  for (const auto& dep : b->dependencies) {
    auto ready = node_is_ready(dep);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready)
      return std::unexpected(
          common::Error::failed("Pipeline node " + binding_id + " cannot resolve incomplete dependency " + dep));
    const NodeBinding* d = graph_.find(dep);
    if (!d) return std::unexpected(common::Error::failed("Pipeline graph is missing node " + dep));
    // A skipped dependency contributes an empty list but keeps its entry, so the dependency itself
    // still counts in the fingerprint.
    auto hashes = upstream_hashes(*d);
    if (!hashes) return std::unexpected(hashes.error());
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& [s, i, h] : *hashes) list.push_back(nlohmann::ordered_json::array({s, i, h}));
    // Each entry pairs the dependency with its rows, for example ["a", [["", 0, "h"]]] for one
    // artifact with index 0, hash h and an empty shard.
    upstream.push_back(nlohmann::ordered_json::array({dep, list}));
  }
  // Adding or renaming a key here changes the hashed document, so fingerprints already recorded no
  // longer match and finished bindings are scheduled again.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["graph_id"] = graph_.id;
  doc["graph_version"] = graph_.version;
  doc["node_id"] = b->id;
  doc["node_type"] = b->node_type;
  doc["node_version"] = b->version;
  doc["parameters"] = b->parameters.get();
  doc["supplied"] = std::string(supplied);
  doc["transport"] = "local";
  doc["upstream"] = std::move(upstream);
  return artifact_fingerprint(doc);
}

// Returns the artifacts grouped in the order of the given ids; an id given twice adds its
// artifacts twice. Readiness is not checked, so callers who need finished inputs must make sure of
// that first. A binding without artifacts adds nothing.
std::expected<std::vector<ArtifactRef>, common::Error> RunStore::input_artifacts(
    const std::vector<std::string>& binding_ids) const {
  std::vector<ArtifactRef> out;
  for (const auto& id : binding_ids) {
    const NodeBinding* d = graph_.find(id);
    if (!d) return std::unexpected(common::Error::failed("Pipeline graph is missing node " + id));
    auto db = open_store(store_);
    if (!db) return std::unexpected(db.error());
    auto st = db->prepare(internal::artifact_rows_query(
        "artifacts.artifact_type,artifacts.schema_version,artifacts.path,artifacts.sha256,artifacts.size_bytes,"
        "artifacts.producer_version"));
    if (!st) return std::unexpected(st.error());
    st->bind(1, graph_run_id_).bind(2, id).bind(3, d->completion_shard);
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      ArtifactRef a;
      auto type = st->text(0);
      auto schema = st->text(1);
      auto path = st->text(2);
      auto sha = st->text(3);
      auto size = st->integer(4);
      auto version = st->text(5);
      // The size is checked on its own because it is an integer result and does not fit in this
      // list of text results.
      for (const auto* e : {&type, &schema, &path, &sha, &version})
        if (!*e) return std::unexpected(e->error());
      if (!size) return std::unexpected(size.error());
      a.artifact_type = *type;
      a.schema_version = *schema;
      a.path = fs::path(*path);
      a.sha256 = *sha;
      a.size_bytes = static_cast<uint64_t>(*size);
      // The producer is taken from the requested id and not from a column, as the query already
      // filters by that node.
      a.producer_node = id;
      a.producer_version = *version;
      out.push_back(std::move(a));
    }
  }
  return out;
}

// Returns where the binding's share of the progress starts and how wide it is. With weights 2, 1
// and 1 and the first binding finished, the second gets 2/4 and 1/4, that is 0.5 and 0.25.
// Finished bindings count wherever they stand in the graph.
std::expected<std::pair<double, double>, common::Error> RunStore::node_progress_range(
    std::string_view binding_id) const {
  if (graph_.nodes.empty()) return std::pair{0.0, 0.0};
  // NaN and negative weights count as 0, so one bad weight cannot spoil the total.
  auto weight = [](double w) { return std::isnan(w) ? 0.0 : std::max(w, 0.0); };
  double total = 0.0;
  for (const auto& b : graph_.nodes) total += weight(b.progress_weight);
  // A small positive floor keeps the divisions below defined: when all weights are 0, they give 0
  // and not NaN.
  total = std::max(total, 2.220446049250313e-16);
  auto ready = readiness();
  if (!ready) return std::unexpected(ready.error());
  double done = 0.0;
  for (const auto& b : graph_.nodes) {
    // The binding's own weight is left out of the finished part, so a rerun of a finished binding
    // starts before its own share and not after it.
    if (b.id == binding_id) continue;
    if (auto it = ready->find(b.id); it != ready->end() && it->second) done += weight(b.progress_weight);
  }
  const NodeBinding* own_binding = graph_.find(binding_id);
  // An id outside the graph is no error here; it gets a width of 0.
  double own = own_binding ? weight(own_binding->progress_weight) : 0.0;
  double base = std::clamp(done / total, 0.0, 1.0);
  double span = std::min(own / total, 1.0);
  return std::pair{base, span};
}

// Tells whether the newest attempt of exactly this shard is finished for this input, so that its
// result can be reused. Unlike node_is_ready it follows the shard in the key and compares the
// input fingerprint. It fails if a dependency is unfinished, because no fingerprint can be
// computed then.
std::expected<bool, common::Error> RunStore::terminal_checkpoint_matches_input(std::string_view node_key,
                                                                               std::string_view supplied) const {
  auto [binding_id, shard] = node_identity(node_key);
  const NodeBinding* b = graph_.find(binding_id);
  if (!b)
    return std::unexpected(common::Error::failed("Pipeline node is not part of " + graph_.id + ": " + binding_id));
  auto effective = effective_input_fingerprint(node_key, supplied);
  if (!effective) return std::unexpected(effective.error());
  auto db = open_store(store_);
  if (!db) return std::unexpected(db.error());
  auto st = db->prepare(
      "select status,node_version,input_fingerprint,artifacts_json from node_runs "
      "where graph_run_id=?1 and node_id=?2 and shard_key=?3 order by attempt desc limit 1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, graph_run_id_).bind(2, binding_id).bind(3, shard);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // A shard that was never attempted is a plain mismatch, which ensure_scheduled turns into a
  // rerun.
  if (!*row) return false;
  auto status = st->text(0);
  auto version = st->text(1);
  auto fingerprint = st->text(2);
  auto artifacts_json = st->text(3);
  for (const auto* e : {&status, &version, &fingerprint, &artifacts_json})
    if (!*e) return std::unexpected(e->error());
  // Comes before the artifact checks, so a changed input is rejected without touching the files,
  // and a skip counts only for the input it was recorded with.
  if (*version != b->version || *fingerprint != *effective) return false;
  if (*status == "skipped") return true;
  if (*status != "completed") return false;
  // As in finished_attempt, an unreadable list means that the result cannot be reused and is not
  // reported as an error.
  auto artifacts = artifacts_from_text(*artifacts_json);
  if (!artifacts) return false;
  // Uses artifact_is_current where finished_attempt uses artifact_is_available, so a binding can
  // be ready and still fail to match here.
  for (const auto& a : *artifacts)
    if (!artifact_is_current(a)) return false;
  return true;
}

}  // namespace pipeline::graph
