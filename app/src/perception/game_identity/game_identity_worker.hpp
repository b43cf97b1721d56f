#pragma once
// The game identity classifiers never run in the program's own process. `classify_sessions`
// writes a request into a run folder of its own ("identity-worker-<uuid>" below the caller's
// work folder), starts a copy of the program in the worker mode
//   app --kestrova-game-identity-worker <request> <response> <progress>
// on the accelerated backend, turns the worker's progress file (the count of sessions done)
// into progress reports while polling it every 100 ms, and reads its response. A failure other
// than a cancellation, pause or exit is logged and the request runs once more in a fresh worker
// on the CPU. The run folder is removed at the end.
//
//   auto profiles = local_game_identity::classify_sessions(launcher, config_dir, groups, work, progress);
//
// Files of one run: "request-{b}.json", "response-{b}.json", "progress-{b}.txt" and
// "stderr-{b}.log", b being "accelerated" or "cpu". The response is written with sorted keys:
// {"backend": label, "profiles": [...]} or {"error": text}.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "perception/game_identity/game_identity_classifier.hpp"
#include "perception/game_scene/game_scene_run.hpp"

namespace perception::game_identity {

inline constexpr std::string_view kWorkerFlag = "--kestrova-game-identity-worker";
inline constexpr std::chrono::seconds kIdleLimit{300};

// One worker request.
struct WorkerRequest {
  std::string config;
  std::vector<std::vector<Frame>> groups;
  Backend backend = Backend::kAccelerated;
};

// "accelerated" / "cpu", and the labels of the results ("CoreML GPU/ANE", "CPU").
std::string_view backend_value(Backend backend);
std::string_view backend_label(Backend backend);

// Compact JSON in the order config, groups ([[time, path], ...] per group), backend; the
// writer's message for a path that is not valid UTF-8.
std::expected<std::string, common::Error> write_request(const WorkerRequest& request);
// The request in `text`; the reader's message otherwise (also for another backend).
std::expected<WorkerRequest, common::Error> read_request(std::string_view text);

// What a worker answered: its profiles, one per group, and the backend that computed them.
struct WorkerAnswer {
  std::vector<nlohmann::json> profiles;
  std::string backend;
};
// A response file as the parent reads it: the worker's "error" text, the reader's message,
// "Invalid CNN worker response" without a "profiles" array, "Incomplete CNN worker response"
// when it does not hold `groups` profiles. The backend is `label` when the response names none.
std::expected<WorkerAnswer, common::Error> read_response(std::string_view text, size_t groups, std::string_view label);

// The worker mode: none unless args[0] is the flag; 2 when the three paths do not follow; else
// the exit status (0 once a response was written, 3 when it could not be); ONNX Runtime is looked
// for in `resource_dir` after the executable's folder. (Also declared in local_game_identity.hpp
// for the mode selection, which needs nothing else of this header.)
std::optional<int> run_worker_from_args(const std::vector<std::string>& args,
                                        const std::filesystem::path& resource_dir);

// How the parent waits: the launcher of the scene worker (supervisor, executable, poll
// interval) and the idle limit without progress.
struct IdentityLauncher {
  perception::game_scene::WorkerLauncher workers;
  std::chrono::milliseconds idle_limit = kIdleLimit;
};

// One profile per group, in group order (none started for no groups). Errors keep their kind:
// the progress callback's (cancelled, paused), else failed.
std::expected<std::vector<nlohmann::json>, common::Error> classify_sessions(
    const IdentityLauncher& launcher, const std::filesystem::path& config_dir,
    const std::vector<std::vector<Frame>>& groups, const std::filesystem::path& work_dir,
    const perception::game_scene::ProgressFn& progress);

}  // namespace perception::game_identity
