#include "runtime/task_pause_session.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "common/files/atomic_file.hpp"
#include "common/internal_error.hpp"
#include "common/json/json_record.hpp"
#include "common/files/paths.hpp"
#include "common/time_util.hpp"
#include "state/task_store.hpp"
#include "state/task_store_codec.hpp"
#include "runtime/task_runner.hpp"
#include "runtime/runtime.hpp"
#include "runtime/worker_process.hpp"

namespace fs = std::filesystem;
using common::json::Presence;

namespace common::json {

template <>
struct RecordDef<runtime::PauseSession> {
  static const RecordDefinition<runtime::PauseSession>& get() {
    using S = runtime::PauseSession;
    static const RecordDefinition<S> def = [] {
      RecordDefinition<S> d;
      d.name = "PauseSession";
      d.fields.push_back(field("taskIds", &S::taskIds, Presence::Required));
      d.fields.push_back(field("globalTaskIds", &S::globalTaskIds));
      d.fields.push_back(field("groupsRecorded", &S::groupsRecorded));
      d.fields.push_back(field("globalPaused", &S::globalPaused));
      d.fields.push_back(field("analysisTaskIds", &S::analysisTaskIds, Presence::Required));
      d.fields.push_back(field("analysisOrderPreserved", &S::analysisOrderPreserved));
      d.fields.push_back(field("importTaskIds", &S::importTaskIds, Presence::Required));
      // Whole task records, read as strictly as in the state file: one bad record fails the file.
      d.fields.push_back(field("copySources", &S::copySources));
      return d;
    }();
    return def;
  }
};

template <>
struct RecordDef<runtime::TaskProcessingState> {
  static const RecordDefinition<runtime::TaskProcessingState>& get() {
    using S = runtime::TaskProcessingState;
    static const RecordDefinition<S> def = [] {
      RecordDefinition<S> d;
      d.name = "TaskProcessingState";
      d.fields.push_back(field("phase", &S::phase, Presence::Required));
      d.fields.push_back(field("taskIds", &S::taskIds, Presence::Required));
      d.fields.push_back(field("globalTaskIds", &S::globalTaskIds, Presence::Required));
      d.fields.push_back(field("analysisTaskIds", &S::analysisTaskIds, Presence::Required));
      return d;
    }();
    return def;
  }
};

}  // namespace common::json

namespace runtime {
namespace {

constexpr const char* kFileName = "paused-tasks.json";

void remove_id(std::vector<std::string>& ids, const std::string& id) { std::erase(ids, id); }
bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}
void append_unique(std::vector<std::string>& ids, const std::string& id) {
  if (!contains(ids, id)) ids.push_back(id);
}

std::expected<common::threads::RwLock::Guard, common::Error> write_lock(PauseGate& gate) {
  auto guard = gate.admission().write();
  if (!guard) return std::unexpected(common::Error::failed(std::string(kPoisonedLock)));
  return std::move(*guard);
}

std::expected<fs::path, common::Error> session_path(const PauseGate& gate) {
  auto dir = gate.folders().data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / kFileName;
}

// A copy of the in-memory session; a broken mutex is the poisoned-lock error.
std::expected<PauseSession, common::Error> copy_session(const PauseGate& gate) {
  auto guard = gate.session_mutex().lock();
  if (!guard) return std::unexpected(common::Error::failed(std::string(kPoisonedLock)));
  return **guard;
}

std::expected<void, common::Error> store_session(PauseGate& gate, PauseSession s) {
  if (!gate.replace_session(std::move(s))) return std::unexpected(common::Error::failed(std::string(kPoisonedLock)));
  return {};
}

// The stored session; the reason when the file is too large, unreadable, not UTF-8 or does not
// parse. The program writes a few kilobytes per paused project, never this much.
constexpr uintmax_t kMaxSessionBytes = 64u << 20;

std::expected<PauseSession, std::string> read_session_file(const fs::path& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (!ec && size > kMaxSessionBytes)
    return std::unexpected("the file is larger than " + std::to_string(kMaxSessionBytes >> 20) + " MiB");
  auto text = common::files::read_state_text(path);
  if (!text) return std::unexpected(text.error().message());
  if (!*text) return std::unexpected(std::string("No such file or directory"));
  auto parsed = read_session_text(**text);
  if (!parsed) return std::unexpected(parsed.error().message());
  return std::move(*parsed);
}

// A damaged session file must not stop all work: it is kept as "<name>.corrupt", named on
// standard error, and the program starts running with an empty session. The file stays until
// the next change of the session replaces it. The line is the error, for the start-up's log.
std::expected<void, common::Error> set_aside(PauseGate& gate, const fs::path& path, const std::string& reason) {
  const std::string line = "failed to parse Kestrova state file " + path.string() + ": " + reason;
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  common::files::keep_corrupt_copy(path);
  if (auto stored = store_session(gate, PauseSession{}); !stored) return stored;
  gate.phase.store(kRunning);
  gate.native_cancel.store(0);
  gate.notify_changed();
  return std::unexpected(common::Error::failed(line));
}

}  // namespace

