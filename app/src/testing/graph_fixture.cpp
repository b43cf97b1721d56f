#include "testing/graph_fixture.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>

#include "common/files/paths.hpp"
#include "common/crypto/uuid.hpp"
#include "testing/runtime_env.hpp"
#include "pipeline/graph/node_parameters.hpp"

namespace fs = std::filesystem;
using namespace pipeline::graph;

namespace testing_support::graph_fixture {

namespace {
NodeDefinition definition(std::string type) {
  NodeDefinition d;
  d.node_type = std::move(type);
  d.version = "1";
  d.input_ports = {"in"};
  d.output_ports = {"out"};
  d.progress_weight = 1.0;
  d.resource = NodeResource::LightweightCpu;
  return d;
}
}  // namespace

NodeDefinition source_definition() { return definition("test.source"); }
NodeDefinition transform_definition() { return definition("test.transform"); }
NodeDefinition sink_definition() { return definition("test.sink"); }

NodeRegistry registry() {
  NodeRegistry r;
  (void)r.add(source_definition());
  (void)r.add(transform_definition());
  (void)r.add(sink_definition());
  return r;
}

GraphRunner start(const fs::path& store, const GraphSpec& graph, const std::string& job, RunStart run) {
  auto r = GraphRunner::start(store, graph, registry(), job, {.run = run});
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return std::move(*r);
}

GraphSpec three_node_graph() {
  PipelineBuilder builder("test_graph_v1", "1");
  auto a = source_definition().bind_as("a", {});
  a.parameters = common::json::Value(nlohmann::ordered_json{{"content", "alpha"}});
  builder.push(std::move(a));
  builder.push(transform_definition().bind_as("b", {"a"}));
  builder.push(sink_definition().bind_as("c", {"b"}));
  return std::move(builder).build();
}

NodeResult write_default_output(const NodeExecutionContext& ctx) {
  std::string content = ctx.node_id + " attempt=" + std::to_string(ctx.attempt);
  const auto& params = ctx.parameters.get();
  if (params.is_object() && params.contains("content")) content += " content=" + params["content"].get<std::string>();
  for (const auto& in : ctx.inputs) content += " input=" + in.sha256;
  fs::path out = ctx.workspace / (ctx.node_id + (ctx.shard_key.empty() ? "" : "-" + ctx.shard_key) + ".txt");
  write_file(out, content);
  return NodeResult{{out}, std::nullopt, empty_json_object()};
}

HeadlessExecutors Drive::executors() {
  auto make = [this](auto kind) -> HeadlessExecutor {
    return [this, kind](const GraphRunner& runner, const NodeBinding& binding, const HeadlessInputs& in,
                        NodeServices& node) -> std::expected<void, common::Error> {
      ScriptServices services{{node}, {}};
      {
        std::lock_guard<std::mutex> lk(mutex);
        auto it = scripts.find(binding.id);
        services.script = it != scripts.end() ? it->second : Script();
        executions[binding.id]++;
      }
      if (!services.script)
        services.script = [](const NodeExecutionContext& ctx,
                             const ScriptServices&) -> std::expected<NodeResult, common::Error> {
          return write_default_output(ctx);
        };
      auto r = runner.execute_node(binding.id, in.supplied_fingerprint, kind, services);
      if (!r) return std::unexpected(r.error());
      return {};
    };
  };
  HeadlessExecutors e;
  e["test.source"] = make(SourceNode{});
  e["test.transform"] = make(TransformNode{});
  e["test.sink"] = make(SinkNode{});
  return e;
}

int Drive::count(const std::string& binding_id) {
  std::lock_guard<std::mutex> lk(mutex);
  auto it = executions.find(binding_id);
  return it == executions.end() ? 0 : it->second;
}

HeadlessInputs inputs(const fs::path& workspace, std::string supplied) {
  HeadlessInputs in;
  in.workspace = workspace;
  in.supplied_fingerprint = std::move(supplied);
  in.is_cancelled = [] { return false; };
  return in;
}

TempDir::TempDir() {
  auto base = testing_support::environment_folders().temp_dir();
  path = (base ? *base : fs::temp_directory_path()) / ("graph-test-" + common::crypto::uuid_v4());
  fs::create_directories(path);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<std::string> query(const fs::path& store, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {"open failed"};
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    rows.push_back(std::string("prepare failed: ") + sqlite3_errmsg(db));
    sqlite3_close(db);
    return rows;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    rows.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

}  // namespace testing_support::graph_fixture
