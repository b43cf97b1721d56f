#pragma once
// Test support for the task commands: a private data folder, the shared objects of one start
// (runtime, store, running set, queue) wired into TaskServices, the events they emit, and
// analysers that complete, throw or wait until they are cancelled or released.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "project/task_services.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_runner.hpp"
#include "state/task_store.hpp"
#include "testing/processes.hpp"
#include "testing/runtime_env.hpp"

namespace testing_support {

// Writes a manifest with `clips` highlights and returns a completed result.
class CompletingAnalyser : public project::TaskAnalyser {
 public:
  explicit CompletingAnalyser(uint64_t clips = 2) : clips_(clips) {}
  std::expected<project::AnalysisResult, common::Error> analyze(const project::AnalysisRun& run) override;
  std::string status = "completed";
  std::optional<std::string> message;
  // Whether it reports a stage before its result (a report fails once the task is stopped, as
  // the last step of a real analysis, which reports nothing more, does not).
  std::atomic<bool> reports_stage{true};
  std::atomic<int> calls{0};
  // The reanalyse flag and starting stage of the last call.
  std::atomic<bool> last_reanalyze{false};

 private:
  uint64_t clips_;
};

// Throws from inside the analysis.
class ThrowingAnalyser : public project::TaskAnalyser {
 public:
  std::expected<project::AnalysisResult, common::Error> analyze(const project::AnalysisRun& run) override;
};

// Waits until released (then completes) or until the run is cancelled (then "cancelled").
class WaitingAnalyser : public CompletingAnalyser {
 public:
  std::expected<project::AnalysisResult, common::Error> analyze(const project::AnalysisRun& run) override;
  void release();
  // Waits until a call has started; false after `limit`.
  bool wait_started(std::chrono::seconds limit = testing_support::kHangBound);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  int started_ = 0;
};

struct Harness {
  testing_support::ScratchDataHome home;
  // Built once TMPDIR names the scratch folder, so that its temporary folder lies there too.
  std::shared_ptr<runtime::Runtime> rt;
  std::shared_ptr<state::TaskStore> store;
  std::shared_ptr<runtime::TaskRuntime> running = std::make_shared<runtime::TaskRuntime>();
  std::shared_ptr<project::PipelineQueue> queue;
  std::shared_ptr<project::TaskServices> services = std::make_shared<project::TaskServices>();

  Harness();
  // Waits until no job thread of any task is alive (they emit into this harness).
  ~Harness();

  // A source video in the scratch folder: a one-second picture a probe reads as a video (made
  // once per harness with ffmpeg, copied for every further name).
  std::filesystem::path source_file(const std::string& name = "match.mp4");
  // A stored task with that source.
  state::ClipTask add_task(const std::string& id, const std::string& status = "queued", double progress = 0);
  // An analysis job for a stored task.
  project::PipelineJob job(const std::string& id, project::PipelineJobKind kind = project::PipelineJobKind::Analysis);

  // The payloads of `event` so far (for one task when `id` is given).
  std::vector<nlohmann::ordered_json> events(const std::string& event, const std::string& id = "") const;
  // Waits until `done` holds (checked on every event and every 20 ms); false after `limit`.
  bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = testing_support::kHangBound) const;
  // Waits until the task has `status` and no job of it is running or queued.
  bool wait_settled(const std::string& id, const std::string& status) const;

 private:
  // TMPDIR before the harness pointed it into the scratch folder.
  std::optional<std::string> old_tmpdir_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

}  // namespace testing_support
