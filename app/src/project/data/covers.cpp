/*
 * Picks moments of a video for its cover frames, has them extracted, and keeps the outcome in a
 * JSON list beside the images. The command and the background prewarm both end in
 * ensure_project_cover_thumbnails_blocking, which answers from that list while it is complete and
 * its images are usable, and otherwise derives times from the manifest and asks the generator. The
 * list does not say which manifest it came from, so new highlights show only once the prewarm has
 * removed it. Both callers can hold an activity of the task, which is refused while the task is
 * being removed.
 */
#include "project/data/covers.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "common/threads/async_runtime.hpp"
#include "common/files/atomic_file.hpp"
#include "common/log/logger.hpp"
#include "common/text/utf8.hpp"
#include "project/exports/json_fields.hpp"
#include "project/data/artifacts.hpp"
#include "project/project_files.hpp"
#include "runtime/task_runner.hpp"
#include "state/task_store.hpp"

namespace project::data {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr double kPosterTime = 0.35;
constexpr int32_t kCoverDimension = 640;

fs::path cover_list_path(const fs::path& work_dir) { return work_dir / "thumbnails" / "project-cover.json"; }

// A full answer is one poster or three covers, each with an image. Anything else must not be
// cached, or a failed frame would stay missing on later calls.
bool complete_list(const std::vector<ThumbnailResult>& results) {
  if (results.size() != 1 && results.size() != 3) return false;
  return std::all_of(results.begin(), results.end(), [](const ThumbnailResult& r) { return r.path.has_value(); });
}

// A missing, unparsable or incomplete list, or one listed image that is no longer usable, gives
// nullopt, and the caller then rebuilds the whole list. Neither the source nor the manifest is
// compared here.
std::optional<std::vector<ThumbnailResult>> reusable_list(const fs::path& path) {
  auto text = common::files::read_file(path);
  if (!text) return std::nullopt;
  auto list = read_thumbnail_results(*text);
  if (!list || !complete_list(*list)) return std::nullopt;
  for (const auto& r : *list)
    if (!usable_thumbnail(*r.path)) return std::nullopt;
  return list;
}

// The key carries the position, so "project-cover-0" is the best highlight when there is one. It
// is also the poster's key, but the time is part of the image name, so the two do not share a
// file.
std::vector<project::exports::ThumbnailRequestItem> cover_requests(const std::vector<double>& times) {
  std::vector<project::exports::ThumbnailRequestItem> out;
  for (size_t i = 0; i < times.size(); ++i)
    out.push_back({"project-cover-" + std::to_string(i), times[i], kCoverDimension, std::nullopt, std::nullopt});
  return out;
}

// A script that is absent or does not parse only means less to complete the manifest with, so it
// is dropped without a log line.
std::optional<Json> read_script(const std::optional<fs::path>& path) {
  if (!path || !json_file_ready(*path)) return std::nullopt;
  auto doc = read_json(*path);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// Falls back to the single poster when there is no manifest path or the manifest cannot be read;
// only the second case is logged. The scripts are merged in first, because a manifest with an
// empty highlight list may get its highlights from the highlight script.
std::vector<project::exports::ThumbnailRequestItem> choose_requests(const ProjectCoverPaths& paths) {
  if (!paths.manifest) return project_source_poster_requests();
  auto manifest = read_json(*paths.manifest);
  if (!manifest) {
    paths.log.write_line("error", "thumbnail", "project manifest unavailable; using source poster",
                         "artifact=manifest error=" + manifest.error().message());
    return project_source_poster_requests();
  }
  auto bundle = normalize_artifact_bundle(std::move(*manifest), read_script(paths.highlight_script),
                                          read_script(paths.editing_script));
  return cover_requests(project_cover_times(bundle.manifest));
}

}  // namespace

std::vector<project::exports::ThumbnailRequestItem> project_source_poster_requests() {
  return {{"project-cover-0", kPosterTime, kCoverDimension, std::nullopt, std::nullopt}};
}

double highlight_thumbnail_time(const Json& highlight) {
  double start = std::max(project::exports::number(highlight, "start_sec").value_or(0), 0.0);
  // A missing end, or one before the start, becomes the start, so the length is never negative.
  double end = std::max(project::exports::number(highlight, "end_sec").value_or(start), start);
  double length = end - start;
  if (!(length > 0)) return start;
  // Five percent of the length, held between 0.15 and 0.35 s and then capped at half the length.
  // From 30 to 31 the 0.05 is raised to 0.15, giving 30.15; from 30 to 30.25 the cap of 0.125
  // wins, giving 30.125.
  double offset = std::min(std::clamp(0.05 * length, 0.15, 0.35), length / 2);
  return start + offset;
}

std::vector<double> project_cover_times(const Json& manifest) {
  const Json* list = project::exports::member(manifest, "highlights");
  Json highlights = list && list->is_array() ? *list : Json::array();
  double duration = project::exports::number(manifest, "duration_sec").value_or(0);
  // A highlight may end after the stated duration, or the duration may be missing, so the latest
  // end extends it.
  for (const auto& h : highlights) duration = std::max(duration, project::exports::number(h, "end_sec").value_or(0));
  // Covers should lie 8% of the video apart, but at least 8 s and at most 180 s: 600 s gives 48 s,
  // and 50 s gives 8 s rather than 4.
  double gap = std::clamp(0.08 * duration, 8.0, 180.0);

  struct Candidate {
    double score;
    double time;
  };
  std::vector<Candidate> candidates;
  for (const auto& h : highlights) {
    double score =
        project::exports::number(h, "score").value_or(project::exports::number(h, "highlight_score").value_or(0));
    double time = highlight_thumbnail_time(h);
    if (std::isfinite(time) && time >= 0) candidates.push_back({score, time});
  }
  // Best score first, with equal scores left in manifest order. strong_order is a total order even
  // for NaN, which a plain > is not, and the sort needs a consistent order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::strong_order(a.score, b.score) == std::strong_ordering::greater;
  });
  std::vector<double> accepted;
  // Takes candidates in score order, each only if it is min_distance or more from every time
  // already taken, and stops at three.
  auto pass = [&](double min_distance) {
    for (const auto& c : candidates) {
      if (accepted.size() >= 3) return;
      bool far = std::all_of(accepted.begin(), accepted.end(),
                             [&](double t) { return std::fabs(t - c.time) >= min_distance; });
      if (far) accepted.push_back(c.time);
    }
  };
  pass(gap);
  // When the wide gap leaves places free, close neighbours are let in. The 0.001 s still keeps out
  // the times accepted in the first pass and their duplicates.
  if (accepted.size() < 3) pass(0.001);
  // The best highlight stays in front as the main cover; the others follow in time order.
  if (accepted.size() > 1) std::sort(accepted.begin() + 1, accepted.end());
  const double fallbacks[] = {0.12, 0.5, 0.82};
  // The fallbacks start at 0.12 however many highlights were taken, and are neither sorted in nor
  // checked for distance. With 110 and 100 accepted in a 600 s video, the third time is 72. At
  // most three are needed, so the index stays within the array.
  for (size_t i = 0; accepted.size() < 3; ++i) accepted.push_back(std::max(fallbacks[i] * duration, 0.0));
  return accepted;
}

