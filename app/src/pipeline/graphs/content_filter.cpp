/*
 * Derives a fingerprint from the project, the filter switch and the word list, and runs the filter
 * node under it. The caller computes the fingerprint first and passes it in; execution returns
 * early when the store holds a matching completion, and otherwise hands the paths to the node. The
 * switch is not an argument of execution, so the hashed value must agree with the preferences the
 * graph was started with.
 */
#include "pipeline/graphs/content_filter.hpp"

#include <nlohmann/json.hpp>

#include "media/profanity_filter.hpp"
#include "pipeline/documents/project_build.hpp"
#include "pipeline/graph/artifact.hpp"
#include "pipeline/nodes/content_profanity_filter.hpp"

namespace pipeline::graphs {
namespace fs = std::filesystem;

std::string filter_fingerprint(std::string_view project_fingerprint, bool enabled, const fs::path& list_folder) {
  // A list that yields no fingerprint is hashed as null, so adding the file later changes the
  // result.
  auto list = media::fingerprint(list_folder / kProfanityListFile);
  return pipeline::graph::artifact_fingerprint(
      nlohmann::json{{"project", std::string(project_fingerprint)},
                     {"enabled", enabled},
                     {"list", list ? nlohmann::json(*list) : nlohmann::json(nullptr)}});
}

std::expected<void, common::Error> execute_content_filter(const pipeline::graph::GraphRunner& graph_run,
                                                          std::string_view node_id, std::string_view fingerprint,
                                                          const fs::path& project_folder, const fs::path& list_folder,
                                                          const pipeline::graph::ProgressSink& progress,
                                                          const std::function<bool()>& is_cancelled) {
  const fs::path output = project_folder / kVideoSpecFile;
  // The output is part of the check, so a deleted specification is produced again under an
  // unchanged fingerprint.
  if (graph_run.store().is_completed_for_input(node_id, fingerprint, {output})) return {};
  pipeline::graph::NodeServices node{
      .work_dir = project_folder, .progress_sink = progress, .is_cancelled = is_cancelled};
  pipeline::nodes::ContentProfanityFilterServices services{
      {node}, project_folder / pipeline::documents::kBaseVideoSpecFile, output, list_folder / kProfanityListFile};
  auto done = graph_run.execute_node(node_id, fingerprint, pipeline::nodes::ContentProfanityFilterNode{}, services);
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace pipeline::graphs
