/*
 * Classifies groups of video frames into game profiles in a separate worker process, and holds
 * both ends of that exchange. The parent writes a JSON request, starts its worker executable with
 * a flag and three file paths, then polls a progress file until the child exits and reads a JSON
 * response. The child parses those arguments, classifies the groups in order and publishes its
 * count and answer through the same files. If an accelerated run fails for a reason other than an
 * interruption, the parent starts a second worker on the CPU. Profiles are matched to groups by
 * position, so their order and number must be kept from end to end.
 */
#include "perception/game_identity/game_identity_worker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/json/json_reader.hpp"
#include "common/json/json_record.hpp"
#include "common/text/text.hpp"
#include "common/crypto/uuid.hpp"
#include "perception/file_io.hpp"
#include "perception/game_identity/game_identity_profiles.hpp"

namespace fs = std::filesystem;
using common::Error;

namespace perception::game_identity {

using Json = nlohmann::json;

namespace {

constexpr std::string_view kCategory = "game-identity";
constexpr double kRunningFractionCap = 0.99;

// Stops at the first group that fails, so the result is either one profile per group or an error,
// not a partial list. The backend parameter is an output, set as soon as the request parses, and
// the caller uses it to label the response.
std::expected<std::vector<Json>, common::Error> worker_body(const std::string& request_path,
                                                            const std::string& progress_path, Backend& backend,
                                                            const perception::OnnxServices& onnx) {
  auto text = perception::read_file(request_path);
  if (!text) return std::unexpected(text.error());
  auto request = read_request(*text);
  if (!request) return std::unexpected(request.error());
  backend = request->backend;
  auto games = GameClassifier::create(onnx, request->config, request->backend);
  if (!games) return std::unexpected(games.error());
  std::vector<Json> profiles;
  for (const auto& group : request->groups) {
    auto profile = games->predict(group);
    if (!profile) return std::unexpected(profile.error());
    profiles.push_back(std::move(*profile));
    // Publishes the running total after each finished group, 1 then 2 and so on. The parent takes
    // a rise in this number as its sign of life, so one group must finish within the parent's idle
    // limit.
    if (auto written = perception::publish_worker_file(progress_path, std::to_string(profiles.size())); !written)
      return std::unexpected(written.error());
  }
  return profiles;
}

// ASCII digits after at most one "+"; none otherwise.
std::optional<uint64_t> parse_count(const std::string& text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Nineteen digits is the longest length that cannot overflow: 9999999999999999999 is below the
  // uint64_t maximum of 18446744073709551615, while some twenty-digit numbers are not.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + uint64_t(c - '0');
  }
  return value;
}

// The backend is part of each name because an accelerated run and its CPU retry share one
// directory. Without it the retry could read the first worker's progress or response as its own.
struct RunFiles {
  fs::path request, response, progress, log;
  RunFiles(const fs::path& dir, Backend backend) {
    const std::string suffix(backend_value(backend));
    request = dir / ("request-" + suffix + ".json");
    response = dir / ("response-" + suffix + ".json");
    progress = dir / ("progress-" + suffix + ".txt");
    log = dir / ("stderr-" + suffix + ".log");
  }
};

using Outcome = std::expected<std::vector<Json>, Error>;

// One worker run, as named steps: prepare the files, start, watch, read the answer.
class IdentityRun {
 public:
  // Launcher, request and progress callback are kept as references, so they must outlive the run.
  // File names and label are derived here once, so a later change to the request's backend needs a
  // new object.
  IdentityRun(const IdentityLauncher& launcher, const WorkerRequest& request, const fs::path& run_dir,
              const perception::game_scene::ProgressFn& progress)
      : launcher_(launcher),
        request_(request),
        progress_(progress),
        files_(run_dir, request.backend),
        label_(backend_label(request.backend)) {}
  // Covers every early return: a run abandoned by a callback error or a timeout still has its
  // child killed and reaped here.
  ~IdentityRun() {
    if (log_fd_ >= 0) ::close(log_fd_);
    if (child_) child_->kill_and_wait();
  }

