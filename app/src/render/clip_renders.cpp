/*
 * Turns requests to render clips into queue entries and runs them one at a time on the runtime's
 * blocking executor. A request passes the readiness checks, has its clip's spec brought up to
 * date, and then either reuses finished output or queues a job. The worker has no loop of its own:
 * a kick takes the next job if none is active, and a finished job kicks again. The queue holds the
 * shared state, and the records its changes return are sent on as events. Automatic and deferred
 * renders go through the same request path.
 */
#include "render/clip_renders.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/files/quiet_files.hpp"
#include "common/json/json_reader.hpp"
#include "common/threads/async_runtime.hpp"
#include "common/log/logger.hpp"
#include "common/text/utf8.hpp"
#include "media/profanity_filter.hpp"
#include "runtime/runtime.hpp"
#include "state/task_store.hpp"

namespace render {
namespace {

namespace fs = std::filesystem;
using common::Error;

std::optional<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::expected<nlohmann::json, Error> read_spec(const fs::path& path) {
  auto text = read_bytes(path);
  if (!text) {
    return std::unexpected(Error::failed("Unable to read " + path.string() + ": " +
                                         std::error_code(errno, std::system_category()).message()));
  }
  auto doc = common::json::parse_or_discarded<nlohmann::json>(*text);
  if (doc.is_discarded()) return std::unexpected(Error::failed("Invalid JSON in " + path.string()));
  return doc;
}

// Paths as the records hold them: UTF-8, a bad sequence replaced.
using common::files::path_text;

bool is_promo(const std::string& clip_id) { return clip_id.starts_with(kPromoClipPrefix); }

// The error_code overload does not throw: an empty path, a directory or a path that cannot be
// examined counts as no file.
bool existing_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The highlights of a finished analysis's manifest that a page lists (an id and finite times),
// best score first, equal scores in manifest order; none when the manifest cannot be read.
std::vector<std::string> manifest_highlight_ids(const std::string& manifest_path) {
  auto text = manifest_path.empty() ? std::nullopt : read_bytes(manifest_path);
  if (!text) return {};
  auto doc = common::json::parse_or_discarded<nlohmann::json>(*text);
  // A discarded parse is no object, so this test also covers invalid JSON.
  if (!doc.is_object() || !doc.contains("highlights") || !doc["highlights"].is_array()) return {};
  struct Listed {
    std::string id;
    double score;
  };
  std::vector<Listed> listed;
  for (const auto& h : doc["highlights"]) {
    if (!h.is_object() || !h.contains("id") || !h["id"].is_string()) continue;
    auto finite = [&](const char* key) {
      auto it = h.find(key);
      return it != h.end() && it->is_number() && std::isfinite(it->get<double>());
    };
    if (!finite("start_sec") || !finite("end_sec")) continue;
    listed.push_back({h["id"].get<std::string>(), finite("score") ? h["score"].get<double>() : 0.0});
  }
  // The stable sort keeps manifest order among equals, and a missing score counts as 0. Scores
  // 0.4, none, 0.9, 0.4 come out as the third, first, fourth and second highlight. A NaN would
  // break the ordering the sort relies on; finite() has already kept it out.
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.score > b.score; });
  std::vector<std::string> ids;
  for (auto& l : listed) ids.push_back(std::move(l.id));
  return ids;
}

}  // namespace

// A running task passes only in a cloud mode; any other running task, and any status besides
// completed, is refused until the analysis ends.
std::expected<void, Error> ensure_task_is_ready_for_clip_render(const state::ClipTask& task) {
  if (task.status == "completed") return {};
  if (task.status == "running" && state::is_cloud(task.llmMode)) return {};
  return std::unexpected(Error::invalid_input(std::string(kAnalysisMustFinish)));
}

// The worker calls shared_from_this, which throws unless a shared_ptr already owns the object, so
// instances have to be created this way.
std::shared_ptr<ClipRenders> ClipRenders::create(ClipRenderHost host) {
  return std::shared_ptr<ClipRenders>(new ClipRenders(std::move(host)));
}

void ClipRenders::emit_state(const ClipRenderState& state) const {
  if (host_.emit) host_.emit(std::string(kClipRenderStateEvent), clip_render_state_json(state));
}

std::expected<state::ClipTask, Error> ClipRenders::task_ready_to_render(const std::string& id,
                                                                        std::string_view missing_source) const {
  // The pause gate is asked first, so a paused project gets the gate's error even when its task or
  // source video is missing too.
  auto admitted = host_.rt->pause.admit_task(id);
  if (!admitted) return std::unexpected(admitted.error());
  auto task = host_.store->task(id);
  if (!task) return std::unexpected(Error::not_found("Task not found"));
  if (auto ready = ensure_task_is_ready_for_clip_render(*task); !ready) return std::unexpected(ready.error());
  if (!existing_file(task->sourceVideoPath)) return std::unexpected(Error::not_found(std::string(missing_source)));
  return std::move(*task);
}

