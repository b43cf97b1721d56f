#include "local_ai/models/model_downloads.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/files/quiet_files.hpp"
#include "common/json/optional_text.hpp"
#include "common/threads/async_runtime.hpp"
#include "common/log/logger.hpp"
#include "common/text/text.hpp"
#include "runtime/task_cancel.hpp"
#include "runtime/task_pause.hpp"

namespace local_ai::models {

namespace fs = std::filesystem;
using common::Error;
using local_ai::resources::ResourcePhase;
using local_ai::resources::ResourceProgress;

namespace {

constexpr std::string_view kUnavailable = "Model download state is unavailable";

// What tells the two downloads apart.
struct ModelKind {
  DownloadModel which;
  std::string_view resource_id;
  uint64_t expected_bytes;
  std::string_view runtime_component;
  std::string_view report_component;
  std::string_view ready_message;
  std::string_view runtime_message;
  std::string_view task_failed_prefix;
  std::string_view log_name;  // "Whisper", "Gemma"
  // Indexed by ResourcePhase.
  std::array<std::string_view, 7> phase_messages;
};

constexpr ModelKind kWhisper{
    DownloadModel::kWhisper,
    kWhisperResourceId,
    kWhisperExpectedBytes,
    "asr",
    "local_ai_audio",
    "Speech recognition model ready",
    "Downloading speech recognition runtime",
    "Whisper model download task failed: ",
    "Whisper",
    {"Verifying speech recognition model", "Downloading speech recognition model", "Verifying speech recognition model",
     "Repairing speech recognition model", "Installing speech recognition model",
     "Downloading speech recognition model", "Speech recognition model ready"}};

constexpr ModelKind kGemma{DownloadModel::kGemma,
                           kGemmaResourceId,
                           kGemmaExpectedBytes,
                           "llm",
                           "local_ai_video",
                           "Visual understanding model ready",
                           "Downloading local LLM runtime",
                           "Gemma model download task failed: ",
                           "Gemma",
                           {"Verifying visual understanding model", "Downloading visual understanding model",
                            "Verifying visual understanding model", "Repairing visual understanding model",
                            "Installing visual understanding model", "Downloading visual understanding model",
                            "Visual understanding model ready"}};

double fraction(uint64_t received, uint64_t total) {
  return std::min(1.0, static_cast<double>(received) / static_cast<double>(std::max<uint64_t>(total, 1)));
}

std::string phase_message(const ModelKind& kind, ResourcePhase phase) {
  auto index = static_cast<size_t>(phase);
  return std::string(kind.phase_messages[std::min(index, kind.phase_messages.size() - 1)]);
}

using common::json::text_or_null;

// Runs `fn` (giving std::expected<T, Error>) on the executor's pool and waits; the job's own
// failure as `prefix` + its text.
template <class T, class F>
std::expected<T, Error> on_blocking_pool(common::threads::Executor& executor, std::string_view prefix, F fn) {
  auto handle = executor.spawn_blocking(std::move(fn));
  auto joined = handle.join();
  if (!joined) return std::unexpected(Error::failed(std::string(prefix) + joined.error().message));
  return std::move(*joined);
}

void create_model_folder(const fs::path& dir, std::expected<void, Error>& out) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) out = std::unexpected(Error::failed(ec.message()));
}

using common::files::remove_quietly;

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

std::optional<std::string_view> download_interruption(const Error& error, const ::runtime::PauseGate* gate) {
  if (error.is_exiting()) return std::nullopt;
  return ::runtime::interruption_reason(error, gate);
}

nlohmann::ordered_json to_json(const ModelDownloadTaskStatus& s) {
  nlohmann::ordered_json out;
  out["running"] = s.running;
  out["model"] = text_or_null(s.model);
  out["receivedBytes"] = s.receivedBytes;
  out["totalBytes"] = s.totalBytes;
  out["progress"] = s.progress;
  out["message"] = s.message;
  out["error"] = text_or_null(s.error);
  return out;
}

