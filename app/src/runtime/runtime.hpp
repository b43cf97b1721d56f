#pragma once
// The program's runtime: the state of background work that used to live in process-wide
// variables. `app_startup::run` builds one and passes it, or the part of it a module needs, to
// what uses it; a test builds its own, so no test sees another's pause or workers.
//
//   runtime::Runtime rt(folders, log, environment);   // at the composition root, which reads them
//   pipeline_queue::PipelineQueue queue(rt.pause);
//   auto child = rt.workers.spawn(command);   // stopped when rt.pause pauses its task
//   auto job = rt.executor.spawn_blocking(work);
//
// Members are built in their order below and destroyed in reverse, so each outlives the ones
// built after it that use it: the session's log comes first, so every member still writes its
// lines while it is destroyed; the gate stores its session in the folders, runs its jobs on the
// executor and counts them in the activities, the worker supervisor asks the gate and counts its
// workers, the media work lock asks the gate. Every member is safe for concurrent use.
#include <memory>
#include <mutex>

#include "common/environment.hpp"
#include "common/threads/async_runtime.hpp"
#include "common/files/paths.hpp"
#include "common/log/logger.hpp"
#include "runtime/media_work_lock.hpp"
#include "runtime/resource_flags.hpp"
#include "runtime/task_cancel.hpp"
#include "runtime/task_pause.hpp"
#include "runtime/task_runner.hpp"
#include "runtime/task_scope.hpp"
#include "runtime/url_import.hpp"
#include "runtime/worker_process.hpp"
#include "state/ffmpeg_locator.hpp"

namespace runtime {

struct Runtime {
  // A runtime without folders (a test's that stores nothing): every use of the data folder
  // reports that there is none.
  Runtime() = default;
  explicit Runtime(common::files::AppPaths folders) : app_paths(std::move(folders)) {}
  // The two above have no log of their own: they install none, and the lines of their work go
  // to whatever session is installed (a test's init_session). This one owns the session's log
  // (none: as above): it is installed, the one the free logging functions write to, from here
  // until the runtime is destroyed; lines written after that are dropped.
  // `environment` is what start-up read of the process environment.
  Runtime(common::files::AppPaths folders, std::shared_ptr<common::log::SessionLog> session_log,
          common::Environment environment = {})
      : log(std::move(session_log)),
        installed_log(log),
        app_paths(std::move(folders)),
        environment(std::move(environment)) {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The session's log, opened at start-up; none in a runtime without a log of its own.
  const std::shared_ptr<common::log::SessionLog> log{};
  // Keeps `log` installed while the runtime lives.
  const common::log::InstalledSession installed_log{log};
  // The sink of `log` that the runtime hands down in the services records it builds (the
  // empty sink, which writes to the installed session, in a runtime without a log).
  common::log::LogSink log_sink() const { return common::log::LogSink(log); }
  // The program's folders, resolved once at start-up.
  const common::files::AppPaths app_paths;
  // The values of the process environment, read once at start-up (a test's: the defaults).
  const common::Environment environment;

  // The program's pool of job threads. A job that outlives a call holds the runtime (its
  // shared owner), not the executor alone; see async_runtime.hpp for how the pool ends.
  common::threads::Executor executor;
  // The live activities of each task (task threads, jobs, worker processes).
  runtime::Activities activities;
  // The pause phase, the pause session, the admission and operation locks, and the cancel
  // word of native work that no task owns.
  runtime::PauseGate pause{activities, executor, app_paths};
  // The cancel word of each registered task.
  runtime::CancelRegistry cancels;
  // The running worker processes and their exit and pause-all flags.
  runtime::Supervisor workers{pause, activities};
  // The lock that serialises heavy local media work.
  runtime::MediaWorkLock media{pause};
  // The tasks whose local pipeline thread (analysis, reanalysis or copy) is running.
  runtime::TaskRuntime tasks;
  // The URL imports in progress.
  runtime::ActiveImports imports;
  // The resource store's exit flag and count of live resource activities.
  runtime::ResourceFlags resources;
  // The ffmpeg program of the media steps that run one (the project build's probe, imports).
  state::FfmpegLocator ffmpeg{state::program_ffmpeg_places(environment)};
  // The exit sequence of the application runs once (app_startup::handle_exit_requested).
  std::once_flag exit_sequence;
};

}  // namespace runtime
