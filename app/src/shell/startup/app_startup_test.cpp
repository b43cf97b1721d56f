// Start-up and exit of the application on the headless backend, in this process.
#include "shell/startup/app_startup.hpp"
#include "smart_clip/llm/llm_context.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "common/log/logger.hpp"
#include "common/crypto/sha256.hpp"
#include "local_ai/models/download_reports.hpp"
#include "local_ai/runtime/local_ai_runtime.hpp"
#include "local_ai/runtime/local_llm_hardware_probe.hpp"
#include "local_ai/models/model_downloads.hpp"
#include "perception/face_detection/face_detection.hpp"
#include "project/pipeline_queue.hpp"
#include "runtime/process_table.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_runner.hpp"
#include "runtime/task_scope.hpp"
#include "runtime/worker_process.hpp"
#include "service/telemetry.hpp"
#include "shell/playback/playback_server.hpp"
#include "state/publishing_store.hpp"
#include "state/task_store.hpp"
#include "testing/app_process.hpp"
#include "testing/classifier_release.hpp"
#include "testing/gameplay_video.hpp"
#include "testing/local_server_stand_ins.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/model_files.hpp"
#include "testing/openai_stand_in.hpp"
#include "testing/precision_answers.hpp"
#include "testing/private_logind.hpp"
#include "testing/processes.hpp"
#include "testing/runtime_env.hpp"
#include "testing/scene_frames.hpp"
#include "testing/scripted_backend.hpp"
#include "testing/service_stand_in.hpp"

using testing_support::wait_until;
using testing_support::kGuardNotices;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The application started on a thread of its own; the test drives it once set-up has run.
// Every test runs in a process of its own (the exit sequence is once per process).
class StartedApp {
 public:
  // Runs start-up on thread_ and blocks the test until on_ready has fired or kHangBound has
  // passed. If run() returns without reaching on_ready, the wait lasts its full length and
  // started_ stays false, so a test must assert started() before it touches backend() or
  // objects().
  explicit StartedApp(shell::startup::Options base = {}) {
    auto ready = ready_.get_future();
    thread_ = std::thread([this, base = std::move(base)] {
      shell::startup::Options options = base;
      // Both hooks are set on a copy of the caller's options, so whatever base holds for
      // make_backend and on_ready is replaced. Keeping the pointer in backend_ lets the test
      // thread script and drive the same backend that the application runs on.
      options.make_backend = [this](std::shared_ptr<desktop::Services> services) {
        backend_ = std::make_shared<testing_support::ScriptedBackend>(std::move(services));
        return backend_;
      };
      // The objects are copied before the promise is fulfilled. That order makes the copy visible
      // to the test thread once its wait ends; with the two lines swapped the test could read
      // objects_ while it is being written. A second call would throw, as a promise can be set
      // once.
      options.on_ready = [this](const desktop::AppHandle&, const shell::startup::AppObjects& objects) {
        objects_ = objects;
        ready_.set_value();
      };
      // Blocks for the whole life of the application. code_ is written on this thread and read
      // only after a join, so it needs no lock.
      code_ = shell::startup::run(common::files::AppPaths::from_environment(), std::nullopt, options);
    });
    started_ = ready.wait_for(testing_support::kHangBound) == std::future_status::ready;
  }
  // A failed ASSERT leaves the test body early, so the destructor has to stop the application too:
  // destroying a std::thread that is still joinable ends the process through std::terminate.
  ~StartedApp() { quit(); }

  bool started() const { return started_; }
  testing_support::ScriptedBackend& backend() { return *backend_; }
  desktop::AppHandle handle() { return backend_; }
  // The shared objects start-up made (set before started() is true).
  const shell::startup::AppObjects& objects() const { return objects_; }
  // Invokes a command as the page in window "main" would and waits for its answer. The check is an
  // EXPECT because gtest's fatal assertions work only in functions returning void, and this one
  // has to hand the answer back.
  desktop::HeadlessBackend::Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto f = backend_->invoke("main", name, std::move(args));
    EXPECT_EQ(f.wait_for(testing_support::kHangBound), std::future_status::ready) << name;
    return f.get();
  }
  // The person picks `path` in the page's file dialog: the path and its token, as the page
  // hands them to the command that uses the choice.
  nlohmann::json choose_in_dialog(const std::filesystem::path& path, bool folder = false) {
    // The answer is scripted before the dialog command is invoked, so it is there when the command
    // asks for it. Callers read "path" and "token" from the returned object, and choiceToken is
    // what requests the token.
    backend_->set_file_dialog_answer({path});
    auto answer = call("plugin:dialog|open", {{"options", {{"directory", folder}, {"choiceToken", true}}}});
    EXPECT_TRUE(answer.ok) << answer.value;
    return answer.value;
  }
  // May be called more than once: after the first join the thread is no longer joinable, so a
  // later call, such as the destructor's, returns the stored code without asking for another exit.
  int quit() {
    if (thread_.joinable()) {
      // backend_ is still null when run() came back before it asked for a backend. There is then
      // nothing to tell to exit, and the join alone is enough.
      if (backend_) backend_->exit(0);
      thread_.join();
    }
    return code_;
  }

 private:
  std::promise<void> ready_;
  std::shared_ptr<testing_support::ScriptedBackend> backend_;
  shell::startup::AppObjects objects_;
  std::thread thread_;
  bool started_ = false;
  // Starts at -1 so that a run whose code was never stored cannot pass for a clean exit with 0.
  int code_ = -1;
};