void PauseSession::retain_tasks(const std::function<bool(const std::string&)>& keep) {
  for (auto* list : {&taskIds, &globalTaskIds, &analysisTaskIds, &importTaskIds})
    std::erase_if(*list, [&](const std::string& id) { return !keep(id); });
  std::erase_if(copySources, [&](const auto& entry) { return !keep(entry.first); });
}

void PauseSession::preserve_analysis_order(const std::vector<std::string>& queue_order,
                                           const std::vector<std::pair<std::string, std::string>>& created_at_by_id) {
  const std::vector<std::string> reference = analysisOrderPreserved ? analysisTaskIds : queue_order;
  auto rank = [&](const std::string& id) -> std::optional<size_t> {
    auto it = std::find(reference.begin(), reference.end(), id);
    if (it == reference.end()) return std::nullopt;
    return static_cast<size_t>(it - reference.begin());
  };
  auto created = [&](const std::string& id) -> std::optional<std::string> {
    for (const auto& [local_id, at] : created_at_by_id)
      if (local_id == id) return at;
    return std::nullopt;
  };
  std::stable_sort(analysisTaskIds.begin(), analysisTaskIds.end(), [&](const std::string& a, const std::string& b) {
    const auto ra = rank(a), rb = rank(b);
    if (ra.has_value() != rb.has_value()) return ra.has_value();  // ranked ids first
    if (ra && *ra != *rb) return *ra < *rb;
    const auto ca = created(a), cb = created(b);
    if (ca.has_value() != cb.has_value()) return !ca.has_value();  // ids without a record first
    return ca && *ca < *cb;
  });
  analysisTaskIds.erase(std::unique(analysisTaskIds.begin(), analysisTaskIds.end()), analysisTaskIds.end());
  analysisOrderPreserved = true;
}

std::string write_session_text(const PauseSession& session) { return common::json::write_pretty(session); }

std::expected<PauseSession, common::Error> read_session_text(std::string_view text) {
  auto parsed = common::json::read_text<PauseSession>(text);
  if (!parsed) return std::unexpected(common::Error::invalid_input(parsed.error().message));
  return *parsed;
}

std::string write_state_text(const TaskProcessingState& state) { return common::json::write_compact(state); }

PauseSession session(const PauseGate& gate) {
  auto copy = copy_session(gate);
  if (!copy) throw common::InternalError("task pause state poisoned");
  return *copy;
}

std::expected<void, common::Error> persist_session(const PauseGate& gate, const PauseSession& session) {
  auto path = session_path(gate);
  if (!path) return std::unexpected(path.error());
  std::string text;
  try {
    text = write_session_text(session);
  } catch (const std::exception& e) {
    return std::unexpected(common::Error::failed(e.what()));
  }
  return common::files::write_atomically(*path, text);
}

