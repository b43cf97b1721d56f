// Reuse of completed work: questions a driver asks before doing a step, and adoption of a
// step the driver carried out itself.
#include <fstream>

#include "common/json/json_record.hpp"
#include "common/log/logger.hpp"
#include "pipeline/graph/run_store.hpp"
#include "pipeline/graph/store_internal.hpp"

namespace fs = std::filesystem;

namespace pipeline::graph {

// Answers true only if the newest attempt completed for this input and node version, each recorded
// artifact is still current, and each requested output is among them. Failures to open or read the
// store also give false, so the caller repeats the work instead of seeing an error. With no
// outputs given, only the recorded artifacts are checked.
bool RunStore::is_completed_for_input(std::string_view node_key, std::string_view supplied,
                                      const std::vector<fs::path>& outputs) const {
  auto [binding_id, shard] = node_identity(node_key);
  const NodeBinding* b = graph_.find(binding_id);
  if (!b) return false;
  // The stored fingerprint is the effective one, which depends on the dependencies' artifacts as
  // well as on the supplied text, so the supplied value cannot be compared directly.
  auto effective = effective_input_fingerprint(node_key, supplied);
  if (!effective) return false;
  auto db = open_store(store_);
  if (!db) return false;
  // Status is not filtered here but tested afterwards: a newer failed attempt must hide an older
  // completed one.
  auto st = db->prepare(
      "select status,artifacts_json,input_fingerprint,node_version from node_runs "
      "where graph_run_id=?1 and node_id=?2 and shard_key=?3 order by attempt desc limit 1");
  if (!st) return false;
  st->bind(1, graph_run_id_).bind(2, binding_id).bind(3, shard);
  auto row = st->step();
  if (!row || !*row) return false;
  auto status = st->text(0);
  auto artifacts_json = st->text(1);
  auto fingerprint = st->text(2);
  auto version = st->text(3);
  if (!status || !artifacts_json || !fingerprint || !version) return false;
  if (*status != "completed") return false;
  if (*fingerprint != *effective || *version != b->version) return false;
  auto artifacts = artifacts_from_text(*artifacts_json);
  if (!artifacts) return false;
  // Covers each recorded artifact, including those the caller did not ask about.
  for (const auto& a : *artifacts)
    if (!artifact_is_current(a)) return false;
  for (const auto& out : outputs) {
    std::error_code ec;
    if (!fs::exists(out, ec) || ec) return false;
    // Compared by same_path and not as text, so a symlink to a recorded file counts as that file.
    bool named = false;
    for (const auto& a : *artifacts)
      if (same_path(out, a.path)) {
        named = true;
        break;
      }
    if (!named) return false;
  }
  return true;
}

// Gives nullopt alike for work that cannot be reused, a file that cannot be read and content that
// is not JSON.
std::optional<nlohmann::ordered_json> RunStore::load_completed_json(std::string_view node_key,
                                                                    std::string_view supplied,
                                                                    const fs::path& output) const {
  if (!is_completed_for_input(node_key, supplied, {output})) return std::nullopt;
  std::ifstream in(output, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  auto parsed = common::json::parse_node(text);
  if (!parsed) return std::nullopt;
  return common::json::to_json(*parsed);
}

// Records outputs the driver made itself as a completed attempt, with the same started and
// finished log lines around it.
std::expected<void, common::Error> RunStore::adopt_completed(std::string_view node_key, std::string_view supplied,
                                                             const std::vector<fs::path>& outputs) const {
  // Makes adoption repeatable: a second call with the same input and unchanged files returns
  // before it writes or logs.
  if (is_completed_for_input(node_key, supplied, outputs)) return {};
  if (auto r = ensure_scheduled(node_key, supplied); !r) return r;
  auto [binding_id, shard] = node_identity(node_key);
  const NodeBinding* b = graph_.find(binding_id);
  if (!b)
    return std::unexpected(common::Error::failed("Pipeline node is not part of " + graph_.id + ": " + binding_id));
  auto effective = effective_input_fingerprint(node_key, supplied);
  if (!effective) return std::unexpected(effective.error());
  auto inputs = input_artifacts(b->dependencies);
  if (!inputs) return std::unexpected(inputs.error());
  log_.write_line("info", "pipeline-node",
                  "started graph_run_id=" + graph_run_id_ + " node_id=" + binding_id + " node_type=" + b->node_type +
                      " node_version=" + b->version + " shard=" + shard + " mode=adopt input_fingerprint=" +
                      *effective + " inputs=" + artifact_log_json(*inputs));
  // The metadata marks the attempt as adopted, which tells it apart from one the runner executed.
  auto completed =
      mark_completed(node_key, supplied, outputs, common::json::Value(nlohmann::ordered_json{{"adopted", true}}));
  if (!completed) return std::unexpected(completed.error());
  log_.write_line("info", "pipeline-node",
                  "finished graph_run_id=" + graph_run_id_ + " node_id=" + binding_id + " shard=" + shard +
                      " attempt=" + std::to_string(completed->first) +
                      " mode=adopt outputs=" + artifact_log_json(completed->second));
  return {};
}

}  // namespace pipeline::graph
