#include "local_ai/runtime/local_ai_runtime.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "common/json/json_reader.hpp"
#include "common/log/log_sink.hpp"
#include "common/text/text_lists.hpp"
#include "common/text/utf8.hpp"
#include "local_ai/runtime/listening_port.hpp"
#include "local_ai/runtime/local_ai_log.hpp"
#include "local_ai/runtime/local_ai_runtime_internal.hpp"
#include "local_ai/runtime/local_server_process.hpp"
#include "local_ai/runtime/loopback_http.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_cancel.hpp"
#include "state/task_store.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace local_ai::runtime {
namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr const char* kLlamaLabel = "llama-server";
constexpr const char* kWhisperLabel = "whisper-server";
constexpr const char* kLlamaLogName = "local-gemma-runtime.log";
constexpr const char* kWhisperLogName = "local-whisper-runtime.log";
constexpr const char* kModelAlias = "gemma-4-e4b";
// whisper-server mounts every route, its health route too, under this path.
constexpr const char* kWhisperRequestPath = "/v1";
constexpr auto kProbeInterval = 200ms;
constexpr uint64_t kMiB = 1024 * 1024;

using common::text::join;

common::Error unsupported_backend(LocalAiBackendPreference preference) {
  return common::Error::invalid_input("The selected " + std::string(preference_name(preference)) +
                                      " backend is not supported on this platform; fallback is disabled");
}

std::string exit_status_text(const ::runtime::ExitStatus& status) {
  if (auto code = status.code()) return "exit status: " + std::to_string(*code);
  if (auto signal = status.signal()) return "signal: " + std::to_string(*signal);
  return "wait status " + std::to_string(status.raw);
}

std::string port_in_use(std::string_view label, uint16_t port) {
  return std::string(label) + " cannot listen on " + kHost + ":" + std::to_string(port) +
         ": another program is already using the port";
}

// A path as one argument of a server's command line. Paths that are not UTF-8 are refused
// rather than handed on changed (the server would look for another file).
std::expected<std::string, common::Error> path_argument(const fs::path& path) {
  if (!common::text::is_valid_utf8_path(path))
    return std::unexpected(
        common::Error::invalid_input("Model path is not valid UTF-8: " + common::text::lossy_utf8(path.native())));
  return path.string();
}

std::string_view architecture_name(GpuMemoryArchitecture architecture) {
  switch (architecture) {
    case GpuMemoryArchitecture::Discrete: return "discrete";
    case GpuMemoryArchitecture::Uma: return "uma";
    case GpuMemoryArchitecture::Unknown: break;
  }
  return "unknown";
}

// What a waiting start watches besides its child.
struct StartWatch {
  const std::atomic<bool>& exiting;
  const std::atomic<uint32_t>& stopping;
  const ::runtime::PauseGate& gate;
};

// Why a server that never answered on `port` is not ready: with the file named when it listens
// on other loopback ports instead (a server that ignores the port it was given).
std::string not_ready_text(Slot& slot, const fs::path& executable, uint16_t port, std::chrono::seconds limit,
                           std::string_view label) {
  std::string text = std::string(label) + " did not become ready within " + std::to_string(limit.count()) + " seconds";
  if (!slot) return text;
  const std::set<uint16_t> ports = local_ai::runtime::listening_ports(slot->id());
  if (ports.empty() || ports.contains(port)) return text;
  std::vector<std::string> names;
  for (uint16_t other : ports) names.push_back(std::to_string(other));
  return text + ": " + common::text::lossy_utf8(executable.native()) + " listens on " +
         (names.size() == 1 ? "port " : "ports ") + join(names, ", ") + ", not on port " + std::to_string(port) +
         " it was given";
}

