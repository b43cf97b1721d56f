/*
 * Builds, checks and serialises the declarative graphs of spec.hpp. A binding is stamped from a
 * definition, appended through the builder, and the finished graph is checked by validate(), which
 * goes from per-binding checks to missing dependencies to cycles and returns the first error text.
 * The JSON half describes the two structs as field tables for the json_record reader and writer;
 * the text functions of GraphSpec come after these specialisations because they rely on them.
 * Reading a text does not call validate(), so a caller has to do that itself.
 */
#include "pipeline/graph/spec.hpp"

#include <cmath>
#include <set>

#include "common/json/json_record.hpp"

namespace pipeline::graph {

std::string_view resource_name(NodeResource resource) {
  switch (resource) {
    case NodeResource::LightweightCpu: return "lightweight_cpu";
    case NodeResource::DiskHeavy: return "disk_heavy";
    case NodeResource::MediaDecode: return "media_decode";
    case NodeResource::LocalAi: return "local_ai";
    case NodeResource::Network: return "network";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast; it is then
  // reported under the same name as LightweightCpu.
  return "lightweight_cpu";
}

std::optional<NodeResource> resource_from_name(std::string_view name) {
  // Searching through resource_name keeps the spellings in one switch. A new enumerator has to be
  // added to this list as well, or its name can be written but not read back.
  for (auto r : {NodeResource::LightweightCpu, NodeResource::DiskHeavy, NodeResource::MediaDecode,
                 NodeResource::LocalAi, NodeResource::Network})
    if (resource_name(r) == name) return r;
  return std::nullopt;
}

NodeBinding NodeBinding::with_ports(std::vector<std::string> inputs, std::vector<std::string> outputs) const {
  NodeBinding copy = *this;
  copy.input_ports = std::move(inputs);
  copy.output_ports = std::move(outputs);
  return copy;
}

NodeBinding NodeBinding::with_version(std::string new_version) const {
  NodeBinding copy = *this;
  copy.version = std::move(new_version);
  return copy;
}

NodeBinding NodeDefinition::bind_as(std::string id, std::vector<std::string> dependencies) const {
  NodeBinding b;
  b.id = std::move(id);
  b.node_type = node_type;
  b.version = version;
  b.dependencies = std::move(dependencies);
  b.input_ports = input_ports;
  b.output_ports = output_ports;
  // Set to an object explicitly because validate() refuses parameters of another JSON kind, null
  // included.
  b.parameters = common::json::Value(nlohmann::ordered_json::object());
  b.completion_shard = "";
  b.resource = resource;
  b.progress_weight = progress_weight;
  return b;
}

PipelineBuilder& PipelineBuilder::push(NodeBinding binding) {
  graph_.nodes.push_back(std::move(binding));
  return *this;
}

PipelineBuilder& PipelineBuilder::extend(std::vector<NodeBinding> bindings) {
  for (auto& b : bindings) graph_.nodes.push_back(std::move(b));
  return *this;
}

// A linear scan. The pointer refers into `nodes`, so adding or removing bindings can leave it
// dangling.
const NodeBinding* GraphSpec::find(std::string_view binding_id) const {
  for (const auto& b : nodes)
    if (b.id == binding_id) return &b;
  return nullptr;
}

namespace {

// An empty string counts as blank, since the loop then meets no other character. Only ASCII
// whitespace is recognised.
bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

// Depth-first search along dependencies. `path` holds the ids of the chain being followed,
// `finished` those whose dependencies were explored without meeting a cycle. The recursion is as
// deep as the longest dependency chain.
struct CycleSearch {
  const GraphSpec& graph;
  std::set<std::string> path;
  std::set<std::string> finished;

  std::optional<std::string> visit(const std::string& id) {
    // Keeps shared dependencies cheap: when b and c both depend on d, the second arrival at d
    // returns here instead of walking its dependencies again.
    if (finished.count(id)) return std::nullopt;
    // The insert fails when the id is already on the current chain. With a -> b -> a, visit(a) and
    // visit(b) insert their ids and the second visit(a) fails, so the message names a.
    if (!path.insert(id).second) return "Pipeline graph contains a cycle at " + id;
    if (const NodeBinding* b = graph.find(id)) {
      for (const auto& dep : b->dependencies)
        if (auto err = visit(dep)) return err;
    }
    path.erase(id);
    finished.insert(id);
    return std::nullopt;
  }
};

}  // namespace

// The checks run in a fixed order, and that order decides which message a graph with several
// faults gets.
std::optional<std::string> GraphSpec::validate() const {
  if (blank(id) || blank(version)) return "Pipeline ID and version must not be empty";
  std::set<std::string> seen;
  for (const auto& b : nodes) {
    if (blank(b.id) || blank(b.node_type) || blank(b.version))
      return "Pipeline node ID, type, and version must not be empty";
    if (!b.parameters.get().is_object()) return "Pipeline node " + b.id + " parameters must be a JSON object";
    // The finiteness test is needed beside the comparison because NaN < 0.0 is false. Negative
    // zero passes, as it is not less than zero.
    if (!std::isfinite(b.progress_weight) || b.progress_weight < 0.0)
      return "Pipeline node " + b.id + " progress weight must be a finite non-negative number";
    if (b.completion_shard.find('/') != std::string::npos)
      return "Pipeline node " + b.id + " completion shard must not contain '/'";
    if (!seen.insert(b.id).second) return "Duplicate pipeline node: " + b.id;
  }
  // A separate loop, run once `seen` holds every id, so that a binding may depend on one that
  // comes later in the list. Ids are compared exactly, surrounding spaces included.
  for (const auto& b : nodes)
    for (const auto& dep : b.dependencies)
      if (!seen.count(dep)) return "Pipeline node " + b.id + " depends on missing node " + dep;
  // Starting from every binding covers parts of the graph that are not connected; finished ids are
  // shared between the starts.
  CycleSearch search{*this, {}, {}};
  for (const auto& b : nodes)
    if (auto err = search.visit(b.id)) return err;
  return std::nullopt;
}

}  // namespace pipeline::graph

// ---- JSON form --------------------------------------------------------------------------------

namespace common::json {

template <>
struct Codec<pipeline::graph::NodeResource> {
  static void read(const Node& n, pipeline::graph::NodeResource& out) {
    if (n.kind != Node::Kind::String) fail_type(n, "a resource class name");
    auto r = pipeline::graph::resource_from_name(n.string);
    if (!r)
      fail_at(n.end, "unknown variant `" + n.string +
                         "`, expected one of `lightweight_cpu`, `disk_heavy`, `media_decode`, `local_ai`, `network`");
    out = *r;
  }
  static Json write(pipeline::graph::NodeResource r) { return Json(std::string(pipeline::graph::resource_name(r))); }
  static std::string expecting() { return "a resource class name"; }
};

template <>
struct Codec<common::json::Value> {
  static void read(const Node& n, common::json::Value& out) { out = common::json::Value(to_json(n)); }
  // Parameters are always written with their members sorted, so equal graphs give equal text.
  static Json write(const common::json::Value& v) { return common::json::sorted_keys(v.get()); }
  static std::string expecting() { return "any valid JSON value"; }
};

template <>
struct RecordDef<pipeline::graph::NodeBinding> {
  static const RecordDefinition<pipeline::graph::NodeBinding>& get() {
    using B = pipeline::graph::NodeBinding;
    // Built on the first call and shared afterwards. The order of the fields is the key order of
    // the compact text. A missing node_type or completion_shard reads as an empty string, and
    // validate() then refuses the empty node_type.
    static const RecordDefinition<B> def{
        "NodeBinding",
        {
            field("id", &B::id, Presence::Required),
            field("node_type", &B::node_type),
            field("version", &B::version, Presence::Required),
            field("dependencies", &B::dependencies, Presence::Required),
            field("input_ports", &B::input_ports, Presence::Required),
            field("output_ports", &B::output_ports, Presence::Required),
            field_default("parameters", &B::parameters, common::json::Value(Json::object())),
            field("completion_shard", &B::completion_shard),
            field("resource", &B::resource, Presence::Required),
            field("progress_weight", &B::progress_weight, Presence::Required),
        },
        true};
    return def;
  }
};

template <>
struct RecordDef<pipeline::graph::GraphSpec> {
  static const RecordDefinition<pipeline::graph::GraphSpec>& get() {
    using G = pipeline::graph::GraphSpec;
    static const RecordDefinition<G> def{"GraphSpec",
                                         {
                                             field("id", &G::id, Presence::Required),
                                             field("version", &G::version, Presence::Required),
                                             field("nodes", &G::nodes, Presence::Required),
                                         },
                                         true};
    return def;
  }
};

}  // namespace common::json

namespace pipeline::graph {

std::string GraphSpec::to_compact_text() const { return common::json::write_compact(*this); }

nlohmann::ordered_json GraphSpec::to_json_value() const {
  return common::json::sorted_keys(common::json::write_json(*this));
}

std::expected<GraphSpec, common::Error> GraphSpec::from_text(std::string_view text) {
  auto r = common::json::read_text<GraphSpec>(text);
  // The reader's message is kept, position suffix included, and reclassified as invalid input.
  if (!r) return std::unexpected(common::Error::invalid_input(r.error().message));
  return std::move(*r);
}

}  // namespace pipeline::graph
