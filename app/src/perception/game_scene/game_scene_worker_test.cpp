// The gameplay-scene worker as a process (the built program in its worker mode) and the
// parent's run around it: backends, published errors, exit statuses, resuming after a killed
// worker, diagnostics of a worker that dies, half responses, the CPU retry and cancellation.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "perception/file_io.hpp"
#include "perception/game_scene/game_scene_run.hpp"
#include "perception/game_scene/game_scene_worker.hpp"
#include "runtime/runtime.hpp"
#include "testing/app_process.hpp"
#include "testing/processes.hpp"
#include "testing/scene_frames.hpp"

namespace fs = std::filesystem;
namespace perception::game_scene {
using testing_support::AppProcess;

namespace {

// Each test gets a fresh fixture: a work folder under the home of its AppProcess, holding the
// frames, request, response, checkpoints and a scene model made on the spot. Tests build a
// WorkerRequest, turn it into text with write_request, run the built program on it and read back
// what it published.
class SceneWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = app_.home() / "work";
    fs::create_directories(dir_ / "checkpoints");
    model_path_ = dir_ / "scene.onnx";
    testing_support::make_scene_model(model_path_);
  }
  WorkerRequest request(std::vector<SampledFrame> frames, WorkerBackend backend) {
    WorkerRequest r;
    r.sampled_frames = std::move(frames);
    // The duration counts one second per frame, so two frames give 2.0.
    // PublishedErrorsAndExitStatuses relies on that number when it cuts the field out of the text.
    r.duration = double(r.sampled_frames.size());
    r.checkpoint_dir = (dir_ / "checkpoints").string();
    r.model = testing_support::scene_model_at(model_path_);
    r.backend = backend;
    return r;
  }
  // Runs the worker mode over the request text; its exit status.
  std::optional<int> run_worker(const std::string& request_text, const fs::path& response) {
    // The same request.json is overwritten on each call, so a test can run many requests in turn
    // without one seeing the text of another.
    EXPECT_TRUE(perception::write_file(dir_ / "request.json", request_text));
    return app_.run({"--kestrova-game-scene-worker", (dir_ / "request.json").string(), response.string()});
  }
  WorkerResponse response_at(const fs::path& path) {
    // A missing or unreadable response marks the test as failed but does not end it: the parser
    // then gets an empty text, and the caller gets a default WorkerResponse to go on with.
    auto bytes = perception::read_file(path);
    EXPECT_TRUE(bytes) << path;
    auto read = read_response(bytes.value_or(""));
    EXPECT_TRUE(read) << read.error();
    return read.value_or(WorkerResponse{});
  }
  // A stand-in for the worker program: a shell script.
  fs::path stand_in(const std::string& name, const std::string& body) {
    // A script is called with the worker's own arguments: $1 is the mode switch, $2 the request
    // path and $3 the response path. Calling again with the same name overwrites the earlier
    // script.
    const fs::path path = dir_ / name;
    {
      // The inner scope closes the stream before the script is run. Until then the text may still
      // sit in the buffer, and Linux refuses to execute a file that is open for writing.
      std::ofstream out(path);
      out << "#!/bin/sh\n" << body << "\n";
    }
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  AppProcess app_;
  fs::path dir_, model_path_;
};

TEST_F(SceneWorker, BackendsAndKnownAnswers) {
  // The callback tells which frames are bright: all but index 2, which gives one dark frame with
  // bright neighbours on both sides.
  auto frames = testing_support::scene_frames(dir_, 5, [](size_t i) { return i != 2; });
  const fs::path response = dir_ / "response.json";

  // The backend cannot be had here, yet the exit status is 0, because the refusal itself was
  // published as the response.
  EXPECT_EQ(run_worker(write_request(request(frames, WorkerBackend::Accelerated)), response), 0);
  auto refused = response_at(response);
  EXPECT_FALSE(refused.output);
  EXPECT_EQ(refused.error, "CoreML is not included in the ONNX Runtime build");
  EXPECT_EQ(app_.out(), "");
  // Standard error holds the crash report line and nothing more: a published error is not repeated
  // there.
  EXPECT_EQ(app_.err(), testing_support::crash_report_line(app_));

  // The response path is the one used above, so this run also shows that an older response is
  // replaced.
  EXPECT_EQ(run_worker(write_request(request(frames, WorkerBackend::Cpu)), response), 0);
  auto answered = response_at(response);
  ASSERT_TRUE(answered.output) << answered.error.value_or("");
  EXPECT_FALSE(answered.error);
  EXPECT_EQ(answered.output->backend, "CPU");
  EXPECT_EQ(answered.output->model_version, "test-v1");
  ASSERT_EQ(answered.output->classifications.size(), 5u);
  // The one dark frame is smoothed over by its bright neighbours; its score stays low.
  EXPECT_EQ(answered.output->classifications[2]["is_game_scene"], true);
  // Score and verdict are checked apart: smoothing changes is_game_scene for index 2 but leaves
  // the raw score below 0.1.
  EXPECT_LT(answered.output->classifications[2]["score"].get<double>(), 0.1);
  EXPECT_GT(answered.output->classifications[1]["score"].get<double>(), 0.9);
  EXPECT_FALSE(fs::exists(dir_ / "response.json.tmp"));
}

TEST_F(SceneWorker, PublishedErrorsAndExitStatuses) {
  auto frames = testing_support::scene_frames(dir_, 2, [](size_t) { return true; });
  const fs::path response = dir_ / "response.json";
  WorkerRequest no_model = request(frames, WorkerBackend::Cpu);
  // No path at all is a different case from a path to a file that is not there: the first gives
  // the fixed kNoEmbeddedModel text, the second names the path and the system's reason.
  no_model.model.model_path.reset();
  WorkerRequest missing_model = request(frames, WorkerBackend::Cpu);
  missing_model.model.model_path = (dir_ / "nowhere.onnx").string();
  // This file exists and can be read, so the failure comes later than for a missing one, when the
  // session is created. That is why its text is the CPU session text.
  ASSERT_TRUE(perception::write_file(dir_ / "text.onnx", "this is not ONNX"));
  WorkerRequest text_model = request(frames, WorkerBackend::Cpu);
  text_model.model.model_path = (dir_ / "text.onnx").string();
  const std::string good = write_request(request(frames, WorkerBackend::Cpu));
  std::string no_duration = good;
  // Cuts exactly the 15 characters "duration":2.0, out of the valid request. This depends on the
  // request having two frames, on compact JSON without spaces and on another field following, so
  // that the rest is still valid JSON.
  no_duration.replace(no_duration.find("\"duration\""), std::string("\"duration\":2.0,").size(), "");

  struct Case {
    const char* name;
    std::string request;
    // Only the start is compared, as some texts go on with the words of the JSON parser or of ONNX
    // Runtime.
    std::string error_starts;
  } cases[] = {
      {"no model file named", write_request(no_model), kNoEmbeddedModel},
      {"model file missing", write_request(missing_model),
       "Cannot read game scene model " + (dir_ / "nowhere.onnx").string() + ": No such file or directory"},
      {"not a model", write_request(text_model), "Cannot initialize EfficientNet on CPU: "},
      {"no duration", no_duration, "Cannot parse game-scene worker request: missing field `duration`"},
      {"not JSON", "{", "Cannot parse game-scene worker request: "},
  };
  for (const auto& c : cases) {
    // Status 0 is right for each of these failures: it tells that a response was published, not
    // that the work succeeded.
    EXPECT_EQ(run_worker(c.request, response), 0) << c.name;
    auto published = response_at(response);
    EXPECT_FALSE(published.output) << c.name;
    EXPECT_TRUE(published.error.value_or("").starts_with(c.error_starts)) << c.name << ": " << *published.error;
  }

  // No request file: the error is published all the same.
  EXPECT_EQ(app_.run({"--kestrova-game-scene-worker", (dir_ / "none.json").string(), response.string()}), 0);
  EXPECT_EQ(response_at(response).error, "Cannot read game-scene worker request: No such file or directory");

  // An empty frame list: an output without records or sessions.
  EXPECT_EQ(run_worker(write_request(request({}, WorkerBackend::Cpu)), response), 0);
  auto empty = response_at(response);
  // The request still names a valid model, so the empty list is the only unusual thing about it,
  // and it counts as a success rather than an error.
  ASSERT_TRUE(empty.output);
  EXPECT_TRUE(empty.output->classifications.empty());
  EXPECT_TRUE(empty.output->sessions.empty());

  // A response path in a folder that does not exist: nothing published, status 3.
  EXPECT_EQ(run_worker(good, dir_ / "missing" / "response.json"), 3);
  // With no response to carry the reason, standard error is the only place left for it, after the
  // crash report line.
  EXPECT_TRUE(app_.err().starts_with(testing_support::crash_report_line(app_) +
                                     "Cannot write game-scene worker response: No such file or directory"))
      << app_.err();
  // The worker does not create the folder of the response path.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(SceneWorker, WithoutTheRuntimeLibraryTheLoadErrorIsPublished) {
  // The library is looked for beside the executable and then in the resource folder. Both must
  // lack it: the variable names a folder that is not made, and the program runs as a copy in a
  // folder of its own.
  app_.env()["KESTROVA_RESOURCE_DIR"] = (app_.home() / "no-resources").string();
  const fs::path program = testing_support::copy_program(app_.home() / "bin");
  auto frames = testing_support::scene_frames(dir_, 1, [](size_t) { return true; });
  ASSERT_TRUE(perception::write_file(dir_ / "request.json", write_request(request(frames, WorkerBackend::Cpu))));
  const fs::path response = dir_ / "response.json";
  EXPECT_EQ(app_.run({"--kestrova-game-scene-worker", (dir_ / "request.json").string(), response.string()}, program),
            0);
  EXPECT_EQ(response_at(response).error, "The bundled ONNX Runtime is missing. Reinstall Kestrova.");
}

TEST_F(SceneWorker, AKilledWorkerResumesFromItsFinishedBatches) {
  // With 16 frames to a batch, 33 frames make batches of 16, 16 and 1. The first batch is all
  // dark, the second all bright, and the third holds only index 32.
  auto frames = testing_support::scene_frames(dir_, 33, [](size_t i) { return i >= 16; });
  // The 33rd frame is a pipe nobody writes: the worker stops on it, inside batch 3.
  fs::remove(frames[32].path);
  // Opening a pipe for reading blocks until someone opens it for writing. The worker therefore
  // hangs at a known place, after two finished batches, and the kill below does not depend on
  // timing.
  ASSERT_EQ(::mkfifo(frames[32].path.c_str(), 0600), 0);
  ASSERT_TRUE(perception::write_file(dir_ / "request.json", write_request(request(frames, WorkerBackend::Cpu))));
  const fs::path response = dir_ / "response.json";
  // Started without waiting for its end, since this worker would not end by itself.
  ASSERT_TRUE(app_.start({"--kestrova-game-scene-worker", (dir_ / "request.json").string(), response.string()}));
  const fs::path checkpoints = dir_ / "checkpoints";
  // The second checkpoint file is the sign that batches 1 and 2 are finished. Killing before it
  // appears would leave less to resume from.
  ASSERT_TRUE(testing_support::wait_until(testing_support::kHangBound,
                                          [&] { return fs::exists(checkpoints / "batch-0002.json"); }));
  app_.signal(SIGKILL);
  EXPECT_EQ(app_.wait(), std::nullopt) << "killed by the signal";
  EXPECT_FALSE(fs::exists(checkpoints / "batch-0003.json"));
  EXPECT_FALSE(fs::exists(response));
  // The write times are kept to show later that the rerun took these files as they were instead of
  // writing them again.
  const auto first_written = fs::last_write_time(checkpoints / "batch-0001.json");
  const auto second_written = fs::last_write_time(checkpoints / "batch-0002.json");

  // The rerun reads none of the frames of batches 1 and 2: they are gone.
  for (size_t i = 0; i < 32; ++i) fs::remove(frames[i].path);
  fs::remove(frames[32].path);
  // An ordinary bright frame takes the place of the pipe under the same path, so the unchanged
  // request.json can now be worked through to its end.
  testing_support::write_frame(frames[32].path, 64, 48, 235);
  ASSERT_EQ(app_.run({"--kestrova-game-scene-worker", (dir_ / "request.json").string(), response.string()}), 0);
  auto resumed = response_at(response);
  ASSERT_TRUE(resumed.output) << resumed.error.value_or("");
  ASSERT_EQ(resumed.output->classifications.size(), 33u);
  // The image of frame 0 is deleted by now, so this answer can only come from the checkpoint of
  // batch 1. Index 32 is the one frame classified in this run.
  EXPECT_EQ(resumed.output->classifications[0]["is_game_scene"], false);
  EXPECT_EQ(resumed.output->classifications[32]["is_game_scene"], true);
  EXPECT_EQ(fs::last_write_time(checkpoints / "batch-0001.json"), first_written);
  EXPECT_EQ(fs::last_write_time(checkpoints / "batch-0002.json"), second_written);
  EXPECT_TRUE(fs::exists(checkpoints / "batch-0003.json"));
}

// ---- the parent ---------------------------------------------------------------------------

class SceneParent : public SceneWorker {
 protected:
  // `accelerator`: as on a machine whose ONNX Runtime has the accelerated provider (this one's
  // has none).
  WorkerLauncher launcher(const fs::path& program, bool accelerator = false) {
    // The parent asks the `executable` callback which program to start, so a test can put a script
    // in its place. Without `accelerator` the launcher keeps its own check for the accelerated
    // provider.
    WorkerLauncher l{rt_.workers};
    l.executable = [program]() -> std::expected<fs::path, common::Error> { return program; };
    if (accelerator) l.accelerated_available = [] { return true; };
    return l;
  }
  ProgressFn record_progress() {
    // Returning a value lets the run go on; an error returned here would stop it. This callback
    // only records, in the order of the calls.
    return [this](std::string_view label, double fraction) -> std::expected<void, common::Error> {
      progress_.emplace_back(std::string(label), fraction);
      return {};
    };
  }
  // Names in the checkpoint folder other than the batch files.
  std::vector<std::string> run_files() {
    // An empty list after a run means that the parent cleaned up its own request, response and log
    // files. Batch files are left out because they are meant to outlive a run.
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_ / "checkpoints"))
      if (!entry.path().filename().string().starts_with("batch-")) out.push_back(entry.path().filename());
    return out;
  }
  runtime::Runtime rt_;
  // Reports of successive runs pile up here, so a test that looks at the first entry of a later
  // run has to clear it first.
  std::vector<std::pair<std::string, double>> progress_;
};

