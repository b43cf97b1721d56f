#pragma once
// The persistent clip render queue: one render state per clip of every project that was ever
// sent to rendering, the jobs that wait for the one render worker, the job it renders now and
// the order in which paused renders are queued again. Everything that must survive a restart
// lives in "clip-render-queue.json" in the application data directory.
//
//   render::ClipRenderQueue queue(data_dir / "clip-render-queue.json", rt.pause);
//   auto queued = queue.enqueue(id, "clip-001", master.string());   // emit as "clip-render-state"
//   if (auto next = queue.take_next_if_idle()) {                    // at most one is ever active
//     ... render next->job ...
//     auto done = queue.finish(id, "clip-001", "ready", 1.0, master.string(), PreviewPair{}, {});
//   }
//
// Rules:
//   1. One mutex guards the states, the job queue, the active job and the paused order; every
//      operation holds it from start to end, the file write included, so the file on disk is
//      always the state after one complete operation. Records handed out are copies.
//   2. Every change is written (sibling ".tmp", fsync, rename) before the operation returns; a
//      failed write is logged ("clip-render", warn) and the in-memory state stands.
//   3. Jobs and the active job are not written: after a restart nothing waits, and a render
//      that was queued or rendering loads as "interrupted".
//   4. A damaged file (unreadable, not UTF-8, not a queue, an unknown status) is kept as
//      "clip-render-queue.json.corrupt", logged, and replaced by an empty queue; a file that
//      names one clip twice keeps the later record and is kept aside the same way.
//   5. A holder that failed while holding the lock poisons it: every later operation throws
//      InternalError("clip render queue poisoned"), except remove_project, which returns
//      "poisoned lock: another task failed inside".
//
// No operation emits events: the callers send every record they get back.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"
#include "common/threads/poison.hpp"

namespace runtime {
class PauseGate;
}

namespace render {

inline constexpr std::string_view kPromoClipPrefix = "rodavezezu-promo-";
inline constexpr std::string_view kClosedWhileRendering =
    "Rendering stopped when Kestrova closed; select Continue to resume";
inline constexpr std::string_view kMasterMissing = "Rendered master is missing; render the clip again";
inline constexpr std::string_view kPreviewMissing = "Filtered preview is missing; render the clip again";
inline constexpr std::string_view kActiveRenderBlocksDelete =
    "Wait for the active clip render to finish before deleting this project";

// The render state of one clip; the payload of the "clip-render-state" event.
struct ClipRenderState {
  std::string localId;
  std::string clipId;
  // "queued", "rendering", "paused", "interrupted", "ready", "failed", "stale" (and "scheduled").
  std::string status;
  double progress = 0;  // 0..1
  std::optional<std::string> outputPath;
  bool previewRequired = false;
  std::optional<std::string> previewPath;
  std::optional<std::string> error;
  std::string updatedAt;  // RFC 3339, UTC as "+00:00"