std::expected<std::vector<ThumbnailResult>, common::Error> ensure_project_cover_thumbnails_blocking(
    ThumbnailGenerator& generator, const ProjectCoverPaths& paths) {
  fs::path list_path = cover_list_path(paths.work_dir);
  if (auto reused = reusable_list(list_path)) return std::move(*reused);
  auto results =
      generator.ensure_thumbnails_blocking(paths.source, paths.work_dir / "thumbnails", choose_requests(paths));
  // One image is enough for a result; the failed items keep their own error. Only when none was
  // made does the first error become the answer of the whole call.
  bool any_image = std::any_of(results.begin(), results.end(), [](const ThumbnailResult& r) { return r.path; });
  if (!any_image) {
    for (const auto& r : results)
      if (r.error) return std::unexpected(common::Error::failed(*r.error));
    return std::unexpected(common::Error::failed("No project cover thumbnails generated"));
  }
  // A partial result is returned but not stored, so the next call tries the failed frames again.
  if (complete_list(results)) {
    if (auto written = write_text_atomically(list_path, thumbnail_results_json(results).dump()); !written)
      return std::unexpected(written.error());
  }
  return results;
}

void prewarm_project_cover_thumbnails(ThumbnailGenerator& generator, ProjectCoverPaths paths) {
  std::error_code ec;
  // The list must go before the build, which would otherwise return the old covers. The error code
  // is ignored because a first analysis has no list to remove.
  fs::remove(cover_list_path(paths.work_dir), ec);
  // The times come from the highlights and the duration alone, which the editing script does not
  // fill in.
  paths.editing_script.reset();
  auto results = ensure_project_cover_thumbnails_blocking(generator, paths);
  if (!results) paths.log.write_line("error", "thumbnail", "project cover prewarm failed", results.error().message());
}

