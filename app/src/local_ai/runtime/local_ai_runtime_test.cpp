#include "local_ai/runtime/local_ai_runtime.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/crypto/uuid.hpp"
#include "local_ai/runtime/local_ai_log.hpp"
#include "runtime/process_table.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_cancel.hpp"
#include "testing/local_server_stand_ins.hpp"
#include "testing/processes.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using local_ai::runtime::LocalAiBackendPreference;
using local_ai::runtime::LocalAiRuntime;

namespace {

using FakeLocator = testing_support::StandInLocator;

// A killed process keeps its entry in the process table until its parent collects it. Such a
// zombie (state Z) and a dead one (X) count as gone, so a test need not wait for the collection.
bool alive(pid_t pid) {
  auto info = runtime::probe_process(pid);
  return info && info->state != 'Z' && info->state != 'X';
}

// The tests share this set-up but not its contents: each one gets a new fixture object. Tests that
// need a new `Runtime` must also replace `local_ai_`, because a supervisor keeps the `Runtime` it
// was created with.
class LocalAiRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps tests that run at the same time, in this or another process, out of
    // each other's logs.
    data_dir_ = fs::temp_directory_path() / ("kestrova-local-ai-" + common::crypto::uuid_v4());
    fs::create_directories(data_dir_ / "models");
    locator_->whisper_model_file = data_dir_ / "models" / "ggml-small.bin";
    locator_->gemma_model_file = data_dir_ / "models" / "gemma-4-E4B-it-Q4_0.gguf";
    locator_->gemma_mmproj_file = data_dir_ / "models" / "mmproj-gemma-4-E4B-it-Q8_0.gguf";
    locator_->llama = stand_ins_.install("llama-server");
    locator_->whisper = stand_ins_.install("whisper-server");
    options_.data_dir = data_dir_;
    // Free ports in place of the defaults 8179 and 8178, so that a real server running on the
    // machine does not disturb the tests.
    options_.llama_port = testing_support::free_loopback_port();
    options_.whisper_port = testing_support::free_loopback_port();
  }
  void TearDown() override {
    // The supervisor goes first: its destructor ends the servers, which could otherwise still be
    // writing output when the folder is removed.
    local_ai_.reset();
    std::error_code ec;
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail the test.
    fs::remove_all(data_dir_, ec);
  }

  // Created on first use so that a test can still change `options_`, which is handed over by value
  // here. The creation takes no lock, so a test with several threads calls this once before it
  // starts them.
  LocalAiRuntime& local_ai() {
    if (!local_ai_) local_ai_ = LocalAiRuntime::create(rt_, locator_, options_);
    return *local_ai_;
  }
  // Built from the port alone and not from the supervisor's own address functions, so a mistake
  // there would show up in the comparison.
  std::string llama_api() const { return "http://127.0.0.1:" + std::to_string(options_.llama_port) + "/v1"; }
  std::string whisper_api() const { return "http://127.0.0.1:" + std::to_string(options_.whisper_port) + "/v1"; }
  std::vector<std::string> last_args(const std::string& role) const {
    auto starts = stand_ins_.starts(role);
    return starts.empty() ? std::vector<std::string>{} : starts.back()["args"].get<std::vector<std::string>>();
  }
  // The newest start counts. A test that replaces a server must therefore read the pid of the old
  // one before the replacement. Without a start the result is 0.
  pid_t last_pid(const std::string& role) const {
    auto starts = stand_ins_.starts(role);
    return starts.empty() ? 0 : starts.back()["pid"].get<pid_t>();
  }
  // The file name is computed from the current time at each call. A file that does not exist yet
  // reads as empty text, which lets a test poll until a line appears.
  std::string log_text() const {
    std::ifstream in(local_ai::runtime::local_ai_log_folder(data_dir_) /
                     local_ai::runtime::local_ai_log_file_name(std::chrono::system_clock::now()));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path data_dir_;
  std::shared_ptr<runtime::Runtime> rt_ = std::make_shared<runtime::Runtime>();
  std::shared_ptr<FakeLocator> locator_ = std::make_shared<FakeLocator>();
  testing_support::LocalServerStandIns stand_ins_;
  local_ai::runtime::Options options_;
  std::shared_ptr<LocalAiRuntime> local_ai_;
};