// Waits until the child in `slot` answers its health route on `port` and holds the port.
std::expected<void, common::Error> wait_for_health(Slot& slot, const std::string& health_url, uint16_t port,
                                                   std::chrono::seconds limit, std::string_view label,
                                                   const fs::path& executable, const StartWatch& watch) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto fail = [&](common::Error e) -> std::expected<void, common::Error> {
    (void)stop_child_checked(slot);
    slot.reset();
    return std::unexpected(std::move(e));
  };
  while (std::chrono::steady_clock::now() < deadline) {
    if (watch.exiting.load(std::memory_order_acquire)) return fail(common::Error::exiting(kExiting));
    if (watch.stopping.load() > 0) return fail(common::Error::cancelled(std::string(label) + " startup was cancelled"));
    if (watch.gate.is_work_paused()) return fail(common::Error::paused(std::string(::runtime::kProcessingPaused)));
    if (!slot) return std::unexpected(common::Error::failed(std::string(label) + " is not running"));
    const pid_t pid = slot->id();
    if (auto done = slot->try_wait(); done && *done) {
      const ::runtime::ExitStatus status = **done;
      slot.reset();
      if (local_ai::runtime::port_owner(pid, port) == local_ai::runtime::Owner::kOther)
        return std::unexpected(common::Error::failed(port_in_use(label, port)));
      return std::unexpected(
          common::Error::failed(std::string(label) + " exited during startup with status " + exit_status_text(status)));
    }
    if (health_ready(health_url)) {
      switch (local_ai::runtime::port_owner(pid, port)) {
        case local_ai::runtime::Owner::kProcess: return {};
        case local_ai::runtime::Owner::kOther: return fail(common::Error::failed(port_in_use(label, port)));
        case local_ai::runtime::Owner::kNobody: break;  // the listener that answered is gone: ask again
      }
    }
    watch.gate.sleep_unless_changed(kProbeInterval);
  }
  return fail(common::Error::failed(not_ready_text(slot, executable, port, limit, label)));
}

bool is_interruption(const common::Error& e, const ::runtime::PauseGate& gate) {
  return ::runtime::interruption_reason(e, &gate).has_value();
}

struct LlamaAttempt {
  const char* label;
  std::vector<std::string> args;
};

std::vector<std::string> llama_arguments(uint16_t port, const std::string& model, const std::string& mmproj,
                                         const LocalLlmHardwareProfile& profile) {
  const std::string context = std::to_string(profile.contextTokens);
  return {"--host",
          kHost,
          "--port",
          std::to_string(port),
          "--model",
          model,
          "--mmproj",
          mmproj,
          "--alias",
          kModelAlias,
          "--ctx-size",
          context,
          "--parallel",
          std::to_string(profile.parallelSlots),
          "--threads",
          std::to_string(profile.cpuThreads),
          "--fit",
          "on",
          "--fit-target",
          "1024",
          "--fit-ctx",
          context,
          "--cache-type-k",
          profile.kvCacheType,
          "--cache-type-v",
          profile.kvCacheType,
          "--flash-attn",
          "auto",
          "--jinja",
          "--reasoning",
          "off"};
}

std::vector<std::string> whisper_arguments(uint16_t port, const std::string& model, WhisperBackend backend) {
  std::vector<std::string> args = {"--host",         kHost, "--port",           std::to_string(port),
                                   "--request-path", "/v1", "--inference-path", "/audio/transcriptions",
                                   "--model",        model, "--language",       "auto"};
  if (backend == WhisperBackend::kCpu) args.push_back("--no-gpu");
  return args;
}

std::optional<std::pair<std::string, std::string>> whisper_variable(WhisperBackend backend) {
  switch (backend) {
    case WhisperBackend::kCuda: return std::pair<std::string, std::string>("GGML_DISABLE_VULKAN", "1");
    case WhisperBackend::kVulkan: return std::pair<std::string, std::string>("CUDA_VISIBLE_DEVICES", "-1");
    default: return std::nullopt;
  }
}

void log_launch_profile(const common::log::LogSink& log, LocalAiBackendPreference preference,
                        const LocalLlmHardwareProfile& p) {
  auto mib = [](uint64_t bytes) { return std::to_string(bytes / kMiB); };
  log.log_event("info", "local-ai",
                "Gemma launch profile device=" + std::string(preference_name(preference)) +
                    " adapter=" + (p.gpuAdapterName.empty() ? std::string("unknown") : p.gpuAdapterName) +
                    " architecture=" + std::string(architecture_name(p.gpuMemoryArchitecture)) +
                    " cpu_threads=" + std::to_string(p.cpuThreads) + " ram_total_mib=" + mib(p.totalMemoryBytes) +
                    " ram_available_mib=" + mib(p.availableMemoryBytes) +
                    " dedicated_gpu_mib=" + mib(p.dedicatedGpuMemoryBytes) +
                    " shared_gpu_mib=" + mib(p.sharedGpuMemoryBytes) + " gpu_budget_mib=" + mib(p.gpuBudgetBytes) +
                    " gpu_usage_mib=" + mib(p.gpuUsageBytes) + " effective_gpu_mib=" + mib(p.effectiveGpuMemoryBytes) +
                    " context_tokens=" + std::to_string(p.contextTokens) + " gpu_layers=" + p.gpuLayers +
                    " parallel=" + std::to_string(p.parallelSlots) + " kv_cache=" + p.kvCacheType);
}

}  // namespace