TEST_F(SceneParent, ClassifiesEveryThirdFrameOnTheCpu) {
  // 120 frames one second apart, gameplay from 30 s on: 40 request frames.
  std::vector<SampledFrame> frames;
  testing_support::write_frame(dir_ / "bright.jpg", 64, 48, 235);
  testing_support::write_frame(dir_ / "dark.jpg", 64, 48, 20);
  // All 120 frames share two image files. Seconds 0 to 29 are dark and 30 to 119 bright; only the
  // timestamps differ.
  for (int i = 0; i < 120; ++i) frames.push_back({double(i), (dir_ / (i >= 30 ? "bright.jpg" : "dark.jpg")).string()});
  auto output = classify(launcher(testing_support::app_binary()), frames, dir_ / "checkpoints",
                         testing_support::scene_model_at(model_path_), record_progress(), 120.0);
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->backend, "CPU");
  ASSERT_EQ(output->classifications.size(), 40u);
  // Every third frame is sent, at 0, 3, 6 and so on up to 117, so index 1 stands for second 3.
  EXPECT_EQ(output->classifications[1]["timestamp_sec"], 3.0);
  ASSERT_EQ(output->sessions.size(), 1u);
  // Second 30 is request frame 10, the first bright one. The last classified frame is at 117, yet
  // the session ends at 120, the duration passed in.
  EXPECT_EQ(output->sessions[0]["start_sec"], 30.0);
  EXPECT_EQ(output->sessions[0]["end_sec"], 120.0);
  EXPECT_TRUE(run_files().empty()) << run_files().front();

  // Progress: this machine's ONNX Runtime has no accelerated provider, so the CPU worker runs at
  // once, never 1.0 before the end.
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.front(), (std::pair<std::string, double>{"CPU worker", 0.0}));
  EXPECT_EQ(progress_.back(), (std::pair<std::string, double>{"CPU", 1.0}));
  // The last entry is left out because it is the only one allowed to reach 1.0. Writing i + 1 <
  // size() avoids the wrap-around that size() - 1 has on an empty list.
  for (size_t i = 0; i + 1 < progress_.size(); ++i) EXPECT_LE(progress_[i].second, 0.99);
  EXPECT_EQ(
      std::find_if(progress_.begin(), progress_.end(), [](auto& p) { return p.first == "CoreML GPU/ANE worker"; }),
      progress_.end())
      << "no accelerated worker";

  // Where the accelerated provider exists, its worker runs first and the CPU worker after it
  // fails (the built program's accelerated worker finds no provider here).
  progress_.clear();
  // The provider is only claimed to exist. The real worker is started for it, publishes its
  // refusal, and the parent then starts a second worker for the CPU.
  auto retried = classify(launcher(testing_support::app_binary(), true), frames, dir_ / "checkpoints",
                          testing_support::scene_model_at(model_path_), record_progress(), 120.0);
  ASSERT_TRUE(retried) << retried.error();
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.front(), (std::pair<std::string, double>{"CoreML GPU/ANE worker", 0.0}));
  EXPECT_EQ(progress_.back(), (std::pair<std::string, double>{"CPU", 1.0}));

  EXPECT_EQ(classify(launcher(testing_support::app_binary()), {}, dir_ / "new",
                     testing_support::scene_model_at(model_path_), record_progress(), 1.0)
                .error()
                .message(),
            "No frames are available for EfficientNet classification");
  // The empty frame list is refused before the checkpoint folder is made.
  EXPECT_FALSE(fs::exists(dir_ / "new"));
}