// Both preferences must give the same 31 leading arguments and differ only in the tail: four more
// for cpu (35 in all), two more for auto (33). The whole list is compared, so an added, missing or
// reordered argument fails the test.
TEST_F(LocalAiRuntimeTest, LlamaServerReceivesTheExactCommandLineOfEachPreference) {
  struct Case {
    LocalAiBackendPreference preference;
    std::vector<std::string> tail;
  };
  const Case cases[] = {
      {LocalAiBackendPreference::kCpu, {"--n-gpu-layers", "0", "--device", "none"}},
      {LocalAiBackendPreference::kAuto, {"--n-gpu-layers", "auto"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(local_ai::runtime::preference_name(c.preference)));
    auto api = local_ai().ensure_llama_with_preference(c.preference);
    ASSERT_TRUE(api) << api.error();
    EXPECT_EQ(*api, llama_api());
    std::vector<std::string> expected = {"--host",
                                         "127.0.0.1",
                                         "--port",
                                         std::to_string(options_.llama_port),
                                         "--model",
                                         locator_->gemma_model_file.string(),
                                         "--mmproj",
                                         locator_->gemma_mmproj_file.string(),
                                         "--alias",
                                         "gemma-4-e4b",
                                         "--ctx-size",
                                         "32768",
                                         "--parallel",
                                         "1",
                                         "--threads",
                                         "4",
                                         "--fit",
                                         "on",
                                         "--fit-target",
                                         "1024",
                                         "--fit-ctx",
                                         "32768",
                                         "--cache-type-k",
                                         "q8_0",
                                         "--cache-type-v",
                                         "q8_0",
                                         "--flash-attn",
                                         "auto",
                                         "--jinja",
                                         "--reasoning",
                                         "off"};
    // Guards the list above against an accidental edit before the tail of the case is added.
    ASSERT_EQ(expected.size(), 31u);
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(last_args("llama-server"), expected);
    EXPECT_EQ(stand_ins_.starts("llama-server").back()["env"], nlohmann::json::object());
    // The stand-in reports the context size it was given.
    EXPECT_EQ(local_ai().llama_context_tokens(), 32768u);
  }
  // The preference changed once: two starts.
  EXPECT_EQ(stand_ins_.starts("llama-server").size(), 2u);
}

// The twelve common arguments are compared in order; cpu adds one and auto none. The cpu case runs
// first, so the server left running for the request at the end is the one started with auto.
TEST_F(LocalAiRuntimeTest, WhisperServerReceivesTheExactCommandLineOfEachPreference) {
  struct Case {
    LocalAiBackendPreference preference;
    std::vector<std::string> tail;
  };
  const Case cases[] = {{LocalAiBackendPreference::kCpu, {"--no-gpu"}}, {LocalAiBackendPreference::kAuto, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(local_ai::runtime::preference_name(c.preference)));
    auto api = local_ai().ensure_whisper_with_preference("small", c.preference);
    ASSERT_TRUE(api) << api.error();
    EXPECT_EQ(*api, whisper_api());
    std::vector<std::string> expected = {"--host",           "127.0.0.1",
                                         "--port",           std::to_string(options_.whisper_port),
                                         "--request-path",   "/v1",
                                         "--inference-path", "/audio/transcriptions",
                                         "--model",          locator_->whisper_model_file.string(),
                                         "--language",       "auto"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(last_args("whisper-server"), expected);
    EXPECT_EQ(stand_ins_.starts("whisper-server").back()["env"], nlohmann::json::object());
  }
  // The server that runs answers the transcription route under the API base.
  httplib::Client client("127.0.0.1", options_.whisper_port);
  // The route is the request path "/v1" followed by the inference path "/audio/transcriptions",
  // which is also what a client gets by adding the inference path to the returned API base.
  auto reply = client.Post("/v1/audio/transcriptions", "x", "application/octet-stream");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(LocalAiRuntimeTest, AHealthyServerIsReusedAndAnotherModelOrPreferenceReplacesIt) {
  ASSERT_TRUE(local_ai().ensure_whisper_with_preference("small", LocalAiBackendPreference::kAuto));
  // Kept before the replacement, because `last_pid` gives the new server afterwards.
  const pid_t first = last_pid("whisper-server");
  ASSERT_TRUE(local_ai().ensure_whisper_with_preference("small", LocalAiBackendPreference::kAuto));
  EXPECT_EQ(stand_ins_.starts("whisper-server").size(), 1u);
  // The preference is unchanged, so the other model name alone must cause the second start. The
  // old process has to be gone by then, since both servers use the same port.
  ASSERT_TRUE(local_ai().ensure_whisper_with_preference("other", LocalAiBackendPreference::kAuto));
  EXPECT_EQ(stand_ins_.starts("whisper-server").size(), 2u);
  EXPECT_FALSE(alive(first));

  ASSERT_TRUE(local_ai().ensure_llama_with_preference(LocalAiBackendPreference::kAuto));
  ASSERT_TRUE(local_ai().ensure_llama_with_preference(LocalAiBackendPreference::kAuto));
  EXPECT_EQ(stand_ins_.starts("llama-server").size(), 1u);
  // The model check and the hardware measurement run only for a new server.
  EXPECT_EQ(locator_->gemma_asks.load(), 1);

  // A server that died is not reused.
  const pid_t llama = last_pid("llama-server");
  ::kill(llama, SIGKILL);
  // Waits until the death is visible; otherwise the next call could still find the old process and
  // the expected second start would depend on timing.
  ASSERT_TRUE(testing_support::wait_until(testing_support::kHangBound, [&] { return !alive(llama); }));
  ASSERT_TRUE(local_ai().ensure_llama_with_preference(LocalAiBackendPreference::kAuto));
  EXPECT_EQ(stand_ins_.starts("llama-server").size(), 2u);
}

// The health delay of 500 ms keeps the first start busy while the other two calls arrive. They
// wait for the state lock, then find a healthy server and reuse it, so three calls return the same
// address after one start.
TEST_F(LocalAiRuntimeTest, ConcurrentStartsShareOneServer) {
  locator_->llama = stand_ins_.install("llama-server", {{"STAND_IN_HEALTH_DELAY_MS", "500"}});
  // Creates the supervisor on this thread, because the lazy creation in `local_ai()` is not
  // guarded against several threads.
  auto& runtime = local_ai();
  std::vector<std::future<std::expected<std::string, common::Error>>> starts;
  for (int i = 0; i < 3; ++i)
    starts.push_back(std::async(std::launch::async,
                                [&] { return runtime.ensure_llama_with_preference(LocalAiBackendPreference::kAuto); }));
  for (auto& start : starts) {
    auto api = start.get();
    ASSERT_TRUE(api) << api.error();
    EXPECT_EQ(*api, llama_api());
  }
  EXPECT_EQ(stand_ins_.starts("llama-server").size(), 1u);
}

// Each case interrupts a start from another thread and expects three things: the start returns,
// its error has the text and the interruption reason of that case, and the child is gone. A stop
// is reported with the server's label, whereas an exit and a pause keep the texts they also have
// when a start is refused outright.
TEST_F(LocalAiRuntimeTest, AStopDuringADelayedHealthCheckCancelsTheStartPromptly) {
  struct Case {
    const char* name;
    std::string role;
    std::function<void(runtime::Runtime&, LocalAiRuntime&)> interrupt;
    std::string message;
    std::string_view reason;
  };
  const Case cases[] = {
      {"stop of the language model", "llama-server", [](runtime::Runtime&, LocalAiRuntime& r) { r.stop(); },
       "llama-server startup was cancelled", "cancelled"},
      {"stop of speech", "whisper-server", [](runtime::Runtime&, LocalAiRuntime& r) { EXPECT_TRUE(r.stop_checked()); },
       "whisper-server startup was cancelled", "cancelled"},
      {"exit", "llama-server", [](runtime::Runtime&, LocalAiRuntime& r) { r.exiting = true; }, "Kestrova is exiting",
       "cancelled"},
      {"pause", "whisper-server", [](runtime::Runtime& rt, LocalAiRuntime&) { rt.pause.phase = runtime::kPaused; },
       "Task processing is paused. Select Continue in Projects first.", "paused"},
  };
  // The servers never become healthy and their start deadline outlasts the hang bound: a start
  // ends within that bound only because it was interrupted.
  options_.llama_start_deadline = duration_cast<std::chrono::seconds>(testing_support::kUncutWait);
  options_.whisper_start_deadline = options_.llama_start_deadline;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs a new pair, since the exit flag and the paused phase set by an earlier case
    // would refuse the next start at once.
    rt_ = std::make_shared<runtime::Runtime>();
    local_ai_ = LocalAiRuntime::create(rt_, locator_, options_);
    (c.role == "llama-server" ? locator_->llama : locator_->whisper) =
        stand_ins_.install(c.role, {{"STAND_IN_HEALTH_DELAY_MS", "never"}});
    // The record of starts grows over all cases and each role appears twice, so a new start shows
    // only as a count above this one. For the exit case, for example, the list of `llama-server`
    // already holds the start of the first case.
    const size_t starts = stand_ins_.starts(c.role).size();
    auto& runtime = local_ai();
    auto start = std::async(std::launch::async, [&] {
      return c.role == "llama-server"
                 ? runtime.ensure_llama_with_preference(LocalAiBackendPreference::kAuto)
                 : runtime.ensure_whisper_with_preference("small", LocalAiBackendPreference::kAuto);
    });
    // The server was started and is loading (its health route answers 503).
    ASSERT_TRUE(testing_support::wait_until(testing_support::kHangBound,
                                            [&] { return stand_ins_.starts(c.role).size() > starts; }));
    // Gives the start time to get from launching the child to waiting for its health, which is the
    // phase the interruption is meant to hit.
    std::this_thread::sleep_for(300ms);
    c.interrupt(*rt_, runtime);
    // The wait is bounded so that a start that ignores the interruption is reported as such. The
    // future's destructor then still waits for the thread, as it does for any future from
    // `std::async`.
    ASSERT_EQ(start.wait_for(testing_support::kHangBound), std::future_status::ready) << "the start went on";
    const auto result = start.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(runtime::interruption_reason(result.error(), &rt_->pause), c.reason);
    // The cancelled start must end its own child before it returns; nothing here waits for the
    // process to go.
    EXPECT_FALSE(alive(last_pid(c.role)));
  }
}

// The stop arrives while the language model is loading. The report then names no failed component,
// because an interruption says nothing about the device, and speech, which comes second, must not
// have been started at all.
TEST_F(LocalAiRuntimeTest, AStopDuringVerificationReportsTheInterruption) {
  locator_->llama = stand_ins_.install("llama-server", {{"STAND_IN_HEALTH_DELAY_MS", "never"}});
  auto& runtime = local_ai();
  auto verification = std::async(std::launch::async, [&] {
    return runtime.verify_services_with_preference("small", true, LocalAiBackendPreference::kAuto);
  });
  ASSERT_TRUE(testing_support::wait_until(testing_support::kHangBound,
                                          [&] { return !stand_ins_.starts("llama-server").empty(); }));
  runtime.stop();
  const auto v = verification.get();
  // Compared as text, so the order of the keys and the nulls for absent values are checked along
  // with the values.
  EXPECT_EQ(local_ai::runtime::verification_json(v).dump(),
            R"({"ready":false,"llmReady":false,"asrReady":false,"failedComponent":null,)"
            R"("message":"Local AI setup was cancelled.","detail":"cancelled","llmOrigin":null,"asrOrigin":null})");
  EXPECT_TRUE(stand_ins_.starts("whisper-server").empty());
}

// Three ways to fail: the server exits at once with code 3, it runs unhealthy for 600 ms and then
// exits, or it stays alive without ever being healthy. The second exit falls inside the deadline
// of 2 seconds, so it must be reported as an exit and not as a timeout; only the third case waits
// for the deadline.
TEST_F(LocalAiRuntimeTest, AServerThatFailsDuringStartIsReportedWithItsCause) {
  struct Case {
    std::map<std::string, std::string> script;
    std::string llama_error;
    std::string whisper_error;
  };
  const Case cases[] = {
      {{{"STAND_IN_EXIT_CODE", "3"}},
       "Gemma failed to start with backend preference auto (platform-default: llama-server exited during startup "
       "with status exit status: 3)",
       "Whisper failed to start with backend preference auto (platform-default: whisper-server exited during "
       "startup with status exit status: 3)"},
      {{{"STAND_IN_EXIT_CODE", "3"}, {"STAND_IN_EXIT_AFTER_MS", "600"}, {"STAND_IN_HEALTH_DELAY_MS", "never"}},
       "Gemma failed to start with backend preference auto (platform-default: llama-server exited during startup "
       "with status exit status: 3)",
       "Whisper failed to start with backend preference auto (platform-default: whisper-server exited during "
       "startup with status exit status: 3)"},
      {{{"STAND_IN_HEALTH_DELAY_MS", "never"}},
       "Gemma failed to start with backend preference auto (platform-default: llama-server did not become ready "
       "within 2 seconds)",
       "Whisper failed to start with backend preference auto (platform-default: whisper-server did not become "
       "ready within 2 seconds)"},
  };
  // Set before the first call of `local_ai()`. The value also appears in the expected text "within
  // 2 seconds", so the two must be changed together.
  options_.llama_start_deadline = 2s;
  options_.whisper_start_deadline = 2s;
  for (const Case& c : cases) {
    // The supervisor is the same for all cases, so each failed start must leave it able to start
    // the next program from the locator.
    locator_->llama = stand_ins_.install("llama-server", c.script);
    locator_->whisper = stand_ins_.install("whisper-server", c.script);
    auto llama = local_ai().ensure_llama_with_preference(LocalAiBackendPreference::kAuto);
    ASSERT_FALSE(llama);
    EXPECT_EQ(llama.error().message(), c.llama_error);
    // A server that fails by itself is no interruption, which is how callers tell this error from
    // a cancelled start.
    EXPECT_FALSE(runtime::interruption_reason(llama.error(), &rt_->pause));
    auto whisper = local_ai().ensure_whisper_with_preference("small", LocalAiBackendPreference::kAuto);
    ASSERT_FALSE(whisper);
    EXPECT_EQ(whisper.error().message(), c.whisper_error);
    // Nothing of the failed start is left running.
    EXPECT_FALSE(alive(last_pid("llama-server")));
    EXPECT_FALSE(alive(last_pid("whisper-server")));
    // A failed start must not leave a context size behind that would seem to belong to a running
    // server.
    EXPECT_FALSE(local_ai().llama_context_tokens());
  }
}

// A server that ignores the port it was given and listens on another one is named with both
// ports once its start deadline has passed; nothing of it is left running.
TEST_F(LocalAiRuntimeTest, AServerThatListensOnAnotherPortIsNamedWithBothPorts) {
  uint16_t elsewhere = testing_support::free_loopback_port();
  // The port must differ from both configured ones. If it were equal to one of them, that server
  // would be listening where it was told to and the case would not arise.
  while (elsewhere == options_.llama_port || elsewhere == options_.whisper_port)
    elsewhere = testing_support::free_loopback_port();
  // Long enough for a loaded machine to start the stand-in and let it listen.
  options_.llama_start_deadline = 6s;
  options_.whisper_start_deadline = 6s;
  const std::map<std::string, std::string> script{{"STAND_IN_LISTEN_PORT", std::to_string(elsewhere)}};
  locator_->llama = stand_ins_.install("llama-server", script);
  locator_->whisper = stand_ins_.install("whisper-server", script);
  const auto text = [&](const std::string& role, uint16_t given) {
    return role + " did not become ready within 6 seconds: " + (stand_ins_.folder() / role).string() +
           " listens on port " + std::to_string(elsewhere) + ", not on port " + std::to_string(given) + " it was given";
  };

  auto llama = local_ai().ensure_llama_with_preference(LocalAiBackendPreference::kAuto);
  ASSERT_FALSE(llama);
  EXPECT_EQ(llama.error().message(), "Gemma failed to start with backend preference auto (platform-default: " +
                                         text("llama-server", options_.llama_port) + ")");
  EXPECT_FALSE(alive(last_pid("llama-server")));
  auto whisper = local_ai().ensure_whisper_with_preference("small", LocalAiBackendPreference::kAuto);
  ASSERT_FALSE(whisper);
  EXPECT_EQ(whisper.error().message(), "Whisper failed to start with backend preference auto (platform-default: " +
                                           text("whisper-server", options_.whisper_port) + ")");
  EXPECT_FALSE(alive(last_pid("whisper-server")));
}

// Two leases are taken before the servers start. The first release takes the count from 2 to 1 and
// must leave both processes running and speech healthy; the second takes it to 0 and must have
// ended both by the time it returns.
TEST_F(LocalAiRuntimeTest, TheSecondLeaseReleaseStopsBothServers) {
  auto& runtime = local_ai();
  auto first = runtime.acquire();
  auto second = runtime.acquire();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(runtime.users(), 2u);
  ASSERT_TRUE(runtime.ensure_llama_with_preference(LocalAiBackendPreference::kCpu));
  ASSERT_TRUE(runtime.ensure_whisper_with_preference("small", LocalAiBackendPreference::kCpu));
  const pid_t llama = last_pid("llama-server"), whisper = last_pid("whisper-server");

  first->release();
  EXPECT_EQ(runtime.users(), 1u);
  EXPECT_TRUE(alive(llama) && alive(whisper));
  EXPECT_TRUE(local_ai::runtime::health_ready(runtime.whisper_health_url()));

  second->release();
  EXPECT_EQ(runtime.users(), 0u);
  EXPECT_FALSE(alive(llama));
  EXPECT_FALSE(alive(whisper));
  // The context size belongs to the running server and is forgotten together with it.
  EXPECT_FALSE(runtime.llama_context_tokens());
  // Released already: a second release changes nothing.
  second->release();
  EXPECT_EQ(runtime.users(), 0u);
}

// A socket of this test process listening on `port` that never answers.
struct SilentListener {
  // The constructor does not report failure itself; `bound` is true only when both bind and listen
  // worked, and the test must check it before relying on the port being taken.
  explicit SilentListener(uint16_t port) {
    // Close-on-exec keeps the servers started by the test from inheriting this socket. A child
    // that held it could pass for the owner of the port, which is what the supervisor checks.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The same loopback address the servers are told to use, so the two really compete for the
    // port.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // The kernel completes up to about eight waiting connections although nobody accepts them. A
    // probe can therefore connect but gets no reply.
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 8) == 0;
  }
  ~SilentListener() { ::close(fd); }
  int fd = -1;
  bool bound = false;
};

// The two ports are blocked in different ways, and both starts must fail with the same kind of
// message. The foreign server answers "/health" with success, so a supervisor that trusted the
// health route alone would take it for its own.
TEST_F(LocalAiRuntimeTest, APortTakenByAnotherProgramGivesAClearErrorAndNoHang) {
  // Something that is no server at all holds the speech port; a healthy HTTP server that is not
  // ours holds the language-model port (it would pass the health probe).
  SilentListener silent(options_.whisper_port);
  ASSERT_TRUE(silent.bound);
  httplib::Server foreign;
  foreign.Get("/health", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "text/json"); });
  // Binding happens on the test's thread, so a failure is seen here; `listen_after_bind` blocks
  // until the server is stopped and therefore gets its own thread.
  ASSERT_TRUE(foreign.bind_to_port("127.0.0.1", options_.llama_port));
  std::thread serving([&] { foreign.listen_after_bind(); });
  // The start below must meet a server that is already answering, or the case of a healthy foreign
  // program would not be tested.
  ASSERT_TRUE(testing_support::wait_until(testing_support::kHangBound, [&] { return foreign.is_running(); }));

  auto llama = local_ai().ensure_llama_with_preference(LocalAiBackendPreference::kAuto);
  ASSERT_FALSE(llama);
  EXPECT_EQ(llama.error().message(),
            "Gemma failed to start with backend preference auto (platform-default: llama-server cannot listen on "
            "127.0.0.1:" +
                std::to_string(options_.llama_port) + ": another program is already using the port)");
  auto whisper = local_ai().ensure_whisper_with_preference("small", LocalAiBackendPreference::kAuto);
  ASSERT_FALSE(whisper);
  EXPECT_EQ(whisper.error().message(),
            "Whisper failed to start with backend preference auto (platform-default: whisper-server cannot listen "
            "on 127.0.0.1:" +
                std::to_string(options_.whisper_port) + ": another program is already using the port)");
  // Stopping makes `listen_after_bind` return, which lets the join finish. The thread has to be
  // joined before its object is destroyed.
  foreign.stop();
  serving.join();
}