// Reads the current log file afresh on each call, so polling sees lines written since the last
// one. With no log path, or a file that cannot be opened, the result is an empty string. Tests
// note its length before an action and later search from that offset.
std::string read_log() {
  auto path = common::log::current_log_path();
  if (!path) return {};
  std::ifstream in(*path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Stores the default settings with `change` made, before the application starts.
bool save_settings(const testing_support::ScratchDataHome& home, const std::function<void(state::AppConfig&)>& change) {
  // Writes through TaskStore itself, so the file has the form that the application's store reads
  // back. The path is the one that store later reports, state.json in the data folder. Calling
  // this after StartedApp would change the file behind a store that is already open.
  auto seed = state::TaskStore::open(home.data_dir() / "state.json",
                                     {std::make_shared<testing_support::MemoryCredentialStore>(), {}});
  // The callback receives a complete default configuration and changes only the fields its test
  // cares about; the rest is saved as the defaults.
  auto config = state::AppConfig::defaults({});
  change(config);
  return seed->save_config(config).has_value();
}

TEST(AppStartup, TakesOverOnlyTheWindowsWithTheCreateFlag) {
  auto window = [](const std::string& label, bool create) {
    desktop::WindowConfig w;
    w.label = label;
    w.create = create;
    return w;
  };
  // The window without the flag stands between the two that have it, so the result shows both the
  // filtering and the kept order: three configurations go in, "main" and "editor-1" come out. The
  // flag is cleared in the returned copies as well as in the input vector.
  std::vector<desktop::WindowConfig> windows{window("main", true), window("later", false), window("editor-1", true)};
  auto taken = shell::startup::take_over_windows(windows, false);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].label, "main");
  EXPECT_EQ(taken[1].label, "editor-1");
  EXPECT_FALSE(taken[0].create);
  ASSERT_EQ(windows.size(), 3u) << "the context keeps every configuration";
  for (const auto& w : windows) EXPECT_FALSE(w.create) << w.label;

  // With the second argument true the outcome differs in both places: nothing is returned, and the
  // input vector itself is emptied instead of keeping its entries with the flag cleared.
  std::vector<desktop::WindowConfig> promo{window("main", true)};
  EXPECT_TRUE(shell::startup::take_over_windows(promo, true).empty());
  EXPECT_TRUE(promo.empty());
}

TEST(AppStartup, CreatesTheSharedStateAndTheMainWindowAndExits) {
  testing_support::ScratchDataHome home;
  // The log session is opened before the application starts, so that the lines start-up writes are
  // in the file read_log() opens later.
  common::log::init_session(home.data_dir());
  StartedApp app;
  ASSERT_TRUE(app.started());

  EXPECT_TRUE(app.objects().store);
  EXPECT_TRUE(app.objects().publishing);
  EXPECT_TRUE(app.objects().runtime);
  EXPECT_TRUE(app.objects().queue);
  EXPECT_TRUE(app.objects().http) << "the service's HTTP clients";
  EXPECT_TRUE(app.objects().tokens) << "the access-token bridge";
  EXPECT_TRUE(app.objects().telemetry) << "usage events and stage timing";
  EXPECT_TRUE(app.objects().performance) << "the shared CPU and memory sampler";
  EXPECT_TRUE(app.objects().diagnostics) << "the diagnostics upload and the app session";
  EXPECT_TRUE(app.objects().rt);
  ASSERT_TRUE(app.objects().llm_requests) << "what every language-model request shares";
  // Addresses are compared, not values: language-model requests have to wait on the runtime's own
  // pause gate and register with its own activity list. A separate copy would not notice when the
  // runtime's gate is closed.
  EXPECT_EQ(app.objects().llm_requests->gate, &app.objects().rt->pause);
  EXPECT_EQ(app.objects().llm_requests->activities, &app.objects().rt->activities)
      << "the stages' worker threads count as the task's activities";
  ASSERT_TRUE(app.objects().local_ai);
  // Start-up creates the local AI runtime without leaving a user on it. In this fresh data folder
  // nothing is installed either, so the request for a llama server below has to fail, with a
  // message that sends the person to Settings.
  EXPECT_EQ(app.objects().local_ai->users(), 0u);
  EXPECT_EQ(app.objects()
                .local_ai->ensure_llama_with_preference(local_ai::runtime::LocalAiBackendPreference::kAuto)
                .error()
                .message(),
            "Local LLM runtime is not installed; choose your language-model server in Settings");
  ASSERT_TRUE(app.objects().playback);
  EXPECT_EQ(app.objects().store->path(), home.data_dir() / "state.json");
  EXPECT_TRUE(app.objects().desktop_behavior);
  EXPECT_EQ(app.backend().window_labels(), std::vector<std::string>{"main"});

  // A fresh store answers with an empty array, not null. The same holds for the two render-state
  // commands further down.
  auto tasks = app.call("get_tasks");
  EXPECT_TRUE(tasks.ok) << tasks.value;
  EXPECT_EQ(tasks.value, nlohmann::ordered_json::array());
  // The render queues are loaded from (and written to) the data folder before the first command.
  EXPECT_TRUE(app.objects().clip_queue && app.objects().promos && app.objects().clip_renders);
  // No render was ever queued here, so the presence of both files shows that start-up itself
  // writes them.
  EXPECT_TRUE(fs::is_regular_file(home.data_dir() / "clip-render-queue.json"));
  EXPECT_TRUE(fs::is_regular_file(home.data_dir() / "roda-vezezu-render-state.json"));
  auto renders = app.call("get_all_clip_render_states");
  EXPECT_EQ(renders.value, nlohmann::ordered_json::array()) << renders.value;
  auto promos = app.call("get_all_roda_vezezu_render_states");
  EXPECT_EQ(promos.value, nlohmann::ordered_json::array()) << promos.value;
  // A name that no handler is registered for still gets an answer, an error text carrying the
  // name, so the page is not left waiting.
  auto missing = app.call("list_server_tasks");
  EXPECT_EQ(missing.value, "Command list_server_tasks not found");
  EXPECT_NE(read_log().find("[info] [app] deep link schemes are registered by the macOS app bundle"),
            std::string::npos);

  EXPECT_EQ(app.quit(), 0);
}

TEST(AppStartup, ModelCommandsAnswerOverTheResourceStoreAndDownloadEventsReachThePage) {
  testing_support::ScratchDataHome home;
  common::log::init_session(home.data_dir());
  StartedApp app;
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.objects().model_downloads);

  // One row per command. For a row with ok set, key must be a field of the answer object; for a
  // refused one, key is text to be found in the error.
  struct Case {
    std::string command;
    nlohmann::json args;
    bool ok;
    std::string key;  // a field of the answer, or a word of the error
    nlohmann::ordered_json value;
  };
  const Case cases[] = {
      {"get_whisper_model_status", {{"model", "small"}}, true, "installed", false},
      {"get_gemma_model_status", nlohmann::json::object(), true, "installed", false},
      {"get_local_whisper_runtime_config", nlohmann::json::object(), true, "available", false},
      {"get_model_download_tasks", nlohmann::json::object(), true, "whisper", nullptr},
      // Refused before any runtime package or model transfer starts.
      {"download_whisper_model", {{"model", "tiny"}}, false, "Unsupported Whisper model: tiny", nullptr},
  };
  for (const auto& c : cases) {
    auto answer = app.call(c.command, c.args);
    EXPECT_EQ(answer.ok, c.ok) << c.command << ": " << answer.value;
    if (c.ok) {
      ASSERT_TRUE(answer.value.is_object()) << c.command << ": " << answer.value;
      ASSERT_TRUE(answer.value.contains(c.key)) << c.command << ": " << answer.value;
      // A null value in the table means that only the presence of the field is checked. The
      // "whisper" row uses this: the field must be there, whatever it holds.
      if (!c.value.is_null()) EXPECT_EQ(answer.value[c.key], c.value) << c.command;
    } else {
      // The answer is searched in its dumped form, so the check works whether the error is a plain
      // string or an object with the text inside.
      EXPECT_NE(answer.value.dump().find(c.key), std::string::npos) << c.command << ": " << answer.value;
    }
  }

  // Called directly, so no transfer has to run. The emitted events are read straight afterwards
  // with no wait, which means the event must have reached the backend by the time emit_progress
  // returns.
  app.objects().model_downloads->emit_progress("small", 5, 10, "Downloading");
  bool seen = false;
  for (const auto& e : app.backend().emitted())
    if (e.event == local_ai::models::kWhisperProgressEvent) seen = true;
  EXPECT_TRUE(seen) << "a download's progress goes to the page";
  EXPECT_EQ(app.quit(), 0);
}

