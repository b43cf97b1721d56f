/*
 * Pauses one project or all of them, continues paused work, and fails a running project at the
 * page's request. The pause and continue commands wrap the services and hooks in a PauseWork and
 * run under the gate's operation lock, so they never overlap. A pause cancels the work, stops its
 * processes, waits until nothing is busy and only then marks the records. What was paused is kept
 * in the gate's session, which Continue reads to rebuild the jobs. The abort works on the store,
 * queue and runner directly, without that lock.
 */
#include "project/task_pause_commands.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <system_error>
#include <thread>

#include "common/json/json_reader.hpp"
#include "common/log/logger.hpp"
#include "common/text/utf8.hpp"
#include "project/task_progress.hpp"
#include "project/task_queue_front.hpp"
#include "project/task_recovery.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_pause_session.hpp"
#include "runtime/task_runner.hpp"
#include "state/task_store.hpp"

namespace project {

namespace fs = std::filesystem;
using runtime::PauseSession;

namespace {

// The pause between two looks at whether the work has ended; it bounds how late a finished stop is
// noticed.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// std::unique drops only equal neighbours, so the sort has to come first: {b, a, b} becomes {a, b,
// b} and then {a, b}.
void sort_unique(std::vector<std::string>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// The pause gate's operations and the hooks, as one project's pause and continue use them.
class PauseWork {
 public:
  // Only references are kept, so the services and hooks must outlive this object; each command
  // creates it on its own stack.
  PauseWork(const std::shared_ptr<TaskServices>& services, const PauseHooks& hooks)
      : services_(services), s_(*services), hooks_(hooks), rt_(*s_.rt) {}

  void emit(const std::string& event, const nlohmann::ordered_json& payload) const {
    if (s_.emit) s_.emit(event, payload);
  }
  // The runtime writes its state as text; it is parsed back so that the page receives an object
  // and not a string.
  void emit_state() const {
    emit("task-processing-state",
         common::json::parse_or_discarded<nlohmann::ordered_json>(runtime::write_state_text(rt_.pause.state())));
  }
  void emit_all(const std::vector<StateEvent>& events) const {
    for (const auto& [name, payload] : events) emit(name, payload);
  }
  // An absent id stands for the renders of all projects, as the global pause uses it. A hook that
  // is not set counts as nothing to do, here and in the helpers below.
  std::vector<StateEvent> pause_renders(const std::optional<std::string>& id) const {
    return hooks_.pause_renders ? hooks_.pause_renders(id) : std::vector<StateEvent>{};
  }
  bool render_running(const std::optional<std::string>& id) const {
    return hooks_.render_running && hooks_.render_running(id);
  }
  bool import_running(const std::string& id) const { return hooks_.import_running && hooks_.import_running(id); }
  // Takes the hook itself, not its result, so that an unset hook can be answered with an empty
  // list instead of being called.
  std::vector<std::string> list(const std::function<std::vector<std::string>()>& f) const {
    return f ? f() : std::vector<std::string>{};
  }
  std::set<std::string> render_projects() const {
    return hooks_.render_projects ? hooks_.render_projects() : std::set<std::string>{};
  }
  void set_all_tasks_paused(bool value) const {
    if (hooks_.set_all_tasks_paused) hooks_.set_all_tasks_paused(value);
  }
  void kick_renders() const {
    if (hooks_.kick_clip_render_worker) hooks_.kick_clip_render_worker();
  }
  // Having no local AI service counts as stopped; only a stop that was tried and failed is an
  // error.
  std::expected<void, common::Error> stop_local_ai() const {
    if (!s_.local_ai) return {};
    auto stopped = s_.local_ai->stop_checked();
    if (!stopped) return std::unexpected(stopped.error());
    return {};
  }
  // The pairs of id and creation time are what the session needs to order its analysis projects.
  std::vector<std::pair<std::string, std::string>> created_at() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& t : s_.store->tasks()) out.emplace_back(t.localId, t.createdAt);
    return out;
  }
  // Something of the project still runs: its thread, its queue slot, a render, an import or a
  // live activity.
  bool project_busy(const std::string& id) const {
    // The record's status is not consulted: a project can look finished in the store while its
    // thread or a render is still at work.
    return s_.running->is_running(id) || s_.queue->is_active(id) || render_running(id) || import_running(id) ||
           rt_.activities.active_count(id) != 0;
  }
  // Something of any project still runs.
  bool anything_busy() const {
    // Beyond the work of known projects this also counts imports, resource operations and media
    // work that carry no project id, so a global pause waits for those too.
    return s_.running->running_count() != 0 || !s_.queue->ordered_task_ids().empty() || render_running(std::nullopt) ||
           rt_.imports.count.load() != 0 || rt_.resources.active_operations.load() != 0 ||
           !rt_.activities.active_task_ids().empty() || !rt_.media.is_idle();
  }
  // Looks before it sleeps, so idle work costs no delay. There is no time limit, and the calling
  // command holds the operation lock for as long as this blocks.
  void wait_while(const std::function<bool()>& busy) const {
    while (busy()) std::this_thread::sleep_for(kPollInterval);
  }