  // The request file must be complete before the child is spawned, since the child reads it on its
  // own schedule. A spawn error is returned unchanged, while the other failures here are rewrapped
  // by failed() with only their message kept.
  Outcome run() {
    auto bytes = write_request(request_);
    if (!bytes) return failed(bytes.error().message());
    if (auto written = perception::write_file(files_.request, *bytes); !written)
      return failed(written.error().message());
    // O_CLOEXEC keeps this descriptor out of the child, whose stderr arrives through the pipe and
    // is copied to the log by the parent.
    log_fd_ = ::open(files_.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log_fd_ < 0) return failed(std::string("Cannot create game recognition worker log: ") + std::strerror(errno));
    auto exe = launcher_.workers.executable();
    if (!exe) return failed(exe.error().message());
    runtime::Command command;
    command.program = exe->string();
    // The order is a contract with run_worker_from_args, which reads request, response and
    // progress from positions 1, 2 and 3.
    command.args = {std::string(kWorkerFlag), files_.request.string(), files_.response.string(),
                    files_.progress.string()};
    command.in = runtime::Stdio::Null;
    command.out = runtime::Stdio::Null;
    command.err = runtime::Stdio::Pipe;
    auto child = launcher_.workers.workers.spawn(command);
    if (!child) return std::unexpected(child.error());
    child_.emplace(std::move(*child));
    // The read end is made non-blocking so that a quiet worker cannot hold up the polling loop,
    // which also has to report progress and check the idle limit.
    if (auto err = child_->take_stderr()) {
      stderr_ = std::move(*err);
      ::fcntl(stderr_.get(), F_SETFL, ::fcntl(stderr_.get(), F_GETFL) | O_NONBLOCK);
    }
    return watch();
  }

 private:
  static std::unexpected<Error> failed(std::string message) { return std::unexpected(Error::failed(std::move(message))); }

  std::string message() const { return "Identifying gameplay with CNN (" + label_ + ")"; }

  // The time limit counts from the last rise in progress, not from the start, so a long run is
  // fine as long as groups keep finishing. Draining on each pass matters because a full stderr
  // pipe would block the child.
  Outcome watch() {
    // Cannot be zero here, because classify_sessions returns before starting a worker when there
    // are no groups.
    const double groups = double(request_.groups.size());
    uint64_t last = 0;
    auto since = std::chrono::steady_clock::now();
    for (;;) {
      perception::drain(stderr_.get(), log_fd_);
      auto text = perception::read_file(files_.progress);
      // A progress file that is absent or does not parse counts as 0, which is never above the
      // last value and so does not restart the idle clock.
      const uint64_t value = text ? parse_count(*text).value_or(0) : 0;
      if (value > last) {
        last = value;
        since = std::chrono::steady_clock::now();
      }
      // With 4 groups, a count of 1 reports 0.25 and a count of 4 reports 0.99, since the response
      // is still to be checked. An error from the callback ends the run and is passed on
      // unchanged, so the caller can recognise a cancel or pause.
      if (auto reported = progress_(message(), std::min(double(value) / groups, kRunningFractionCap)); !reported)
        return std::unexpected(reported.error());
      auto status = child_->try_wait();
      if (!status) return std::unexpected(status.error());
      // Tested before the idle limit, so a worker that has already exited is judged by its status
      // and not reported as timed out.
      if (*status) return finish(**status);
      if (std::chrono::steady_clock::now() - since > launcher_.idle_limit)
        return failed("Game identity CNN " + label_ + " worker timed out without progress");
      std::this_thread::sleep_for(launcher_.workers.poll_interval);
    }
  }

  Outcome finish(const runtime::ExitStatus& status) {
    // Collects what the child wrote between the last poll and its exit; this must come before the
    // log is read for diagnostics.
    perception::drain(stderr_.get(), log_fd_);
    if (!status.success()) {
      auto log = perception::read_file(files_.log);
      const std::string diagnostics =
          log ? std::string(common::text::trim(*log)) : std::string("no worker diagnostics were captured");
      return failed("Game identity CNN " + label_ + " worker exited with " +
                    perception::game_scene::describe_status(status) + ": " + diagnostics);
    }
    auto bytes = perception::read_file(files_.response);
    if (!bytes) return failed(bytes.error().message());
    // A zero exit status is not proof of success: the worker also exits with 0 after recording a
    // recognition error in the response, and read_response turns that into a failure.
    auto answer = read_response(*bytes, request_.groups.size(), label_);
    if (!answer) return failed(answer.error().message());
    launcher_.workers.onnx.log.write_line(
        "info", kCategory,
        "Game recognition complete backend=" + answer->backend + " sessions=" + std::to_string(request_.groups.size()));
    if (auto reported = progress_(answer->backend, 1.0); !reported) return std::unexpected(reported.error());
    return std::move(answer->profiles);
  }