std::expected<void, common::Error> begin_pause(runtime::Runtime& rt) {
  PauseGate& gate = rt.pause;
  {
    auto lock = write_lock(gate);
    if (!lock) return std::unexpected(lock.error());
    uint8_t seen = gate.phase.load(std::memory_order_acquire);
    if (!(seen == kRunning || seen == kPauseFailed) || !gate.phase.compare_exchange_strong(seen, kPausing))
      return std::unexpected(common::Error::busy("Task processing is already paused or changing state."));
    gate.native_cancel.store(1);
    rt.workers.paused.store(true, std::memory_order_release);
    gate.notify_changed();
  }
  // No worker process runs while all work pauses. Stopping a tree may take seconds, so it
  // happens outside the admission lock; a worker that cannot be stopped fails the attempt.
  return rt.workers.terminate_owned(std::nullopt);
}

std::expected<void, common::Error> save_session(PauseGate& gate, const PauseSession& session) {
  auto lock = write_lock(gate);
  if (!lock) return std::unexpected(lock.error());
  // The session becomes current only once its file is written.
  if (auto saved = persist_session(gate, session); !saved) return saved;
  return store_session(gate, session);
}

std::expected<void, common::Error> finish_pause(PauseGate& gate, PauseSession session) {
  auto lock = write_lock(gate);
  if (!lock) return std::unexpected(lock.error());
  session.globalPaused = false;
  if (auto saved = persist_session(gate, session); !saved) return saved;
  if (auto stored = store_session(gate, std::move(session)); !stored) return stored;
  gate.native_cancel.store(0);
  gate.phase.store(kRunning);
  return {};
}

std::expected<void, common::Error> save_task_session(PauseGate& gate, const PauseSession& session) {
  auto lock = write_lock(gate);
  if (!lock) return std::unexpected(lock.error());
  if (auto saved = persist_session(gate, session); !saved) return saved;
  return store_session(gate, session);
}

std::expected<TaskPauseUpdate, common::Error> update_task_session(runtime::Runtime& rt, PauseWorkView& view,
                                                                  runtime::TaskRuntime& tasks,
                                                                  const std::string& task_id) {
  auto lock = write_lock(rt.pause);
  if (!lock) return std::unexpected(lock.error());
  auto current = copy_session(rt.pause);
  if (!current) return std::unexpected(current.error());
  TaskPauseUpdate update;
  PauseSession& s = update.session;
  s = std::move(*current);
  const auto task = view.task(task_id);
  if (!task) return std::unexpected(common::Error::not_found("Task not found"));
  const std::vector<std::string> order = view.queue_ordered_task_ids();
  const bool running = tasks.is_running(task_id);
  update.analysis_work = running || view.queue_active_or_pending(task_id);
  update.import_work = task->has_url_import && (view.import_running(task_id) || view.import_waiting_handover(task_id));
  const bool render_work = view.render_items_pending(task_id);
  if (!render_work && !view.render_active(task_id) && !update.analysis_work && !update.import_work &&
      !contains(s.taskIds, task_id)) {
    return std::unexpected(common::Error::invalid_input("This project has no work to pause."));
  }
  update.stop_local_ai = running && state::uses_local_ai(task->llm_mode);
  if (auto source = view.queue_copy_source(task_id)) s.copySources[task_id] = *source;
  append_unique(s.taskIds, task_id);
  if (update.analysis_work) append_unique(s.analysisTaskIds, task_id);
  if (update.import_work && !update.analysis_work) append_unique(s.importTaskIds, task_id);
  std::vector<std::pair<std::string, std::string>> created;
  for (const auto& t : view.tasks()) created.emplace_back(t.local_id, t.created_at);
  s.preserve_analysis_order(order, created);
  s.groupsRecorded = true;
  s.globalPaused = false;
  if (auto saved = persist_session(rt.pause, s); !saved) return std::unexpected(saved.error());
  if (auto stored = store_session(rt.pause, s); !stored) return std::unexpected(stored.error());
  lock->release();
  // The project's worker processes stop with it. A stop that fails is reported; the project
  // stays paused, and pausing it again tries the stop again.
  if (auto stopped = rt.workers.terminate_owned(task_id); !stopped) return std::unexpected(stopped.error());
  return update;
}