  const std::shared_ptr<TaskServices>& services_;
  const TaskServices& s_;
  const PauseHooks& hooks_;
  runtime::Runtime& rt_;
};

// The pause gate's view of the store, the queue, imports and renders.
class PauseView : public runtime::PauseWorkView {
 public:
  // Answers the gate's questions from the same services and hooks, so its decisions rest on the
  // live state at the time of each question.
  explicit PauseView(const PauseWork& work) : w_(work) {}
  std::optional<TaskFacts> task(const std::string& id) override {
    auto t = w_.s_.store->task(id);
    if (!t) return std::nullopt;
    return facts(*t);
  }
  std::vector<TaskFacts> tasks() override {
    std::vector<TaskFacts> out;
    for (const auto& t : w_.s_.store->tasks()) out.push_back(facts(t));
    return out;
  }
  std::vector<std::string> queue_ordered_task_ids() override { return w_.s_.queue->ordered_task_ids(); }
  bool queue_active_or_pending(const std::string& id) override { return w_.s_.queue->is_active_or_pending(id); }
  std::optional<state::ClipTask> queue_copy_source(const std::string& id) override {
    // Just copies have an entry in this map; an ordinary analysis is answered with nothing.
    auto sources = w_.s_.queue->copy_sources();
    auto it = sources.find(id);
    if (it == sources.end()) return std::nullopt;
    return it->second;
  }
  bool import_running(const std::string& id) override { return w_.import_running(id); }
  bool import_waiting_handover(const std::string& id) override {
    return contains(w_.list(w_.hooks_.pending_handoff_ids), id);
  }
  bool render_items_pending(const std::string& id) override {
    return w_.hooks_.render_items_pending && w_.hooks_.render_items_pending(id);
  }
  bool render_active(const std::string& id) override { return w_.render_running(id); }
  std::optional<double> expected_duration(const std::string&) override { return std::nullopt; }
  std::expected<void, common::Error> ensure_recoverable_source_location(const fs::path&, const std::string&) override {
    // Pausing has no need to move a source, so both relink operations answer with an error instead
    // of pretending to succeed.
    return std::unexpected(common::Error::failed("Source relink is not handled here"));
  }
  std::expected<std::optional<std::string>, common::Error> relink_source(const std::string&, const fs::path&,
                                                                         double) override {
    return std::unexpected(common::Error::failed("Source relink is not handled here"));
  }

 private:
  static TaskFacts facts(const state::ClipTask& t) {
    // The values are given by position and must follow the field order of TaskFacts; the last one
    // says whether the project has a URL import.
    return {t.localId, t.status, t.llmMode, t.createdAt, t.sourceVideoPath, t.urlImport.has_value()};
  }
  const PauseWork& w_;
};

std::expected<std::optional<state::ClipTask>, common::Error> mark_paused(const TaskServices& s, const std::string& id,
                                                                         bool keep_completed) {
  // With keep_completed a project that finished while the pause was waiting keeps its status,
  // message and error; only the time of the update changes. An empty result is passed on, and the
  // callers take it as nothing to mark.
  auto marked = s.store->update_task(id, [keep_completed](state::ClipTask& t) {
    if (!(keep_completed && t.status == "completed")) {
      t.status = "paused";
      t.message = std::string(kPausedMessage);
      t.error.reset();
    }
    t.updatedAt = state::now_string();
  });
  if (!marked) return std::unexpected(marked.error());
  return std::move(*marked);
}

// ---- pausing one project -------------------------------------------------------------------

class SingleTaskPause {
 public:
  SingleTaskPause(const PauseWork& work, std::string id) : w_(work), id_(std::move(id)) {}