TEST_F(SceneParent, WorkersThatDieOrAnswerBadly) {
  auto frames = testing_support::scene_frames(dir_, 4, [](size_t) { return true; });
  const GameSceneModel model = testing_support::scene_model_at(model_path_);
  const std::string app = testing_support::app_binary().string();
  struct Case {
    const char* name;
    // What a script prints to standard error becomes the diagnostics, and what it writes to $3 is
    // taken as the response. In the killed case $$ is the shell's own process id, so the worker
    // itself dies from the signal.
    std::string script;
    // Compared as a prefix. In the second case the carriage return and the line feed each become
    // one space, hence the two spaces in "first  second", and the final line feed is trimmed.
    std::string error;
  } cases[] = {
      {"exit 1, nothing said", "exit 1",
       "Game-scene worker exited with exit status: 1; diagnostics: no worker diagnostics were captured"},
      {"exit 2 with lines", "printf 'first\\r\\nsecond\\n' >&2; exit 2",
       "Game-scene worker exited with exit status: 2; diagnostics: first  second"},
      {"killed", "kill -9 $$", "Game-scene worker exited with signal: 9 (SIGKILL); diagnostics: "},
      {"half a response", "printf '{\"output\":' > \"$3\"", "Cannot parse game-scene worker response: "},
      {"no response", "exit 0", "Game-scene worker returned no response: No such file or directory"},
      {"empty object", "printf '{}' > \"$3\"", "Game-scene worker returned an invalid response"},
      {"output and error", "printf '{\"output\":null,\"error\":\"model exploded\"}' > \"$3\"", "model exploded"},
  };
  for (const auto& c : cases) {
    WorkerRequest r = request(frames, WorkerBackend::Cpu);
    // Calls run_worker_process and not classify, so that the failure of this one worker is seen as
    // it is, without a retry on the CPU.
    auto result = run_worker_process(launcher(stand_in("worker.sh", c.script)), r, record_progress());
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().message().starts_with(c.error)) << c.name << ": " << result.error();
    // The kind matters as much as the text: a failed worker may be followed by a CPU run, while a
    // cancelled, paused or exiting run must not be.
    EXPECT_TRUE(result.error().is_failed()) << c.name;
    EXPECT_TRUE(run_files().empty()) << c.name << " left " << run_files().size() << " files";
  }

  // A worker that dies on the accelerated backend: the CPU worker answers.
  const fs::path flaky =
      stand_in("flaky.sh",
               "if grep -q '\"backend\":\"accelerated\"' \"$2\"; then echo 'accelerator crashed' >&2; exit 1; fi\n"
               "exec '" +
                   app + "' \"$@\"");
  // The script looks into the request file for the backend. It fails for the accelerated one and
  // otherwise hands its arguments on to the real program with exec, so the second worker gives a
  // real answer.
  auto retried = classify(launcher(flaky, true), frames, dir_ / "checkpoints", model, record_progress(), 4.0);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(retried->backend, "CPU");
  // When both fail, the CPU run's failure is the answer.
  auto failed = classify(
      launcher(stand_in("dead.sh", "echo \"dead on $(grep -o 'cpu' \"$2\" || echo other)\" >&2; exit 1"), true), frames,
      dir_ / "checkpoints", model, record_progress(), 4.0);
  // The script prints "cpu" only when the request text contains it and "other" if not, so the
  // message shows which of the two requests the reported failure belongs to.
  EXPECT_EQ(failed.error().message(), "Game-scene worker exited with exit status: 1; diagnostics: dead on cpu");
}

