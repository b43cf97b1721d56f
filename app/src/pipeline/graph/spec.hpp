#pragma once
// Declarative processing graphs: a `GraphSpec` is an id, a version and the ordered list of
// `NodeBinding`s; each binding names a registered node kind (`NodeDefinition`), the bindings
// whose outputs it consumes, its ports, JSON parameters, an optional completion shard, a
// resource class and a progress weight. A graph runs nothing by itself: a `GraphRunner`
// (runner.hpp) executes its bindings in graph order as the run store admits them.
//
//   pipeline_graph::PipelineBuilder builder("candidate_recall_eval_v2", "2");
//   auto scan = kSignalScan.bind_as("candidate.signal_scan", {});
//   scan.parameters = common::json::Value(nlohmann::ordered_json{{"windowSeconds", 8}});
//   builder.push(std::move(scan));
//   pipeline_graph::GraphSpec graph = std::move(builder).build();
//   if (auto err = graph.validate()) ...;                 // structural check
//   if (auto err = registry.validate(graph)) ...;         // against the registered kinds
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json/json_value.hpp"

namespace pipeline::graph {

enum class NodeResource : uint8_t {
  LightweightCpu = 0,
  DiskHeavy = 1,
  MediaDecode = 2,
  LocalAi = 3,
  Network = 4,
};

// "lightweight_cpu", "disk_heavy", "media_decode", "local_ai", "network".
std::string_view resource_name(NodeResource resource);
std::optional<NodeResource> resource_from_name(std::string_view name);

struct NodeBinding {
  std::string id;
  std::string node_type;
  std::string version;
  std::vector<std::string> dependencies;
  std::vector<std::string> input_ports;
  std::vector<std::string> output_ports;
  common::json::Value parameters;  // a JSON object for a valid graph
  std::string completion_shard;
  NodeResource resource = NodeResource::LightweightCpu;
  double progress_weight = 0.0;

  NodeBinding with_ports(std::vector<std::string> inputs, std::vector<std::string> outputs) const;
  NodeBinding with_version(std::string version) const;
  bool operator==(const NodeBinding&) const = default;
};

struct GraphSpec {
  std::string id;
  std::string version;
  std::vector<NodeBinding> nodes;

  // Nothing when the graph is well formed, else the first error text.
  std::optional<std::string> validate() const;
  // The first binding with this id, or null.
  const NodeBinding* find(std::string_view binding_id) const;

  // One compact JSON object: keys in field order, the members of `parameters` sorted.
  std::string to_compact_text() const;
  // The same graph with the members of every object sorted (the inspection form).
  nlohmann::ordered_json to_json_value() const;
  // Strict reading (json_record rules); the error carries the reader's position suffix.
  static std::expected<GraphSpec, common::Error> from_text(std::string_view text);

  bool operator==(const GraphSpec&) const = default;
};

struct NodeDefinition {
  std::string node_type;
  std::string version;
  std::vector<std::string> input_ports;
  std::vector<std::string> output_ports;
  double progress_weight = 0.0;
  NodeResource resource = NodeResource::LightweightCpu;

  // A binding of this kind: empty-object parameters, empty completion shard, the definition's
  // ports, resource class and default weight.
  NodeBinding bind_as(std::string id, std::vector<std::string> dependencies) const;
};

class PipelineBuilder {
 public:
  PipelineBuilder(std::string id, std::string version) : graph_{std::move(id), std::move(version), {}} {}
  PipelineBuilder& push(NodeBinding binding);
  PipelineBuilder& extend(std::vector<NodeBinding> bindings);
  GraphSpec build() && { return std::move(graph_); }
  const GraphSpec& graph() const { return graph_; }

 private:
  GraphSpec graph_;
};

}  // namespace pipeline::graph
