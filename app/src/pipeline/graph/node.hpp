#pragma once
// The contract between the engine and a node kind.
//
// A node kind is a stateless type with a node type string and an execute operation:
//
//   struct WordCountNode {
//     static std::string_view node_type() { return "text.word_count"; }
//     std::expected<pipeline_graph::NodeResult, common::Error> execute(
//         const pipeline_graph::NodeExecutionContext& ctx, const WordCountServices& services) const {
//       if (services.cancelled()) return std::unexpected(common::Error::cancelled());
//       auto params = ctx.parameters<WordCountParameters>();     // node_parameters.hpp
//       if (!params) return std::unexpected(params.error());
//       (void)services.report_progress("Counting words", 0.5);   // node-local fraction
//       ... write the output, for JSON documents with write_json_artifact ...
//       return pipeline_graph::NodeResult{{output_path}};
//     }
//   };
//
// Its services record derives from NodeServiceAccess, which refers to the run-wide
// NodeServices (work folder, progress sink, cancellation check, progress range), and adds
// whatever the kind needs from its driver:
//
//   struct WordCountServices : pipeline_graph::NodeServiceAccess {
//     std::filesystem::path output_path;
//   };
//   WordCountServices services{{node_services}, out};
//   runner.execute_node("count", supplied_fingerprint, WordCountNode{}, services);
//
// The kind of the error decides how the attempt is recorded: an interruption (cancelled,
// paused, exiting) as "interrupted", every other kind as "failed"; the message is stored as
// it is.
//
// The registry maps node types to their NodeDefinition; a GraphRunner checks every graph
// against it and refuses bindings of unregistered types.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json/json_value.hpp"
#include "common/log/log_sink.hpp"
#include "pipeline/graph/artifact.hpp"
#include "pipeline/graph/spec.hpp"

namespace runtime {
class PauseGate;
}

namespace pipeline::graph {

using ProgressSink = std::function<std::expected<void, common::Error>(const std::string& message, double fraction)>;

struct NodeServices {
  std::filesystem::path work_dir;
  ProgressSink progress_sink;
  std::function<bool()> is_cancelled;
  // The program's pause gate, when the run may be paused: a cancel while it pauses the work
  // is logged as a pause. Without one the run is never paused.
  const runtime::PauseGate* pause_gate = nullptr;
  double progress_base = 0.0;
  double progress_span = 1.0;
  // Where the run's nodes and the runner write their lines; empty: the installed session.
  common::log::LogSink log;

  // Maps a node-local fraction into base + fraction x span (both clamped to 0..1) and passes
  // it to the sink. A NaN fraction passes through unchanged.
  std::expected<void, common::Error> progress(const std::string& message, double fraction) const;
  // Whether the run was asked to stop (never without a check).
  bool cancelled() const { return is_cancelled && is_cancelled(); }
};

// Base of every kind's services record.
struct NodeServiceAccess {
  NodeServices& node;
  std::expected<void, common::Error> report_progress(const std::string& message, double fraction) const {
    return node.progress(message, fraction);
  }
  bool cancelled() const { return node.cancelled(); }
};

struct NodeExecutionContext {
  std::string graph_run_id;
  std::string job_id;
  std::string execution_id;
  std::string node_id;
  std::string node_type;
  std::string node_version;
  std::string shard_key;
  std::filesystem::path workspace;
  std::vector<ArtifactRef> inputs;
  std::string input_fingerprint;
  common::json::Value parameters;
  uint32_t attempt = 1;

  // A new context with a fresh random execution id.
  static NodeExecutionContext make(std::string_view graph_run_id, std::string_view job_id, const NodeBinding& binding,
                                   std::string_view shard_key, uint32_t attempt, std::filesystem::path workspace,
                                   std::vector<ArtifactRef> inputs, std::string input_fingerprint);

  // Decodes the parameters as the record P (declared with common::json::RecordDef). Defined in
  // node_parameters.hpp, which only node kinds include.
  template <class P>
  std::expected<P, common::Error> parameters_as() const;
};

// The empty JSON object {}.
common::json::Value empty_json_object();

struct NodeResult {
  std::vector<std::filesystem::path> outputs;
  std::optional<std::string> skip_reason;
  common::json::Value metadata{empty_json_object()};

  NodeResult with_metadata(common::json::Value value) const {
    NodeResult copy = *this;
    copy.metadata = std::move(value);
    return copy;
  }
};

template <class K, class S>
concept PipelineNode = std::derived_from<S, NodeServiceAccess> &&
    requires(const K& kind, const NodeExecutionContext& ctx, const S& services) {
  { K::node_type() } -> std::convertible_to<std::string_view>;
  { kind.execute(ctx, services) } -> std::same_as<std::expected<NodeResult, common::Error>>;
};

class NodeRegistry {
 public:
  // Fails with "Duplicate client node registration: {node_type}" for a second kind of one type.
  std::expected<void, common::Error> add(NodeDefinition definition);
  const NodeDefinition* find(std::string_view node_type) const;
  // Nothing, or the first binding whose type is unregistered or whose version or resource
  // class differs from the registered one.
  std::optional<std::string> validate(const GraphSpec& graph) const;
  size_t size() const { return definitions_.size(); }

 private:
  std::map<std::string, NodeDefinition, std::less<>> definitions_;
};

// The file-system calls of artifact publication, so that a test can make them fail: it passes
// a subclass of its own. The real one is stateless and shared.
class ArtifactFileSystem {
 public:
  virtual ~ArtifactFileSystem() = default;
  // rename(2): 0, or the errno value.
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // The wait between two tries.
  virtual void sleep(std::chrono::milliseconds duration) = 0;
  // rename(2) and std::this_thread::sleep_for.
  static ArtifactFileSystem& real();
};

// Publishes a JSON value as a pretty-printed file (members sorted, 2-space indent, no final
// line break) through a temporary sibling, keeping the previous document as a backup until
// the new one is in place. Readers see the old or the new document, never a partial one. A
// backup left behind once the new document is in place is said in `log` (empty: the installed
// session; a node passes its services' `node.log`).
std::expected<void, common::Error> write_json_artifact(const std::filesystem::path& destination,
                                                       const nlohmann::ordered_json& value,
                                                       ArtifactFileSystem& files = ArtifactFileSystem::real(),
                                                       const common::log::LogSink& log = {});
std::expected<void, common::Error> write_json_artifact(const std::filesystem::path& destination,
                                                       const nlohmann::json& value,
                                                       ArtifactFileSystem& files = ArtifactFileSystem::real(),
                                                       const common::log::LogSink& log = {});
// write_json_artifact, then the node's result: that one file as its output.
std::expected<NodeResult, common::Error> publish_json_artifact(const std::filesystem::path& destination,
                                                               const nlohmann::json& value,
                                                               const common::log::LogSink& log = {});
// rename(2), tried up to 5 times with waits of 25, 50, 100, 200 and 400 ms.
std::expected<void, common::Error> rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                                                     ArtifactFileSystem& files = ArtifactFileSystem::real());

}  // namespace pipeline::graph