// ---- backends -------------------------------------------------------------------------------

std::expected<std::vector<WhisperBackend>, common::Error> whisper_backend_candidates(
    LocalAiBackendPreference preference) {
  switch (preference) {
    case LocalAiBackendPreference::kAuto: return std::vector<WhisperBackend>{WhisperBackend::kPlatformDefault};
    case LocalAiBackendPreference::kCpu: return std::vector<WhisperBackend>{WhisperBackend::kCpu};
    case LocalAiBackendPreference::kCuda:
    case LocalAiBackendPreference::kVulkan: break;
  }
  return std::unexpected(unsupported_backend(preference));
}

// ---- verification ---------------------------------------------------------------------------

nlohmann::ordered_json verification_json(const LocalAiRuntimeVerification& v) {
  nlohmann::ordered_json out;
  out["ready"] = v.ready;
  out["llmReady"] = v.llmReady;
  out["asrReady"] = v.asrReady;
  out["failedComponent"] = v.failedComponent ? nlohmann::ordered_json(*v.failedComponent) : nullptr;
  out["message"] = v.message;
  out["detail"] = v.detail ? nlohmann::ordered_json(v.detail->message()) : nullptr;
  out["llmOrigin"] = v.llmOrigin ? nlohmann::ordered_json(*v.llmOrigin) : nullptr;
  out["asrOrigin"] = v.asrOrigin ? nlohmann::ordered_json(*v.asrOrigin) : nullptr;
  return out;
}

std::optional<LocalAiRuntimeVerification> interrupted_verification(const common::Error& error, bool llm_ready,
                                                                   const ::runtime::Runtime& rt) {
  auto reason = ::runtime::interruption_reason(error, &rt.pause);
  if (!reason) return std::nullopt;
  rt.log_sink().write_line("info", "local-ai", "local AI runtime verification " + std::string(*reason));
  LocalAiRuntimeVerification v;
  v.llmReady = llm_ready;
  v.message = "Local AI setup was " + std::string(*reason) + ".";
  v.detail = common::Error::cancelled();
  return v;
}

// ---- the supervisor -------------------------------------------------------------------------

std::string LocalAiRuntime::llama_base() const {
  return std::string("http://") + kHost + ":" + std::to_string(options_.llama_port);
}
std::string LocalAiRuntime::whisper_base() const {
  return std::string("http://") + kHost + ":" + std::to_string(options_.whisper_port);
}
std::string LocalAiRuntime::llama_health_url() const { return llama_base() + "/health"; }
std::string LocalAiRuntime::whisper_health_url() const { return whisper_base() + kWhisperRequestPath + "/health"; }
bool LocalAiRuntime::reusable(Slot& slot, const std::string& health_url, uint16_t port) {
  if (!slot) return false;
  auto done = slot->try_wait();
  if (!done || *done) return false;
  return health_ready(health_url) &&
         local_ai::runtime::port_owner(slot->id(), port) == local_ai::runtime::Owner::kProcess;
}

std::expected<fs::path, common::Error> LocalAiRuntime::installed_server(RuntimeComponent component) {
  const bool llm = component == RuntimeComponent::kLlm;
  auto found = locator_->installed_executable(component);
  if (!found) return std::unexpected(found.error());
  if (!*found)
    return std::unexpected(common::Error::not_found(
        llm ? "Local LLM runtime is not installed; choose your language-model server in Settings"
            : "Local ASR runtime is not installed; choose your speech server in Settings"));
  std::error_code ec;
  if (!fs::is_regular_file(**found, ec))
    return std::unexpected(common::Error::not_found(std::string("Installed ") + (llm ? kLlamaLabel : kWhisperLabel) +
                                                    " not found: " + common::text::lossy_utf8((*found)->native())));
  return **found;
}