namespace {

// A counted activity together with the counts it is given back to (declared first, so they
// outlive the activity).
struct HeldActivity {
  // Keeps the counts alive for as long as the guard that reports back to them.
  std::shared_ptr<runtime::Activities> counts;
  std::optional<runtime::ActivityGuard> activity;
};

void spawn_prewarm(common::threads::Executor& executor, std::shared_ptr<ThumbnailGenerator> generator,
                   ProjectCoverPaths paths, std::shared_ptr<HeldActivity> held) {
  (void)executor.spawn_blocking([generator = std::move(generator), paths = std::move(paths), held = std::move(held)]() {
    prewarm_project_cover_thumbnails(*generator, paths);
    // Gives the activity back as soon as the work is done, without waiting for the executor to
    // destroy the job.
    if (held) held->activity.reset();
  });
}

}  // namespace

void schedule_project_cover_thumbnail_prewarm(common::threads::Executor& executor,
                                              std::shared_ptr<ThumbnailGenerator> generator, ProjectCoverPaths paths) {
  spawn_prewarm(executor, std::move(generator), std::move(paths), nullptr);
}

std::function<void(const state::ClipTask&)> project_cover_prewarm_hook(
    const common::files::AppPaths& folders, std::shared_ptr<common::threads::Executor> executor,
    std::shared_ptr<ThumbnailGenerator> generator, std::shared_ptr<runtime::Activities> activities) {
  return [folders, executor = std::move(executor), generator = std::move(generator),
          activities](const state::ClipTask& task) {
    auto work_dir = runtime::task_work_dir(folders, task.localId);
    if (!work_dir) return;
    std::shared_ptr<HeldActivity> held;
    if (activities) {
      // Taken on the calling thread, so the task counts as busy even while the job is still
      // queued. No guard means that the task is being removed, and the prewarm is skipped.
      held =
          std::make_shared<HeldActivity>(HeldActivity{activities, activities->activity_unless_removing(task.localId)});
      if (!held->activity) return;
    }
    ProjectCoverPaths paths;
    paths.source = task.sourceVideoPath;
    paths.work_dir = *work_dir;
    if (task.manifestPath) paths.manifest = *task.manifestPath;
    paths.highlight_script =
        task.highlightScriptPath ? fs::path(*task.highlightScriptPath) : *work_dir / "highlight-script.json";
    spawn_prewarm(*executor, generator, std::move(paths), std::move(held));
  };
}

std::expected<std::vector<ThumbnailResult>, common::Error> ensure_project_cover_thumbnails(
    const common::files::AppPaths& folders, const state::TaskStore& store, ThumbnailGenerator& generator,
    const std::string& local_id, const std::function<std::expected<void, common::Error>(const fs::path&)>& allow_asset,
    runtime::Activities* activities) {
  std::string id(common::text::trim_white_space(local_id));
  // Held before the record is read, as for the task thumbnails.
  std::optional<runtime::ActivityGuard> activity;
  if (activities) {
    activity = activities->activity_unless_removing(id);
    if (!activity) return std::unexpected(common::Error::busy(std::string(runtime::kProjectBeingDeleted)));
  }
  auto task = store.task(id);
  if (!task) return std::unexpected(common::Error::not_found("Task not found"));
  // The same readiness check serves the video and the JSON files; it looks at the file and does
  // not parse it.
  if (!json_file_ready(task->sourceVideoPath))
    return std::unexpected(common::Error::not_found("Source video file not found"));
  auto work_dir = runtime::task_work_dir(folders, id);
  if (!work_dir) return std::unexpected(work_dir.error());
  ProjectCoverPaths paths;
  paths.source = task->sourceVideoPath;
  paths.work_dir = *work_dir;
  // The recorded manifest comes first; if it is not ready, the one in the work folder is used.
  // With neither, the path stays empty and the poster is made.
  if (task->manifestPath && json_file_ready(*task->manifestPath))
    paths.manifest = *task->manifestPath;
  else if (json_file_ready(*work_dir / "manifest.json"))
    paths.manifest = *work_dir / "manifest.json";
  paths.highlight_script =
      task->highlightScriptPath ? fs::path(*task->highlightScriptPath) : *work_dir / "highlight-script.json";
  if (task->editingScriptPath) paths.editing_script = *task->editingScriptPath;
  auto results = ensure_project_cover_thumbnails_blocking(generator, paths);
  if (!results) return std::unexpected(results.error());
  for (const auto& r : *results) {
    if (!r.path || !allow_asset) continue;
    // Each image must be allowed before the interface gets its path, cached ones included; the
    // first refusal fails the whole call.
    if (auto allowed = allow_asset(*r.path); !allowed) return std::unexpected(allowed.error());
  }
  return results;
}

}  // namespace project::data