// The download reports go to the telemetry sender with the stored settings of the moment:
// nothing is sent, and no send is even tried, while usage analytics are off. (The program's
// service address is built in, so the test sends nothing with them on.)
TEST(AppStartup, ModelDownloadReportsFollowTheStoredUsageAnalyticsChoice) {
  testing_support::ScratchDataHome home;
  common::log::init_session(home.data_dir());
  // The choice is saved before the application starts, as the sender has to find it in the stored
  // settings and not be told of it by the test.
  ASSERT_TRUE(save_settings(home, [](state::AppConfig& config) { config.usageAnalytics = false; }));
  StartedApp app;
  ASSERT_TRUE(app.started());
  auto* reports = app.objects().model_downloads->services().reports;
  // Checks which sink is wired in before using it. With a sink that ignores the settings, the
  // silent log below would say nothing about the stored choice.
  ASSERT_NE(dynamic_cast<local_ai::models::StoredSettingsSink*>(reports), nullptr)
      << "the reports read the stored settings";
  reports->report(local_ai::models::kStarted, nlohmann::json{{"dependencyComponent", "local_ai_audio"}});
  reports->report(local_ai::models::kFailed, nlohmann::json{{"dependencyComponent", "local_ai_audio"}});
  // Reports are handled apart from this thread. Without waiting for the sender to go idle, the log
  // could be read before an attempted send had written its line, and the check for its absence
  // would pass too early.
  app.objects().telemetry->TEST_wait_idle();
  EXPECT_EQ(read_log().find("client telemetry"), std::string::npos) << read_log();
  EXPECT_EQ(app.quit(), 0);
}

TEST(AppStartup, TheLocalServersFindTheirModelsInTheResourceStoreAndMeasureTheMachine) {
  testing_support::ScratchDataHome home;
  common::log::init_session(home.data_dir());
  StartedApp app;
  ASSERT_TRUE(app.started());
  auto& locator = *app.objects().locator;

  auto missing = locator.whisper_model("small");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Whisper small model is not installed or failed verification; download it or choose your Whisper model in Settings");
  // The two names fail for different reasons: "small" is a known model whose file is absent, while
  // "tiny" is refused as a name, which is why the error has to count as invalid input.
  auto unsupported = locator.whisper_model("tiny");
  ASSERT_FALSE(unsupported);
  EXPECT_TRUE(unsupported.error().is_invalid_input()) << "the model name is checked by the model files";
  auto gemma = locator.gemma_model();
  ASSERT_FALSE(gemma);
  EXPECT_EQ(gemma.error().message(), "Gemma 4 E4B is not installed or failed verification; download it or choose your language model in Settings");

  // The machine measured: the probe reads this machine's processors and memory.
  const auto measured = local_ai::runtime::local_llm_hardware_profile_for_adapter(std::nullopt);
  // Guards the comparisons that follow: if measuring had failed and given zero everywhere, two
  // zero profiles would be equal and the test would prove nothing.
  ASSERT_GT(measured.logicalCpuCount, 0u);
  const auto profile = locator.hardware_profile();
  EXPECT_EQ(profile.logicalCpuCount, measured.logicalCpuCount);
  EXPECT_EQ(profile.totalMemoryBytes, measured.totalMemoryBytes);
  EXPECT_EQ(profile.contextTokens, measured.contextTokens);
  // Telemetry keeps its own copy of the profile, so it is compared with the fresh measurement
  // separately from the locator's.
  auto sent = app.objects().telemetry->hardware_profile();
  ASSERT_TRUE(sent) << "a failed project's event carries the machine's profile";
  EXPECT_EQ(sent->logicalCpuCount, measured.logicalCpuCount);
  EXPECT_EQ(sent->totalMemoryBytes, measured.totalMemoryBytes);

  // No runtime installed: the hardware profile command measures without the device note.
  auto command = app.call("get_local_llm_hardware_profile");
  EXPECT_TRUE(command.ok) << command.value;
  EXPECT_EQ(command.value["logicalCpuCount"], measured.logicalCpuCount) << command.value;
  EXPECT_EQ(app.quit(), 0);
}

