/*
 * Holds promo render records in a map keyed by project and clip, and saves the whole map after a
 * change rather than single records. The constructor loads the file, settles records a closed run
 * left behind and writes the result back. A render then passes through begin_work, mark_queued,
 * mark_rendering and finish, or mark_failed, which ends in finish too. Pausing, resuming and
 * continuing only rewrite statuses; starting the work is left to the caller. Job counts sit in a
 * second map under their own lock and are not saved, so they start empty after a restart.
 */
#include "render/promo_render_store.hpp"

#include <algorithm>

#include "common/files/atomic_file.hpp"
#include "common/internal_error.hpp"
#include "common/log/logger.hpp"
#include "render/render_state_codec.hpp"
#include "runtime/task_cancel.hpp"
#include "runtime/task_pause.hpp"

namespace render {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStatesPoisoned = "RodaVezezu render store poisoned";
constexpr std::string_view kWorkersPoisoned = "RodaVezezu render workers poisoned";

// Output path and error start unset, so storing a fresh state over an old record also drops that
// record's old path and message.
RodaVezezuRenderState fresh_state(const std::string& project, const std::string& clip, std::string status,
                                  double progress) {
  RodaVezezuRenderState s;
  s.localId = project;
  s.clipId = clip;
  s.status = std::move(status);
  s.progress = progress;
  s.updatedAt = render_state_time_now();
  return s;
}

}  // namespace

std::expected<std::vector<RodaVezezuRenderState>, common::Error> read_promo_render_states(std::string_view text) {
  auto read = common::json::read_text<PersistedPromoStates>(text);
  if (!read) return std::unexpected(common::Error::invalid_input(read.error().message));
  // One unknown status refuses the whole text, so the other methods can compare status strings
  // without a fallback for odd values.
  for (const auto& item : read->items) {
    if (!known_clip_render_status(item.status))
      return std::unexpected(
          common::Error::invalid_input("unknown RodaVezezu render status " + common::json::debug_quote(item.status)));
  }
  return std::move(read->items);
}

// Takes the list by value because it sorts it; the caller's order is untouched unless the list was
// moved in.
std::string write_promo_render_states(std::vector<RodaVezezuRenderState> states) {
  std::stable_sort(states.begin(), states.end(), ByProjectThenClip{});
  return common::json::write_pretty(PersistedPromoStates{std::move(states)});
}

RodaVezezuRenderStore::Guard::~Guard() {
  // A moved-from guard has a null store and releases nothing, so handing a guard on lowers the
  // count once, by its last owner.
  if (store_) store_->release(project_);
}

RodaVezezuRenderStore::RodaVezezuRenderStore(fs::path path, runtime::PauseGate& gate, common::log::LogSink log)
    : path_(std::move(path)), gate_(gate), log_(std::move(log)) {
  std::vector<RodaVezezuRenderState> loaded;
  // Used for both an unreadable file and text that does not parse. The copy has to be taken here,
  // because the constructor's closing write replaces the file.
  auto damaged = [this](const std::string& reason) {
    log_.write_line("warn", "roda-vezezu-render",
                    "failed to read RodaVezezu render state " + path_.string() + ": " + reason);
    common::files::keep_corrupt_copy(path_);
  };
  auto text = common::files::read_state_text(path_);
  if (!text) {
    damaged(text.error().message());
  } else if (*text) {
    if (auto parsed = read_promo_render_states(**text))
      loaded = std::move(*parsed);
    else
      damaged(parsed.error().message());
  }
  auto states = lock_states();
  for (auto& s : loaded) {
    // Nothing can still be working on these records right after loading. With a status of
    // "rendering" kept, mark_queued and mark_rendering would refuse the clip as busy.
    if (s.status == "queued" || s.status == "rendering") {
      s.status = "interrupted";
      s.progress = 0;
      s.error = std::string(kPromoClosed);
      s.updatedAt = render_state_time_now();
    }
    // The key is built before the record is moved from. If the file holds the same project and
    // clip twice, the later item wins.
    const std::string key = state_key(s.localId, s.clipId);
    states->insert_or_assign(key, std::move(s));
  }
  // Written even when nothing was loaded, so the file exists with an empty list after the first
  // start.
  persist_locked(*states);
}