  bool operator==(const ClipRenderState&) const = default;
};

struct ClipRenderJob {
  std::string localId;
  std::string clipId;
  bool operator==(const ClipRenderJob&) const = default;
};

// Whether a clip needs a filtered preview, and where it is.
struct PreviewPair {
  bool required = false;
  std::optional<std::string> path;
};

// The root of "clip-render-queue.json".
struct PersistedQueue {
  std::vector<ClipRenderState> items;
  std::vector<std::string> pausedOrder;  // state keys: localId, U+0000, clipId
};

// Orders render records (a clip's or a promo's: anything with localId and clipId) by project,
// then clip; how the files and the page list them.
struct ByProjectThenClip {
  template <class State>
  bool operator()(const State& a, const State& b) const {
    return std::tie(a.localId, a.clipId) < std::tie(b.localId, b.clipId);
  }
};

// The state key of a clip.
std::string state_key(std::string_view local_id, std::string_view clip_id);
// Whether `status` is one of the statuses a record may hold.
bool known_clip_render_status(std::string_view status);
// The current UTC time in RFC 3339 with "+00:00" and as many fractional digits (0, 3, 6, 9)
// as it needs.
std::string render_state_time_now();

// The record as the event and the file write it (camelCase, declaration order).
nlohmann::ordered_json clip_render_state_json(const ClipRenderState& state);
// Strict reading of the file's text; the reason when it is no queue file (including a record
// with an unknown status).
std::expected<PersistedQueue, common::Error> read_persisted_queue(std::string_view text);
std::string write_persisted_queue(const PersistedQueue& queue);

class ClipRenderQueue {
 public:
  // Loads `path` (see rule 4), turns queued and rendering records into interrupted ones and
  // writes the file back at once. `gate` tells which projects are paused and outlives the queue;
  // `log` receives the queue's warnings (empty: the installed session).
  ClipRenderQueue(std::filesystem::path path, const runtime::PauseGate& gate, common::log::LogSink log = {});
  ClipRenderQueue(const ClipRenderQueue&) = delete;
  ClipRenderQueue& operator=(const ClipRenderQueue&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Where the queue and the work on its clips write their lines.
  const common::log::LogSink& log() const { return log_; }

  // ---- listing -------------------------------------------------------------------------
  // Finished records whose files are gone turn stale first (and are written).
  std::vector<ClipRenderState> items();
  std::vector<ClipRenderState> items_for(const std::string& local_id);
  std::vector<ClipRenderState> items_where(const std::function<bool(const ClipRenderState&)>& keep);
  std::optional<ClipRenderState> state_for(const std::string& local_id, const std::string& clip_id);
  bool is_project_active(const std::string& local_id);
  std::optional<ClipRenderJob> active_job();
  // A job is active or waits.
  bool has_work();

  // ---- changes -------------------------------------------------------------------------
  ClipRenderState enqueue(const std::string& local_id, const std::string& clip_id, const std::string& output_path);
  std::optional<std::pair<ClipRenderJob, ClipRenderState>> take_next_if_idle();
  ClipRenderState finish(const std::string& local_id, const std::string& clip_id, const std::string& status,
                         double progress, const std::optional<std::string>& output,
                         const std::optional<PreviewPair>& preview, const std::optional<std::string>& error);
  // "interrupted" (no message) when the error is a pause, cancellation or exit; else "failed".
  ClipRenderState mark_failed(const std::string& local_id, const std::string& clip_id, const common::Error& error);
  std::optional<ClipRenderState> mark_stale(const std::string& local_id, const std::string& clip_id);
  // The record and whether it changed.
  std::pair<ClipRenderState, bool> mark_ready_if_changed_with_preview(const std::string& local_id,
                                                                      const std::string& clip_id,
                                                                      const std::string& output_path,
                                                                      bool preview_required,
                                                                      const std::optional<std::string>& preview_path);
  // None: every project.
  std::vector<ClipRenderState> pause_projects(const std::optional<std::string>& local_id);
  std::vector<ClipRenderState> resume_pause_group(const std::vector<std::string>& projects,
                                                  const std::vector<std::string>& deferred);
  std::vector<ClipRenderState> continue_interrupted(const std::string& local_id);
  // The start of a project's deletion: its waiting jobs are dropped (their records turn
  // interrupted, and are returned) and no job of it starts until end_removal or remove_project.
  std::vector<ClipRenderState> begin_removal(const std::string& local_id);
  // A deletion that ended without removing the project: its clips may be queued and start again.
  void end_removal(const std::string& local_id);
  // Removes the project's jobs and records (and its begin_removal mark). A render of the project
  // that is running is waited for, up to `wait` (no other job of the project starts meanwhile);
  // one still running then refuses with kActiveRenderBlocksDelete and leaves everything as it was.
  std::expected<void, common::Error> remove_project(const std::string& local_id,
                                                    std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  std::vector<ClipRenderState> drain_items_where(const std::function<bool(const ClipRenderState&)>& drop);

 private:
  struct Inner {
    std::map<std::string, ClipRenderState> states;  // by state key
    std::deque<ClipRenderJob> jobs;
    std::optional<ClipRenderJob> active;
    std::vector<std::string> paused_order;
    std::set<std::string> removing;  // projects being deleted: none of their jobs starts
  };
  using Guard = common::threads::Mutex<Inner>::Guard;

  Guard lock();
  void persist_locked(const Inner& inner) const;
  bool reconcile_locked(Inner& inner, const std::optional<std::string>& local_id);
  bool paused(const std::string& local_id) const;

  std::filesystem::path path_;
  const runtime::PauseGate& gate_;
  const common::log::LogSink log_;
  common::threads::Mutex<Inner> inner_;
};

}  // namespace render