  // Steps 4 to 18; the caller resumes the queue afterwards, whatever happened.
  std::expected<void, common::Error> run() {
    // A refusal by the gate returns before anything of the project has been cancelled or removed.
    PauseView view(w_);
    auto update = runtime::update_task_session(w_.rt_, view, *w_.s_.running, id_);
    if (!update) return std::unexpected(update.error());
    if (w_.s_.clear_import_handoff) w_.s_.clear_import_handoff(id_);
    w_.emit_state();
    // A job that has not started has no thread to cancel; left in the queue, it would run once the
    // caller resumes the queue.
    w_.s_.queue->remove_pending(id_);
    w_.rt_.cancels.request_cancel(id_, false);
    w_.emit_all(w_.pause_renders(id_));
    // The first stop makes the running work end, so the wait below can finish. The second, after
    // the wait, catches a process that was started while the work was winding down.
    if (auto stopped = stop_work(update->stop_local_ai); !stopped) return stopped;
    w_.wait_while([&] { return w_.project_busy(id_); });
    if (auto stopped = stop_work(update->stop_local_ai); !stopped) return stopped;
    if (auto marked = mark(*update); !marked) return marked;
    PauseSession session = std::move(update->session);
    // The job may have completed during the wait. Such a project leaves the analysis list, so a
    // later continue does not queue it again.
    if (auto t = w_.s_.store->task(id_); t && t->status == "completed") std::erase(session.analysisTaskIds, id_);
    // Saved only after the wait and the marking, so the session describes how the project really
    // ended up.
    if (auto saved = runtime::save_task_session(w_.rt_.pause, session); !saved) return std::unexpected(saved.error());
    // The request has done its work once nothing runs; left standing, it would also stop the next
    // run of this project.
    w_.rt_.cancels.clear(id_);
    return {};
  }

 private:
  std::expected<void, common::Error> stop_work(bool stop_local_ai) {
    // Only the processes owned by this project are ended, because other projects may go on
    // running. The local AI is one service for all of them, so it stops only when the gate's
    // update says so.
    if (auto stopped = w_.rt_.workers.terminate_owned(id_); !stopped) return std::unexpected(stopped.error());
    if (stop_local_ai) return w_.stop_local_ai();
    return {};
  }

  std::expected<void, common::Error> mark(const runtime::TaskPauseUpdate& update) {
    // When only renders were paused the record has nothing to say about it and stays untouched.
    if (!update.analysis_work && !update.import_work) return {};
    auto changed = mark_paused(w_.s_, id_, true);
    if (!changed) return std::unexpected(changed.error());
    if (!*changed) return {};
    const state::ClipTask& t = **changed;
    // A paused import is marked in the store but has no node graph to interrupt; a project that
    // completed in the meantime gets neither the graph change nor the event.
    if (update.analysis_work && t.status != "completed") {
      mark_node_graphs_interrupted(w_.rt_.app_paths, {t}, w_.rt_.log_sink());
      emit_progress(w_.s_, id_, t.status, t.message, t.serverJobId, t.progress, std::nullopt);
    }
    return {};
  }

  const PauseWork& w_;
  std::string id_;
};

// ---- pausing everything -------------------------------------------------------------------

// Sets pause_failed when a global pause ends while the phase is still pausing.
class PauseAttemptGuard {
 public:
  explicit PauseAttemptGuard(const PauseWork& work) : w_(work) {}
  ~PauseAttemptGuard() {
    // The exchange succeeds only while the phase is still pausing, so a pause that reached its end
    // is left alone. A failed exchange writes the actual phase into this variable, which is why it
    // is a local copy.
    uint8_t expected = runtime::kPausing;
    if (w_.rt_.pause.phase.compare_exchange_strong(expected, runtime::kPauseFailed)) {
      w_.rt_.pause.notify_changed();
      // Also runs while a failure unwinds: the event is best effort.
      try {
        // An exception that left a destructor would end the process, so whatever the emitter
        // throws is dropped here.
        w_.emit_state();
      } catch (...) {
      }
    }
  }

 private:
  const PauseWork& w_;
};

// Pauses all work in a fixed order: note what is running, write the session, cancel and stop,
// wait, mark the records, then let the gate finish. The snapshot members are filled before the
// phase changes and are merged with the live state afterwards.
class GlobalPause {
 public:
  explicit GlobalPause(const PauseWork& work) : w_(work) {}