std::optional<uint64_t> LocalAiRuntime::llama_context_tokens() {
  auto guard = state_.lock();
  if (!guard) return std::nullopt;
  return (*guard)->llama_context_tokens;
}

std::expected<std::string, common::Error> LocalAiRuntime::ensure_llama_with_preference(
    LocalAiBackendPreference preference) {
  if (auto ok = ensure_running(); !ok) return std::unexpected(ok.error());
  auto guard = lock_state();
  if (!guard) return std::unexpected(guard.error());
  if (auto ok = ensure_running(); !ok) return std::unexpected(ok.error());
  State& state = **guard;
  const std::string base = llama_base();
  const std::string api = base + "/v1";
  if (reusable(state.llama, llama_health_url(), options_.llama_port) && state.llama_preference == preference) {
    if (!state.llama_context_tokens) state.llama_context_tokens = query_llama_context_tokens(base);
    return api;
  }
  state.replace_llama();
  auto executable = installed_server(RuntimeComponent::kLlm);
  if (!executable) return std::unexpected(executable.error());
  std::vector<LlamaAttempt> attempts;
  if (preference == LocalAiBackendPreference::kAuto) {
    attempts.push_back({"platform-default", {}});
  } else if (preference == LocalAiBackendPreference::kCpu) {
    attempts.push_back({"CPU", {"--n-gpu-layers", "0", "--device", "none"}});
  } else {
    return std::unexpected(unsupported_backend(preference));
  }
  const LocalLlmHardwareProfile profile = locator_->hardware_profile();
  if (!profile.localAiSupported)
    return std::unexpected(common::Error::failed(profile.warning.value_or(
        "This device does not meet the hardware requirements for Local AI. Use Orvane Cloud instead.")));
  if (preference == LocalAiBackendPreference::kAuto) attempts.front().args = {"--n-gpu-layers", profile.gpuLayers};
  auto models = locator_->gemma_model();
  if (!models) return std::unexpected(models.error());
  auto model = path_argument(models->model);
  if (!model) return std::unexpected(model.error());
  auto mmproj = path_argument(models->mmproj);
  if (!mmproj) return std::unexpected(mmproj.error());
  const uint64_t requested = profile.contextTokens;
  log_launch_profile(log_, preference, profile);
  const std::vector<std::string> args = llama_arguments(options_.llama_port, *model, *mmproj, profile);

  const StartWatch watch{exiting, stopping_, rt_->pause};
  std::vector<std::string> errors;
  for (const LlamaAttempt& attempt : attempts) {
    if (auto ok = ensure_running(); !ok) return std::unexpected(ok.error());
    std::vector<std::string> command = args;
    command.insert(command.end(), attempt.args.begin(), attempt.args.end());
    auto child = spawn_logged_with_env(rt_->workers, local_ai_log_folder(options_.data_dir), *executable, command,
                                       kLlamaLogName, std::nullopt);
    if (!child) {
      if (is_interruption(child.error(), rt_->pause)) return std::unexpected(child.error());
      errors.push_back(std::string(attempt.label) + ": " + child.error().message());
      continue;
    }
    state.llama.emplace(std::move(*child));
    auto ready = wait_for_health(state.llama, llama_health_url(), options_.llama_port, options_.llama_start_deadline,
                                 kLlamaLabel, *executable, watch);
    if (ready) {
      log_.log_event("info", "local-ai", std::string("Gemma runtime started backend=") + attempt.label);
      state.llama_preference = preference;
      const uint64_t actual = query_llama_context_tokens(base).value_or(requested);
      state.llama_context_tokens = actual;
      log_.log_event("info", "local-ai",
                     "Gemma runtime ready requested_context_tokens=" + std::to_string(requested) +
                         " actual_context_tokens=" + std::to_string(actual));
      return api;
    }
    if (is_interruption(ready.error(), rt_->pause)) return std::unexpected(ready.error());
    errors.push_back(std::string(attempt.label) + ": " + ready.error().message());
    log_.write_line("warning", "local-ai",
                    std::string("Gemma ") + attempt.label + " startup failed preference=" +
                        std::string(preference_name(preference)) + ": " + ready.error().message());
  }
  return std::unexpected(common::Error::failed("Gemma failed to start with backend preference " +
                                               std::string(preference_name(preference)) + " (" + join(errors, "; ") +
                                               ")"));
}