TEST_F(LocalAiRuntimeTest, ServerOutputGoesIntoTheLocalAiLogLineByLine) {
  locator_->whisper = stand_ins_.install(
      "whisper-server", {{"STAND_IN_STDOUT", "a\\r\\nbad \\xff\\xfe bytes\\n\\nlast line without a line feed"},
                         {"STAND_IN_STDERR", "loading model\\r\\r\\n"}});
  ASSERT_TRUE(local_ai().ensure_whisper_with_preference("small", LocalAiBackendPreference::kAuto));
  // The last line is complete once the server closes its output.
  local_ai().stop_whisper();
  const std::vector<std::string> expected = {
      "[local-whisper-runtime.log] [stdout] a",
      "[local-whisper-runtime.log] [stdout] bad \xEF\xBF\xBD\xEF\xBF\xBD bytes",
      "[local-whisper-runtime.log] [stdout] ",
      "[local-whisper-runtime.log] [stdout] last line without a line feed",
      "[local-whisper-runtime.log] [stderr] loading model",
  };
  ASSERT_TRUE(testing_support::wait_until(testing_support::kHangBound, [&] {
    return log_text().find("last line without a line feed") != std::string::npos;
  }));
  // The two streams are collected separately, because their lines may be interleaved in any order
  // in the file; only the order within one stream is fixed.
  std::vector<std::string> stdout_lines, stderr_lines;
  std::istringstream lines(log_text());
  for (std::string line; std::getline(lines, line);) {
    // "YYYY-MM-DD HH:MM:SS.mmm " first.
    ASSERT_GT(line.size(), 24u) << line;
    // The date takes 10 characters, the time with milliseconds 12, and the two spaces bring the
    // prefix to 24.
    const std::string rest = line.substr(24);
    (rest.find("[stderr]") != std::string::npos ? stderr_lines : stdout_lines).push_back(rest);
  }
  // The first four expected lines are those of standard output, the fifth is that of standard
  // error.
  EXPECT_EQ(stdout_lines, std::vector<std::string>(expected.begin(), expected.begin() + 4));
  EXPECT_EQ(stderr_lines, std::vector<std::string>(expected.begin() + 4, expected.end()));
}

