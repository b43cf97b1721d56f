#include "perception/game_scene/game_scene_run.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "common/json/json_record.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "common/crypto/uuid.hpp"
#include "perception/file_io.hpp"

namespace perception::game_scene {
namespace fs = std::filesystem;

namespace {

using Outcome = std::expected<GameSceneOutput, common::Error>;

// A stop the task asked for: no second worker runs for it.
bool is_interruption(const common::Error& e) { return e.is_cancelled() || e.is_paused() || e.is_exiting(); }

constexpr const char* kWorkerFlag = "--kestrova-game-scene-worker";

struct RunFiles {
  fs::path request, response, log;

  explicit RunFiles(const fs::path& dir) {
    const std::string id = common::crypto::uuid_v4();
    request = dir / (".worker-" + id + "-request.json");
    response = dir / (".worker-" + id + "-response.json");
    log = dir / ("worker-" + id + ".stderr.log");
  }
  void remove(bool request_file, bool response_file, bool log_file) const {
    std::error_code ec;
    if (request_file) fs::remove(request, ec);
    if (response_file) fs::remove(response, ec);
    if (log_file) fs::remove(log, ec);
  }
  void remove_all() const { remove(true, true, true); }
};

void clear_leftovers(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = common::text::lossy_utf8(it->path().filename().string());
    if (name.starts_with(".worker-") || (name.starts_with("worker-") && name.ends_with(".stderr.log"))) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

uint64_t count_checkpoints(const fs::path& dir) {
  uint64_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("batch-") && name.ends_with(".json")) ++count;
  }
  return count;
}

// One worker run from start to the decision, as named steps.
class WorkerRun {
 public:
  WorkerRun(const WorkerLauncher& launcher, const WorkerRequest& request, const ProgressFn& progress)
      : launcher_(launcher), request_(request), progress_(progress), files_(request.checkpoint_dir) {}
  ~WorkerRun() {
    if (log_fd_ >= 0) ::close(log_fd_);
  }

  Outcome run() {
    clear_leftovers(request_.checkpoint_dir);
    if (auto prepared = prepare(); !prepared) return std::unexpected(prepared.error());
    if (auto started = start(); !started) return std::unexpected(started.error());
    return watch();
  }

 private:
  std::expected<void, common::Error> prepare() {
    std::string bytes;
    try {
      for (const auto& frame : request_.sampled_frames)
        if (!common::json::valid_utf8(frame.path)) throw std::runtime_error("path contains invalid UTF-8 characters");
      if (!common::json::valid_utf8(request_.checkpoint_dir) ||
          (request_.model.model_path && !common::json::valid_utf8(*request_.model.model_path)))
        throw std::runtime_error("path contains invalid UTF-8 characters");
      bytes = write_request(request_);
    } catch (const std::exception& e) {
      return std::unexpected(
          common::Error::failed(std::string("Cannot serialize game-scene worker request: ") + e.what()));
    }
    if (auto written = perception::write_file(files_.request, bytes); !written)
      return std::unexpected(
          common::Error::failed("Cannot write game-scene worker request: " + written.error().message()));
    log_fd_ = ::open(files_.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log_fd_ < 0) {
      std::string error = strerror(errno);
      files_.remove(true, false, false);
      return std::unexpected(common::Error::failed("Cannot create game-scene worker log: " + error));
    }
    return {};
  }

  std::expected<void, common::Error> start() {
    auto exe = launcher_.executable();
    if (!exe) {
      files_.remove(true, false, true);
      return std::unexpected(
          common::Error::failed("Cannot locate game-scene worker executable: " + exe.error().message()));
    }
    runtime::Command command;
    command.program = exe->string();
    command.args = {kWorkerFlag, files_.request.string(), files_.response.string()};
    command.in = runtime::Stdio::Null;
    command.out = runtime::Stdio::Null;
    command.err = runtime::Stdio::Pipe;
    auto child = launcher_.workers.spawn(command);
    if (!child) {
      files_.remove(true, false, true);
      return std::unexpected(
          common::Error::failed("Cannot start isolated game-scene worker: " + child.error().message()));
    }
    child_.emplace(std::move(*child));
    if (auto err = child_->take_stderr()) {
      stderr_ = std::move(*err);
      ::fcntl(stderr_.get(), F_SETFL, ::fcntl(stderr_.get(), F_GETFL) | O_NONBLOCK);
    }
    launcher_.onnx.log.write_line(
        "info", "game-scene",
        std::string("started isolated ") + worker_label(request_.backend) + " pid=" + std::to_string(child_->id()));
    return {};
  }

  // Stops the worker and removes the run's files; `error` keeps its kind.
  std::unexpected<common::Error> stop_with(common::Error error) {
    child_->kill_and_wait();
    files_.remove_all();
    return std::unexpected(std::move(error));
  }