  const IdentityLauncher& launcher_;
  const WorkerRequest& request_;
  const perception::game_scene::ProgressFn& progress_;
  RunFiles files_;
  std::string label_;
  int log_fd_ = -1;
  runtime::Fd stderr_;
  // Empty until the spawn succeeds, which is how the destructor knows whether there is a process
  // to stop.
  std::optional<runtime::ManagedChild> child_;
};

// These errors mean the run was asked to stop, not that the backend failed, so classify_sessions
// must not answer them with a CPU retry.
bool is_interruption(const Error& e) { return e.is_cancelled() || e.is_paused() || e.is_exiting(); }

}  // namespace

// These strings are both the request's backend field and the file name suffix; read_request
// accepts exactly these two, so change them together.
std::string_view backend_value(Backend backend) { return backend == Backend::kCpu ? "cpu" : "accelerated"; }
std::string_view backend_label(Backend backend) { return backend == Backend::kCpu ? "CPU" : "CoreML GPU/ANE"; }

// Each frame becomes a two-element array, for example [12.5, "a.png"]. Paths are checked first, so
// invalid UTF-8 comes back as an error before any text is produced.
std::expected<std::string, common::Error> write_request(const WorkerRequest& request) {
  common::json::Json groups = common::json::Json::array();
  if (!common::json::valid_utf8(request.config))
    return std::unexpected(common::Error::failed("path contains invalid UTF-8"));
  for (const auto& group : request.groups) {
    common::json::Json frames = common::json::Json::array();
    for (const Frame& f : group) {
      if (!common::json::valid_utf8(f.path))
        return std::unexpected(common::Error::failed("path contains invalid UTF-8"));
      frames.push_back(common::json::Json::array({f.time_sec, f.path}));
    }
    groups.push_back(std::move(frames));
  }
  common::json::Json out;
  out["config"] = request.config;
  out["groups"] = std::move(groups);
  out["backend"] = std::string(backend_value(request.backend));
  return common::json::dump_compact(out);
}

// Every type is tested before its get call, because nlohmann::json throws on a mismatch. A field
// of the wrong type is reported as missing too.
std::expected<WorkerRequest, common::Error> read_request(std::string_view text) {
  Json value = common::json::parse_or_discarded<Json>(text);
  if (value.is_discarded() || !value.is_object())
    return std::unexpected(common::Error::failed("invalid game identity request"));
  WorkerRequest request;
  auto config = value.find("config");
  auto groups = value.find("groups");
  auto backend = value.find("backend");
  if (config == value.end() || !config->is_string())
    return std::unexpected(common::Error::failed("missing field `config`"));
  if (groups == value.end() || !groups->is_array())
    return std::unexpected(common::Error::failed("missing field `groups`"));
  if (backend == value.end() || !backend->is_string())
    return std::unexpected(common::Error::failed("missing field `backend`"));
  request.config = config->get<std::string>();
  const std::string b = backend->get<std::string>();
  if (b != "accelerated" && b != "cpu")
    return std::unexpected(common::Error::failed("unknown variant `" + b + "`, expected `accelerated` or `cpu`"));
  request.backend = b == "cpu" ? Backend::kCpu : Backend::kAccelerated;
  for (const Json& group : *groups) {
    if (!group.is_array()) return std::unexpected(common::Error::failed("invalid type: expected a sequence of frames"));
    std::vector<Frame> frames;
    for (const Json& frame : group) {
      // The size test must precede the indexing. Whole numbers are accepted as times, so 12 is
      // read as 12.0.
      if (!frame.is_array() || frame.size() != 2 || !frame[0].is_number() || !frame[1].is_string())
        return std::unexpected(common::Error::failed("invalid type: expected a frame [time, path]"));
      frames.push_back({frame[0].get<double>(), frame[1].get<std::string>()});
    }
    request.groups.push_back(std::move(frames));
  }
  return request;
}