TEST(AppStartup, SecondInstanceShowsMainAndLogsRedactedArguments) {
  testing_support::ScratchDataHome home;
  common::log::init_session(home.data_dir());
  StartedApp app;
  ASSERT_TRUE(app.started());
  // The window is hidden first, because a window that was visible all along could not show that
  // the second start brought it back.
  ASSERT_TRUE(app.backend().hide_window("main"));
  ASSERT_EQ(app.backend().is_window_visible("main"), false);

  // Plays a second start of the program with its arguments and working directory. It is handled on
  // the application's side, so the test polls every 10 ms. On a timeout the loop simply ends, and
  // the check after it reports the failure.
  app.backend().second_start({"/usr/bin/app", "kestrova://cb?code=abc&state=x"}, "/home/someone");
  auto deadline = std::chrono::steady_clock::now() + testing_support::kHangBound;
  while (app.backend().is_window_visible("main") != true && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(app.backend().is_window_visible("main"), true);
  // The log is read once, with no wait, as soon as the window is visible. This relies on the
  // handler writing its line before it shows the window.
  const std::string log = read_log();
  EXPECT_NE(log.find("secondary app instance routed to primary cwd=/home/someone args_count=2 args=[\"/usr/bin/app\", "
                     "\"kestrova://cb?code=<redacted>&state=x\"]"),
            std::string::npos)
      << log;
  // The code value must be nowhere in the log, not just absent from the expected line. The
  // expected line also shows that redaction is selective: code is masked while state=x stays
  // readable.
  EXPECT_EQ(log.find("abc"), std::string::npos);

  // Without a main window the activation only warns.
  ASSERT_TRUE(app.backend().close_window("main"));
  // Called directly and not through second_start, so the handler has finished when the call
  // returns and the log can be read without polling.
  shell::startup::handle_second_instance(app.handle(), {"app"}, "/tmp");
  EXPECT_NE(read_log().find("[warn] [app] main window not found for external activation"), std::string::npos);
  EXPECT_EQ(app.quit(), 0);
}

// The release host named by KESTROVA_GAME_CLASSIFIER_BASE_URL is asked once per start on a
// thread of its own: the first start installs the announced release, the next one finds it
// current and downloads nothing.
TEST(AppStartup, EachStartSynchronisesTheClassifierReleaseOnce) {
  testing_support::ScratchDataHome home;
  common::log::init_session(home.data_dir());
  testing_support::RuntimeHost host;
  const std::string zip = testing_support::test_release::ReleaseFiles("1.0").zip();
  host.put("/game_classifier/1.0.zip", zip);
  // Digest and size are computed from the very bytes served as the archive, so a download checked
  // against this announcement matches it.
  host.put(
      "/game_classifier/version.json",
      nlohmann::json{
          {"version", "1.0"}, {"archive", "1.0.zip"}, {"sha256", common::crypto::sha256_hex(zip)}, {"size", zip.size()}}
          .dump());
  // Has to be set before the first StartedApp, which looks for the release as it starts. Being
  // declared after host, it is undone before the host goes away, so the variable does not outlive
  // the server it names.
  testing_support::ScopedEnv base("KESTROVA_GAME_CLASSIFIER_BASE_URL", host.base_url() + "/game_classifier/");
  // Builds a condition for wait_until that rereads the log and searches from a given offset. If
  // the log was 500 bytes long before the second start, a line the first start wrote below 500
  // cannot satisfy it. Values are captured by copy because the condition outlives this call.
  const auto logged_since = [](size_t from, const std::string& line) {
    return [from, line] {
      const std::string log = read_log();
      return log.size() > from && log.find(line, from) != std::string::npos;
    };
  };
  // The closing newline is part of the text, so the version has to end there: a line for
  // version=1.01 would not match.
  const std::string installed = "[info] [game-classifier] game classifier updated version=1.0\n";
  const std::string current = "[info] [game-classifier] game classifier is current\n";

  size_t before = read_log().size();
  {
    StartedApp app;
    ASSERT_TRUE(app.started());
    // The release is fetched on a separate thread, so being started does not mean it is installed.
    // Quitting without this wait could end the run before the installation is done.
    ASSERT_TRUE(wait_until(testing_support::kHangBound, logged_since(before, installed))) << read_log();
    EXPECT_EQ(app.quit(), 0);
  }
  EXPECT_TRUE(fs::is_regular_file(home.data_dir() / "game-classifier" / "1.0" / "bundle.json"));
  EXPECT_EQ(host.count("/game_classifier/1.0.zip"), 1);

  before = read_log().size();
  {
    StartedApp app;
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(wait_until(testing_support::kHangBound, logged_since(before, current))) << read_log();
    EXPECT_EQ(app.quit(), 0);
  }
  // Only the second start's part of the log is examined, since the "updated" line of the first
  // start is rightly there further up.
  const std::string log = read_log().substr(before);
  EXPECT_EQ(log.find("game classifier updated"), std::string::npos) << log;
  EXPECT_EQ(log.find("game classifier update skipped"), std::string::npos) << log;
  // The counts run over both starts: two requests for the announcement mean one per start, and a
  // single one for the archive means that the second start was content with what it found.
  EXPECT_EQ(host.count("/game_classifier/version.json"), 2);
  EXPECT_EQ(host.count("/game_classifier/1.0.zip"), 1) << "the installed release is not downloaded again";
  EXPECT_TRUE(fs::is_regular_file(home.data_dir() / "game-classifier" / "1.0" / "bundle.json"))
      << "the exit clean-up keeps the installed release";
}

// Un-minimise, show and focus are three steps: each failure is logged with its own message and
// the next step is still tried.
TEST(AppStartup, ExternalActivationTriesEveryStepAndLogsEachFailure) {
  testing_support::ScratchDataHome home;
  common::log::init_session(home.data_dir());
  using Step = desktop::Backend::WindowStep;
  // No application is started here. The function under test needs only a backend with a "main"
  // window, and calling it on this thread makes its steps and log lines complete on return.
  auto services = std::make_shared<desktop::Services>();
  auto backend = std::make_shared<testing_support::ScriptedBackend>(services);
  desktop::WindowConfig main;
  main.label = "main";
  main.visible = false;
  ASSERT_TRUE(backend->create_window(main));

  struct Case {
    std::vector<Step> failing;
    std::vector<std::string> warnings;
  } cases[] = {
      {{}, {}},
      {{Step::Unminimize, Step::Focus},
       {"[warn] [app] failed to unminimize main window phase=immediate: unminimize refused",
        "[warn] [app] failed to focus main window phase=immediate: focus refused"}},
      {{Step::Unminimize, Step::Show, Step::Focus},
       {"[warn] [app] failed to unminimize main window phase=immediate: unminimize refused",
        "[warn] [app] failed to show main window phase=immediate: show refused",
        "[warn] [app] failed to focus main window phase=immediate: focus refused"}},
  };
  const char* names[] = {"unminimize", "show", "focus"};
  // window_steps() keeps growing across the cases, so each case looks only at what it added:
  // entries 0 to 2 for the first, 3 to 5 for the second, 6 to 8 for the third.
  size_t steps_before = 0;
  for (const auto& c : cases) {
    // Each case starts from a hidden window with no scripted failures. Without the reset, a
    // refusal set for one case would carry over into the next, and a window shown earlier would
    // hide a failed show.
    ASSERT_TRUE(backend->hide_window("main"));
    for (Step s : {Step::Unminimize, Step::Show, Step::Focus}) backend->fail_window_step(s, std::nullopt);
    // The enum's number is the index into names, so that array has to follow the order of the
    // WindowStep values: unminimize, show, focus.
    for (Step s : c.failing) backend->fail_window_step(s, std::string(names[int(s)]) + " refused");
    const size_t log_before = read_log().size();
    shell::startup::restore_main_window_for_external_activation(backend);
    auto steps = backend->window_steps();
    EXPECT_EQ(std::vector<std::string>(steps.begin() + steps_before, steps.end()),
              (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
    steps_before = steps.size();
    const std::string log = read_log().substr(log_before);
    // Counts each warning of this case. An equal count together with every expected text being
    // found rules out extra warnings, which searching for the texts alone would miss.
    size_t warnings = 0;
    for (size_t at = log.find("[warn] [app]"); at != std::string::npos; at = log.find("[warn] [app]", at + 1))
      ++warnings;
    EXPECT_EQ(warnings, c.warnings.size()) << log;
    for (const auto& w : c.warnings) EXPECT_NE(log.find(w + "\n"), std::string::npos) << w << "\n" << log;
    // Visibility depends on the show step alone: refused unminimize or focus steps still leave the
    // window visible, as in the second case.
    const bool show_failed = std::find(c.failing.begin(), c.failing.end(), Step::Show) != c.failing.end();
    EXPECT_EQ(backend->is_window_visible("main"), !show_failed);
  }
}

// A process that has ended but was not yet reaped is still in the process table with state Z, so
// finding the pid is not enough. Such entries, and pids that cannot be probed, count as not alive.
bool alive(pid_t pid) {
  auto info = runtime::probe_process(pid);
  return info && info->state != 'Z' && info->state != 'X';
}

// Lists the live processes of a group, including those whose parent has gone and which no longer
// appear among this process's children. Ended but unreaped entries are left out, as in alive(),
// and a failed snapshot gives an empty list.
std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> out;
  if (auto snap = runtime::snapshot_processes())
    for (const auto& [pid, info] : *snap)
      if (info.pgrp == group && info.state != 'Z' && info.state != 'X') out.push_back(pid);
  return out;
}

// True when something listens on the loopback port. The kernel completes the connection for a
// listening socket by itself, so no data has to be exchanged, and a closed port on loopback
// refuses at once.
bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

// The running children of this process: what the tests before left running for the whole run
// (the private keyring's daemons) is no concern of a later test.
std::set<pid_t> running_children() {
  // Only direct children are listed, by parent pid. A grandchild whose parent has ended gets
  // another parent and is missed here, so the test below checks the process group as well.
  std::set<pid_t> out;
  if (auto snap = runtime::snapshot_processes())
    for (const auto& [pid, info] : *snap)
      if (info.ppid == ::getpid() && info.state != 'Z') out.insert(pid);
  return out;
}

TEST(AppStartup, QuittingWithAWorkerTreeAndALocalServerLeavesNoChildAlive) {
  const std::set<pid_t> before = running_children();
  testing_support::ScratchDataHome home;
  StartedApp app;
  ASSERT_TRUE(app.started());
  // Kept in a local because the worker table is asked again after the application has quit.
  auto rt = app.objects().rt;
  ASSERT_TRUE(rt);

  // A worker of a task with children and a grandchild, and a loopback server standing in for
  // a local AI server.
  runtime::Command tree;
  tree.program = "sh";
  // Two sleeps are children of the shell. The third is started by a subshell that ends at once,
  // leaving it without its original parent but in the same process group. The final wait keeps the
  // shell itself alive, so the group settles at four processes.
  tree.args = {"-c", "sleep 300 & sleep 300 & (sleep 300 &); wait"};
  std::optional<runtime::ManagedChild> worker;
  {
    // Binds the spawn to the task "task-1" for this block only; the server further down is started
    // outside it, with no task bound. The worker is moved out into the optional so that it
    // outlives the block.
    runtime::ContextGuard bound(std::string("task-1"));
    auto spawned = rt->workers.spawn(tree);
    ASSERT_TRUE(spawned.has_value()) << spawned.error();
    worker.emplace(std::move(*spawned));
  }
  runtime::Command server;
  server.program = "python3";
  // Port 0 lets the system pick a free port, so the server cannot clash with one already in use.
  // The test needs only the process, not its address.
  server.args = {"-m", "http.server", "0", "--bind", "127.0.0.1"};
  server.out = server.err = runtime::Stdio::Null;
  auto local_server = rt->workers.spawn(server);
  ASSERT_TRUE(local_server.has_value()) << local_server.error();

  auto playback = app.objects().playback;
  ASSERT_TRUE(playback);
  const uint16_t port = playback->port();
  ASSERT_TRUE(accepts(port));
  // The worker's pid doubles as its group id, which holds because a spawned worker leads a process
  // group of its own. The count of four members below depends on that.
  const pid_t tree_group = worker->id();
  const pid_t server_pid = local_server->id();
  auto deadline = std::chrono::steady_clock::now() + testing_support::kHangBound;
  // The subshell that starts the grandchild lives briefly beside it, and the shell's forks are
  // still named sh until they run sleep: wait until the group is the shell and its three sleeps.
  auto sleeps = [&] {
    // Counts group members by the name the kernel gives in /proc. A process that ends between the
    // snapshot and the read has no file to open and is simply not counted.
    size_t count = 0;
    for (pid_t pid : group_members(tree_group)) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "sleep") ++count;
    }
    return count;
  };
  // Both numbers are needed. Three sleeps with the subshell still there make five members, and
  // four members with one fork still named sh make only two sleeps; neither is the settled tree.
  while ((sleeps() != 3 || group_members(tree_group).size() != 4) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sleeps(), 3u);
  ASSERT_EQ(group_members(tree_group).size(), 4u);
  ASSERT_TRUE(alive(server_pid));

  EXPECT_EQ(app.quit(), 0);
  // The whole group is checked, not just the worker's pid: killing only the shell would leave its
  // sleeps running for up to 300 seconds.
  EXPECT_TRUE(group_members(tree_group).empty());
  EXPECT_TRUE(group_members(server_pid).empty());
  EXPECT_FALSE(alive(server_pid));
  for (pid_t pid : running_children()) EXPECT_TRUE(before.contains(pid)) << "child " << pid << " still runs";
  EXPECT_FALSE(accepts(port)) << "the playback server stopped listening";
  // Exit also closes the door behind it: the flag stays set, and spawning the same command that
  // worked before is now refused.
  EXPECT_TRUE(rt->workers.exiting.load());
  EXPECT_FALSE(rt->workers.spawn(tree).has_value()) << "no worker starts once the application exits";
}