  Outcome watch() {
    const std::string label = worker_label(request_.backend);
    const uint64_t per_batch = std::max<uint64_t>(request_.model.batch_size, 1);
    const uint64_t total = std::max<uint64_t>((request_.sampled_frames.size() + per_batch - 1) / per_batch, 1);
    if (auto reported = progress_(label, 0.0); !reported) return stop_with(reported.error());
    for (;;) {
      perception::drain(stderr_.get(), log_fd_);
      auto status = child_->try_wait();
      if (!status)
        return stop_with(common::Error::failed("Cannot monitor game-scene worker: " + status.error().message()));
      if (*status) return finish(**status);
      const uint64_t done = std::min(count_checkpoints(request_.checkpoint_dir), total);
      const double fraction = std::min(double(done) / double(total), 0.99);
      if (auto reported = progress_(label, fraction); !reported) return stop_with(reported.error());
      std::this_thread::sleep_for(launcher_.poll_interval);
    }
  }

  Outcome finish(const runtime::ExitStatus& status) {
    perception::drain(stderr_.get(), log_fd_);
    ::close(log_fd_);
    log_fd_ = -1;
    files_.remove(true, false, false);
    if (!status.success()) {
      files_.remove(false, true, false);
      return std::unexpected(common::Error::failed(worker_exit_error(status, files_.log)));
    }
    auto bytes = perception::read_file(files_.response);
    std::expected<WorkerResponse, common::Error> response = std::unexpected(common::Error::failed(std::string()));
    if (!bytes) {
      response =
          std::unexpected(common::Error::failed("Game-scene worker returned no response: " + bytes.error().message()));
    } else {
      response = read_response(*bytes);
      if (!response)
        response = std::unexpected(
            common::Error::failed("Cannot parse game-scene worker response: " + response.error().message()));
    }
    files_.remove(false, true, true);
    if (!response) return std::unexpected(response.error());
    // A worker's own error is a failure of the run whatever its text says.
    if (response->error) return std::unexpected(common::Error::failed(*response->error));
    if (!response->output)
      return std::unexpected(common::Error::failed("Game-scene worker returned an invalid response"));
    if (auto reported = progress_(response->output->backend, 1.0); !reported) return std::unexpected(reported.error());
    launcher_.onnx.log.write_line("info", "game-scene",
                                  "EfficientNet classification complete backend=" + response->output->backend +
                                      " frames=" + std::to_string(request_.sampled_frames.size()));
    return std::move(*response->output);
  }

  const WorkerLauncher& launcher_;
  const WorkerRequest& request_;
  const ProgressFn& progress_;
  RunFiles files_;
  int log_fd_ = -1;
  runtime::Fd stderr_;
  std::optional<runtime::ManagedChild> child_;
};

}  // namespace

bool WorkerLauncher::accelerated() const {
  return accelerated_available ? accelerated_available() : perception::accelerated_backend_available(onnx);
}

std::expected<fs::path, common::Error> WorkerLauncher::running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  return exe;
}

std::string describe_status(const runtime::ExitStatus& status) {
  if (auto code = status.code()) return "exit status: " + std::to_string(*code);
  if (auto sig = status.signal()) {
    const char* name = ::sigabbrev_np(*sig);
    std::string out = "signal: " + std::to_string(*sig);
    if (name) out += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(status.raw)) out += " (core dumped)";
    return out;
  }
  return "wait status: " + std::to_string(status.raw);
}

std::string worker_exit_error(const runtime::ExitStatus& status, const fs::path& log_path) {
  std::string diagnostics = "no worker diagnostics were captured";
  auto bytes = perception::read_file(log_path);
  if (bytes && common::json::valid_utf8(*bytes)) {
    std::string text(common::text::trim(*bytes));
    // The last characters, counted in Unicode scalar values.
    size_t start = text.size(), kept = 0;
    while (start > 0 && kept < kDiagnosticsChars) {
      --start;
      if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++kept;
    }
    text.erase(0, start);
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    if (!text.empty()) diagnostics = std::move(text);
  }
  std::error_code ec;
  fs::remove(log_path, ec);
  return "Game-scene worker exited with " + describe_status(status) + "; diagnostics: " + diagnostics;
}

Outcome run_worker_process(const WorkerLauncher& launcher, const WorkerRequest& request, const ProgressFn& progress) {
  return WorkerRun(launcher, request, progress).run();
}

Outcome classify(const WorkerLauncher& launcher, const std::vector<SampledFrame>& frames,
                 const fs::path& checkpoint_dir, const GameSceneModel& model, const ProgressFn& progress,
                 double duration) {
  if (frames.empty())
    return std::unexpected(common::Error::failed("No frames are available for EfficientNet classification"));
  WorkerRequest request;
  for (size_t i = 0; i < frames.size(); i += 3) request.sampled_frames.push_back(frames[i]);
  std::error_code ec;
  fs::create_directories(checkpoint_dir, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  request.duration = duration;
  request.checkpoint_dir = checkpoint_dir.string();
  request.model = model;
  request.backend = WorkerBackend::Cpu;
  if (!launcher.accelerated()) return run_worker_process(launcher, request, progress);
  request.backend = WorkerBackend::Accelerated;
  auto accelerated = run_worker_process(launcher, request, progress);
  if (accelerated || is_interruption(accelerated.error())) return accelerated;
  launcher.onnx.log.write_line(
      "warn", "game-scene",
      "EfficientNet worker failed; retrying in an isolated CPU worker: " + accelerated.error().message());
  request.backend = WorkerBackend::Cpu;
  return run_worker_process(launcher, request, progress);
}

}  // namespace perception::game_scene