std::expected<void, common::Error> finish_continue_for(runtime::Runtime& rt, const std::vector<std::string>& task_ids) {
  PauseGate& gate = rt.pause;
  auto lock = write_lock(gate);
  if (!lock) return std::unexpected(lock.error());
  auto current = copy_session(gate);
  if (!current) return std::unexpected(current.error());
  PauseSession s = std::move(*current);
  for (const auto& id : task_ids) {
    for (auto* list : {&s.taskIds, &s.globalTaskIds, &s.analysisTaskIds, &s.importTaskIds}) remove_id(*list, id);
    s.copySources.erase(id);
  }
  s.groupsRecorded = true;
  s.globalPaused = false;
  if (!s.taskIds.empty()) {
    if (auto saved = persist_session(gate, s); !saved) return saved;
  } else {
    auto path = session_path(gate);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec) return std::unexpected(common::Error::failed(ec.message()));
  }
  if (auto stored = store_session(gate, std::move(s)); !stored) return stored;
  gate.native_cancel.store(0);
  rt.workers.paused.store(false, std::memory_order_release);
  gate.phase.store(kRunning);
  return {};
}

std::expected<std::string, common::Error> with_exclusive_admission(PauseGate& gate, PauseWorkView& view,
                                                                   runtime::TaskRuntime& tasks,
                                                                   const std::string& task_id, double duration_sec,
                                                                   const fs::path& video) {
  const std::string prefix = "Source recovery: ";
  auto lock = gate.admission().try_write();
  if (!lock) return std::unexpected(common::Error::busy("Task processing is starting. Try again after it has paused."));
  const auto task = view.task(task_id);
  if (!task) return std::unexpected(common::Error::not_found(prefix + "This project no longer exists."));
  auto current = copy_session(gate);
  if (!current) return std::unexpected(current.error());
  if (task->has_url_import || contains(current->importTaskIds, task_id))
    return std::unexpected(common::Error::invalid_input(
        prefix + "Retry this URL import to restore its video, or create a project from a local video."));
  static const std::vector<std::string> kBusyStatuses = {"queued",    "created",     "running",
                                                         "uploading", "transcoding", "downloading"};
  const bool has_work = tasks.is_running(task_id) || view.queue_active_or_pending(task_id) ||
                        view.import_running(task_id) || view.render_active(task_id) ||
                        view.render_items_pending(task_id) || contains(kBusyStatuses, task->status);
  if (has_work)
    return std::unexpected(common::Error::busy(
        prefix + "Pause this project's analysis and rendering before locating its original video."));
  std::error_code ec;
  if (!task->source_video_path.empty() && fs::is_regular_file(task->source_video_path, ec))
    return std::unexpected(common::Error::invalid_input(
        prefix + "The original video is already available. Refresh the project to continue."));
  if (const auto expected = view.expected_duration(task_id); expected && std::abs(*expected - duration_sec) > 1.0)
    return std::unexpected(common::Error::invalid_input(
        prefix +
        "This video's duration does not match the project. Select the same original video to preserve your edits."));
  if (auto ok = view.ensure_recoverable_source_location(video, task_id); !ok) return std::unexpected(ok.error());
  auto updated = view.relink_source(task_id, video, duration_sec);
  if (!updated) return std::unexpected(updated.error());
  if (!*updated) return std::unexpected(common::Error::not_found(prefix + "This project no longer exists."));
  return **updated;
}

std::expected<void, common::Error> restore(PauseGate& gate) {
  auto path = session_path(gate);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) return {};
  gate.phase.store(kPaused);
  gate.native_cancel.store(1);
  gate.notify_changed();
  auto parsed = read_session_file(*path);
  if (!parsed) return set_aside(gate, *path, parsed.error());
  PauseSession s = std::move(*parsed);
  if (!s.groupsRecorded) {
    s.globalTaskIds = s.taskIds;
    s.groupsRecorded = true;
  }
  const bool global = s.globalPaused;
  if (auto stored = store_session(gate, std::move(s)); !stored) return stored;
  if (global) {
    gate.phase.store(kPaused);
    gate.native_cancel.store(1);
  } else {
    gate.phase.store(kRunning);
    gate.native_cancel.store(0);
  }
  return {};
}

}  // namespace runtime