// The exit sequence stops the local AI servers first, whatever leases are held, and no server
// starts afterwards.
TEST(AppStartup, QuittingStopsTheLocalAiServersAndRefusesNewStarts) {
  testing_support::ScratchDataHome home;
  testing_support::LocalServerStandIns stand_ins;
  auto locator = std::make_shared<testing_support::StandInLocator>();
  locator->llama = stand_ins.install("llama-server");
  locator->whisper = stand_ins.install("whisper-server");
  shell::startup::Options options;
  options.make_local_ai = [&](std::shared_ptr<runtime::Runtime> rt, const fs::path& data_dir,
                              std::shared_ptr<local_ai::runtime::Locator>) {
    local_ai::runtime::Options o;
    o.data_dir = data_dir;
    // Ports are picked at run time, so the test does not meet a local AI server that is already
    // listening on this machine.
    o.llama_port = testing_support::free_loopback_port();
    o.whisper_port = testing_support::free_loopback_port();
    return local_ai::runtime::LocalAiRuntime::create(std::move(rt), locator, o);
  };
  StartedApp app(options);
  ASSERT_TRUE(app.started());
  auto local_ai = app.objects().local_ai;
  ASSERT_TRUE(local_ai);
  // The lease stays in scope to the end of the test, so the servers are stopped while somebody
  // still holds it.
  auto lease = local_ai->acquire();
  ASSERT_TRUE(lease);
  const auto auto_backend = local_ai::runtime::LocalAiBackendPreference::kAuto;
  ASSERT_TRUE(local_ai->ensure_llama_with_preference(auto_backend));
  ASSERT_TRUE(local_ai->ensure_whisper_with_preference("small", auto_backend));
  std::vector<pid_t> servers;
  // The last recorded start of each role gives its pid. Both processes are checked to be alive
  // before quitting, since otherwise their absence afterwards would mean nothing.
  for (const char* role : {"llama-server", "whisper-server"}) servers.push_back(stand_ins.starts(role).back()["pid"]);
  for (pid_t pid : servers) ASSERT_TRUE(alive(pid));
  // The servers' output went to the local AI log of the data directory.
  EXPECT_TRUE(fs::is_directory(home.data_dir() / "local-ai"));

  EXPECT_EQ(app.quit(), 0);
  for (pid_t pid : servers) EXPECT_FALSE(alive(pid));
  EXPECT_TRUE(local_ai->exiting.load());
  auto refused = local_ai->ensure_whisper_with_preference("small", auto_backend);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Kestrova is exiting");
  // Still a single start: the refusal comes before a process is launched, not after one was
  // started and stopped again.
  EXPECT_EQ(stand_ins.starts("whisper-server").size(), 1u);
}