// Turns a poisoned lock into an exception, which lets callers use the returned guard without
// checking it.
common::threads::Mutex<RodaVezezuRenderStore::States>::Guard RodaVezezuRenderStore::lock_states() {
  auto guard = states_.lock();
  if (!guard) throw common::InternalError(std::string(kStatesPoisoned));
  return std::move(*guard);
}

common::threads::Mutex<std::map<std::string, uint64_t>>::Guard RodaVezezuRenderStore::lock_workers() {
  auto guard = workers_.lock();
  if (!guard) throw common::InternalError(std::string(kWorkersPoisoned));
  return std::move(*guard);
}

// The caller must hold the state lock. The map is copied into a list, so sorting for the file
// leaves the map alone. A failed write is not reported back, which is why migrate_legacy_states
// does its own writing.
void RodaVezezuRenderStore::persist_locked(const States& states) const {
  std::vector<RodaVezezuRenderState> items;
  for (const auto& [key, s] : states) items.push_back(s);
  if (auto written = common::files::write_atomically(path_, write_promo_render_states(std::move(items))); !written)
    log_.write_line("warn", "roda-vezezu-render",
                    "failed to persist RodaVezezu render state: " + written.error().message());
}

void RodaVezezuRenderStore::release(const std::string& project) {
  auto workers = lock_workers();
  auto it = workers->find(project);
  if (it == workers->end()) return;
  // The entry goes when its count reaches zero: two jobs give 2, then 1, then no entry.
  // active_project_ids relies on this, as it lists keys without looking at counts.
  if (--it->second == 0) workers->erase(it);
}

std::expected<RodaVezezuRenderStore::Guard, common::Error> RodaVezezuRenderStore::begin_work(
    const std::string& project) {
  auto admitted = gate_.admit_task(project);
  if (!admitted) return std::unexpected(admitted.error());
  // The temporary lock guard lives to the end of this statement, so the workers lock is free again
  // before the job guard is built. A project without an entry starts from zero and becomes 1.
  ++(*lock_workers())[project];
  return Guard(*this, project);
}

std::expected<std::optional<RodaVezezuRenderState>, common::Error> RodaVezezuRenderStore::mark_queued(
    const std::string& project, const std::string& clip) {
  auto admitted = gate_.admit_task(project);
  if (!admitted) return std::unexpected(admitted.error());
  auto states = lock_states();
  const std::string key = state_key(project, clip);
  if (auto it = states->find(key); it != states->end()) {
    // Nothing is changed or written here, and the empty optional tells the caller there is no new
    // state to announce. Failed, paused and interrupted records fall through and are replaced.
    if (it->second.status == "ready" || it->second.status == "queued") return std::nullopt;
    if (it->second.status == "rendering")
      return std::unexpected(common::Error::busy(std::string(kPromoAlreadyRendering)));
  }
  // The reference stays valid through the write because map nodes do not move; the record is
  // copied out before the lock is released.
  auto& s = states->insert_or_assign(key, fresh_state(project, clip, "queued", 0)).first->second;
  persist_locked(*states);
  return s;
}

std::expected<RodaVezezuRenderState, common::Error> RodaVezezuRenderStore::mark_rendering(const std::string& project,
                                                                                          const std::string& clip,
                                                                                          const std::string& output) {
  auto admitted = gate_.admit_task(project);
  if (!admitted) return std::unexpected(admitted.error());
  auto states = lock_states();
  // Asked again with the state lock held and before the map is touched, so a refusal leaves the
  // record as it was.
  if (gate_.is_task_paused(project)) return std::unexpected(common::Error::paused(std::string(runtime::kTaskPaused)));
  const std::string key = state_key(project, clip);
  // Only a running render blocks the change. Unlike in mark_queued, a ready record is replaced,
  // which lets a finished clip be rendered again.
  if (auto it = states->find(key); it != states->end() && it->second.status == "rendering")
    return std::unexpected(common::Error::busy(std::string(kPromoAlreadyRendering)));
  auto s = fresh_state(project, clip, "rendering", 0.08);
  s.outputPath = output;
  states->insert_or_assign(key, s);
  persist_locked(*states);
  return s;
}