TEST_F(SceneParent, FailuresBeforeTheWorkerRuns) {
  auto frames = testing_support::scene_frames(dir_, 1, [](size_t) { return true; });
  WorkerRequest bad_path = request(frames, WorkerBackend::Cpu);
  // The byte 0xFF cannot occur in UTF-8, while a Linux path may hold it. The request therefore
  // cannot be written as JSON, and the run ends before a program is looked for.
  bad_path.sampled_frames[0].path = "/frames/\xff.jpg";
  WorkerLauncher no_program{rt_.workers};
  // Here the lookup of the program fails. In the "program missing" case below the lookup succeeds
  // and starting the program fails, which has a text of its own.
  no_program.executable = []() -> std::expected<fs::path, common::Error> {
    return std::unexpected(common::Error::failed("No such file or directory"));
  };
  struct Case {
    const char* name;
    WorkerLauncher launcher;
    WorkerRequest request;
    std::string error;
  } cases[] = {
      {"path not UTF-8", launcher(testing_support::app_binary()), bad_path,
       "Cannot serialize game-scene worker request: path contains invalid UTF-8 characters"},
      {"no program", no_program, request(frames, WorkerBackend::Cpu),
       "Cannot locate game-scene worker executable: No such file or directory"},
      {"program missing", launcher(dir_ / "no-such-program"), request(frames, WorkerBackend::Cpu),
       "Cannot start isolated game-scene worker: "},
  };
  for (const auto& c : cases) {
    auto result = run_worker_process(c.launcher, c.request, record_progress());
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().message().starts_with(c.error)) << c.name << ": " << result.error();
    EXPECT_TRUE(result.error().is_failed()) << c.name;
    // Whatever was written for the worker before the failure must be gone again.
    EXPECT_TRUE(run_files().empty()) << c.name;
  }
  // Even the first report, the one with 0.0, is made only once a worker has been started.
  EXPECT_TRUE(progress_.empty()) << "no worker ran";
}

