#pragma once
// The up-to-three cover images of a project card: frames from the project's best highlights,
// spread over the video, or one poster frame of the source while no manifest can be read. The
// images come from the thumbnail generator, and the list of results is cached in
// "thumbnails/project-cover.json", so later calls only check that the listed images exist.
// After every completed analysis the prewarm discards that list and builds the covers again.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/files/paths.hpp"
#include "common/log/log_sink.hpp"
#include "project/data/thumbnails.hpp"

namespace common::threads {
class Executor;
}

namespace state {
class TaskStore;
struct ClipTask;
}  // namespace state

namespace project::data {

// One request, key "project-cover-0", at 0.35 s.
std::vector<project::exports::ThumbnailRequestItem> project_source_poster_requests();
// The highlight's frame time: a little after its start, never past its middle.
double highlight_thumbnail_time(const nlohmann::json& highlight);
// The three cover times of a normalised manifest, best highlight first.
std::vector<double> project_cover_times(const nlohmann::json& manifest);

struct ProjectCoverPaths {
  std::filesystem::path source;
  std::filesystem::path work_dir;
  std::optional<std::filesystem::path> manifest;
  std::filesystem::path highlight_script;
  std::optional<std::filesystem::path> editing_script;
  // Where a failed cover or manifest is logged; empty: the installed session.
  common::log::LogSink log;
};

std::expected<std::vector<ThumbnailResult>, common::Error> ensure_project_cover_thumbnails_blocking(
    ThumbnailGenerator& generator, const ProjectCoverPaths& paths);
// Deletes the cover list and builds the covers again; failures are logged.
void prewarm_project_cover_thumbnails(ThumbnailGenerator& generator, ProjectCoverPaths paths);

// Starts the prewarm as a job of `executor` and returns at once; nothing waits for it.
void schedule_project_cover_thumbnail_prewarm(common::threads::Executor& executor,
                                              std::shared_ptr<ThumbnailGenerator> generator, ProjectCoverPaths paths);
// What a completed analysis calls for its project (the task services' cover prewarm): the
// task's source, work folder, manifest and highlight script, as a job of `executor` (which the
// hook holds). With `activities` the job counts
// as an activity of the task, taken before the hook returns, and no prewarm starts while the
// task is being deleted.
std::function<void(const state::ClipTask&)> project_cover_prewarm_hook(
    const common::files::AppPaths& folders, std::shared_ptr<common::threads::Executor> executor,
    std::shared_ptr<ThumbnailGenerator> generator, std::shared_ptr<runtime::Activities> activities = nullptr);

// The command body: "Project is being deleted" (busy; counted in `activities`, when given), "Task
// not found" and "Source video file not found" (not found), the work folder's error, the blocking function's
// error or an asset-scope error.
std::expected<std::vector<ThumbnailResult>, common::Error> ensure_project_cover_thumbnails(
    const common::files::AppPaths& folders, const state::TaskStore& store, ThumbnailGenerator& generator,
    const std::string& local_id,
    const std::function<std::expected<void, common::Error>(const std::filesystem::path&)>& allow_asset,
    runtime::Activities* activities = nullptr);

}  // namespace project::data
