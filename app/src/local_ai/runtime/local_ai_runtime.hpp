#pragma once
// The supervisor of the two local AI servers: llama.cpp's `llama-server` (the visual language
// model, 127.0.0.1:8179) and whisper.cpp's `whisper-server` (speech recognition,
// 127.0.0.1:8178).
//
// One `LocalAiRuntime` is made at start-up and shared. It owns the two child processes and
// what is known about them, starts a server only when nothing forbids it (the application
// exits, all tasks are paused, a stop is under way, the calling task is paused), reuses a
// healthy server it started, and stops both when the last lease goes, when a task is aborted,
// when all tasks are paused and when the application exits. A server counts as ready only
// once its health route answers and the listening socket on its port is held by the child the
// supervisor started (or one of its descendants), so an old or foreign program on the port is
// never taken for it.
//
// Where the executables, the model files and the hardware profile come from is the
// `Locator`'s business (the runtime packages, the model store and the hardware measurement);
// tests give stand-ins.
//
//   auto local_ai = LocalAiRuntime::create(rt, locator, {.data_dir = data_dir});
//   auto lease = local_ai->acquire();                        // for a whole task run
//   auto api = local_ai->ensure_whisper_with_preference("small", LocalAiBackendPreference::kAuto);
//   ...                                                      // "http://127.0.0.1:8178/v1"
//   // the last lease released stops both servers
//
// Threads: every operation may be called from any thread. The state lock is held for the
// whole of a server start, including its wait for health (up to 120 s for the language model,
// 30 s for speech), so starts and stops are serialised; a stop raises `stopping` before it
// waits for the lock, and a start waiting for health sees it within one probe cycle (about
// 1.2 s), ends its child and fails with "<label> startup was cancelled".
// Lock order: the user-count lock before the state lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"
#include "common/threads/poison.hpp"
#include "local_ai/runtime/local_llm_hardware_profile.hpp"
#include "runtime/worker_process.hpp"

namespace runtime {
struct Runtime;
}
namespace state {
class TaskStore;
}

