#pragma once
// Test node kinds and a small three-node graph for the graph engine's tests.
//
// Every kind runs a script held by its services record; the default script writes
// "<workspace>/<binding>.txt" with the binding's "content" parameter, the attempt number and
// the digests of its inputs, so a rerun produces new bytes.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pipeline/graph/node.hpp"
#include "pipeline/graph/runner.hpp"

namespace testing_support::graph_fixture {

struct ScriptServices;
using Script = std::function<std::expected<pipeline::graph::NodeResult, common::Error>(
    const pipeline::graph::NodeExecutionContext&, const ScriptServices&)>;

struct ScriptServices : pipeline::graph::NodeServiceAccess {
  Script script;
};

template <class Tag>
struct ScriptNode {
  static std::string_view node_type() { return Tag::kType; }
  std::expected<pipeline::graph::NodeResult, common::Error> execute(const pipeline::graph::NodeExecutionContext& ctx,
                                                                    const ScriptServices& services) const {
    return services.script(ctx, services);
  }
};

struct SourceTag {
  static constexpr std::string_view kType = "test.source";
};
struct TransformTag {
  static constexpr std::string_view kType = "test.transform";
};
struct SinkTag {
  static constexpr std::string_view kType = "test.sink";
};
using SourceNode = ScriptNode<SourceTag>;
using TransformNode = ScriptNode<TransformTag>;
using SinkNode = ScriptNode<SinkTag>;

pipeline::graph::NodeDefinition source_definition();
pipeline::graph::NodeDefinition transform_definition();
pipeline::graph::NodeDefinition sink_definition();
pipeline::graph::NodeRegistry registry();

// a (test.source) -> b (test.transform) -> c (test.sink), weights 1, 1, 1.
pipeline::graph::GraphSpec three_node_graph();

// A resumable run of `graph` in `store` with the fixture's registry; a failed start fails the
// test (and the returned runner must not be used).
pipeline::graph::GraphRunner start(const std::filesystem::path& store,
                                   const pipeline::graph::GraphSpec& graph = three_node_graph(),
                                   const std::string& job = "job-1",
                                   pipeline::graph::RunStart run = pipeline::graph::RunStart::ResumeLatest);

// The default script: writes the binding's file and reports it as the output.
pipeline::graph::NodeResult write_default_output(const pipeline::graph::NodeExecutionContext& ctx);

// Executors of the three kinds for run_to_completion; `scripts` overrides the script of a
// binding id, and every execution is counted per binding id.
struct Drive {
  std::map<std::string, Script> scripts;
  std::mutex mutex;
  std::map<std::string, int> executions;
  pipeline::graph::HeadlessExecutors executors();
  int count(const std::string& binding_id);
};

pipeline::graph::HeadlessInputs inputs(const std::filesystem::path& workspace, std::string supplied = "input-v1");

// A fresh folder below the per-user temporary folder, removed by the destructor.
struct TempDir {
  std::filesystem::path path;
  TempDir();
  ~TempDir();
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// Runs a statement on the store with its own connection and returns the first column of
// every row as text (NULL as "NULL").
std::vector<std::string> query(const std::filesystem::path& store, const std::string& sql);

}  // namespace testing_support::graph_fixture