nlohmann::ordered_json to_json(const ModelDownloadTasks& tasks) {
  nlohmann::ordered_json out;
  out["whisper"] = to_json(tasks.whisper);
  out["gemma"] = to_json(tasks.gemma);
  return out;
}

// ---- slots ------------------------------------------------------------------------------------------

const ::runtime::PauseGate& ModelDownloads::pause() const { return services_.resources->pause(); }

common::threads::Mutex<ModelDownloads::Slot>& ModelDownloads::slot(DownloadModel which) const {
  return which == DownloadModel::kWhisper ? whisper_ : gemma_;
}

std::optional<ModelDownloadTaskStatus> ModelDownloads::slot_status(DownloadModel which) const {
  auto guard = slot(which).lock();
  if (!guard) return std::nullopt;
  return (*guard)->status;
}

void ModelDownloads::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  if (services_.emit) services_.emit(std::string(event), payload);
}

std::expected<void, Error> ModelDownloads::begin_download_task(DownloadModel which, std::optional<std::string> model,
                                                               uint64_t retained, uint64_t expected) {
  if (pause().is_work_paused()) return std::unexpected(Error::paused(std::string(::runtime::kProcessingPaused)));
  auto guard = slot(which).lock();
  if (!guard) return std::unexpected(Error::unavailable(std::string(kUnavailable)));
  auto& s = (*guard)->status;
  if (s.running) return std::unexpected(Error::busy(std::string(kAlreadyDownloading)));
  s.message = retained > 0 ? "Resuming model download" : "Starting model download";
  s.model = std::move(model);
  s.error.reset();
  s.receivedBytes = retained;
  s.totalBytes = expected;
  s.progress = fraction(retained, expected);
  s.running = true;
  (*guard)->outcome.reset();
  return {};
}

void ModelDownloads::finish_download_task(DownloadModel which, const std::optional<Error>& error) {
  auto guard = slot(which).lock();
  if (!guard) return;
  auto& s = (*guard)->status;
  s.running = false;
  (*guard)->outcome = error;
  if (!error) {
    s.receivedBytes = s.totalBytes;
    s.progress = 1.0;
    s.message = "Model ready";
    s.error.reset();
    return;
  }
  s.message = "Download paused";
  if (download_interruption(*error, &pause()))
    s.error.reset();
  else
    s.error = error->message();
}

void ModelDownloads::update_progress(DownloadModel which, const std::optional<std::string>& model, uint64_t received,
                                     uint64_t total, const std::string& message) {
  auto guard = slot(which).lock();
  if (!guard) return;
  auto& s = (*guard)->status;
  if (which == DownloadModel::kWhisper) s.model = model;
  s.receivedBytes = received;
  s.totalBytes = total;
  s.progress = fraction(received, total);
  s.message = message;
  s.error.reset();
  s.running = common::text::to_lower_ascii(message).find("ready") == std::string::npos;
}

void ModelDownloads::emit_progress(const std::string& model, uint64_t received, uint64_t total,
                                   const std::string& message) {
  update_progress(DownloadModel::kWhisper, model, received, total, message);
  nlohmann::ordered_json payload;
  payload["model"] = model;
  payload["receivedBytes"] = received;
  payload["totalBytes"] = total;
  payload["progress"] = fraction(received, total);
  payload["message"] = message;
  emit(kWhisperProgressEvent, payload);
}

void ModelDownloads::emit_gemma_progress(uint64_t received, uint64_t total, const std::string& message) {
  update_progress(DownloadModel::kGemma, std::nullopt, received, total, message);
  nlohmann::ordered_json payload;
  payload["receivedBytes"] = received;
  payload["totalBytes"] = total;
  payload["progress"] = fraction(received, total);
  payload["message"] = message;
  emit(kGemmaProgressEvent, payload);
}

