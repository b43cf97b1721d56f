#pragma once
// The content filter step, last step of both clip production passes: turns a project folder's
// "video-spec.base.json" into "video-spec.json" through the node kind content.profanity_filter,
// applying "profanity-list.json" of the list folder when the filter is on. A step whose
// fingerprint (project, switch, list bytes) is unchanged and whose "video-spec.json" is
// current is reused, not run again.
//
//   auto fp = pipeline::graphs::filter_fingerprint(project_fp, prefs.profanityFilter, work);
//   if (auto r = execute_content_filter(runner, "content.profanity_filter.aggregate", fp, work, work,
//                                       sink, cancelled); !r) return r;
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "pipeline/graph/node.hpp"
#include "pipeline/graph/runner.hpp"

namespace pipeline::graphs {

inline constexpr const char* kProfanityListFile = "profanity-list.json";
inline constexpr const char* kVideoSpecFile = "video-spec.json";

// artifact_fingerprint of {"project", "enabled", "list": SHA-256 of the list file or null}.
std::string filter_fingerprint(std::string_view project_fingerprint, bool enabled,
                               const std::filesystem::path& list_folder);

std::expected<void, common::Error> execute_content_filter(const pipeline::graph::GraphRunner& graph_run,
                                                          std::string_view node_id, std::string_view fingerprint,
                                                          const std::filesystem::path& project_folder,
                                                          const std::filesystem::path& list_folder,
                                                          const pipeline::graph::ProgressSink& progress,
                                                          const std::function<bool()>& is_cancelled);

}  // namespace pipeline::graphs
