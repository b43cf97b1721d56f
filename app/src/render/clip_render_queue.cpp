#include "render/clip_render_queue.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <thread>
#include <tuple>

#include "common/files/atomic_file.hpp"
#include "common/files/quiet_files.hpp"
#include "common/internal_error.hpp"
#include "common/json/json_record.hpp"
#include "render/render_state_codec.hpp"
#include "common/log/logger.hpp"
#include "runtime/task_cancel.hpp"
#include "runtime/task_pause.hpp"


namespace render {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPoisoned = "clip render queue poisoned";
constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
constexpr double kRenderingProgress = 0.08;
constexpr std::chrono::milliseconds kRemovalPoll{50};

using common::files::is_file;

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

ClipRenderState queued_state(const std::string& local_id, const std::string& clip_id, const std::string& output) {
  ClipRenderState s;
  s.localId = local_id;
  s.clipId = clip_id;
  s.status = "queued";
  if (!output.empty()) s.outputPath = output;
  s.updatedAt = render_state_time_now();
  return s;
}

void stamp(ClipRenderState& s, std::string status) {
  s.status = std::move(status);
  s.error.reset();
  s.updatedAt = render_state_time_now();
}

// Appends the job unless an equal one waits already.
void append_job(std::deque<ClipRenderJob>& jobs, ClipRenderJob job) {
  if (std::find(jobs.begin(), jobs.end(), job) == jobs.end()) jobs.push_back(std::move(job));
}

}  // namespace

std::string state_key(std::string_view local_id, std::string_view clip_id) {
  std::string key(local_id);
  key.push_back('\0');
  key.append(clip_id);
  return key;
}

bool known_clip_render_status(std::string_view status) {
  for (std::string_view known :
       {"queued", "rendering", "paused", "interrupted", "ready", "failed", "stale", "scheduled"})
    if (status == known) return true;
  return false;
}