std::expected<ModelDownloadTasks, Error> ModelDownloads::tasks() const {
  ModelDownloadTasks out;
  {
    auto guard = whisper_.lock();
    if (!guard) return std::unexpected(Error::unavailable("Whisper download state is unavailable"));
    out.whisper = (*guard)->status;
  }
  {
    auto guard = gemma_.lock();
    if (!guard) return std::unexpected(Error::unavailable("Gemma download state is unavailable"));
    out.gemma = (*guard)->status;
  }
  auto rebuild = [](ModelDownloadTaskStatus& s, uint64_t retained, uint64_t expected) {
    if (retained == 0 || retained >= expected) return;
    s.receivedBytes = retained;
    s.totalBytes = expected;
    s.progress = static_cast<double>(retained) / static_cast<double>(expected);
    s.message = "Download paused";
  };
  const ModelStore& files = *services_.files;
  if (!out.whisper.running) {
    auto manifest = files.resource(kWhisperResourceId);
    if (!manifest) return std::unexpected(manifest.error());
    auto retained = files.retained_bytes(*manifest);
    if (!retained) return std::unexpected(retained.error());
    if (*retained > 0 && *retained < kWhisperExpectedBytes) out.whisper.model = "small";
    rebuild(out.whisper, *retained, kWhisperExpectedBytes);
  }
  if (!out.gemma.running) {
    auto retained = gemma_partial_download_bytes(files);
    if (!retained) return std::unexpected(retained.error());
    rebuild(out.gemma, *retained, kGemmaExpectedBytes);
  }
  return out;
}

int ModelDownloads::waiters(DownloadModel which) const {
  auto guard = slot(which).lock();
  return guard ? (*guard)->waiters : 0;
}

std::expected<void, Error> ModelDownloads::wait_for_shared_download(DownloadModel which) const {
  auto count = [&](int delta) {
    if (auto guard = slot(which).lock()) (*guard)->waiters += delta;
  };
  count(1);
  auto outcome = poll_until_done(which);
  count(-1);
  return outcome;
}

std::expected<void, Error> ModelDownloads::poll_until_done(DownloadModel which) const {
  for (;;) {
    if (auto running = pause().ensure_running(); !running) return running;
    {
      auto guard = slot(which).lock();
      if (!guard) return std::unexpected(Error::unavailable(std::string(kUnavailable)));
      if (!(*guard)->status.running) {
        if ((*guard)->outcome) return std::unexpected(*(*guard)->outcome);
        return {};
      }
    }
    pause().sleep_unless_changed(services_.wait_poll);
  }
}

// ---- one download, as named steps ----------------------------------------------------------------

// One run of a download command: admission, the slot, the report, the blocking work, the end.
template <class Status>
class ModelDownloadRun {
 public:
  ModelDownloadRun(ModelDownloads& owner, const ModelKind& kind, std::optional<std::string> model,
                   const std::optional<std::string>& proxy_mode, const std::optional<std::string>& trigger)
      : owner_(owner),
        kind_(kind),
        model_(std::move(model)),
        proxy_mode_(proxy_mode.value_or("none")),
        trigger_(local_ai::models::trigger_label(trigger)) {}

  std::expected<Status, Error> run() {
    auto activity = local_ai::resources::ResourceActivity::begin(*owner_.services_.resources);
    if (!activity) return std::unexpected(activity.error());
    if (model_) {
      if (auto spec = model_spec(*model_); !spec) return std::unexpected(spec.error());
    }
    auto retained = retained_bytes();
    if (!retained) return std::unexpected(retained.error());
    if (auto taken = owner_.begin_download_task(kind_.which, model_, *retained, kind_.expected_bytes); !taken)
      return std::unexpected(taken.error());

    auto attempt = local_ai::models::DependencyDownloadAttempt::start(owner_.services_.reports,
                                                                      std::string(kind_.report_component), trigger_,
                                                                      proxy_mode_, *retained, kind_.expected_bytes);
    log().log_event("info", "local-ai", requested_line());
    owner_.emit(kTasksChangedEvent, nullptr);

    std::expected<Status, Error> outcome =
        on_blocking_pool<Status>(owner_.pause().executor(), kind_.task_failed_prefix, [this] { return blocking(); });

    owner_.finish_download_task(kind_.which, outcome ? std::nullopt : std::optional<Error>(outcome.error()));
    owner_.emit(kTasksChangedEvent, nullptr);
    const uint64_t retained_after = retained_bytes().value_or(0);
    log_outcome(outcome, retained_after);
    report(attempt, outcome, retained_after);
    return outcome;
  }

