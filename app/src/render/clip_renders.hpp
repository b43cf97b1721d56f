#pragma once
// The front of clip rendering: the commands that queue a project's clips, continue its
// interrupted renders and show a rendered master, the worker that renders the queued clips
// one at a time, and the deferred renders a finished analysis queues.
//
//   auto renders = render::ClipRenders::create(host);
//   auto states = renders->enqueue_clip_renders({.localId = id, .clipIds = {"burst-1", "burst-2"}});
//   // every state change reaches host.emit as "clip-render-state"; the worker runs on the
//   // blocking pool and starts the next job when one ends.
//
// Thread rules: every member may be called from any thread. The worker's jobs hold their own
// reference to the object, so it lives until the last job has recorded its outcome.
//
// A render never loses a master: the render app writes a temporary file and only a complete
// one replaces the master (render_execution.hpp); the queue records a clip before its render
// starts and after it ends (clip_render_queue.hpp).
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "render/clip_render_job.hpp"
#include "render/clip_render_queue.hpp"
#include "render/render_execution.hpp"

namespace runtime {
struct Runtime;
}
namespace state {
class TaskStore;
struct ClipTask;
}  // namespace state

namespace render {

inline constexpr std::string_view kClipRenderStateEvent = "clip-render-state";
inline constexpr std::string_view kAnalysisMustFinish = "Project analysis must finish before rendering clips";

// What the clip render commands and their worker share; built once at start-up.
struct ClipRenderHost {
  std::shared_ptr<runtime::Runtime> rt;
  std::shared_ptr<state::TaskStore> store;
  std::shared_ptr<ClipRenderQueue> queue;
  std::shared_ptr<RenderActivity> activity;
  std::function<std::expected<RenderApp, common::Error>()> resolve_app;
  // A UI event to every window; failures are ignored. None: no event.
  std::function<void(const std::string& event, const nlohmann::ordered_json& payload)> emit;
  // Render telemetry (render_telemetry.hpp); none: not sent.
  RenderEventSender report;
};

struct EnqueueClipRendersRequest {
  std::string localId;
  std::vector<std::string> clipIds;
  bool force = false;
};

// A task may render clips when its analysis completed, or while a cloud analysis runs.
std::expected<void, common::Error> ensure_task_is_ready_for_clip_render(const state::ClipTask& task);

class ClipRenders : public std::enable_shared_from_this<ClipRenders> {
 public:
  static std::shared_ptr<ClipRenders> create(ClipRenderHost host);

  // The project's states afterwards, or the error that ended the command (clips handled
  // before it keep their new states; the worker is then not started).
  std::expected<std::vector<ClipRenderState>, common::Error> enqueue_clip_renders(
      const EnqueueClipRendersRequest& request);
  std::expected<std::vector<ClipRenderState>, common::Error> continue_clip_renders(const std::string& local_id);
  // The master of a rendered clip, for revealing it in the file manager; "Rendered master not
  // found; render the clip first" when it is not there.
  std::expected<std::filesystem::path, common::Error> rendered_master(const std::string& local_id,
                                                                      const std::optional<std::string>& clip_id);
  // Queues the project's deferred ("queued", no job) renders once its analysis completed.
  void enqueue_deferred_clip_renders(const std::string& local_id);
  // Queues every highlight of a completed project whose `autoRender` is on, best first, as the
  // person's "Render all" would (renders that still match are reused); a project that renders
  // nothing by itself, or whose manifest names no highlight, queues nothing. A refusal is
  // logged: the analysis stays completed and the person can still render by hand.
  void render_highlights_automatically(const state::ClipTask& task);
  // Starts the next render when none runs.
  void kick_clip_render_worker();
  // A worker job runs, or has not yet announced its outcome.
  bool worker_busy() const { return busy_.load() != 0; }
  // Nothing waits, renders or is left to announce.
  bool idle() { return !host_.queue->has_work() && !worker_busy(); }

  ClipRenderQueue& queue() { return *host_.queue; }
  const ClipRenderHost& host() const { return host_; }
  void emit_state(const ClipRenderState& state) const;

 private:
  explicit ClipRenders(ClipRenderHost host) : host_(std::move(host)) {}
  // The stored task of a render command: admitted (not paused), its analysis done and its
  // source there (else `missing_source`, a not-found error).
  std::expected<state::ClipTask, common::Error> task_ready_to_render(const std::string& local_id,
                                                                     std::string_view missing_source) const;
  std::expected<void, common::Error> enqueue_one(const state::ClipTask& task, const std::string& clip_id, bool force);
  void run_job(const ClipRenderJob& job);

  ClipRenderHost host_;
  std::atomic<int> busy_{0};  // worker jobs started and not yet ended
};

}  // namespace render