// What the speech stand-in says for every piece of audio: whisper-server's verbose answer, a
// segment every four seconds with its words.
std::string spoken_transcript() {
  nlohmann::json segments = nlohmann::json::array();
  // Starts run from 0 to 56, giving 15 segments of three seconds with a one-second gap. The
  // segment at 8, for instance, has its words at 8 to 9, 9 to 10 and 10 to 11 and ends at 11.
  for (int start = 0; start < 60; start += 4) {
    nlohmann::json words = nlohmann::json::array();
    const char* said[] = {" Take", " the", " tower"};
    for (int i = 0; i < 3; ++i)
      words.push_back({{"word", said[i]}, {"start", start + i}, {"end", start + i + 1}, {"probability", 0.9}});
    // The id is the array's size before the segment is added, so the ids count up from 0.
    segments.push_back(
        {{"id", segments.size()}, {"start", start}, {"end", start + 3}, {"text", " Take the tower"}, {"words", words}});
  }
  return nlohmann::json{{"task", "transcribe"},
                        {"language", "en"},
                        {"duration", 60.0},
                        {"text", " Take the tower"},
                        {"segments", segments}}
      .dump();
}

// The face-detection workers run in the built program (this test program has no worker modes).
std::expected<fs::path, common::Error> built_app() { return testing_support::app_binary(); }

// "127.0.0.1:<port>" of "http://127.0.0.1:<port>/v1".
std::string host_port(const std::string& base_url) {
  const std::string rest = base_url.substr(base_url.find("//") + 2);
  return rest.substr(0, rest.find('/'));
}