 private:
  std::expected<uint64_t, Error> retained_bytes() const {
    if (kind_.which == DownloadModel::kGemma) return gemma_partial_download_bytes(files());
    auto manifest = files().resource(kind_.resource_id);
    if (!manifest) return std::unexpected(manifest.error());
    return files().retained_bytes(*manifest);
  }

  const ModelStore& files() const { return *owner_.services_.files; }
  // The resource store's log: where the downloads write their lines.
  const common::log::LogSink& log() const { return owner_.services_.resources->log(); }

  void progress(uint64_t received, uint64_t total, const std::string& message) {
    if (kind_.which == DownloadModel::kWhisper)
      owner_.emit_progress(*model_, received, total, message);
    else
      owner_.emit_gemma_progress(received, total, message);
  }

  // The runtime package, then the model. A build that cannot install packages downloads the
  // model alone: the server is the user's to choose.
  std::expected<Status, Error> blocking() {
    if (auto why = owner_.services_.runtimes->packages_unavailable(kind_.runtime_component)) {
      log().log_event("info", "local-ai",
                      std::string(kind_.log_name) + " model download without a runtime package: " + why->message());
      return download_model();
    }
    auto runtime =
        owner_.services_.runtimes->prepare(kind_.runtime_component, proxy_mode_, [this](const ResourceProgress& p) {
          progress(p.downloaded_bytes, p.total_bytes, std::string(kind_.runtime_message));
        });
    if (!runtime) return std::unexpected(runtime.error());
    return download_model();
  }

  local_ai::resources::ProgressCallback model_progress() {
    return [this](const ResourceProgress& p) {
      progress(p.downloaded_bytes, p.total_bytes, phase_message(kind_, p.phase));
    };
  }

  std::expected<Status, Error> download_model();

  std::string requested_line() const {
    if (kind_.which == DownloadModel::kWhisper)
      return "Whisper model download requested model=" + *model_ + " proxy_mode=" + proxy_mode_;
    return "Gemma model download requested proxy_mode=" + proxy_mode_;
  }

  // " model={}" for the speech model.
  std::string model_part(const std::string& name) const {
    return kind_.which == DownloadModel::kWhisper ? " model=" + name : std::string();
  }

  void log_outcome(const std::expected<Status, Error>& outcome, uint64_t retained_after) const {
    const std::string name(kind_.log_name);
    const std::string expected = std::to_string(kind_.expected_bytes);
    if (outcome) {
      log().log_event("info", "local-ai",
                      name + " model download completed" + model_part(status_model(*outcome)) +
                          " proxy_mode=" + proxy_mode_ + " installed=" + flag(outcome->installed) +
                          " verified=" + flag(outcome->verified) + " size_bytes=" + std::to_string(outcome->sizeBytes) +
                          " expected_size_bytes=" + std::to_string(outcome->expectedSizeBytes));
      return;
    }
    const std::string tail = model_part(model_.value_or("")) + " proxy_mode=" + proxy_mode_ +
                             " retained_bytes=" + std::to_string(retained_after) + " expected_size_bytes=" + expected;
    if (auto reason = download_interruption(outcome.error(), &owner_.pause()))
      log().log_event("info", "local-ai", name + " model download " + std::string(*reason) + tail);
    else
      log().log_event("error", "local-ai", name + " model download failed" + tail);
  }