  std::expected<void, common::Error> run() {
    // Work can end or leave the queue while the phase changes; a snapshot from before keeps it
    // from being missed.
    take_snapshots();
    // Must be read before begin_pause, which moves the phase on.
    was_failed_ = w_.rt_.pause.phase.load() == runtime::kPauseFailed;
    auto begun = runtime::begin_pause(w_.rt_);
    // Set up before the result is checked, so that a begin that fails halfway also ends as a
    // failed pause.
    PauseAttemptGuard guard(w_);
    if (!begun) return std::unexpected(begun.error());
    for (auto& id : w_.list(w_.hooks_.pending_handoff_ids)) imports_.insert(id);
    record_session();
    // The session is written before the queue is drained and the cancellations are requested, so
    // what was running is on record before it is taken apart.
    if (auto saved = runtime::save_session(w_.rt_.pause, session_); !saved)
      return std::unexpected(common::Error::failed("Unable to save the pause checkpoint: " + saved.error().message()));
    if (w_.s_.clear_import_handoff)
      for (const auto& id : session_.importTaskIds) w_.s_.clear_import_handoff(id);
    w_.emit_state();
    (void)w_.s_.queue->pause_and_drain();
    for (const auto& id : session_.taskIds) w_.rt_.cancels.request_cancel(id, false);
    // Live activities are cancelled as well as the session's projects, because an activity need
    // not belong to a project the session lists.
    for (const auto& id : w_.rt_.activities.active_task_ids()) w_.rt_.cancels.request_cancel(id, false);
    w_.emit_all(w_.pause_renders(std::nullopt));
    // Stopped once to make the work end and once more after the wait, for anything started in
    // between; only then are the cancel requests dropped.
    if (auto stopped = stop_everything(); !stopped) return stopped;
    w_.wait_while([&] { return w_.anything_busy(); });
    if (auto stopped = stop_everything(); !stopped) return stopped;
    w_.rt_.cancels.clear_all();
    if (auto marked = mark_tasks(); !marked) return marked;
    // The stop flags come off once the records are marked. The queue was drained above, so
    // resuming it starts none of the paused jobs.
    w_.rt_.workers.paused.store(false);
    w_.set_all_tasks_paused(false);
    w_.s_.queue->resume();
    if (auto finished = runtime::finish_pause(w_.rt_.pause, session_); !finished)
      return std::unexpected(finished.error());
    return {};
  }

 private:
  void take_snapshots() {
    order_ = w_.s_.queue->ordered_task_ids();
    copies_ = w_.s_.queue->copy_sources();
    running_ = w_.s_.running->running_ids();
    for (auto& id : w_.list(w_.hooks_.active_import_ids)) imports_.insert(id);
    renders_ = w_.render_projects();
  }

  void record_session() {
    // Starts from the stored session, so projects that were paused one by one stay in it with
    // their groups.
    session_ = runtime::session(w_.rt_.pause);
    // These ids were paused earlier. They are not sorted into groups again and do not join the
    // global list: with "a" paused before and "b" running now, taskIds becomes {a, b} but
    // globalTaskIds gains only "b".
    const std::vector<std::string> before = session_.taskIds;
    // Only an attempt that follows a failed pause keeps the flag as stored; otherwise it is
    // cleared, so that the order is worked out from the queue as it is now.
    if (!was_failed_) session_.analysisOrderPreserved = false;
    session_.groupsRecorded = true;
    session_.globalPaused = true;
    for (const auto& t : w_.s_.store->tasks()) {
      const std::string& id = t.localId;
      if (contains(before, id)) continue;
      // The import is tested first, so a project that is importing goes to that group even when
      // the queue knows it too. Each test joins the snapshot with the live state.
      if (t.urlImport && (imports_.count(id) || w_.import_running(id))) {
        session_.importTaskIds.push_back(id);
        session_.taskIds.push_back(id);
      } else if (running_.count(id) || contains(order_, id) || w_.s_.running->is_running(id) ||
                 w_.s_.queue->is_active_or_pending(id)) {
        session_.analysisTaskIds.push_back(id);
        session_.taskIds.push_back(id);
      }
    }
    // The snapshot goes in first and the live sources second, so for an id in both the later one
    // wins.
    for (auto& [id, source] : copies_) session_.copySources[id] = source;
    for (auto& [id, source] : w_.s_.queue->copy_sources()) session_.copySources[id] = source;
    // Projects with renders join only the list of all ids, not the analysis group, so their
    // records are not marked as paused. An id that is already there is removed by the sort below.
    for (const auto& id : renders_)
      if (!contains(before, id)) session_.taskIds.push_back(id);
    for (const auto& id : w_.render_projects())
      if (!contains(before, id)) session_.taskIds.push_back(id);
    sort_unique(session_.taskIds);
    for (const auto& id : session_.taskIds)
      if (!contains(before, id)) session_.globalTaskIds.push_back(id);
    sort_unique(session_.globalTaskIds);
    session_.preserve_analysis_order(order_, w_.created_at());
    // The analysis list is not sorted by name like the others, because its order is the one in
    // which the jobs are queued again on continue.
    sort_unique(session_.importTaskIds);
  }