// A healthy speech server runs before the flag is set, so even a call that could simply reuse it
// has to be refused. The refusal must carry the text and the reason of the flag, and for the
// fallback call it must come before the message that no fallback is available.
TEST_F(LocalAiRuntimeTest, NothingStartsWhileTheRuntimeRefuses) {
  struct Case {
    const char* name;
    std::function<void(runtime::Runtime&, LocalAiRuntime&)> set;
    std::string message;
    std::optional<std::string_view> reason;
  };
  const Case cases[] = {
      {"exiting", [](runtime::Runtime&, LocalAiRuntime& r) { r.exiting = true; }, "Kestrova is exiting", "cancelled"},
      {"all paused", [](runtime::Runtime&, LocalAiRuntime& r) { r.all_tasks_paused = true; },
       "All tasks are paused. Select Continue all in Projects first.", "paused"},
      {"processing paused", [](runtime::Runtime& rt, LocalAiRuntime&) { rt.pause.phase = runtime::kPaused; },
       "Task processing is paused. Select Continue in Projects first.", "paused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new `Runtime` and supervisor for each case, because the flags are not cleared between
    // them.
    rt_ = std::make_shared<runtime::Runtime>();
    local_ai_ = LocalAiRuntime::create(rt_, locator_, options_);
    // A healthy server is no exception.
    ASSERT_TRUE(local_ai().ensure_whisper_with_preference("small", LocalAiBackendPreference::kAuto));
    c.set(*rt_, local_ai());
    const auto before = stand_ins_.starts("llama-server").size();
    // All three calls are made while the list is built, before the first result is checked.
    for (auto result : {local_ai().ensure_llama_with_preference(LocalAiBackendPreference::kAuto),
                        local_ai().ensure_whisper_with_preference("small", LocalAiBackendPreference::kAuto),
                        local_ai().restart_whisper_with_fallback("small")}) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.message);
      EXPECT_EQ(runtime::interruption_reason(result.error(), &rt_->pause), c.reason);
    }
    EXPECT_FALSE(local_ai().whisper_can_fallback());
    EXPECT_EQ(stand_ins_.starts("llama-server").size(), before);
    // The flags refuse starts but do not hinder a stop. The speech server started above has to go,
    // because the next case uses the same port.
    local_ai().stop();
  }
}