  void report(const local_ai::models::DependencyDownloadAttempt& attempt, const std::expected<Status, Error>& outcome,
              uint64_t retained_after) const {
    if (outcome) {
      attempt.report_with_expected(local_ai::models::kCompleted, outcome->expectedSizeBytes, outcome->sizeBytes,
                                   retained_after, outcome->verified, std::nullopt);
      return;
    }
    attempt.failed(retained_after, outcome.error(),
                   download_interruption(outcome.error(), &owner_.pause()).has_value());
  }

  static std::string status_model(const WhisperModelStatus& s) { return s.model; }
  static std::string status_model(const GemmaModelStatus&) { return {}; }

  ModelDownloads& owner_;
  const ModelKind& kind_;
  std::optional<std::string> model_;
  std::string proxy_mode_;
  std::string trigger_;
};

// The speech model: nothing is fetched when it already verifies.
template <>
std::expected<WhisperModelStatus, Error> ModelDownloadRun<WhisperModelStatus>::download_model() {
  const std::string& model = *model_;
  if (auto spec = model_spec(model); !spec) return std::unexpected(spec.error());
  auto dir = whisper_model_dir(files());
  if (!dir) return std::unexpected(dir.error());
  std::expected<void, Error> created;
  create_model_folder(*dir, created);
  if (!created) return std::unexpected(created.error());

  auto status = whisper_model_status(files(), model);
  if (!status) return std::unexpected(status.error());
  const std::string ready(kind_.ready_message);
  if (status->verified) {
    progress(kWhisperExpectedBytes, kWhisperExpectedBytes, ready);
    return status;
  }
  progress(0, kWhisperExpectedBytes, "Starting model download");
  auto manifest = files().resource(kWhisperResourceId);
  if (!manifest) return std::unexpected(manifest.error());
  auto installed = files().ensure_files(*manifest, proxy_mode_, model_progress());
  if (!installed)
    return std::unexpected(Error(installed.error().kind(),
                                 "Failed to prepare Whisper " + model + " model: " + installed.error().message()));
  remove_quietly(*dir / "ggml-small.bin.download");
  remove_quietly(*dir / "ggml-small.bin.verified");
  progress(kWhisperExpectedBytes, kWhisperExpectedBytes, ready);
  return whisper_model_status(files(), model);
}

// The visual model: the store decides what is missing.
template <>
std::expected<GemmaModelStatus, Error> ModelDownloadRun<GemmaModelStatus>::download_model() {
  auto dir = gemma_model_dir(files());
  if (!dir) return std::unexpected(dir.error());
  std::expected<void, Error> created;
  create_model_folder(*dir, created);
  if (!created) return std::unexpected(created.error());
  auto manifest = files().resource(kGemmaResourceId);
  if (!manifest) return std::unexpected(manifest.error());
  auto installed = files().ensure_files(*manifest, proxy_mode_, model_progress());
  if (!installed) return std::unexpected(installed.error());
  for (const auto& artifact : manifest->artifacts)
    remove_quietly(*dir / fs::path(artifact.name).replace_extension("download"));
  progress(kGemmaExpectedBytes, kGemmaExpectedBytes, std::string(kind_.ready_message));
  return gemma_model_status(files());
}

std::expected<WhisperModelStatus, Error> ModelDownloads::download_whisper_model(
    const std::string& model, const std::optional<std::string>& proxy_mode, const std::optional<std::string>& trigger) {
  return ModelDownloadRun<WhisperModelStatus>(*this, kWhisper, model, proxy_mode, trigger).run();
}

std::expected<GemmaModelStatus, Error> ModelDownloads::download_gemma_model(
    const std::optional<std::string>& proxy_mode, const std::optional<std::string>& trigger) {
  return ModelDownloadRun<GemmaModelStatus>(*this, kGemma, std::nullopt, proxy_mode, trigger).run();
}

}  // namespace local_ai::models