TEST_F(SceneParent, InterruptionsStopTheWorkerWithoutACpuRun) {
  auto frames = testing_support::scene_frames(dir_, 4, [](size_t) { return true; });
  // What stops the run is told by the error's kind; its text is whatever the caller says.
  const common::Error stops[] = {common::Error::cancelled(), common::Error::cancelled("Stopped by the user"),
                                 common::Error::paused("This task is paused. Select Continue in Projects first."),
                                 common::Error::exiting("The application is quitting")};
  for (const auto& stop : stops) {
    // Each started script appends one line to this file, so a second worker would leave "x\nx\n".
    // It is removed for every kind of stop because the name is reused.
    const fs::path marker = dir_ / "started";
    fs::remove(marker);
    // With exec the shell turns into sleep and keeps its process id, so stopping the worker leaves
    // no child behind. The 300 seconds make sure that the run ends through the stop and not by
    // itself.
    const fs::path slow = stand_in("slow.sh", "echo x >> '" + marker.string() + "'; exec sleep 300");
    int calls = 0;
    ProgressFn stop_second = [&](std::string_view, double) -> std::expected<void, common::Error> {
      // The first report passes, so the worker is already started when the second one returns the
      // stop.
      if (++calls >= 2) return std::unexpected(stop);
      return {};
    };
    // The accelerated provider is claimed to exist, as only then could a CPU run wrongly follow
    // the stopped worker.
    auto result = classify(launcher(slow, true), frames, dir_ / "checkpoints",
                           testing_support::scene_model_at(model_path_), stop_second, 4.0);
    ASSERT_FALSE(result) << stop;
    // The caller's error comes back unchanged and is not wrapped in a worker text.
    EXPECT_EQ(result.error(), stop);
    // The stop may come before the worker got as far as its first line, never after a second one.
    const std::string starts = perception::read_file(marker).value_or("");
    EXPECT_TRUE(starts.empty() || starts == "x\n") << "one worker only: " << stop << ": " << starts;
    const std::vector<std::string> left = run_files();
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [](const std::string& n) { return n.find("worker-") != std::string::npos; }),
              0);
  }
}