std::expected<void, common::Error> LocalAiRuntime::start_whisper_process(State& state, const fs::path& executable,
                                                                         const fs::path& model,
                                                                         WhisperBackend backend) {
  auto model_text = path_argument(model);
  if (!model_text) return std::unexpected(model_text.error());
  auto child = spawn_logged_with_env(rt_->workers, local_ai_log_folder(options_.data_dir), executable,
                                     whisper_arguments(options_.whisper_port, *model_text, backend), kWhisperLogName,
                                     whisper_variable(backend));
  if (!child) return std::unexpected(child.error());
  state.whisper.emplace(std::move(*child));
  const StartWatch watch{exiting, stopping_, rt_->pause};
  auto ready = wait_for_health(state.whisper, whisper_health_url(), options_.whisper_port,
                               options_.whisper_start_deadline, kWhisperLabel, executable, watch);
  if (!ready) return ready;
  log_.log_event("info", "local-ai", "Whisper ready backend=" + std::string(whisper_backend_name(backend)));
  return {};
}

std::expected<std::string, common::Error> LocalAiRuntime::start_whisper_candidates(
    State& state, const fs::path& executable, const fs::path& model, LocalAiBackendPreference preference) {
  auto candidates = whisper_backend_candidates(preference);
  if (!candidates) return std::unexpected(candidates.error());
  std::vector<std::string> errors;
  for (WhisperBackend backend : *candidates) {
    if (auto ok = ensure_running(); !ok) return std::unexpected(ok.error());
    auto started = start_whisper_process(state, executable, model, backend);
    if (started) {
      state.whisper_backend = backend;
      state.whisper_preference = preference;
      state.whisper_model_path = model;
      return whisper_base() + "/v1";
    }
    if (is_interruption(started.error(), rt_->pause)) return std::unexpected(started.error());
    const std::string name(whisper_backend_name(backend));
    errors.push_back(name + ": " + started.error().message());
    log_.write_line("warning", "local-ai",
                    "Whisper " + name + " startup failed preference=" + std::string(preference_name(preference)) +
                        ": " + started.error().message());
  }
  return std::unexpected(common::Error::failed("Whisper failed to start with backend preference " +
                                               std::string(preference_name(preference)) + " (" + join(errors, "; ") +
                                               ")"));
}

std::expected<std::string, common::Error> LocalAiRuntime::ensure_whisper_with_preference(
    const std::string& model_name, LocalAiBackendPreference preference) {
  if (auto ok = ensure_running(); !ok) return std::unexpected(ok.error());
  auto model = locator_->whisper_model(model_name);
  if (!model) return std::unexpected(model.error());
  if (auto text = path_argument(*model); !text) return std::unexpected(text.error());
  auto guard = lock_state();
  if (!guard) return std::unexpected(guard.error());
  if (auto ok = ensure_running(); !ok) return std::unexpected(ok.error());
  State& state = **guard;
  if (reusable(state.whisper, whisper_health_url(), options_.whisper_port) && state.whisper_model_path == *model &&
      state.whisper_preference == preference)
    return whisper_base() + "/v1";
  state.replace_whisper();
  auto executable = installed_server(RuntimeComponent::kAsr);
  if (!executable) return std::unexpected(executable.error());
  return start_whisper_candidates(state, *executable, *model, preference);
}

std::optional<common::Error> LocalAiRuntime::whisper_unavailable(const std::string& model_name) {
  if (auto model = locator_->whisper_model(model_name); !model) return model.error();
  if (auto executable = installed_server(RuntimeComponent::kAsr); !executable) return executable.error();
  return std::nullopt;
}

bool LocalAiRuntime::whisper_can_fallback() {
  if (!ensure_running()) return false;
  auto guard = state_.lock();
  if (!guard) return false;
  return (*guard)->whisper_preference == LocalAiBackendPreference::kAuto &&
         (*guard)->whisper_backend == WhisperBackend::kCuda;
}