// Closes a render with the given status, creating the record if it is gone, for example after its
// project was removed. It has no failure result, so callers should read the returned status: it
// can be "paused" instead of the one they passed.
RodaVezezuRenderState RodaVezezuRenderStore::finish(const std::string& project, const std::string& clip,
                                                    const std::string& status, double progress,
                                                    const std::optional<std::string>& output,
                                                    const std::optional<std::string>& error) {
  auto states = lock_states();
  const std::string key = state_key(project, clip);
  auto it = states->find(key);
  if (it == states->end()) {
    auto made = fresh_state(project, clip, status, progress);
    made.outputPath = output;
    it = states->emplace(key, std::move(made)).first;
  }
  RodaVezezuRenderState& s = it->second;
  // A pause outranks the result. The record's own status counts as well as the gate, so a job that
  // ends after pause_projects cannot overwrite the pause even if the gate has reopened. Progress
  // and output path keep their stored values.
  if (s.status == "paused" || gate_.is_task_paused(project)) {
    s.status = "paused";
    s.error.reset();
  } else {
    s.status = status;
    s.progress = progress;
    // No output means keep the stored path, while the error is always replaced, so passing none
    // clears an old message.
    if (output) s.outputPath = output;
    s.error = error;
  }
  s.updatedAt = render_state_time_now();
  persist_locked(*states);
  return s;
}

RodaVezezuRenderState RodaVezezuRenderStore::mark_failed(const std::string& project, const std::string& clip,
                                                         const common::Error& error) {
  // A cancelled or paused job is no fault of the render: it is stored without a message. Other
  // errors keep their text for display.
  if (runtime::interruption_reason(error, &gate_))
    return finish(project, clip, "interrupted", 0, std::nullopt, std::nullopt);
  return finish(project, clip, "failed", 0, std::nullopt, error.message());
}

// Without a project it covers the records of all projects. Progress stays, and the returned list
// holds only the records that were changed.
std::vector<RodaVezezuRenderState> RodaVezezuRenderStore::pause_projects(const std::optional<std::string>& project) {
  auto states = lock_states();
  std::vector<RodaVezezuRenderState> changed;
  for (auto& [key, s] : *states) {
    if (project && s.localId != *project) continue;
    if (s.status != "queued" && s.status != "rendering") continue;
    s.status = "paused";
    s.error.reset();
    s.updatedAt = render_state_time_now();
    changed.push_back(s);
  }
  persist_locked(*states);
  return changed;
}

std::vector<RodaVezezuRenderState> RodaVezezuRenderStore::resume_pause_group(const std::vector<std::string>& projects) {
  // Read before the state lock is taken, so the workers lock is already free by then. Projects
  // whose job is still running are skipped below and stay paused.
  const auto running = active_project_ids();
  auto states = lock_states();
  std::vector<RodaVezezuRenderState> changed;
  for (auto& [key, s] : *states) {
    if (s.status != "paused" || std::find(projects.begin(), projects.end(), s.localId) == projects.end()) continue;
    if (std::find(running.begin(), running.end(), s.localId) != running.end()) continue;
    s.status = "queued";
    s.error.reset();
    s.updatedAt = render_state_time_now();
    changed.push_back(s);
  }
  persist_locked(*states);
  return changed;
}

std::vector<RodaVezezuRenderState> RodaVezezuRenderStore::continue_renders(const std::string& project) {
  auto admitted = gate_.admit_task(project);
  if (!admitted) return {};
  auto states = lock_states();
  // The activity check takes the workers lock inside the state lock, which is the permitted order.
  // Refusals give an empty list, the same as having nothing to continue.
  if (gate_.is_task_paused(project) || is_project_active(project)) return {};
  std::vector<RodaVezezuRenderState> changed;
  for (auto& [key, s] : *states) {
    if (s.localId != project) continue;
    if (s.status != "failed" && s.status != "paused" && s.status != "interrupted") continue;
    s.status = "queued";
    s.progress = 0;
    s.error.reset();
    s.updatedAt = render_state_time_now();
    changed.push_back(s);
  }
  if (!changed.empty()) persist_locked(*states);
  return changed;
}

