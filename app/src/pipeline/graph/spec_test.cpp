/*
 * Pins the behaviour of graph specs in three areas: the order and wording of validation errors,
 * the JSON text in both directions, and the copying done by definitions, bindings and the builder.
 * Two small helpers make valid bindings and graphs, and the table-driven tests then change one
 * detail at a time. Error texts are compared literally, so rewording a message in the code means
 * changing it here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "pipeline/graph/spec.hpp"

using namespace pipeline::graph;
using nlohmann::ordered_json;

namespace {

// A binding that passes validation by itself; a test then spoils the one property it is about. Its
// resource is LocalAi, not the default, so that a lost resource would show in the JSON text.
NodeBinding binding(std::string id, std::vector<std::string> deps = {}) {
  NodeDefinition d{"kind.a", "1", {"in"}, {"out"}, 1.0, NodeResource::LocalAi};
  return d.bind_as(std::move(id), std::move(deps));
}

GraphSpec graph_of(std::vector<NodeBinding> nodes, std::string id = "g", std::string version = "1") {
  return GraphSpec{std::move(id), std::move(version), std::move(nodes)};
}

}  // namespace

TEST(GraphSpecValidation, ReportsTheFirstFailingCheck) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Takes the binding by value and returns the changed copy, so that a table row can build its
  // faulty binding inside one expression.
  auto with = [](NodeBinding b, auto change) {
    change(b);
    return b;
  };
  // An `expected` of nullopt means that the graph must be accepted.
  struct Case {
    const char* name;
    GraphSpec graph;
    std::optional<std::string> expected;
  };
  // Some rows carry two faults to pin the order of the checks. In "duplicate before missing
  // dependency", a depends on the absent x, yet the second b is reported, because dependencies are
  // looked at only after the loop that collects ids. In "two-node cycle", the search goes a, b, a
  // and therefore names a.
  std::vector<Case> cases = {
      {"no bindings", graph_of({}), std::nullopt},
      {"blank id", graph_of({}, "   "), "Pipeline ID and version must not be empty"},
      {"blank version", graph_of({}, "g", "\t"), "Pipeline ID and version must not be empty"},
      {"padded binding id is kept", graph_of({binding(" a "), binding("b", {" a "})}), std::nullopt},
      {"blank type", graph_of({with(binding("a"), [](auto& b) { b.node_type = " "; })}),
       "Pipeline node ID, type, and version must not be empty"},
      {"null parameters before weight",
       graph_of({with(binding("a"),
                      [](auto& b) {
                        // Both values are invalid, so the expected text proves that the parameters
                        // are checked before the weight.
                        b.parameters = common::json::Value(ordered_json(nullptr));
                        b.progress_weight = -1;
                      })}),
       "Pipeline node a parameters must be a JSON object"},
      {"negative zero weight", graph_of({with(binding("a"), [](auto& b) { b.progress_weight = -0.0; })}), std::nullopt},
      {"zero weight", graph_of({with(binding("a"), [](auto& b) { b.progress_weight = 0.0; })}), std::nullopt},
      {"nan weight", graph_of({with(binding("a"), [&](auto& b) { b.progress_weight = nan; })}),
       "Pipeline node a progress weight must be a finite non-negative number"},
      {"infinite weight", graph_of({with(binding("a"), [&](auto& b) { b.progress_weight = inf; })}),
       "Pipeline node a progress weight must be a finite non-negative number"},
      {"negative weight", graph_of({with(binding("a"), [](auto& b) { b.progress_weight = -0.5; })}),
       "Pipeline node a progress weight must be a finite non-negative number"},
      {"slash in shard", graph_of({with(binding("a"), [](auto& b) { b.completion_shard = "clips/3"; })}),
       "Pipeline node a completion shard must not contain '/'"},
      {"plain shard", graph_of({with(binding("a"), [](auto& b) { b.completion_shard = "3"; })}), std::nullopt},
      {"duplicate", graph_of({binding("a"), binding("b"), binding("a")}), "Duplicate pipeline node: a"},
      {"duplicate before missing dependency", graph_of({binding("a", {"x"}), binding("b"), binding("b")}),
       "Duplicate pipeline node: b"},
      {"first missing dependency", graph_of({binding("a", {"x", "y"})}), "Pipeline node a depends on missing node x"},
      {"two-node cycle", graph_of({binding("a", {"b"}), binding("b", {"a"})}), "Pipeline graph contains a cycle at a"},
      {"self dependency", graph_of({binding("a"), binding("s", {"s"})}), "Pipeline graph contains a cycle at s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.graph.validate(), c.expected) << c.name;
}

// Dependencies are given as z, y to show that arrays keep their order, while the parameter
// members, given as zeta, alpha and d, c, must come out sorted at both levels.
TEST(GraphSpecJson, CompactTextKeepsFieldOrderAndSortsParameters) {
  auto b = binding("a", {"z", "y"});
  b.parameters = common::json::Value(ordered_json{{"zeta", 1}, {"alpha", {{"d", 1.0}, {"c", true}}}});
  b.progress_weight = 2.5;
  GraphSpec g = graph_of({b});
  EXPECT_EQ(g.to_compact_text(),
            R"({"id":"g","version":"1","nodes":[{"id":"a","node_type":"kind.a","version":"1","dependencies":["z","y"],)"
            R"("input_ports":["in"],"output_ports":["out"],"parameters":{"alpha":{"c":true,"d":1.0},"zeta":1},)"
            R"("completion_shard":"","resource":"local_ai","progress_weight":2.5}]})");
  // Compares the texts instead of the structs: a second writing has to reproduce the first
  // exactly.
  auto back = GraphSpec::from_text(g.to_compact_text());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->to_compact_text(), g.to_compact_text());
  // The inspection form sorts the members of every object.
  auto value = g.to_json_value();
  // "id" comes first in field order and in sorted order alike, so this line does not tell the two
  // forms apart; the next one does.
  EXPECT_EQ(value.begin().key(), "id");
  // Sorted, "completion_shard" precedes "dependencies"; in field order the binding would begin
  // with "id".
  EXPECT_EQ(value["nodes"][0].begin().key(), "completion_shard");
}

TEST(GraphSpecJson, ReadingDefaultsAndErrors) {
  // Left without its closing brace so that each case can append the remaining fields. It omits
  // node_type, which may be absent, and resource and progress_weight, which are required.
  const std::string node_head = R"({"id":"a","version":"1","dependencies":[],"input_ports":[],"output_ports":[])";
  auto read = [](const std::string& text) { return GraphSpec::from_text(text); };

  auto defaults =
      read(R"({"id":"g","version":"1","nodes":[)" + node_head + R"(,"resource":"network","progress_weight":1}]})");
  ASSERT_TRUE(defaults) << defaults.error();
  const auto& n = defaults->nodes[0];
  EXPECT_EQ(n.node_type, "");
  EXPECT_EQ(n.completion_shard, "");
  EXPECT_EQ(n.parameters.get(), ordered_json::object());
  EXPECT_EQ(n.resource, NodeResource::Network);
  // Reading succeeds although node_type is absent; it is validate() that refuses the empty type.
  // This shows the two steps to be separate.
  EXPECT_EQ(defaults->validate(), "Pipeline node ID, type, and version must not be empty");

  struct Case {
    std::string text;
    std::string error_prefix;
  };
  std::vector<Case> cases = {
      {R"({"id":"g","version":"1","nodes":[)" + node_head + R"(,"resource":"network"}]})",
       "missing field `progress_weight` at line 1 column"},
      {R"({"id":"g","version":"1","nodes":[)" + node_head + R"(,"progress_weight":1}]})",
       "missing field `resource` at line 1 column"},
      {R"({"id":"g","id":"h","version":"1","nodes":[]})", "duplicate field `id` at line 1 column"},
      {R"({"id":"g","version":"1","nodes":[)" + node_head + R"(,"resource":"gpu","progress_weight":1}]})",
       "unknown variant `gpu`"},
      {R"({"id":"g","version":1,"nodes":[]})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"g","version":"1"})", "missing field `nodes` at line 1 column"},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    ASSERT_FALSE(r) << c.text;
    // Compares a prefix because the reader adds the position after the message, and the exact
    // column is not pinned here.
    EXPECT_TRUE(r.error().message().starts_with(c.error_prefix)) << r.error();
  }
  // Unknown keys are skipped.
  EXPECT_TRUE(read(R"({"id":"g","version":"1","nodes":[],"extra":{"x":1}})"));
}

TEST(GraphSpecBuilder, BindAsCopiesTheDefinition) {
  NodeDefinition d{"media.audio_extract", "3", {"source"}, {"wav"}, 0.25, NodeResource::MediaDecode};
  NodeBinding b = d.bind_as("audio", {"input"});
  EXPECT_EQ(b.node_type, "media.audio_extract");
  EXPECT_EQ(b.version, "3");
  EXPECT_EQ(b.dependencies, std::vector<std::string>{"input"});
  EXPECT_EQ(b.input_ports, std::vector<std::string>{"source"});
  EXPECT_EQ(b.parameters.get(), ordered_json::object());
  EXPECT_EQ(b.completion_shard, "");
  EXPECT_EQ(b.resource, NodeResource::MediaDecode);
  EXPECT_EQ(b.progress_weight, 0.25);
  // Both calls return changed copies, so they can be chained; the check of b.version below
  // confirms that the original keeps "3".
  auto changed = b.with_ports({"x"}, {"y"}).with_version("4");
  EXPECT_EQ(changed.input_ports, std::vector<std::string>{"x"});
  EXPECT_EQ(changed.output_ports, std::vector<std::string>{"y"});
  EXPECT_EQ(changed.version, "4");
  EXPECT_EQ(b.version, "3");

  PipelineBuilder builder("g", "1");
  builder.push(b).extend({d.bind_as("b", {"audio"}), d.bind_as("c", {"b"})});
  // build() can be called only on an rvalue, since it moves the graph out of the builder; hence
  // the std::move.
  GraphSpec g = std::move(builder).build();
  ASSERT_EQ(g.nodes.size(), 3u);
  EXPECT_EQ(g.nodes[2].id, "c");
  // A dependency names a binding id. The graph holds x alone, so "input" is missing.
  GraphSpec missing{"g", "1", {d.bind_as("x", {"input"})}};
  EXPECT_EQ(missing.validate(), "Pipeline node x depends on missing node input");
}