  std::expected<void, common::Error> stop_everything() {
    // The flag is raised before the processes are stopped, and both stops are tried before either
    // error is returned; a local AI that will not stop must not leave the workers running.
    w_.set_all_tasks_paused(true);
    auto stopped = w_.stop_local_ai();
    w_.rt_.workers.paused.store(true);
    auto terminated = w_.rt_.workers.terminate_owned(std::nullopt);
    if (!stopped) return stopped;
    if (!terminated) return std::unexpected(terminated.error());
    return {};
  }

  std::expected<void, common::Error> mark_tasks() {
    // Projects that were deleted or completed during the wait are taken out, so marking cannot
    // turn a finished project back into a paused one.
    std::erase_if(session_.analysisTaskIds, [&](const std::string& id) {
      auto t = w_.s_.store->task(id);
      return !t || t->status == "completed";
    });
    std::vector<state::ClipTask> interrupted;
    std::vector<std::string> ids = session_.analysisTaskIds;
    ids.insert(ids.end(), session_.importTaskIds.begin(), session_.importTaskIds.end());
    for (const auto& id : ids) {
      auto changed = mark_paused(w_.s_, id, false);
      if (!changed) return std::unexpected(changed.error());
      if (*changed) {
        const auto& t = **changed;
        // Only analysis projects have node graphs to interrupt; they are collected here and
        // handled in one call after the loop.
        if (contains(session_.analysisTaskIds, id)) interrupted.push_back(t);
        emit_progress(w_.s_, id, "paused", t.message, t.serverJobId, t.progress, std::nullopt);
      }
      w_.rt_.cancels.clear(id);
    }
    mark_node_graphs_interrupted(w_.rt_.app_paths, interrupted, w_.rt_.log_sink());
    return {};
  }

  const PauseWork& w_;
  std::vector<std::string> order_;
  std::map<std::string, state::ClipTask> copies_;
  std::set<std::string> running_;
  std::set<std::string> imports_;
  std::set<std::string> renders_;
  // Whether the last pause failed, which makes this one a second try.
  bool was_failed_ = false;
  PauseSession session_;
};

// ---- continuing ------------------------------------------------------------------------------

class Continue {
 public:
  // The sessions and the id are kept by reference and belong to the caller, so this object must
  // not outlive the command.
  Continue(const PauseWork& work, const std::vector<ContinueSession>& sessions, const std::optional<std::string>& id)
      : w_(work), sessions_(sessions), id_(id) {}

