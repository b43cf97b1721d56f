#pragma once
// The promo render store: the state of every promotional ("RodaVezezu") render of every
// project, and the count of promo jobs running now. Every change is written at once to
// "roda-vezezu-render-state.json" in the application data directory.
//
//   render::RodaVezezuRenderStore store(data_dir / "roda-vezezu-render-state.json", rt.pause);
//   auto guard = store.begin_work(id);                          // counts the job of `id`
//   if (auto queued = store.mark_queued(id, clip); queued && *queued) emit(**queued);
//   auto rendering = store.mark_rendering(id, clip, master);   // ... render ...
//   emit(store.finish(id, clip, "ready", 1.0, master, std::nullopt));
//
// Rules:
//   1. Lock order: the pause gate's admission (reader side), then the state lock, then the
//      workers lock. No operation takes the state lock while it holds the workers lock.
//   2. The file is written only with the state lock held: sorted by project then clip (byte
//      order), two-space indent, through a sibling ".tmp" and one rename. A failed write is
//      logged ("roda-vezezu-render", warn); the change stays in memory.
//   3. At start-up queued and rendering records become interrupted; a damaged file is kept as
//      ".corrupt", logged, and replaced by an empty store.
//   4. A poisoned state lock throws InternalError("RodaVezezu render store poisoned"), a
//      poisoned workers lock InternalError("RodaVezezu render workers poisoned"); remove_project
//      returns "poisoned lock: another task failed inside" for the state lock instead.
// The store never starts a render; callers emit "roda-vezezu-render-state" with the records
// the changing operations return.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"
#include "common/threads/poison.hpp"
#include "render/clip_render_queue.hpp"

namespace runtime {
class PauseGate;
}

namespace render {

inline constexpr std::string_view kPromoStateEvent = "roda-vezezu-render-state";
inline constexpr std::string_view kPromoAlreadyRendering = "This RodaVezezu result is already rendering";
inline constexpr std::string_view kPromoOutputMissing = "RodaVezezu output is missing; render it again";
inline constexpr std::string_view kPromoClosed =
    "RodaVezezu rendering stopped when Kestrova closed; select Continue to resume";

// One promo render: the same nine keys as a clip render state.
using RodaVezezuRenderState = ClipRenderState;

// The text of "roda-vezezu-render-state.json" ({"items": [...]}), strictly read; the reason
// when it is no store file.
std::expected<std::vector<RodaVezezuRenderState>, common::Error> read_promo_render_states(std::string_view text);
std::string write_promo_render_states(std::vector<RodaVezezuRenderState> states);

class RodaVezezuRenderStore {
 public:
  // One running promo job of a project; releasing it lowers the project's count.
  class Guard {
   public:
    Guard(RodaVezezuRenderStore& store, std::string project) : store_(&store), project_(std::move(project)) {}
    Guard(Guard&& other) noexcept : store_(std::exchange(other.store_, nullptr)), project_(std::move(other.project_)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    RodaVezezuRenderStore* store_;
    std::string project_;
  };

  // `log` receives the store's warnings (empty: the installed session).
  RodaVezezuRenderStore(std::filesystem::path path, runtime::PauseGate& gate, common::log::LogSink log = {});
  RodaVezezuRenderStore(const RodaVezezuRenderStore&) = delete;
  RodaVezezuRenderStore& operator=(const RodaVezezuRenderStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  std::expected<Guard, common::Error> begin_work(const std::string& project);
  // None when the existing record is already queued or ready.
  std::expected<std::optional<RodaVezezuRenderState>, common::Error> mark_queued(const std::string& project,
                                                                                 const std::string& clip);
  std::expected<RodaVezezuRenderState, common::Error> mark_rendering(const std::string& project,
                                                                     const std::string& clip,
                                                                     const std::string& output);
  RodaVezezuRenderState finish(const std::string& project, const std::string& clip, const std::string& status,
                               double progress, const std::optional<std::string>& output,
                               const std::optional<std::string>& error);
  RodaVezezuRenderState mark_failed(const std::string& project, const std::string& clip, const common::Error& error);
  std::vector<RodaVezezuRenderState> pause_projects(const std::optional<std::string>& project);
  std::vector<RodaVezezuRenderState> resume_pause_group(const std::vector<std::string>& projects);
  // The continue command's change: failed, paused and interrupted records of the project
  // queued again (nothing while the project is paused or its job runs).
  std::vector<RodaVezezuRenderState> continue_renders(const std::string& project);
  void reconcile_outputs(const std::optional<std::string>& project);
  std::vector<RodaVezezuRenderState> items();
  std::vector<RodaVezezuRenderState> items_for(const std::string& project);
  std::optional<RodaVezezuRenderState> state_for(const std::string& project, const std::string& clip);
  std::expected<void, common::Error> remove_project(const std::string& project);
  bool is_project_active(const std::string& project);
  std::vector<std::string> active_project_ids();

  // Moves the promo records older versions kept in the clip render queue into this store: a
  // migrated record wins over a stored one only when it is newer. On a failed write both
  // stay as they were.
  void migrate_legacy_states(ClipRenderQueue& queue);

 private:
  using States = std::map<std::string, RodaVezezuRenderState>;  // by state key
  common::threads::Mutex<States>::Guard lock_states();
  common::threads::Mutex<std::map<std::string, uint64_t>>::Guard lock_workers();
  void persist_locked(const States& states) const;
  void release(const std::string& project);

  std::filesystem::path path_;
  runtime::PauseGate& gate_;
  const common::log::LogSink log_;
  common::threads::Mutex<States> states_;
  common::threads::Mutex<std::map<std::string, uint64_t>> workers_;
};

}  // namespace render