namespace local_ai::runtime {

// The user's choice of inference backend (the setting `localAiBackend`). Only auto and cpu
// can start a server on this platform.
enum class LocalAiBackendPreference { kAuto, kCuda, kVulkan, kCpu };
// "auto", "cuda", "vulkan", "cpu".
std::string_view preference_name(LocalAiBackendPreference preference);
// Trimmed, ASCII letters folded: "cpu", "vulkan", "cuda"; anything else (empty, "auto",
// "metal", unknown words) is auto.
LocalAiBackendPreference preference_from_config(std::string_view text);
// The preference of the stored settings; auto without a store or a configuration.
LocalAiBackendPreference configured_backend_preference(const state::TaskStore* store);

// The backend one start of the speech server uses.
enum class WhisperBackend { kCuda, kVulkan, kCpu, kPlatformDefault };
// "cuda", "vulkan", "cpu", "platform-default".
std::string_view whisper_backend_name(WhisperBackend backend);
// A backend may replace a failed one only when its rank is strictly lower (3 for cuda, 1
// for the others).
int whisper_fallback_rank(WhisperBackend backend);
// auto: the platform default; cpu: cpu; cuda and vulkan are refused.
std::expected<std::vector<WhisperBackend>, common::Error> whisper_backend_candidates(
    LocalAiBackendPreference preference);

enum class RuntimeComponent { kAsr, kLlm };

struct GemmaModelFiles {
  std::filesystem::path model;   // "gemma-4-E4B-it-Q4_0.gguf"
  std::filesystem::path mmproj;  // the vision projector
};

// What the supervisor asks of the rest of the program. Called with the state lock held, from
// any thread.
class Locator {
 public:
  virtual ~Locator() = default;
  // The installed server executable of the component; none when no usable runtime is
  // installed; an error when the installation record or the executable cannot be read.
  virtual std::expected<std::optional<std::filesystem::path>, common::Error> installed_executable(
      RuntimeComponent component) = 0;
  // The verified speech model file for the model name, or why there is none.
  virtual std::expected<std::filesystem::path, common::Error> whisper_model(const std::string& model_name) = 0;
  // The verified language model and projector files, or why there are none.
  virtual std::expected<GemmaModelFiles, common::Error> gemma_model() = 0;
  // The hardware profile measured without an adapter name.
  virtual LocalLlmHardwareProfile hardware_profile() = 0;
  // Where the component's server comes from: "user" for the user's own server chosen in the
  // settings, "package" for a runtime package.
  virtual std::string runtime_origin(RuntimeComponent component) = 0;
};

struct Options {
  // The application data directory; the servers' output goes to its folder "local-ai".
  std::filesystem::path data_dir;
  uint16_t llama_port = 8179;
  uint16_t whisper_port = 8178;
  // How long a started server may take to answer its health route.
  std::chrono::seconds llama_start_deadline{120};
  std::chrono::seconds whisper_start_deadline{30};
};

// The outcome of a readiness check (sent to the UI as JSON).
struct LocalAiRuntimeVerification {
  bool ready = false;
  bool llmReady = false;
  bool asrReady = false;
  std::optional<std::string> failedComponent;  // "llm" or "asr"
  std::string message;
  // The underlying error: its kind tells an interruption (cancelled) from a failure, its
  // message is the "detail" the UI shows.
  std::optional<common::Error> detail;
  // Where each server that was found ready came from ("package" or "user", see
  // Locator::runtime_origin); none for a server that was not started or failed.
  std::optional<std::string> llmOrigin;
  std::optional<std::string> asrOrigin;
  bool operator==(const LocalAiRuntimeVerification&) const = default;
};
// Keys "ready", "llmReady", "asrReady", "failedComponent", "message", "detail", "llmOrigin",
// "asrOrigin", in that order (an absent origin is null).
nlohmann::ordered_json verification_json(const LocalAiRuntimeVerification& verification);

class LocalAiRuntime;

// A user's claim on the supervisor: the last one released stops both servers.
class LocalAiRuntimeLease {
 public:
  LocalAiRuntimeLease(LocalAiRuntimeLease&& other) noexcept = default;
  LocalAiRuntimeLease& operator=(LocalAiRuntimeLease&& other) noexcept;
  LocalAiRuntimeLease(const LocalAiRuntimeLease&) = delete;
  LocalAiRuntimeLease& operator=(const LocalAiRuntimeLease&) = delete;
  ~LocalAiRuntimeLease() { release(); }
  // Releases now (idempotent).
  void release();

 private:
  friend class LocalAiRuntime;
  explicit LocalAiRuntimeLease(std::shared_ptr<LocalAiRuntime> runtime) : runtime_(std::move(runtime)) {}
  std::shared_ptr<LocalAiRuntime> runtime_;
};

class LocalAiRuntime : public std::enable_shared_from_this<LocalAiRuntime> {
 public:
  // `rt` starts the children (as workers without a task), tells whether work is paused and
  // holds the log the supervisor writes to (its log_sink()).
  static std::shared_ptr<LocalAiRuntime> create(std::shared_ptr<::runtime::Runtime> rt,
                                                std::shared_ptr<Locator> locator, Options options);
  LocalAiRuntime(const LocalAiRuntime&) = delete;
  LocalAiRuntime& operator=(const LocalAiRuntime&) = delete;
  // Stops both children (speech first) unless the state lock is poisoned.
  ~LocalAiRuntime();

  // Set once by the exit sequence (then it stops the servers); never cleared.
  std::atomic<bool> exiting{false};
  // Set while the user has paused all tasks (then the servers are stopped).
  std::atomic<bool> all_tasks_paused{false};

  // Failed ("local AI runtime user count poisoned") when the user-count lock is poisoned.
  std::expected<LocalAiRuntimeLease, common::Error> acquire();
  size_t users();

  // Why no server may start now: exiting ("Kestrova is exiting"), paused ("All tasks are
  // paused. ..." or "Task processing is paused. ..."), cancelled ("Local AI services are
  // stopping"). Reads flags only.
  std::expected<void, common::Error> ensure_running() const;

  // Stops both servers, speech first; the stop errors joined with "; ".
  std::expected<void, common::Error> stop_checked();
  void stop() { (void)stop_checked(); }
  void stop_llama();
  void stop_whisper();