  std::expected<void, common::Error> run() {
    // Works on a copy of the session, which the next steps narrow to the projects that will
    // continue. The choice, the configurations and the busy check all come before the phase
    // changes, so a refusal there has nothing to undo.
    session_ = runtime::session(w_.rt_.pause);
    session_.preserve_analysis_order({}, w_.created_at());
    if (auto chosen = choose(); !chosen) return chosen;
    if (auto checked = check_configurations(); !checked) return checked;
    for (const auto& id : session_.taskIds)
      if (w_.project_busy(id))
        return std::unexpected(
            common::Error::busy("This task is still stopping. Try Continue again once it has stopped."));
    uint8_t phase = w_.rt_.pause.phase.load();
    // The phase is already running when only single projects were paused; then there is no change
    // to make, and none for fail() to take back.
    if (phase != runtime::kRunning) {
      uint8_t expected = runtime::kPaused;
      // Only a completed pause can be left this way; a phase that is still pausing, or whose pause
      // failed, makes the exchange fail.
      if (!w_.rt_.pause.phase.compare_exchange_strong(expected, runtime::kResuming))
        return std::unexpected(common::Error::failed("Task processing is not ready to continue."));
      resumed_phase_ = true;
      w_.rt_.pause.notify_changed();
    }
    w_.emit_state();
    // All jobs are built before the first record is written, so one project that cannot continue
    // stops the command while the records still say "paused".
    auto jobs = prepare_jobs();
    if (!jobs) return fail(jobs.error());
    for (const auto& job : *jobs) {
      auto queued = w_.s_.store->update_task(job.task_id, [&job](state::ClipTask& t) {
        t.status = "queued";
        t.message = "Preparing to continue from saved progress";
        t.error.reset();
        // Copied from the job, so the stored record agrees with the values the job will run with.
        t.usageReservationKey = job.task.usageReservationKey;
        t.sourceDurationSec = job.task.sourceDurationSec;
        t.updatedAt = state::now_string();
      });
      if (!queued) return fail(queued.error());
    }
    std::vector<std::string> order;
    for (const auto& job : *jobs) order.push_back(job.task_id);
    // Reserved before the gate lets work go on, so the projects keep the order they had when they
    // were paused.
    w_.s_.queue->reserve_resume_order(order);
    if (auto finished = runtime::finish_continue_for(w_.rt_, session_.taskIds); !finished) {
      // The gate did not finish, so the phase goes back to paused and the reserved order is
      // emptied; the queue is still resumed for work outside this session.
      uint8_t expected = runtime::kResuming;
      w_.rt_.pause.phase.compare_exchange_strong(expected, runtime::kPaused);
      w_.s_.queue->reserve_resume_order({});
      w_.s_.queue->resume();
      dispatch_pipeline_queue(w_.services_);
      w_.emit_state();
      return std::unexpected(finished.error());
    }
    w_.rt_.workers.paused.store(false);
    w_.set_all_tasks_paused(false);
    // A cancel request left from the pause would stop the new run at once, so it has to go before
    // the job is queued.
    for (const auto& id : session_.taskIds) w_.rt_.cancels.clear(id);
    w_.emit_state();
    for (auto& job : *jobs) {
      w_.rt_.cancels.clear(job.task_id);
      enqueue_pipeline_job(w_.services_, std::move(job));
    }
    restart_imports_and_renders();
    w_.s_.queue->resume();
    dispatch_pipeline_queue(w_.services_);
    w_.kick_renders();
    w_.emit_state();
    return {};
  }

 private:
  std::expected<void, common::Error> choose() {
    std::vector<std::string> chosen;
    if (id_) {
      // A named project has to be in the session; without a name only those stopped by a global
      // pause are chosen, so projects the user paused singly stay paused.
      if (!contains(session_.taskIds, *id_)) return std::unexpected(common::Error::failed("This task is not paused."));
      chosen = {*id_};
    } else {
      chosen = session_.globalTaskIds;
    }
    session_.retain_tasks([&](const std::string& id) { return contains(chosen, id); });
    return {};
  }

  // A project can be deleted or completed after the session was saved; both are treated as having
  // nothing to continue.
  std::optional<state::ClipTask> live_task(const std::string& id) const {
    auto t = w_.s_.store->task(id);
    if (!t || t->status == "completed") return std::nullopt;
    return t;
  }

  std::expected<void, common::Error> check_configurations() {
    std::vector<std::string> dropped;
    for (const auto& id : session_.analysisTaskIds) {
      auto t = live_task(id);
      if (!t) continue;
      auto config = task_runtime_config(w_.s_.store->config_or_defaults(), *t);
      if (config) continue;
      // An unusable configuration is an error when this project was asked for by name. When
      // everything continues it is logged and the project is dropped, so the others can go on.
      if (id_) return std::unexpected(config.error());
      w_.s_.log().write_line("warn", "task",
                             "continue skipped incompatible project local_id=" + id + ": " + config.error().message());
      dropped.push_back(id);
    }
    // Dropped ids leave this copy of the session and are therefore not among those passed to
    // finish_continue_for.
    session_.retain_tasks([&](const std::string& id) { return !contains(dropped, id); });
    return {};
  }

