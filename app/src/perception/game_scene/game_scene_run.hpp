#pragma once
// The parent side of the gameplay-scene classifier: the model never runs in the program's own
// process. `classify` writes a request into the checkpoint folder, starts a worker (a copy of
// the program in its worker mode) on the accelerated backend, turns the worker's checkpoint
// files into progress while polling it every 100 ms, and reads its response; any failure (an
// error of kind failed or unavailable, never a cancellation, pause or exit) is logged and the
// same request runs once more in a fresh worker on the CPU.
//
//   local_game_scene::WorkerLauncher launcher{runtime.workers};
//   auto output = local_game_scene::classify(launcher, frames, work / "game-scene-checkpoints",
//                                            model, progress, duration);
//
// Files of one run, in the checkpoint folder, named with a random UUID: ".worker-{}-request.json",
// ".worker-{}-response.json" and "worker-{}.stderr.log" (the worker's standard error, kept as
// diagnostics when it fails). All three are removed by the end of the run; leftovers of a run
// that crashed are removed by the next one. The "batch-*.json" checkpoints stay.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "perception/onnx_runtime.hpp"
#include "perception/game_scene/game_scene_records.hpp"
#include "runtime/worker_process.hpp"

namespace perception::game_scene {

// Called with a label and a fraction (0..1); an error ends the run after the worker was
// stopped and is the run's answer, kind included (cancelled when the task was cancelled or
// paused).
using ProgressFn = std::function<std::expected<void, common::Error>(std::string_view label, double fraction)>;

// How workers are started: the supervisor that registers them, and the program to start
// (the running executable; tests name the built program or a stand-in).
struct WorkerLauncher {
  runtime::Supervisor& workers;
  std::function<std::expected<std::filesystem::path, common::Error>()> executable = running_executable;
  std::chrono::milliseconds poll_interval{100};
  // Whether the first worker of a run takes the accelerated backend (then the CPU one after any
  // failure); where ONNX Runtime has no accelerated provider the CPU worker runs at once. Empty:
  // accelerated_backend_available(onnx) (see accelerated()).
  std::function<bool()> accelerated_available;
  // Where that check loads ONNX Runtime from, and the log the runs' lines go to ("started
  // isolated …", the retry on the CPU, the completion): start-up's resource folder and runtime
  // sink; empty (tests): the executable's folder and the installed session.
  perception::OnnxServices onnx;

  // accelerated_available() when set, else the loaded runtime's answer.
  bool accelerated() const;
  static std::expected<std::filesystem::path, common::Error> running_executable();
};

inline constexpr size_t kDiagnosticsChars = 2000;

// Classifies every third frame, starting with the first. Blocks until done.
std::expected<GameSceneOutput, common::Error> classify(const WorkerLauncher& launcher,
                                                       const std::vector<SampledFrame>& frames,
                                                       const std::filesystem::path& checkpoint_dir,
                                                       const GameSceneModel& model, const ProgressFn& progress,
                                                       double duration);

// One worker for a complete request. Its failures are of kind failed; the progress callback's
// errors keep theirs.
std::expected<GameSceneOutput, common::Error> run_worker_process(const WorkerLauncher& launcher,
                                                                 const WorkerRequest& request,
                                                                 const ProgressFn& progress);

// The failure text of a worker that did not succeed, from its status and its standard-error
// log; deletes the log.
std::string worker_exit_error(const runtime::ExitStatus& status, const std::filesystem::path& log_path);

// "exit status: 1", "signal: 9 (SIGKILL)".
std::string describe_status(const runtime::ExitStatus& status);

}  // namespace perception::game_scene