// An error recorded by the worker is looked for first, so its own message reaches the caller
// instead of a complaint about missing profiles. The label only fills in when the response names
// no backend.
std::expected<WorkerAnswer, common::Error> read_response(std::string_view text, size_t groups, std::string_view label) {
  Json response = common::json::parse_or_discarded<Json>(text);
  if (response.is_discarded())
    return std::unexpected(common::Error::failed("invalid JSON in the game identity worker response"));
  if (response.is_object() && response.contains("error") && response["error"].is_string())
    return std::unexpected(common::Error::failed(response["error"].get<std::string>()));
  if (!response.is_object() || !response.contains("profiles") || !response["profiles"].is_array())
    return std::unexpected(common::Error::failed("Invalid CNN worker response"));
  // Nothing in a profile is used here to tie it to its group, so a different count would leave the
  // positions meaningless.
  if (response["profiles"].size() != groups)
    return std::unexpected(common::Error::failed("Incomplete CNN worker response"));
  WorkerAnswer answer;
  answer.backend = response.contains("backend") && response["backend"].is_string()
                       ? response["backend"].get<std::string>()
                       : std::string(label);
  answer.profiles = response["profiles"].get<std::vector<Json>>();
  return answer;
}

// An empty result means this is not a worker start and the caller should carry on. Otherwise the
// value is the exit code: 2 for unusable arguments, 3 when the response cannot be written, and 0
// once a response exists, even one that holds an error.
std::optional<int> run_worker_from_args(const std::vector<std::string>& args, const fs::path& resource_dir) {
  if (args.empty() || args[0] != kWorkerFlag) return std::nullopt;
  // A worker flag is never a desktop start: without its three files it ends here.
  if (args.size() < 4) return 2;
  // Must run before worker_body, which already writes to the progress path.
  if (auto refused = perception::refused_worker_outputs({args[2], args[3]}, {args[1]})) {
    std::fprintf(stderr, "%s\n", refused->c_str());
    return 2;
  }
  Backend backend = Backend::kAccelerated;
  // A worker process has no runtime: its lines go to the installed session, as the empty sink
  // writes.
  auto profiles = worker_body(args[1], args[3], backend, {resource_dir, {}});
  Json response;  // sorted keys
  if (profiles) {
    response["backend"] = std::string(backend_label(backend));
    response["profiles"] = std::move(*profiles);
  } else {
    response["error"] = profiles.error().message();
  }
  // The replace handler substitutes invalid UTF-8 instead of throwing, so an error message with
  // odd bytes still reaches the parent.
  const std::string bytes = response.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (auto written = perception::publish_worker_file(args[2], bytes); !written) {
    std::fprintf(stderr, "Cannot write the game identity response %s: %s\n", args[2].c_str(),
                 written.error().message().c_str());
    return 3;
  }
  return 0;
}

std::expected<std::vector<Json>, Error> classify_sessions(const IdentityLauncher& launcher, const fs::path& config_dir,
                                                          const std::vector<std::vector<Frame>>& groups,
                                                          const fs::path& work_dir,
                                                          const perception::game_scene::ProgressFn& progress) {
  if (groups.empty()) return std::vector<Json>{};
  // The random part keeps runs that share a work directory from touching each other's files.
  const fs::path run_dir = work_dir / ("identity-worker-" + common::crypto::uuid_v4());
  std::error_code ec;
  fs::create_directories(run_dir, ec);
  if (ec) return std::unexpected(Error::failed(ec.message()));
  const bool accelerated = launcher.workers.accelerated();
  WorkerRequest request{config_dir.string(), groups, accelerated ? Backend::kAccelerated : Backend::kCpu};
  // The temporary is destroyed at the end of this statement, so the child is gone and the log
  // closed before a retry starts or the directory is removed.
  Outcome outcome = IdentityRun(launcher, request, run_dir, progress).run();
  if (accelerated && !outcome && !is_interruption(outcome.error())) {
    launcher.workers.onnx.log.write_line(
        "warn", std::string(kCategory),
        "Game recognition GPU worker failed; retrying in an isolated CPU worker: " + outcome.error().message());
    request.backend = Backend::kCpu;
    // The retry starts from the first group with its progress back at zero, and its outcome
    // replaces the first one, whose error remains only in the log line above.
    outcome = IdentityRun(launcher, request, run_dir, progress).run();
  }
  // Worker diagnostics were already copied into the error message, so the log can go. A failed
  // removal is ignored to keep it from hiding the outcome.
  fs::remove_all(run_dir, ec);
  return outcome;
}

}  // namespace perception::game_identity