// Each case spoils one thing the start depends on and expects the message for exactly that. `llm`
// selects which of the two servers is asked for. The device cases show that a warning in the
// profile replaces the general text about the hardware requirements.
TEST_F(LocalAiRuntimeTest, StartsFailWithTheirOwnMessageBeforeAnyProcessStarts) {
  struct Case {
    const char* name;
    std::function<void(FakeLocator&)> set;
    LocalAiBackendPreference preference;
    bool llm;
    std::string message;
  };
  // A path whose folder does not exist either, so the locator names a program that cannot be
  // found.
  const fs::path missing = fs::path("/nonexistent-kestrova") / "llama-server";
  const Case cases[] = {
      {"no llm runtime", [](FakeLocator& l) { l.llama.reset(); }, LocalAiBackendPreference::kAuto, true,
       "Local LLM runtime is not installed; choose your language-model server in Settings"},
      {"llm executable gone", [&](FakeLocator& l) { l.llama = missing; }, LocalAiBackendPreference::kAuto, true,
       "Installed llama-server not found: " + missing.string()},
      {"cuda", [](FakeLocator&) {}, LocalAiBackendPreference::kCuda, true,
       "The selected cuda backend is not supported on this platform; fallback is disabled"},
      {"vulkan speech", [](FakeLocator&) {}, LocalAiBackendPreference::kVulkan, false,
       "The selected vulkan backend is not supported on this platform; fallback is disabled"},
      {"unsupported device", [](FakeLocator& l) { l.profile.localAiSupported = false; },
       LocalAiBackendPreference::kAuto, true,
       "This device does not meet the hardware requirements for Local AI. Use Orvane Cloud instead."},
      {"device warning",
       [](FakeLocator& l) {
         l.profile.localAiSupported = false;
         l.profile.warning = "Not enough memory";
       },
       LocalAiBackendPreference::kAuto, true, "Not enough memory"},
      {"no asr runtime", [](FakeLocator& l) { l.whisper.reset(); }, LocalAiBackendPreference::kAuto, false,
       "Local ASR runtime is not installed; choose your speech server in Settings"},
      // The server would look for another file: such a path is refused, not changed.
      {"model path not UTF-8", [](FakeLocator& l) { l.whisper_model_file = "/models/ggml-\xff.bin"; },
       LocalAiBackendPreference::kAuto, false, "Model path is not valid UTF-8: /models/ggml-\xEF\xBF\xBD.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new locator for each case keeps its change from reaching the next one. The language
    // model's file paths are not copied, because no case may get as far as asking for them.
    auto locator = std::make_shared<FakeLocator>();
    locator->llama = locator_->llama;
    locator->whisper = locator_->whisper;
    locator->profile = locator_->profile;
    locator->whisper_model_file = locator_->whisper_model_file;
    c.set(*locator);
    auto runtime = LocalAiRuntime::create(rt_, locator, options_);
    auto result = c.llm ? runtime->ensure_llama_with_preference(c.preference)
                        : runtime->ensure_whisper_with_preference("small", c.preference);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    // The cheaper checks (backend, installed program, hardware) must fail before the model files
    // are asked for.
    EXPECT_EQ(locator->gemma_asks.load(), 0);
  }
  EXPECT_TRUE(stand_ins_.starts("llama-server").empty());
  EXPECT_TRUE(stand_ins_.starts("whisper-server").empty());
}

// Takes one supervisor through four checks: speech missing, both missing, speech alone, and both
// present. In the first the language model was started and found ready, so the report keeps
// `llmReady` true and its origin although the server has been stopped again by the time the call
// returns.
TEST_F(LocalAiRuntimeTest, VerificationReportsTheFailedComponentAndStopsBoth) {
  locator_->whisper.reset();
  auto& runtime = local_ai();
  auto lease = runtime.acquire();  // another user's lease does not keep them running
  const auto failed = runtime.verify_services_with_preference("small", true, LocalAiBackendPreference::kAuto);
  EXPECT_EQ(local_ai::runtime::verification_json(failed).dump(),
            R"({"ready":false,"llmReady":true,"asrReady":false,"failedComponent":"asr",)"
            R"("message":"This device could not start the local speech recognition service.",)"
            R"("detail":"Local ASR runtime is not installed; choose your speech server in Settings",)"
            R"("llmOrigin":"package","asrOrigin":null})");
  ASSERT_EQ(stand_ins_.starts("llama-server").size(), 1u);
  EXPECT_FALSE(alive(last_pid("llama-server")));

  // Now both programs are missing. The language model is checked first, so it is the one named.
  locator_->llama.reset();
  const auto llm_failed = runtime.verify_services_with_preference("small", true, LocalAiBackendPreference::kAuto);
  EXPECT_EQ(llm_failed.failedComponent, "llm");
  EXPECT_EQ(llm_failed.message, "This device could not start the local LLM service.");
  ASSERT_TRUE(llm_failed.detail);
  // Compares the whole error, not just its text, so the kind "not found" is checked as well.
  EXPECT_EQ(
      *llm_failed.detail,
      common::Error::not_found("Local LLM runtime is not installed; choose your language-model server in Settings"));

  locator_->whisper = stand_ins_.install("whisper-server");
  locator_->whisper_origin = "user";
  // The language model is not required: it counts as ready without being started, and its origin
  // stays null because no server was found. Speech reports the origin "user" set just above.
  const auto ready = runtime.verify_services_with_preference("small", false, LocalAiBackendPreference::kAuto);
  EXPECT_EQ(local_ai::runtime::verification_json(ready).dump(),
            R"({"ready":true,"llmReady":true,"asrReady":true,"failedComponent":null,)"
            R"("message":"Local AI services are ready.","detail":null,"llmOrigin":null,"asrOrigin":"user"})");
  EXPECT_EQ(stand_ins_.starts("llama-server").size(), 1u);  // not required, not started
  EXPECT_TRUE(alive(last_pid("whisper-server")));

  // Both started: each says where it came from.
  locator_->llama = stand_ins_.install("llama-server");
  const auto both = runtime.verify_services_with_preference("small", true, LocalAiBackendPreference::kAuto);
  EXPECT_TRUE(both.ready) << (both.detail ? both.detail->message() : "");
  // The origins are reported separately, so a packaged language model and the user's own speech
  // server can appear in one result.
  EXPECT_EQ(both.llmOrigin, "package");
  EXPECT_EQ(both.asrOrigin, "user");
}

// Three refusals with different effects. With cpu the user's choice is fixed, so the call is
// turned down and the running server is left alone. With auto the request is accepted, but the
// platform default has rank 1 and a replacement needs a lower rank, so the server is ended and
// nothing takes its place. After `stop_whisper` no preference is remembered, which is refused like
// a fixed choice.
TEST_F(LocalAiRuntimeTest, WhisperFallbackIsNeverAvailableOnThisPlatform) {
  auto& runtime = local_ai();
  ASSERT_TRUE(runtime.ensure_whisper_with_preference("small", LocalAiBackendPreference::kCpu));
  EXPECT_FALSE(runtime.whisper_can_fallback());
  auto refused = runtime.restart_whisper_with_fallback("small");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Whisper fallback is disabled for the selected backend");
  EXPECT_TRUE(alive(last_pid("whisper-server")));

  ASSERT_TRUE(runtime.ensure_whisper_with_preference("small", LocalAiBackendPreference::kAuto));
  EXPECT_FALSE(runtime.whisper_can_fallback());
  auto none = runtime.restart_whisper_with_fallback("small");
  ASSERT_FALSE(none);
  // The parentheses are empty because no other backend was tried, so there is no cause to list.
  EXPECT_EQ(none.error().message(), "no Whisper fallback backend could start after platform-default ()");
  EXPECT_FALSE(alive(last_pid("whisper-server")));

  runtime.stop_whisper();
  auto forgotten = runtime.restart_whisper_with_fallback("small");
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(forgotten.error().message(), "Whisper fallback is disabled for the selected backend");
}

// An unusable answer must not fail the start; the size asked for on the command line (32768) is
// recorded instead. A usable one wins: 8192 comes from `n_ctx_train` because `n_ctx` is missing
// beside it, and 16384 from the top level because the settings object is empty.
TEST_F(LocalAiRuntimeTest, AnUnreadablePropertiesAnswerRecordsTheRequestedContextSize) {
  struct Case {
    std::map<std::string, std::string> script;
    uint64_t expected;
  };
  const Case cases[] = {
      {{{"STAND_IN_GARBAGE", "1"}}, 32768},
      {{{"STAND_IN_PROPS", R"({"default_generation_settings":{"n_ctx_train":8192}})"}}, 8192},
      {{{"STAND_IN_PROPS", R"({"n_ctx":16384,"default_generation_settings":{}})"}}, 16384},
      {{{"STAND_IN_PROPS", R"({"other":1})"}}, 32768},
      // A body without end is cut off, one that never comes runs into the query's timeout.
      {{{"STAND_IN_PROPS_MODE", "endless"}}, 32768},
      {{{"STAND_IN_PROPS_MODE", "stall"}}, 32768},
  };
  for (const Case& c : cases) {
    locator_->llama = stand_ins_.install("llama-server", c.script);
    // Without this stop the healthy server of the previous case would be reused, since the
    // preference is the same, and the new script would never run.
    local_ai().stop_llama();
    ASSERT_TRUE(local_ai().ensure_llama_with_preference(LocalAiBackendPreference::kAuto));
    EXPECT_EQ(local_ai().llama_context_tokens(), c.expected);
  }
}

TEST(LocalAiRuntimeValues, PropertiesBodiesAndPreferenceTexts) {
  struct PropsCase {
    std::string body;
    std::optional<uint64_t> expected;
  };
  // The places are tried in a fixed order and unusable values are passed over. In the first body
  // 4096 wins over 8192 and 1; in the second -5 is negative, so 8192 is taken; in the third 4096.5
  // is no integer, so 77 is. A number written as text does not count, and an array, a truncated
  // body and bytes that are no JSON all give none. The last body states its length because it
  // contains a zero byte.
  const PropsCase props[] = {
      {R"({"default_generation_settings":{"n_ctx":4096,"n_ctx_train":8192},"n_ctx":1})", 4096},
      {R"({"default_generation_settings":{"n_ctx":-5,"n_ctx_train":8192}})", 8192},
      {R"({"default_generation_settings":{"n_ctx":4096.5},"n_ctx":77})", 77},
      {R"({"default_generation_settings":"text","n_ctx":"12"})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"({"n_ctx":)", std::nullopt},
      {std::string("\xff\x00", 2), std::nullopt},
  };
  for (const auto& c : props) EXPECT_EQ(local_ai::runtime::context_tokens_from_props(c.body), c.expected) << c.body;

  struct PreferenceCase {
    const char* text;
    LocalAiBackendPreference expected;
  };
  // Surrounding spaces and line feeds are removed and case is ignored, so " CUDA " and "cpu\n" are
  // recognised. Unknown words such as "metal" and "gpu" fall back to auto instead of causing an
  // error.
  const PreferenceCase preferences[] = {
      {" CUDA ", LocalAiBackendPreference::kCuda}, {"Vulkan", LocalAiBackendPreference::kVulkan},
      {"cpu\n", LocalAiBackendPreference::kCpu},   {"auto", LocalAiBackendPreference::kAuto},
      {"metal", LocalAiBackendPreference::kAuto},  {"", LocalAiBackendPreference::kAuto},
      {"gpu", LocalAiBackendPreference::kAuto},
  };
  for (const auto& c : preferences) EXPECT_EQ(local_ai::runtime::preference_from_config(c.text), c.expected) << c.text;
  // Without a store there are no settings to read, and the result is the same as for an empty
  // text.
  EXPECT_EQ(local_ai::runtime::configured_backend_preference(nullptr), LocalAiBackendPreference::kAuto);
}

}  // namespace