  std::expected<std::vector<project::PipelineJob>, common::Error> prepare_jobs() {
    for (const auto& id : session_.taskIds) {
      auto t = w_.s_.store->task(id);
      // An import may not have its video yet, so its source is not checked; projects with only
      // renders are.
      if (!t || contains(session_.importTaskIds, id)) continue;
      std::error_code ec;
      // With the error code, a path that cannot be read counts as missing instead of throwing.
      if (t->sourceVideoPath.empty() || !fs::is_regular_file(t->sourceVideoPath, ec))
        return std::unexpected(common::Error::not_found("The original video for " + t->sourceVideoPath +
                                                        " is unavailable. Reconnect it before continuing."));
    }
    std::vector<project::PipelineJob> jobs;
    for (const auto& id : session_.analysisTaskIds) {
      auto t = live_task(id);
      if (!t) continue;
      auto entry =
          std::find_if(sessions_.begin(), sessions_.end(), [&](const ContinueSession& s) { return s.localId == id; });
      // The page has to send an entry for each analysis project that is still live; one without it
      // refuses the whole command.
      if (entry == sessions_.end())
        return std::unexpected(common::Error::invalid_input("Prepare all paused analysis tasks before continuing."));
      auto config = task_runtime_config(w_.s_.store->config_or_defaults(), *t);
      if (!config) return std::unexpected(config.error());
      // The credentials go into the configuration of this job only; the stored record does not
      // receive them.
      if (entry->apply_credentials)
        if (auto applied = entry->apply_credentials(*config); !applied) return std::unexpected(applied.error());
      project::PipelineJob job;
      job.task = *t;
      // Values the page left out keep what the record already holds.
      if (entry->usageReservationKey) job.task.usageReservationKey = entry->usageReservationKey;
      if (entry->sourceDurationSec) job.task.sourceDurationSec = entry->sourceDurationSec;
      auto work_dir = runtime::task_work_dir(w_.rt_.app_paths, id);
      if (!work_dir) return std::unexpected(work_dir.error());
      std::error_code ec;
      // A folder that exists already is no error, which is the usual case, since saved progress
      // lies there.
      fs::create_directories(*work_dir, ec);
      if (ec) return std::unexpected(common::Error::failed(ec.message()));
      job.config = std::move(*config);
      if (auto source = session_.copySources.find(id); source != session_.copySources.end())
        job.copy_source = source->second;
      job.task_id = id;
      job.work_dir = work_dir->string();
      // The recorded copy source decides the kind, so a copy that was paused continues as a copy
      // and not as a fresh analysis.
      job.kind = job.copy_source ? project::PipelineJobKind::Copy : project::PipelineJobKind::Analysis;
      jobs.push_back(std::move(job));
    }
    return jobs;
  }

  void restart_imports_and_renders() {
    for (const auto& id : session_.importTaskIds) {
      if (!w_.s_.store->task(id) || !w_.hooks_.resume_import) continue;
      auto resumed = w_.hooks_.resume_import(id);
      // A failed import changes only its own record to interrupted, with the reason; the rest of
      // the continue goes on.
      if (resumed) continue;
      (void)w_.s_.store->update_task(id, [&resumed](state::ClipTask& t) {
        t.status = "interrupted";
        t.message = "Unable to continue video import. Retry this project.";
        t.error = resumed.error().message();
        t.updatedAt = state::now_string();
      });
    }
    std::vector<std::string> deferred;
    for (const auto& id : session_.analysisTaskIds) {
      auto t = w_.s_.store->task(id);
      // Analysis projects that do not use the cloud are passed to the render hook in a list of
      // their own, beside the ids of all continued projects.
      if (t && !state::is_cloud(t->llmMode)) deferred.push_back(id);
    }
    if (w_.hooks_.resume_renders) w_.emit_all(w_.hooks_.resume_renders(session_.taskIds, deferred));
  }

  std::expected<void, common::Error> fail(common::Error error) {
    // Only a phase that this run moved is put back, and only while it is still resuming.
    if (resumed_phase_) {
      uint8_t expected = runtime::kResuming;
      w_.rt_.pause.phase.compare_exchange_strong(expected, runtime::kPaused);
      w_.rt_.pause.notify_changed();
    }
    w_.emit_state();
    return std::unexpected(std::move(error));
  }

  const PauseWork& w_;
  const std::vector<ContinueSession>& sessions_;
  const std::optional<std::string>& id_;
  PauseSession session_;
  bool resumed_phase_ = false;
};

// Runs `body` under the gate's operation lock; a poisoned lock met inside ends it with its text.
std::expected<Tasks, common::Error> with_operation_lock(
    const PauseWork& work, const std::function<std::expected<void, common::Error>()>& body) {
  // Held until the function returns, so the list of tasks at the end is read before another pause
  // or continue can begin.
  auto lock = work.rt_.pause.lock_operation();
  if (!lock) return std::unexpected(lock.error());
  std::expected<void, common::Error> done;
  try {
    done = body();
  } catch (const std::exception& e) {
    done = std::unexpected(common::Error::failed(e.what()));
  }
  if (!done) return std::unexpected(done.error());
  return work.s_.store->tasks();
}

}  // namespace