// Checks ready records against the disk. Takes the state lock itself, so callers must not hold it.
void RodaVezezuRenderStore::reconcile_outputs(const std::optional<std::string>& project) {
  auto states = lock_states();
  bool changed = false;
  for (auto& [key, s] : *states) {
    if ((project && s.localId != *project) || s.status != "ready") continue;
    std::error_code ec;
    // The error code keeps the check from throwing; a path that cannot be examined counts as
    // missing, as does a record without a path.
    if (s.outputPath && fs::is_regular_file(*s.outputPath, ec)) continue;
    s.status = "failed";
    s.progress = 0;
    s.outputPath.reset();
    s.error = std::string(kPromoOutputMissing);
    s.updatedAt = render_state_time_now();
    changed = true;
  }
  if (changed) persist_locked(*states);
}

std::vector<RodaVezezuRenderState> RodaVezezuRenderStore::items() {
  reconcile_outputs(std::nullopt);
  auto states = lock_states();
  std::vector<RodaVezezuRenderState> out;
  for (const auto& [key, s] : *states) out.push_back(s);
  // The map is ordered by state key, so the list is sorted again to match the order used in the
  // file.
  std::stable_sort(out.begin(), out.end(), ByProjectThenClip{});
  return out;
}

std::vector<RodaVezezuRenderState> RodaVezezuRenderStore::items_for(const std::string& project) {
  reconcile_outputs(project);
  auto states = lock_states();
  std::vector<RodaVezezuRenderState> out;
  for (const auto& [key, s] : *states)
    if (s.localId == project) out.push_back(s);
  std::stable_sort(out.begin(), out.end(), ByProjectThenClip{});
  return out;
}

// Unlike the list methods it does not check the disk, so a ready record is returned as stored even
// if its output has since gone.
std::optional<RodaVezezuRenderState> RodaVezezuRenderStore::state_for(const std::string& project,
                                                                      const std::string& clip) {
  auto states = lock_states();
  auto it = states->find(state_key(project, clip));
  if (it == states->end()) return std::nullopt;
  return it->second;
}

std::expected<void, common::Error> RodaVezezuRenderStore::remove_project(const std::string& project) {
  // The worker count is checked first, since a job can be running before its record says
  // "rendering". The record check below covers the reverse case.
  if (is_project_active(project))
    return std::unexpected(
        common::Error::busy("Wait for the active RodaVezezu render to stop before deleting this project"));
  auto states = states_.lock();
  if (!states) return std::unexpected(common::Error::failed("poisoned lock: another task failed inside"));
  for (const auto& [key, s] : **states) {
    if (s.localId == project && s.status == "rendering")
      return std::unexpected(common::Error::busy(
          std::string("Wait for the active RodaVezezu render to finish before deleting this project")));
  }
  std::erase_if(**states, [&](const auto& entry) { return entry.second.localId == project; });
  persist_locked(**states);
  return {};
}

bool RodaVezezuRenderStore::is_project_active(const std::string& project) {
  auto workers = lock_workers();
  auto it = workers->find(project);
  return it != workers->end() && it->second > 0;
}

std::vector<std::string> RodaVezezuRenderStore::active_project_ids() {
  auto workers = lock_workers();
  std::vector<std::string> out;
  for (const auto& [project, count] : *workers) out.push_back(project);
  return out;
}

void RodaVezezuRenderStore::migrate_legacy_states(ClipRenderQueue& queue) {
  auto promo = [](const ClipRenderState& s) { return s.clipId.starts_with(kPromoClipPrefix); };
  const auto legacy = queue.items_where(promo);
  if (legacy.empty()) return;
  auto states = lock_states();
  // The merge works on a copy, so a failed write leaves the stored map and the queue untouched.
  States merged = *states;
  for (auto s : legacy) {
    s.previewPath.reset();
    s.previewRequired = false;
    const std::string key = state_key(s.localId, s.clipId);
    auto it = merged.find(key);
    // On equal times the stored record stays.
    if (it == merged.end() || s.updatedAt > it->second.updatedAt) merged.insert_or_assign(key, std::move(s));
  }
  std::vector<RodaVezezuRenderState> items;
  for (const auto& [key, s] : merged) items.push_back(s);
  if (auto written = common::files::write_atomically(path_, write_promo_render_states(std::move(items))); !written) {
    log_.write_line("error", "roda-vezezu-render",
                    "failed to migrate legacy RodaVezezu render state: " + written.error().message());
    return;
  }
  *states = std::move(merged);
  // The queue is emptied only after the records are on disk and in the map, and with the state
  // lock released, so the two locks are not held together here.
  states.release();
  queue.drain_items_where(promo);
}

}  // namespace render