// A project in the local mode through the task commands, on servers and model files the user
// chose: stand-in whisper-server and llama-server (the language model behind the latter scores
// each candidate by its start), small model files of their kinds and a generated video. The
// servers are started on the chosen files and the project completes with the model's clips.
TEST(AppStartup, ALocalProjectRunsOnTheServersAndModelFilesTheUserChose) {
  testing_support::ScratchDataHome home;
  common::log::init_session(home.data_dir());
  ASSERT_TRUE(save_settings(home, [](state::AppConfig& config) {
    config.recognitionMode = "local";
    config.usageAnalytics = false;
  }));
  testing_support::OpenAiStandIn model;
  // Gives each whole second its own score, so the score alone tells which candidate it came from:
  // a start of 12.3 yields 0.56 and one of 40 yields 0.70. The checks on the highlights below turn
  // this formula round.
  const auto score_of = [](double start) { return 0.5 + std::round(start) / 200; };
  testing_support::answer_with_scores(model, score_of);
  testing_support::LocalServerStandIns stand_ins;
  const fs::path whisper = stand_ins.install("whisper-server", {{"STAND_IN_TRANSCRIPT", spoken_transcript()}});
  const fs::path llama = stand_ins.install("llama-server", {{"STAND_IN_CHAT_FORWARD", host_port(model.base_url())}});
  const fs::path models = home.root() / "my-models";
  fs::create_directories(models);
  const fs::path whisper_model =
      testing_support::write_bytes(models / "ggml-small.bin", testing_support::small_whisper_model());
  const fs::path language_model = testing_support::write_bytes(models / "my-model.gguf", testing_support::small_gguf());
  const fs::path projector = testing_support::write_bytes(models / "my-mmproj.gguf", testing_support::small_projector_gguf());
  const fs::path face_model = models / "my-yunet.onnx";
  testing_support::make_face_model(face_model);
  const fs::path video = home.root() / "videos" / "ranked-match.mp4";
  fs::create_directories(video.parent_path());
  // A voice through each burst, so that the voice detector finds speech in the clips' windows.
  ASSERT_TRUE(testing_support::make_gameplay_video(video, 60, {12, 40}, "Take the tower. Push now, they are falling back."));

  shell::startup::Options options;
  // Unlike the previous test, this factory passes on the locator that start-up made. The chosen
  // servers and files are recorded through commands, and only the application's own locator can
  // lead the runtime to them.
  options.make_local_ai = [](std::shared_ptr<runtime::Runtime> rt, const fs::path& data_dir,
                             std::shared_ptr<local_ai::runtime::Locator> locator) {
    local_ai::runtime::Options o;
    o.data_dir = data_dir;
    o.llama_port = testing_support::free_loopback_port();
    o.whisper_port = testing_support::free_loopback_port();
    return local_ai::runtime::LocalAiRuntime::create(std::move(rt), std::move(locator), o);
  };
  options.face_worker_executable = built_app;
  StartedApp app(options);
  ASSERT_TRUE(app.started());

  // The user's choices, each checked and recorded by the program.
  for (const auto& [component, path] : {std::pair{"asr", whisper}, std::pair{"llm", llama}}) {
    // A fresh dialog choice is made for each component, and its path and token are handed on
    // together, just as the page does it.
    auto picked = app.choose_in_dialog(path);
    auto chosen = app.call("choose_local_ai_server",
                           {{"component", component}, {"path", picked["path"]}, {"token", picked["token"]}});
    ASSERT_TRUE(chosen.ok) << component << ": " << chosen.value;
    EXPECT_EQ(chosen.value["installed"], true) << chosen.value;
    EXPECT_EQ(chosen.value["origin"], "user") << chosen.value;
  }
  for (const auto& [file, path] : {std::pair{"whisperModel", whisper_model}, std::pair{"languageModel", language_model},
                                   std::pair{"projector", projector}, std::pair{"faceModel", face_model}}) {
    auto picked = app.choose_in_dialog(path);
    auto chosen =
        app.call("choose_local_ai_model_file", {{"file", file}, {"path", picked["path"]}, {"token", picked["token"]}});
    ASSERT_TRUE(chosen.ok) << file << ": " << chosen.value;
    EXPECT_EQ(chosen.value["path"], path.string()) << chosen.value;
  }
  // Runs after all the choices and before the project, so a server that cannot work with the
  // chosen files shows up here and not as a failed task.
  auto verified = app.call("verify_local_ai_runtime", {{"model", "small"}, {"backend", "auto"}});
  ASSERT_TRUE(verified.ok) << verified.value;
  EXPECT_EQ(verified.value["ready"], true) << verified.value;
  EXPECT_EQ(verified.value["llmOrigin"], "user") << verified.value;
  EXPECT_EQ(verified.value["asrOrigin"], "user") << verified.value;

  auto started =
      app.call("start_task", {{"request", {{"sourceVideoPath", video.string()}, {"recognitionMode", "local"}}},
                              {"authContext", {{"accessToken", ""}}}});
  ASSERT_TRUE(started.ok) << started.value;
  const std::string id = started.value["localId"];
  auto store = app.objects().store;
  std::optional<state::ClipTask> task;
  // Each poll copies the task out, so the last state is still at hand for the failure messages.
  // Any failed status and local_ai_unavailable end the wait too, which lets a broken project
  // report its message at once instead of using up the whole bound.
  const auto settled = [&] {
    task = store->task(id);
    return task && (task->status == "completed" || task->status.find("failed") != std::string::npos ||
                    task->status == "local_ai_unavailable");
  };
  ASSERT_TRUE(wait_until(testing_support::kHangBound, settled)) << (task ? task->status : "no task");
  ASSERT_EQ(task->status, "completed") << task->message << " " << task->error.value_or("");
  // The dereference in the message is evaluated only when the check fails, which is just when the
  // optional holds a value.
  EXPECT_FALSE(task->captionsUnavailable) << *task->captionsUnavailable;

  // The servers ran the chosen files, and the model behind the language-model server was asked.
  ASSERT_FALSE(stand_ins.starts("llama-server").empty());
  ASSERT_FALSE(stand_ins.starts("whisper-server").empty());
  // Returns the argument that follows a flag in a recorded start. The loop stops one short of the
  // end, so a flag that is missing or stands last gives an empty string, which matches no chosen
  // path.
  const auto arg_after = [](const nlohmann::json& start, const std::string& name) {
    const auto& args = start["args"];
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == name) return args[i + 1].get<std::string>();
    return std::string();
  };
  // The latest start is examined, because the verify command may have started the server before
  // the project did.
  const nlohmann::json llama_start = stand_ins.starts("llama-server").back();
  EXPECT_EQ(arg_after(llama_start, "--model"), language_model.string()) << llama_start;
  EXPECT_EQ(arg_after(llama_start, "--mmproj"), projector.string()) << llama_start;
  const nlohmann::json whisper_start = stand_ins.starts("whisper-server").back();
  EXPECT_EQ(arg_after(whisper_start, "--model"), whisper_model.string()) << whisper_start;
  EXPECT_FALSE(model.requests().empty());

  // The clips are the model's: each carries the score the model gave a candidate it covers (a
  // clip's window may take in a neighbouring moment's candidate too).
  ASSERT_TRUE(task->highlightScriptPath);
  std::ifstream script_in(*task->highlightScriptPath);
  // Parsing is told not to throw: a missing or broken file gives a discarded value, which is not
  // an object, and the next line fails the test cleanly.
  const auto script = nlohmann::json::parse(script_in, nullptr, false);
  ASSERT_TRUE(script.is_object());
  const auto& highlights = script["highlights"];
  ASSERT_FALSE(highlights.empty()) << script.dump();
  for (const auto& highlight : highlights) {
    // Turns a score back into a start second: 0.70 gives 40. Computing the score again from that
    // second exposes one the model never gave: 0.703 rounds to 41, whose score is 0.705.
    const double scored_start = std::round((highlight["score"].get<double>() - 0.5) * 200);
    EXPECT_DOUBLE_EQ(highlight["score"].get<double>(), score_of(scored_start)) << highlight;
    // The second in the score was rounded, so the clip's edges are widened to whole seconds. A
    // candidate at 11.6 was scored as 12, and one at 12.4 also as 12, which lies before a clip
    // starting at 12.4 unless the start is floored.
    EXPECT_GE(scored_start, std::floor(highlight["start_sec"].get<double>())) << highlight;
    EXPECT_LE(scored_start, std::ceil(highlight["end_sec"].get<double>())) << highlight;
  }

  // Each clip's captions are what the speech server heard in the clip's window (the clips as
  // the precision pass left them, captions refined).
  std::ifstream clips_in(fs::path(*task->highlightScriptPath).parent_path() / "single-clip-precision.priority.json");
  const auto refined = nlohmann::json::parse(clips_in, nullptr, false);
  ASSERT_TRUE(refined.is_object() && refined["clips"].is_array() && !refined["clips"].empty()) << refined.dump();
  for (const auto& clip : refined["clips"]) {
    EXPECT_EQ(clip["caption_refinement"]["status"], "completed") << clip["caption_refinement"];
    EXPECT_NE(clip["transcript"].dump().find("tower"), std::string::npos) << clip["transcript"];
  }
  // The precision step looked for faces with the chosen face model, in the worker on the CPU.
  for (const auto& clip : refined["clips"]) {
    EXPECT_EQ(clip["precision"]["face_detector"]["backend"], "CPU") << clip["precision"]["face_detector"];
    EXPECT_EQ(clip["precision"]["face_detector"]["sha256"], *common::crypto::file_sha256_hex(face_model));
  }

  EXPECT_EQ(app.quit(), 0);
}