  // The API base ("http://127.0.0.1:8179/v1") of a started or reused language-model server.
  std::expected<std::string, common::Error> ensure_llama_with_preference(LocalAiBackendPreference preference);
  // The context size the running language-model server reported (or was asked for).
  std::optional<uint64_t> llama_context_tokens();

  // The API base ("http://127.0.0.1:8178/v1") of a started or reused speech server for the model.
  std::expected<std::string, common::Error> ensure_whisper_with_preference(const std::string& model_name,
                                                                           LocalAiBackendPreference preference);
  // Whether the running speech server may move to a lesser backend (only an auto server on
  // cuda, which this platform never starts).
  bool whisper_can_fallback();
  std::expected<std::string, common::Error> restart_whisper_with_fallback(const std::string& model_name);
  // Why the speech server cannot run for the model (the model file is missing or unverified,
  // the server program is not installed), found without starting it; none when it may run.
  std::optional<common::Error> whisper_unavailable(const std::string& model_name);

  // Starts the language-model server (when required) and the speech server; a failure stops
  // both. Never fails.
  LocalAiRuntimeVerification verify_services_with_preference(const std::string& model_name, bool llm_required,
                                                             LocalAiBackendPreference preference);

  // The base addresses, "http://127.0.0.1:" and the port.
  std::string llama_base() const;
  std::string whisper_base() const;
  // The health routes: the language-model server's at its root ("/health"), the speech
  // server's under its request path ("/v1/health"), where whisper-server mounts every route.
  std::string llama_health_url() const;
  std::string whisper_health_url() const;

 private:
  friend class LocalAiRuntimeLease;
  struct State {
    std::optional<::runtime::ManagedChild> llama;
    std::optional<uint64_t> llama_context_tokens;
    std::optional<LocalAiBackendPreference> llama_preference;
    std::optional<::runtime::ManagedChild> whisper;
    std::optional<std::filesystem::path> whisper_model_path;
    std::optional<WhisperBackend> whisper_backend;
    std::optional<LocalAiBackendPreference> whisper_preference;

    // Ends the server before a new start and forgets what was known of it (all but the speech
    // server's model path, which the next successful start overwrites).
    void replace_llama();
    void replace_whisper();
  };

  LocalAiRuntime(std::shared_ptr<::runtime::Runtime> rt, std::shared_ptr<Locator> locator, Options options);
  void release_lease();
  std::expected<common::threads::Mutex<State>::Guard, common::Error> lock_state();
  bool reusable(std::optional<::runtime::ManagedChild>& slot, const std::string& health_url, uint16_t port);
  std::expected<std::filesystem::path, common::Error> installed_server(RuntimeComponent component);
  std::expected<void, common::Error> start_whisper_process(State& state, const std::filesystem::path& executable,
                                                           const std::filesystem::path& model, WhisperBackend backend);
  std::expected<std::string, common::Error> start_whisper_candidates(State& state,
                                                                     const std::filesystem::path& executable,
                                                                     const std::filesystem::path& model,
                                                                     LocalAiBackendPreference preference);

  const std::shared_ptr<::runtime::Runtime> rt_;
  const std::shared_ptr<Locator> locator_;
  const Options options_;
  // Where the supervisor writes its log lines: the sink of `rt_`'s log.
  const common::log::LogSink log_;
  // Stop operations under way (stop_checked).
  std::atomic<uint32_t> stopping_{0};
  common::threads::Mutex<size_t> users_;
  common::threads::Mutex<State> state_;
};

// Asks the language-model server's properties route for its context size: the first
// non-negative integer of "/default_generation_settings/n_ctx",
// "/default_generation_settings/n_ctx_train", "/n_ctx". None when it does not answer.
std::optional<uint64_t> query_llama_context_tokens(const std::string& base);
// The context size from a properties body; none when it is no JSON or holds none of the three.
std::optional<uint64_t> context_tokens_from_props(std::string_view body);

// True when GET of the health route answers 2xx within 1 second.
bool health_ready(const std::string& health_url);

// A verification for an interrupted check, none when the error is no interruption; the
// interruption is said in `rt`'s log.
std::optional<LocalAiRuntimeVerification> interrupted_verification(const common::Error& error, bool llm_ready,
                                                                   const ::runtime::Runtime& rt);

}  // namespace local_ai::runtime
