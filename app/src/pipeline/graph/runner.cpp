// Starting and attaching a driver: the run is the store's, the driver wraps it.
#include "pipeline/graph/runner.hpp"

namespace pipeline::graph {

// Errors from the store are handed on unchanged, so a driver is returned only around a run that
// the store has opened.
std::expected<GraphRunner, common::Error> GraphRunner::start(const std::filesystem::path& store, const GraphSpec& graph,
                                                             const NodeRegistry& registry,
                                                             const std::string& external_job_id, StartOptions options) {
  auto run = RunStore::start(store, graph, registry, external_job_id, options);
  if (!run) return std::unexpected(run.error());
  // Moves the run out of the expected into the driver, which owns it from then on.
  return GraphRunner(std::move(*run));
}

std::expected<GraphRunner, common::Error> GraphRunner::attach(const std::filesystem::path& store,
                                                              const NodeRegistry& registry, common::log::LogSink log) {
  // The sink is taken by value and moved on, so the store receives it without another copy.
  auto run = RunStore::attach(store, registry, std::move(log));
  if (!run) return std::unexpected(run.error());
  return GraphRunner(std::move(*run));
}

}  // namespace pipeline::graph