TEST_F(SceneParent, AWorkerThatAnswersCancelledIsAFailureRetriedOnTheCpu) {
  // The accelerated worker's own error reads "cancelled": a failure of that worker, so the
  // CPU worker runs and answers.
  auto frames = testing_support::scene_frames(dir_, 4, [](size_t) { return true; });
  // The worker ends with status 0 and a well-formed response, so only the word in its error
  // resembles a cancellation. The parent must go by the kind of the error, not by its text.
  const fs::path picky = stand_in(
      "picky.sh", "if grep -q '\"backend\":\"accelerated\"' \"$2\"; then printf '{\"error\":\"cancelled\"}' > \"$3\"; "
                  "exit 0; fi\nexec '" + testing_support::app_binary().string() + "' \"$@\"");
  auto retried = classify(launcher(picky, true), frames, dir_ / "checkpoints",
                          testing_support::scene_model_at(model_path_), record_progress(), 4.0);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(retried->backend, "CPU");
}

TEST(SceneWorkerDiagnostics, LastTwoThousandCharactersOnOneLine) {
  // The process id in the name keeps test programs that run at the same time from sharing one log.
  const fs::path log = fs::temp_directory_path() / ("kestrova-scene-log-" + std::to_string(::getpid()));
  // After trimming, the last 2000 characters are the two-byte one and 1999 times b, which is 2001
  // bytes. Counting bytes would cut that character in half, and cutting before the trim would
  // spend two places on the line feeds and keep only 1998 b's.
  std::string text(2999, 'a');
  text += "\xC3\xA9";  // one character of two bytes
  text += std::string(1999, 'b') + "\n\n";
  ASSERT_TRUE(perception::write_file(log, "  " + text));
  // A raw wait status as Linux encodes it: the exit code sits in bits 8 to 15, so 1 << 8 is a
  // normal exit with status 1.
  runtime::ExitStatus status{1 << 8};
  const std::string error = worker_exit_error(status, log);
  EXPECT_EQ(error, "Game-scene worker exited with exit status: 1; diagnostics: \xC3\xA9" + std::string(1999, 'b'));
  // Reading the diagnostics also removes the log. The same call made again finds no file and falls
  // back to the fixed text.
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(worker_exit_error(status, log),
            "Game-scene worker exited with exit status: 1; diagnostics: no worker diagnostics were captured");
}