// The face model the user chooses in the settings is checked by the face detector's tensor
// names and shapes and recorded; the preview face then runs the face-detection worker on it and
// finds the bright square of a generated video. Before a choice, after a refused one (the
// earlier choice stays) and after forgetting it, the preview answers its frame with no face.
TEST(AppStartup, ThePreviewFaceRunsOnTheFaceModelTheUserChose) {
  testing_support::ScratchDataHome home;
  common::log::init_session(home.data_dir());
  const fs::path models = home.root() / "my-models";
  fs::create_directories(models);
  const fs::path face_model = models / "yunet.onnx";
  const fs::path scene_model = models / "scene.onnx";
  testing_support::make_face_model(face_model);
  testing_support::make_scene_model(scene_model);
  const fs::path video = home.root() / "square.mp4";
  // Draws one second of black, 640 by 360, with a 64 by 64 coloured square whose top left corner
  // is at 64, 96. The expected face position further down follows from these numbers.
  const std::string command =
      "ffmpeg -v error -f lavfi -i color=black:s=640x360:d=1 -vf "
      "drawbox=x=64:y=96:w=64:h=64:color=0xFF0080@1:t=fill -pix_fmt yuv420p -y '" +
      video.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);

  shell::startup::Options options;
  options.face_worker_executable = built_app;
  StartedApp app(options);
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.objects().face_detector);
  // Asks for a preview and hands back its "face" field, null when there is none. The frame itself
  // is checked on every call, so a missing or refused model must not cost the page its picture.
  const auto preview = [&] {
    auto answer = app.call("detect_preview_face", {{"sourceVideoPath", video.string()}});
    EXPECT_TRUE(answer.ok) << answer.value;
    EXPECT_TRUE(answer.value["frameDataUrl"].get<std::string>().starts_with("data:image/jpeg;base64,"));
    return answer.value["face"];
  };
  // Returns the answer unchecked, because some of the calls below are expected to be refused.
  const auto choose = [&](const fs::path& path) {
    auto picked = app.choose_in_dialog(path);
    return app.call("choose_local_ai_model_file",
                    {{"file", "faceModel"}, {"path", picked["path"]}, {"token", picked["token"]}});
  };
  EXPECT_EQ(preview(), nullptr) << "no face model is chosen";

  auto refused = choose(scene_model);
  ASSERT_FALSE(refused.ok);
  // Only the beginning of the message is compared, so it may go on with further detail. The scene
  // model is a real model file with the wrong input, so the refusal rests on its tensors and not
  // on the file being unreadable.
  EXPECT_TRUE(refused.value.get<std::string>().starts_with(
      "Cannot use " + scene_model.string() +
      R"( as the face detection model: its input is not the face detector's "input" [1, 3, 640, 640])"))
      << refused.value;
  EXPECT_EQ(preview(), nullptr);

  auto chosen = choose(face_model);
  ASSERT_TRUE(chosen.ok) << chosen.value;
  EXPECT_EQ(chosen.value["path"], face_model.string());
  EXPECT_EQ(chosen.value["sha256"], *common::crypto::file_sha256_hex(face_model));
  // A second refusal, this time with a valid choice already recorded. The stored setting and the
  // running detector are then checked separately, as either could have lost the earlier model
  // without the other.
  ASSERT_FALSE(choose(scene_model).ok);
  EXPECT_EQ(app.call("get_local_ai_user_files").value["faceModel"]["path"], face_model.string());
  EXPECT_EQ(app.objects().face_detector->model_sha256(), *common::crypto::file_sha256_hex(face_model));

  const auto face = preview();
  ASSERT_TRUE(face.is_object()) << face;
  // Positions are fractions of the frame: 64 of 640 is 0.1 across and 96 of 360 is about 0.27
  // down. The tolerances leave room for scaling and compression, and the width has only to exceed
  // 0.03 where the drawn square has 0.1.
  EXPECT_NEAR(face["x"].get<double>(), 64.0 / 640, 0.06);
  EXPECT_NEAR(face["y"].get<double>(), 96.0 / 360, 0.1);
  EXPECT_GT(face["width"].get<double>(), 0.03);

  ASSERT_TRUE(app.call("forget_local_ai_choice", {{"file", "faceModel"}}).ok);
  EXPECT_EQ(preview(), nullptr);
  EXPECT_EQ(app.quit(), 0);
}

// The idle-sleep guard that start-up runs watches the application's own running-task set and
// settings: turning sleep prevention on while a task runs takes logind's inhibitor within a
// pass, and the end of the work lets go of it within a pass.
TEST(AppStartup, SleepPreventionWhileATaskRunsHoldsTheIdleInhibitor) {
  testing_support::ScratchDataHome home;
  // Created before the application, so that the idle-sleep guard finds this logind when it starts,
  // and declared first, so that it is still there while the application shuts down.
  testing_support::PrivateLogind logind(true);
  ASSERT_TRUE(logind.ready()) << logind.inhibitors();
  ASSERT_TRUE(save_settings(home, [](state::AppConfig& config) { config.preventSystemSleep = false; }));
  StartedApp app;
  ASSERT_TRUE(app.started());
  auto store = app.objects().store;
  auto runtime = app.objects().runtime;
  ASSERT_TRUE(store && runtime);
  // The task is only marked as running, with no work behind it, because the running-task set is
  // what the guard looks at.
  ASSERT_FALSE(runtime->try_mark_running("task-1"));
  // That nothing happens can only be seen by letting time pass, so this is a plain sleep and not a
  // wait for a condition. Checking at once would pass before the guard had looked at the running
  // task.
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(logind.holds_idle_inhibitor()) << "sleep prevention is off";

  // The setting is changed through the live store, with no restart, while the task stays marked,
  // so the inhibitor can come only from the guard reading the settings again.
  ASSERT_TRUE(store->update_config([](state::AppConfig& c) { c.preventSystemSleep = true; }));
  EXPECT_TRUE(wait_until(kGuardNotices, [&] { return logind.holds_idle_inhibitor(); })) << logind.inhibitors();
  // Sleep prevention stays on here; the end of the last running task alone must make the guard let
  // go.
  runtime->mark_finished("task-1");
  EXPECT_TRUE(wait_until(kGuardNotices, [&] { return !logind.holds_idle_inhibitor(); })) << logind.inhibitors();
  EXPECT_EQ(app.quit(), 0);
}

}  // namespace