std::expected<std::string, common::Error> LocalAiRuntime::restart_whisper_with_fallback(const std::string& model_name) {
  if (auto ok = ensure_running(); !ok) return std::unexpected(ok.error());
  auto model = locator_->whisper_model(model_name);
  if (!model) return std::unexpected(model.error());
  if (auto text = path_argument(*model); !text) return std::unexpected(text.error());
  auto executable = installed_server(RuntimeComponent::kAsr);
  if (!executable) return std::unexpected(executable.error());
  auto guard = lock_state();
  if (!guard) return std::unexpected(guard.error());
  if (auto ok = ensure_running(); !ok) return std::unexpected(ok.error());
  State& state = **guard;
  if (state.whisper_preference != LocalAiBackendPreference::kAuto)
    return std::unexpected(common::Error::failed("Whisper fallback is disabled for the selected backend"));
  if (!state.whisper_backend) return std::unexpected(common::Error::failed("Whisper backend state is unavailable"));
  const WhisperBackend failed = *state.whisper_backend;
  const std::string failed_name(whisper_backend_name(failed));
  state.replace_whisper();

  const auto candidates = whisper_backend_candidates(LocalAiBackendPreference::kAuto);
  std::vector<std::string> errors;
  for (WhisperBackend backend : candidates.value_or(std::vector<WhisperBackend>{})) {
    if (whisper_fallback_rank(backend) >= whisper_fallback_rank(failed)) continue;
    if (auto ok = ensure_running(); !ok) return std::unexpected(ok.error());
    const std::string name(whisper_backend_name(backend));
    log_.log_event("warning", "local-ai",
                   "restarting Whisper after " + failed_name + " failure with " + name + " backend");
    auto started = start_whisper_process(state, *executable, *model, backend);
    if (started) {
      state.whisper_model_path = *model;
      state.whisper_backend = backend;
      state.whisper_preference = LocalAiBackendPreference::kAuto;
      return whisper_base() + "/v1";
    }
    if (is_interruption(started.error(), rt_->pause)) return std::unexpected(started.error());
    errors.push_back(name + ": " + started.error().message());
  }
  return std::unexpected(common::Error::failed("no Whisper fallback backend could start after " + failed_name + " (" +
                                               join(errors, "; ") + ")"));
}

LocalAiRuntimeVerification LocalAiRuntime::verify_services_with_preference(const std::string& model_name,
                                                                           bool llm_required,
                                                                           LocalAiBackendPreference preference) {
  std::optional<std::string> llm_origin;
  if (llm_required) {
    if (auto llama = ensure_llama_with_preference(preference); !llama) {
      stop();
      if (auto interrupted = interrupted_verification(llama.error(), false, *rt_)) return *interrupted;
      log_.write_line("error", "local-ai", "local LLM runtime verification failed", llama.error().message());
      return {false, false, false, "llm", "This device could not start the local LLM service.", llama.error()};
    }
    llm_origin = locator_->runtime_origin(RuntimeComponent::kLlm);
  }
  if (auto whisper = ensure_whisper_with_preference(model_name, preference); !whisper) {
    stop();
    if (auto interrupted = interrupted_verification(whisper.error(), true, *rt_)) {
      interrupted->llmOrigin = llm_origin;
      return *interrupted;
    }
    log_.write_line("error", "local-ai", "local ASR runtime verification failed", whisper.error().message());
    const std::string message = "This device could not start the local speech recognition service.";
    LocalAiRuntimeVerification failed{false, true, false, "asr", message, whisper.error()};
    failed.llmOrigin = llm_origin;
    return failed;
  }
  const std::string asr_origin = locator_->runtime_origin(RuntimeComponent::kAsr);
  log_.write_line("info", "local-ai",
                  std::string("local AI runtime verification passed llm_required=") +
                      (llm_required ? "true" : "false") + " llm_origin=" + llm_origin.value_or("none") +
                      " asr_origin=" + asr_origin);
  return {true, true, true, std::nullopt, "Local AI services are ready.", std::nullopt, llm_origin, asr_origin};
}

}  // namespace local_ai::runtime