std::string render_state_time_now() {
  const auto now = std::chrono::system_clock::now();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(nanos / 1'000'000'000);
  long fraction = static_cast<long>(nanos % 1'000'000'000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = base;
  if (fraction != 0) {
    int digits = 9;
    while (digits > 3 && fraction % 1000 == 0) {
      fraction /= 1000;
      digits -= 3;
    }
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%0*ld", digits, fraction);
    out += frac;
  }
  return out + "+00:00";
}

nlohmann::ordered_json clip_render_state_json(const ClipRenderState& state) { return common::json::write_json(state); }

std::expected<PersistedQueue, common::Error> read_persisted_queue(std::string_view text) {
  auto read = common::json::read_text<PersistedQueue>(text);
  if (!read) return std::unexpected(common::Error::invalid_input(read.error().message));
  for (const auto& item : read->items) {
    if (!known_clip_render_status(item.status))
      return std::unexpected(
          common::Error::invalid_input("unknown clip render status " + common::json::debug_quote(item.status)));
  }
  return std::move(*read);
}

std::string write_persisted_queue(const PersistedQueue& queue) { return common::json::write_pretty(queue); }

ClipRenderQueue::ClipRenderQueue(fs::path path, const runtime::PauseGate& gate, common::log::LogSink log)
    : path_(std::move(path)), gate_(gate), log_(std::move(log)) {
  auto damaged = [this](const std::string& reason) {
    log_.write_line("warn", "clip-render", "failed to read clip render queue " + path_.string() + ": " + reason);
    common::files::keep_corrupt_copy(path_);
  };
  PersistedQueue loaded;
  auto text = common::files::read_state_text(path_);
  if (!text) {
    damaged(text.error().message());
  } else if (*text) {
    if (auto parsed = read_persisted_queue(**text))
      loaded = std::move(*parsed);
    else
      damaged(parsed.error().message());
  }
  auto guard = lock();
  bool duplicate = false;
  for (auto& item : loaded.items) {
    if (item.status == "queued" || item.status == "rendering") {
      item.status = "interrupted";
      item.progress = 0;
      item.error = std::string(kClosedWhileRendering);
    }
    const std::string key = state_key(item.localId, item.clipId);
    duplicate = duplicate || guard->states.contains(key);
    guard->states.insert_or_assign(key, std::move(item));
  }
  if (duplicate) damaged("a clip is listed more than once; the later record is kept");
  guard->paused_order = std::move(loaded.pausedOrder);
  persist_locked(*guard);
}

ClipRenderQueue::Guard ClipRenderQueue::lock() {
  auto guard = inner_.lock();
  if (!guard) throw common::InternalError(std::string(kPoisoned));
  return std::move(*guard);
}

bool ClipRenderQueue::paused(const std::string& local_id) const { return gate_.is_task_paused(local_id); }

void ClipRenderQueue::persist_locked(const Inner& inner) const {
  PersistedQueue out;
  for (const auto& [key, state] : inner.states) out.items.push_back(state);
  std::stable_sort(out.items.begin(), out.items.end(), ByProjectThenClip{});
  for (const auto& key : inner.paused_order) {
    auto it = inner.states.find(key);
    if (it != inner.states.end() && it->second.status == "paused") out.pausedOrder.push_back(key);
  }
  if (auto written = common::files::write_atomically(path_, write_persisted_queue(out)); !written)
    log_.write_line("warn", "clip-render", "failed to persist clip render queue: " + written.error().message());
}

bool ClipRenderQueue::reconcile_locked(Inner& inner, const std::optional<std::string>& local_id) {
  bool changed = false;
  for (auto& [key, s] : inner.states) {
    if (local_id && s.localId != *local_id) continue;
    if (s.status != "ready" && s.status != "stale") continue;
    if (s.status == "stale" && !s.outputPath) continue;
    const bool master = s.outputPath && is_file(*s.outputPath);
    const bool preview = !s.previewRequired || (s.previewPath && is_file(*s.previewPath));
    if (master && preview) continue;
    s.status = "stale";
    s.progress = 0;
    s.outputPath.reset();
    s.previewPath.reset();
    s.error = std::string(master ? kPreviewMissing : kMasterMissing);
    s.updatedAt = render_state_time_now();
    changed = true;
  }
  if (changed) persist_locked(inner);
  return changed;
}

std::vector<ClipRenderState> ClipRenderQueue::items() {
  reconcile_locked(*lock(), std::nullopt);
  auto guard = lock();
  std::vector<ClipRenderState> out;
  for (const auto& [key, s] : guard->states) out.push_back(s);
  std::stable_sort(out.begin(), out.end(), ByProjectThenClip{});
  return out;
}

std::vector<ClipRenderState> ClipRenderQueue::items_for(const std::string& local_id) {
  reconcile_locked(*lock(), local_id);
  auto guard = lock();
  std::vector<ClipRenderState> out;
  for (const auto& [key, s] : guard->states)
    if (s.localId == local_id) out.push_back(s);
  std::stable_sort(out.begin(), out.end(), ByProjectThenClip{});
  return out;
}

std::vector<ClipRenderState> ClipRenderQueue::items_where(const std::function<bool(const ClipRenderState&)>& keep) {
  auto guard = lock();
  std::vector<ClipRenderState> out;
  for (const auto& [key, s] : guard->states)
    if (keep(s)) out.push_back(s);
  return out;
}

std::optional<ClipRenderState> ClipRenderQueue::state_for(const std::string& local_id, const std::string& clip_id) {
  auto guard = lock();
  auto it = guard->states.find(state_key(local_id, clip_id));
  if (it == guard->states.end()) return std::nullopt;
  return it->second;
}

bool ClipRenderQueue::is_project_active(const std::string& local_id) {
  auto guard = lock();
  return guard->active && guard->active->localId == local_id;
}

std::optional<ClipRenderJob> ClipRenderQueue::active_job() { return lock()->active; }

bool ClipRenderQueue::has_work() {
  auto guard = lock();
  return guard->active || !guard->jobs.empty();
}

ClipRenderState ClipRenderQueue::enqueue(const std::string& l, const std::string& c, const std::string& output) {
  auto guard = lock();
  Inner& in = *guard;
  const std::string key = state_key(l, c);
  auto it = in.states.find(key);
  if (paused(l)) {
    if (it != in.states.end() && it->second.status == "ready") return it->second;
    if (it == in.states.end()) it = in.states.emplace(key, queued_state(l, c, output)).first;
    stamp(it->second, "paused");
    persist_locked(in);
    return it->second;
  }
  if (it != in.states.end() && (it->second.status == "paused" || it->second.status == "interrupted"))
    return it->second;
  const ClipRenderJob job{l, c};
  const bool waits = std::find(in.jobs.begin(), in.jobs.end(), job) != in.jobs.end();
  if (in.active == job) {
    if (it == in.states.end()) return queued_state(l, c, output);
    if (it->second.status == "stale" && !waits) {
      in.jobs.push_back(job);
      persist_locked(in);
    }
    return it->second;
  }
  if (waits) return it != in.states.end() ? it->second : queued_state(l, c, output);
  ClipRenderState fresh = queued_state(l, c, output);
  if (paused(l))
    fresh.status = "paused";
  else
    in.jobs.push_back(job);
  in.states.insert_or_assign(key, fresh);
  persist_locked(in);
  return fresh;
}

std::optional<std::pair<ClipRenderJob, ClipRenderState>> ClipRenderQueue::take_next_if_idle() {
  auto guard = lock();
  Inner& in = *guard;
  if (in.active) return std::nullopt;
  for (auto job = in.jobs.begin(); job != in.jobs.end(); ++job) {
    const std::string key = state_key(job->localId, job->clipId);
    auto it = in.states.find(key);
    if (paused(job->localId) || in.removing.contains(job->localId) ||
        (it != in.states.end() && it->second.status == "paused"))
      continue;
    if (it == in.states.end()) it = in.states.emplace(key, queued_state(job->localId, job->clipId, "")).first;
    ClipRenderState& s = it->second;
    s.progress = std::isnan(s.progress) ? kRenderingProgress : std::max(s.progress, kRenderingProgress);
    stamp(s, "rendering");
    ClipRenderJob taken = *job;
    in.jobs.erase(job);
    in.active = taken;
    persist_locked(in);
    return std::pair{std::move(taken), s};
  }
  return std::nullopt;
}

ClipRenderState ClipRenderQueue::finish(const std::string& l, const std::string& c, const std::string& status,
                                        double progress, const std::optional<std::string>& output,
                                        const std::optional<PreviewPair>& preview,
                                        const std::optional<std::string>& error) {
  auto guard = lock();
  Inner& in = *guard;
  const bool active = in.active == ClipRenderJob{l, c};
  const std::string key = state_key(l, c);
  auto it = in.states.find(key);
  if (it == in.states.end()) it = in.states.emplace(key, queued_state(l, c, output.value_or(""))).first;
  ClipRenderState& s = it->second;
  if (s.status == "paused" || paused(l)) {
    stamp(s, "paused");
  } else {
    // A clip changed while it rendered keeps its stale state; its second job renders it again.
    if (status == "ready" && active && s.status == "stale") {
      s.progress = 0;
    } else {
      s.status = status;
      s.progress = progress;
    }
    if (output) s.outputPath = output;
    if (preview) {
      s.previewRequired = preview->required;
      s.previewPath = preview->path;
    }
    s.error = error;
    s.updatedAt = render_state_time_now();
  }
  if (active) in.active.reset();
  persist_locked(in);
  return s;
}

ClipRenderState ClipRenderQueue::mark_failed(const std::string& l, const std::string& c, const common::Error& error) {
  if (runtime::interruption_reason(error, &gate_))
    return finish(l, c, "interrupted", 0, std::nullopt, std::nullopt, std::nullopt);
  return finish(l, c, "failed", 0, std::nullopt, std::nullopt, error.message());
}

std::optional<ClipRenderState> ClipRenderQueue::mark_stale(const std::string& l, const std::string& c) {
  auto guard = lock();
  auto it = guard->states.find(state_key(l, c));
  if (it == guard->states.end()) return std::nullopt;
  if (it->second.status == "paused") return it->second;
  it->second.progress = 0;
  stamp(it->second, "stale");
  persist_locked(*guard);
  return it->second;
}

std::pair<ClipRenderState, bool> ClipRenderQueue::mark_ready_if_changed_with_preview(
    const std::string& l, const std::string& c, const std::string& output, bool preview_required,
    const std::optional<std::string>& preview_path) {
  {
    auto guard = lock();
    auto it = guard->states.find(state_key(l, c));
    if (it != guard->states.end()) {
      const ClipRenderState& s = it->second;
      if (s.status == "ready" && s.progress == 1.0 && s.outputPath == output && s.previewRequired == preview_required &&
          s.previewPath == preview_path && !s.error)
        return {s, false};
    }
  }
  return {finish(l, c, "ready", 1.0, output, PreviewPair{preview_required, preview_path}, std::nullopt), true};
}

std::vector<ClipRenderState> ClipRenderQueue::pause_projects(const std::optional<std::string>& local_id) {
  auto guard = lock();
  Inner& in = *guard;
  auto of_project = [&](const std::string& id) { return !local_id || id == *local_id; };
  std::vector<std::string> order;
  if (in.active && of_project(in.active->localId)) order.push_back(state_key(in.active->localId, in.active->clipId));
  for (const auto& job : in.jobs)
    if (of_project(job.localId)) order.push_back(state_key(job.localId, job.clipId));
  std::set<std::string> job_keys;
  for (const auto& job : in.jobs) job_keys.insert(state_key(job.localId, job.clipId));
  if (in.active) job_keys.insert(state_key(in.active->localId, in.active->clipId));
  std::vector<ClipRenderState> changed;
  for (auto& [key, s] : in.states) {
    if (!of_project(s.localId)) continue;
    if (s.status != "queued" && s.status != "rendering" && !job_keys.contains(key)) continue;
    stamp(s, "paused");
    changed.push_back(s);
  }
  std::erase_if(in.jobs, [&](const ClipRenderJob& job) { return of_project(job.localId); });
  std::stable_sort(changed.begin(), changed.end(), [](const ClipRenderState& a, const ClipRenderState& b) {
    return std::tie(a.updatedAt, a.localId, a.clipId) < std::tie(b.updatedAt, b.localId, b.clipId);
  });
  for (const auto& s : changed) order.push_back(state_key(s.localId, s.clipId));
  order.insert(order.end(), in.paused_order.begin(), in.paused_order.end());
  std::vector<std::string> kept;
  for (auto& key : order) {
    auto it = in.states.find(key);
    if (it == in.states.end() || it->second.status != "paused" || contains(kept, key)) continue;
    kept.push_back(std::move(key));
  }
  in.paused_order = std::move(kept);
  persist_locked(in);
  return changed;
}

std::vector<ClipRenderState> ClipRenderQueue::resume_pause_group(const std::vector<std::string>& projects,
                                                                 const std::vector<std::string>& deferred) {
  auto guard = lock();
  Inner& in = *guard;
  std::vector<ClipRenderState> changed;
  for (auto& [key, s] : in.states) {
    if (s.status != "paused" || !contains(projects, s.localId)) continue;
    if (in.active && in.active->localId == s.localId) continue;
    stamp(s, "queued");
    changed.push_back(s);
  }
  // The saved paused order first (a key listed twice keeps its last place), then by project and clip.
  std::map<std::string, uint64_t> position;
  for (uint64_t i = 0; i < in.paused_order.size(); ++i) position[in.paused_order[i]] = i;
  auto key_of = [&](const ClipRenderState& s) {
    auto it = position.find(state_key(s.localId, s.clipId));
    return std::tuple(it == position.end() ? UINT64_MAX : it->second, s.localId, s.clipId);
  };
  std::stable_sort(changed.begin(), changed.end(),
                   [&](const ClipRenderState& a, const ClipRenderState& b) { return key_of(a) < key_of(b); });
  for (const auto& s : changed) {
    if (!contains(deferred, s.localId)) append_job(in.jobs, {s.localId, s.clipId});
    std::erase(in.paused_order, state_key(s.localId, s.clipId));
  }
  persist_locked(in);
  return changed;
}

std::vector<ClipRenderState> ClipRenderQueue::continue_interrupted(const std::string& local_id) {
  auto guard = lock();
  Inner& in = *guard;
  if (paused(local_id) || (in.active && in.active->localId == local_id)) return {};
  std::vector<ClipRenderState> changed;
  for (auto& [key, s] : in.states) {
    if (s.localId != local_id || (s.status != "paused" && s.status != "interrupted")) continue;
    append_job(in.jobs, {s.localId, s.clipId});
    s.progress = 0;
    stamp(s, "queued");
    changed.push_back(s);
  }
  if (!changed.empty()) persist_locked(in);
  return changed;
}

std::vector<ClipRenderState> ClipRenderQueue::begin_removal(const std::string& local_id) {
  auto guard = lock();
  Inner& in = *guard;
  in.removing.insert(local_id);
  std::vector<ClipRenderState> changed;
  const auto before = in.jobs.size();
  std::erase_if(in.jobs, [&](const ClipRenderJob& job) {
    if (job.localId != local_id) return false;
    auto it = in.states.find(state_key(job.localId, job.clipId));
    if (it != in.states.end() && (it->second.status == "queued" || it->second.status == "scheduled")) {
      stamp(it->second, "interrupted");
      changed.push_back(it->second);
    }
    return true;
  });
  if (in.jobs.size() != before) persist_locked(in);
  return changed;
}

void ClipRenderQueue::end_removal(const std::string& local_id) {
  auto guard = lock();
  guard->removing.erase(local_id);
}

std::expected<void, common::Error> ClipRenderQueue::remove_project(const std::string& local_id,
                                                                   std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool marked = false;
  for (;;) {
    {
      auto guard = inner_.lock();
      if (!guard) return std::unexpected(common::Error::failed(std::string(kPoisonedLock)));
      Inner& in = **guard;
      if (!(in.active && in.active->localId == local_id)) {
        in.removing.erase(local_id);
        std::erase_if(in.jobs, [&](const ClipRenderJob& job) { return job.localId == local_id; });
        std::erase_if(in.states, [&](const auto& entry) { return entry.second.localId == local_id; });
        persist_locked(in);
        return {};
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        if (marked) in.removing.erase(local_id);
        return std::unexpected(common::Error::busy(std::string(kActiveRenderBlocksDelete)));
      }
      marked = in.removing.insert(local_id).second || marked;
    }
    std::this_thread::sleep_for(kRemovalPoll);
  }
}

std::vector<ClipRenderState> ClipRenderQueue::drain_items_where(
    const std::function<bool(const ClipRenderState&)>& drop) {
  auto guard = lock();
  std::vector<ClipRenderState> removed;
  for (auto it = guard->states.begin(); it != guard->states.end();) {
    if (drop(it->second)) {
      removed.push_back(std::move(it->second));
      it = guard->states.erase(it);
    } else {
      ++it;
    }
  }
  if (!removed.empty()) persist_locked(*guard);
  return removed;
}

}  // namespace render