std::expected<std::vector<ClipRenderState>, Error> ClipRenders::enqueue_clip_renders(
    const EnqueueClipRendersRequest& request) {
  const std::string id(common::text::trim_white_space(request.localId));
  auto task = task_ready_to_render(id, "Original video not found; cannot render clips");
  if (!task) return std::unexpected(task.error());
  std::vector<std::string> clips;
  for (const auto& raw : request.clipIds) {
    auto cleaned = normalize_optional_clip_id(raw);
    if (!cleaned) return std::unexpected(cleaned.error());
    if (*cleaned) clips.push_back(std::move(**cleaned));
  }
  // Cleaning and this check cover the whole list before the first clip is touched, so a malformed
  // or promo id leaves the queue as it was. Ids that clean to nothing were skipped above, not
  // refused.
  for (const auto& clip : clips) {
    if (is_promo(clip))
      return std::unexpected(
          Error::invalid_input("RodaVezezu promotional results must use the promotional renderer"));
  }
  for (const auto& clip : clips) {
    if (auto queued = enqueue_one(*task, clip, request.force); !queued) return std::unexpected(queued.error());
  }
  kick_clip_render_worker();
  return host_.queue->items_for(id);
}

// One clip of enqueue_clip_renders: its spec made current, then reused or queued.
std::expected<void, Error> ClipRenders::enqueue_one(const state::ClipTask& task, const std::string& clip, bool force) {
  const std::string& id = task.localId;
  const common::files::AppPaths& folders = host_.rt->app_paths;
  auto dir = single_clip_edit_dir(folders, id, clip);
  if (!dir) return std::unexpected(dir.error());
  // Both snapshots must be taken before the calls below, which may create or rewrite the spec. One
  // is the clip's own edited file, the other whichever spec the resolver picks; they answer
  // different questions further down.
  const auto local_before = read_bytes(*dir / "video-spec.json");
  std::optional<std::string> effective_before;
  if (auto path = resolve_single_clip_video_spec_path(folders, id, clip)) effective_before = read_bytes(*path);
  if (auto made = ensure_single_clip_video_spec(folders, task, clip, host_.rt->log_sink()); !made)
    return std::unexpected(made.error());
  auto spec = resolve_single_clip_video_spec_path(folders, id, clip);
  if (!spec) return std::unexpected(spec.error());
  if (auto sized = normalize_video_spec_output_quality(task, *spec); !sized) return std::unexpected(sized.error());
  auto master = clip_render_output_path(folders, id, clip);
  if (!master) return std::unexpected(master.error());
  // Only a file that existed before and now has other bytes marks the clip stale; a spec created
  // just now does not. The mark also reaches a render already running, whose ready result the
  // queue then records as stale.
  if (local_before && read_bytes(*dir / "video-spec.json") != local_before) {
    if (auto stale = host_.queue->mark_stale(id, clip)) emit_state(*stale);
  }
  const auto effective_now = read_bytes(*spec);
  // Compares bytes, not paths: a spec that moved but reads the same counts as unchanged, while one
  // that could not be read before counts as changed.
  const bool effective_unchanged = effective_before && effective_now && *effective_before == *effective_now;
  auto doc = read_spec(*spec);
  if (!doc) return std::unexpected(doc.error());
  const bool preview_required = media::has_clip_censor_windows(*doc);
  std::optional<fs::path> preview;
  if (preview_required) {
    auto path = clip_render_preview_path(folders, id, clip);
    if (!path) return std::unexpected(path.error());
    preview = *path;
  }
  // The two checks form a chain: the master is checked against the source video, the preview
  // against the master. A clip that needs a preview is thus reused only when both files hold, and
  // force skips the checks.
  const bool reuse = !force &&
                     render_output_is_reusable(*spec, task.sourceVideoPath, *master, effective_unchanged) &&
                     (!preview || render_output_is_reusable(*spec, *master, *preview, effective_unchanged));
  if (reuse) {
    std::optional<std::string> preview_text;
    if (preview) preview_text = path_text(*preview);
    auto [state, changed] = host_.queue->mark_ready_if_changed_with_preview(id, clip, path_text(*master),
                                                                           preview_required, preview_text);
    if (changed) emit_state(state);
    return {};
  }
  emit_state(host_.queue->enqueue(id, clip, path_text(*master)));
  return {};
}