std::expected<Tasks, common::Error> pause_task(const std::shared_ptr<TaskServices>& services, const PauseHooks& hooks,
                                               const std::string& local_id) {
  PauseWork work(services, hooks);
  return with_operation_lock(work, [&]() -> std::expected<void, common::Error> {
    // Checked under the lock and before the queue is touched, so a refused pause leaves the queue
    // as it was.
    if (auto running = work.rt_.pause.ensure_running(); !running) return std::unexpected(running.error());
    // Keeps the queue from giving the freed slot to another job while this project is being
    // stopped.
    services->queue->pause();
    std::expected<void, common::Error> done;
    // Caught here and not only in with_operation_lock, because the queue must be resumed after an
    // exception too; otherwise the other projects would stay held.
    try {
      done = SingleTaskPause(work, local_id).run();
    } catch (const std::exception& e) {
      done = std::unexpected(common::Error::failed(e.what()));
    }
    services->queue->resume();
    dispatch_pipeline_queue(services);
    work.kick_renders();
    work.emit_state();
    return done;
  });
}

std::expected<Tasks, common::Error> pause_all_tasks(const std::shared_ptr<TaskServices>& services,
                                                    const PauseHooks& hooks) {
  PauseWork work(services, hooks);
  return with_operation_lock(work, [&]() -> std::expected<void, common::Error> {
    auto done = GlobalPause(work).run();
    // After a failure the guard in GlobalPause sends the state itself when it ends a phase that
    // was still pausing.
    if (done) work.emit_state();
    return done;
  });
}

std::expected<Tasks, common::Error> continue_paused_tasks(const std::shared_ptr<TaskServices>& services,
                                                          const PauseHooks& hooks,
                                                          const std::vector<ContinueSession>& sessions,
                                                          const std::optional<std::string>& task_id) {
  PauseWork work(services, hooks);
  return with_operation_lock(work, [&] { return Continue(work, sessions, task_id).run(); });
}

// Returns false and changes nothing when no project matches or the one found is not at work.
bool abort_local_pipeline(const std::shared_ptr<TaskServices>& services, const AbortRequest& request) {
  const TaskServices& s = *services;
  auto trimmed = [](const std::optional<std::string>& text) {
    return text ? std::string(common::text::trim_white_space(*text)) : std::string();
  };
  // A local id, when given, decides alone; the server's job id is looked up only without one, and
  // the first record that holds it is taken.
  std::string id = trimmed(request.localId);
  if (id.empty()) {
    std::string job = trimmed(request.jobId);
    if (job.empty()) return false;
    for (const auto& t : s.store->tasks())
      if (t.serverJobId && *t.serverJobId == job) {
        id = t.localId;
        break;
      }
    if (id.empty()) return false;
  }
  auto task = s.store->task(id);
  if (!task) return false;
  // Uploading and transcoding count as work even when the project has neither a queue slot nor a
  // thread.
  if (!s.queue->is_active(id) && !s.running->is_running(id) && task->status != "uploading" &&
      task->status != "transcoding")
    return false;
  // The error text comes first, then the message, then a fixed text: an error of blanks with the
  // message "Upload lost" gives "Upload lost".
  std::string reason = trimmed(request.error);
  if (reason.empty()) reason = trimmed(request.message);
  if (reason.empty()) reason = "Task failed";
  s.rt->cancels.request_cancel(id, true);
  if (s.local_ai) (void)s.local_ai->stop_checked();
  (void)s.store->update_task(id, [&reason](state::ClipTask& t) {
    t.status = "failed";
    t.message = "Task failed";
    t.error = reason;
    // Written as a negation so that it also catches NaN, which fails every comparison; a negative
    // value becomes 0 in the same way.
    if (!(t.progress >= 0)) t.progress = 0;
    t.updatedAt = state::now_string();
  });
  // The event differs from the record: it carries the reason as its message and a progress of 1.0,
  // while the store keeps "Task failed" and the progress reached.
  emit_progress(s, id, "failed", reason, task->serverJobId, 1.0, reason);
  // The next job is dispatched only when this project really held the active slot.
  if (s.queue->clear_active_if(id)) dispatch_pipeline_queue(services);
  s.running->mark_finished(id);
  s.log().write_line("info", "task", "abort_local_pipeline local_id=" + id + " message=" + reason);
  return true;
}

}  // namespace project