TEST_F(SceneParent, ProgressCountsCheckpointsButStaysBelowOne) {
  // 40 request frames in batches of 16: three batches. Three checkpoint files already there
  // give 0.99 while the worker runs, and only the accepted output gives 1.0.
  for (int b = 1; b <= 3; ++b)
    ASSERT_TRUE(perception::write_file(dir_ / "checkpoints" / ("batch-000" + std::to_string(b) + ".json"), "[]"));
  // 40 / 16 rounds up to 3 batches, so the three files would make 3 / 3 = 1.0 without the cap. The
  // image need not exist, as the script reads no frames.
  std::vector<SampledFrame> frames(40, SampledFrame{0, (dir_ / "f.jpg").string()});
  const fs::path slow =
      stand_in("slow.sh",
               "sleep 2; printf '{\"output\":{\"classifications\":[],\"sessions\":[],\"backend\":\"CPU\",'"
               "'\"model_version\":\"v\",\"model_sha256\":\"s\"},\"error\":null}' > \"$3\"");
  auto result = run_worker_process(launcher(slow), request(frames, WorkerBackend::Cpu), record_progress());
  ASSERT_TRUE(result) << result.error();
  // At least three reports are needed for the checks below: the start at 0.0, one or more at 0.99
  // while the worker runs, and the end at 1.0.
  ASSERT_GE(progress_.size(), 3u);
  EXPECT_EQ(progress_.front(), (std::pair<std::string, double>{"CPU worker", 0.0}));
  EXPECT_EQ(progress_[1], (std::pair<std::string, double>{"CPU worker", 0.99}));
  EXPECT_EQ(progress_.back(), (std::pair<std::string, double>{"CPU", 1.0}));
  for (size_t i = 1; i + 1 < progress_.size(); ++i) EXPECT_EQ(progress_[i].second, 0.99);
}

TEST_F(SceneParent, LeftoversOfACrashedRunAreCleared) {
  // Names as an earlier run may have left them, with and without the leading dot. They are removed
  // although this run did not create them.
  for (const char* name : {".worker-old-request.json", ".worker-old-response.json.tmp", "worker-old.stderr.log"})
    ASSERT_TRUE(perception::write_file(dir_ / "checkpoints" / name, "x"));
  // The number lies far beyond the single batch of this request, and still the file must stay:
  // checkpoints are finished work and not leftovers.
  ASSERT_TRUE(perception::write_file(dir_ / "checkpoints" / "batch-0009.json", "[]"));
  auto frames = testing_support::scene_frames(dir_, 1, [](size_t) { return true; });
  auto result = run_worker_process(launcher(stand_in("ok.sh", "printf '{\"error\":\"e\"}' > \"$3\"")),
                                   request(frames, WorkerBackend::Cpu), record_progress());
  // The script answers with an error at once, which is enough here, as the cleaning does not
  // depend on a successful run.
  EXPECT_EQ(result.error(), common::Error::failed("e"));
  EXPECT_EQ(run_files(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(dir_ / "checkpoints" / "batch-0009.json"));
}

}  // namespace

}  // namespace perception::game_scene