std::expected<std::vector<ClipRenderState>, Error> ClipRenders::continue_clip_renders(const std::string& raw_id) {
  const std::string id(common::text::trim_white_space(raw_id));
  auto task = task_ready_to_render(id, "Original video not found; cannot continue rendering");
  if (!task) return std::unexpected(task.error());
  // Runs only after the readiness checks, so a refused request leaves the interrupted records as
  // they are.
  for (const auto& state : host_.queue->continue_interrupted(id)) emit_state(state);
  kick_clip_render_worker();
  return host_.queue->items_for(id);
}

std::expected<fs::path, Error> ClipRenders::rendered_master(const std::string& local_id,
                                                            const std::optional<std::string>& clip_id) {
  const common::files::AppPaths& folders = host_.rt->app_paths;
  auto clip = normalize_optional_clip_id(clip_id);
  if (!clip) return std::unexpected(clip.error());
  if (!*clip) return std::unexpected(Error::invalid_input("Clip ID is required"));
  auto master = clip_render_output_path(folders, std::string(common::text::trim_white_space(local_id)), **clip);
  if (!master) return std::unexpected(master.error());
  if (!existing_file(master->string()))
    return std::unexpected(Error::not_found("Rendered master not found; render the clip first"));
  return *master;
}

void ClipRenders::enqueue_deferred_clip_renders(const std::string& local_id) {
  // The loop walks a copy, so the queue may change underneath it. A record that already has a job
  // gets no second one from being queued again. Each clip is its own request, so one that fails
  // does not hold back the rest.
  for (const auto& state : host_.queue->items_for(local_id)) {
    if (state.status != "queued" || is_promo(state.clipId)) continue;
    auto queued = enqueue_clip_renders({.localId = local_id, .clipIds = {state.clipId}, .force = false});
    if (queued) continue;
    // If the project was paused meanwhile, the refusal says nothing about the clip, so the
    // remaining records are left alone rather than marked failed.
    if (host_.rt->pause.is_task_paused(local_id)) return;
    host_.rt->log_sink().write_line("warn", "clip-render",
                                    "deferred clip render failed local_id=" + local_id + " clip_id=" + state.clipId +
                                        " error=" + queued.error().message());
    emit_state(host_.queue->mark_failed(local_id, state.clipId, queued.error()));
  }
}

void ClipRenders::render_highlights_automatically(const state::ClipTask& task) {
  if (!task.productionPreferences.autoRender) return;
  const std::vector<std::string> ids = manifest_highlight_ids(task.manifestPath.value_or(""));
  if (ids.empty()) return;
  // The ids go in as one request, best score first, so new jobs wait in that order.
  auto queued = enqueue_clip_renders({.localId = task.localId, .clipIds = ids, .force = false});
  if (!queued) {
    host_.rt->log_sink().write_line(
        "warn", "clip-render",
        "automatic clip renders not queued local_id=" + task.localId + " error=" + queued.error().message());
    return;
  }
  host_.rt->log_sink().write_line(
      "info", "clip-render",
      "automatic clip renders queued local_id=" + task.localId + " clips=" + std::to_string(ids.size()));
}

void ClipRenders::kick_clip_render_worker() {
  auto taken = host_.queue->take_next_if_idle();
  if (!taken) return;
  // Counted before the task is spawned, so a taken job is already in the count. When run_job
  // starts a successor, the count goes from 1 to 2 and back to 1, without reaching 0 between the
  // two jobs.
  ++busy_;
  emit_state(taken->second);
  auto self = shared_from_this();
  // The job holds this worker, and through its host the runtime whose executor runs it.
  (void)host_.rt->executor.spawn_blocking([self, job = taken->first] {
    self->run_job(job);
    --self->busy_;
    return 0;
  });
}

void ClipRenders::run_job(const ClipRenderJob& job) {
  ClipRenderState outcome;
  try {
    ClipRenderServices services{*host_.rt, *host_.activity, *host_.store, host_.resolve_app, host_.report};
    auto done = render_clip_job(services, job.localId, job.clipId);
    if (done) {
      outcome = host_.queue->finish(job.localId, job.clipId, "ready", 1.0, done->master,
                                    PreviewPair{done->preview_required, done->preview}, std::nullopt);
    } else {
      outcome = host_.queue->mark_failed(job.localId, job.clipId, done.error());
    }
  } catch (const std::exception& e) {
    // An exception must also end in a queue result: the active slot is freed only by one, and
    // without it no further clip could start.
    outcome = host_.queue->mark_failed(job.localId, job.clipId,
                                       Error::failed(std::string("Clip render worker failed: ") + e.what()));
  }
  // Sent before the kick, so the event that ends this clip goes out before this worker announces
  // the next one. The kick spawns a new task instead of calling run_job, so a long queue does not
  // deepen the stack.
  emit_state(outcome);
  kick_clip_render_worker();
}

}  // namespace render
