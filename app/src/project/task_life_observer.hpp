#pragma once
// What the task commands tell of a project's life as it happens: its submission for analysis,
// each stage its record moves to, its end and its cancellation. The project layer calls one
// observer at those points and knows nothing of who listens; start-up registers the program's
// (the usage telemetry, shell/startup/task_wiring.cpp), tests a recording one.
//
//   services->life = std::make_shared<MyObserver>();
//   // start_task: submitted(config, task, token); each update_stage: stage(...); the run's end:
//   // finished(...) or, for a stop that is no pause, cancelled(...)
//
// Each call carries the task's effective settings (project::task_runtime_config), the record as
// it stands after the change, and the page's access token for the signed-in user (none for
// nobody, or when the page gives none). Calls come from the command and job threads, any of
// them at any time, and must return at once: an observer never holds up or fails the work.
#include <optional>
#include <string>
#include <string_view>

namespace state {
struct AppConfig;
struct ClipTask;
}  // namespace state

namespace project {

class TaskLifeObserver {
 public:
  virtual ~TaskLifeObserver() = default;

  // A new project was queued for analysis (a start, or a copy with another strategy).
  virtual void submitted(const state::AppConfig& settings, const state::ClipTask& task,
                         const std::optional<std::string>& access_token) = 0;
  // The record took a new stage: its message `stage` and, when one is given, its status.
  virtual void stage(const state::AppConfig& settings, const state::ClipTask& task, std::string_view stage,
                     const std::optional<std::string>& status, const std::optional<std::string>& access_token) = 0;
  // The run ended, completed (`succeeded`) or failed.
  virtual void finished(const state::AppConfig& settings, const state::ClipTask& task, bool succeeded,
                        const std::optional<std::string>& access_token) = 0;
  // The run was cancelled (a pause is not a cancellation and is not told).
  virtual void cancelled(const state::AppConfig& settings, const state::ClipTask& task,
                         const std::optional<std::string>& access_token) = 0;
};

}  // namespace project
