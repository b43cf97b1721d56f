#include "local_ai/models/model_preparation.hpp"

#include <functional>

#include "common/threads/async_runtime.hpp"
#include "runtime/task_pause.hpp"
#include "runtime/task_scope.hpp"

namespace local_ai::models {

using common::Error;

namespace {

// The runtime's executable is installed and verified, then the model is ready; the first
// refusal (a missing runtime names the component).
std::expected<void, Error> half_ready(const ModelStore& files, const RuntimeSetup& runtimes, DownloadModel which,
                                      const std::string& whisper_model) {
  const std::string_view component = which == DownloadModel::kWhisper ? "asr" : "llm";
  auto executable = runtimes.installed_executable(component);
  if (!executable) return std::unexpected(executable.error());
  if (!*executable)
    return std::unexpected(Error::not_found("The " + std::string(component) + " runtime is not installed"));
  if (which == DownloadModel::kWhisper) {
    if (auto ready = ensure_whisper_model_ready(files, whisper_model); !ready) return std::unexpected(ready.error());
    return {};
  }
  if (auto ready = ensure_gemma_model_ready(files); !ready) return std::unexpected(ready.error());
  return {};
}

// Why a model's half cannot be had here at all: its runtime is not there and this build
// cannot install one, or the user's chosen server changed. None when a download may help.
std::optional<Error> runtime_refusal(const RuntimeSetup& runtimes, DownloadModel which) {
  const bool speech = which == DownloadModel::kWhisper;
  const std::string_view component = speech ? "asr" : "llm";
  auto executable = runtimes.installed_executable(component);
  if (!executable) {
    if (executable.error().is_invalid_input()) return executable.error();
    return std::nullopt;
  }
  if (*executable) return std::nullopt;
  auto why = runtimes.packages_unavailable(component);
  if (!why) return std::nullopt;
  return Error::not_found(std::string(speech ? "The local speech runtime" : "The local language-model runtime") +
                          " is not available in this build: " + why->message() + "; " +
                          (speech ? "choose your speech server in Settings"
                                  : "choose your language-model server in Settings"));
}

template <class F>
std::expected<Readiness, Error> readiness_on_pool(common::threads::Executor& executor, F check) {
  auto joined = executor.spawn_blocking(std::move(check)).join();
  if (!joined) return std::unexpected(Error::failed(joined.error().message));
  return *joined;
}

// One model of the preparation: ready already, downloaded now, or waited for.
class ModelStep {
 public:
  ModelStep(ModelDownloads& downloads, DownloadModel which, const PreparationSettings& settings)
      : downloads_(downloads), which_(which), settings_(settings) {}

  std::expected<void, Error> run(bool ready) {
    if (ready) return {};
    if (auto refusal = runtime_refusal(*downloads_.services().runtimes, which_)) return std::unexpected(*refusal);
    auto started = download();
    if (started || !started.error().is_busy()) return started;
    // Another caller owns the download: its outcome, then what is really on disk.
    if (auto waited = downloads_.wait_for_shared_download(which_); !waited) return waited;
    return half_ready(*downloads_.services().files, *downloads_.services().runtimes, which_, settings_.whisper_model);
  }

 private:
  std::expected<void, Error> download() {
    if (which_ == DownloadModel::kWhisper) {
      auto status = downloads_.download_whisper_model(settings_.whisper_model, settings_.proxy_mode.text(), "task_auto");
      if (!status) return std::unexpected(status.error());
      return {};
    }
    auto status = downloads_.download_gemma_model(settings_.proxy_mode.text(), "task_auto");
    if (!status) return std::unexpected(status.error());
    return {};
  }

  ModelDownloads& downloads_;
  DownloadModel which_;
  PreparationSettings settings_;
};

}  // namespace

Readiness check_readiness(const ModelStore& files, const RuntimeSetup& runtimes, const std::string& whisper_model,
                          bool language_needed) {
  Readiness out;
  out.speech = half_ready(files, runtimes, DownloadModel::kWhisper, whisper_model).has_value();
  out.language = !language_needed || half_ready(files, runtimes, DownloadModel::kGemma, whisper_model).has_value();
  return out;
}

bool speech_optional(const PreparationSettings& settings) {
  return settings.recognition_mode == state::RecognitionKind::Custom || settings.signals_only;
}

bool language_model_needed(const PreparationSettings& settings) {
  return settings.recognition_mode == state::RecognitionKind::Local && !settings.signals_only;
}

std::expected<PreparedModels, Error> prepare_shared_models(ModelDownloads& downloads,
                                                           const PreparationSettings& settings) {
  auto activity = local_ai::resources::ResourceActivity::begin(*downloads.services().resources);
  if (!activity) return std::unexpected(activity.error());
  const bool language_needed = language_model_needed(settings);
  const ModelStore& files = *downloads.services().files;
  const RuntimeSetup& runtimes = *downloads.services().runtimes;
  auto check = [&files, &runtimes, &settings, language_needed] {
    return check_readiness(files, runtimes, settings.whisper_model, language_needed);
  };

  // The steps run on the runtime's pool, as the downloads' gate does.
  common::threads::Executor& executor = downloads.pause().executor();
  auto first = readiness_on_pool(executor, check);
  if (!first) return std::unexpected(first.error());

  // Both steps at once; the speech step is awaited first. Each step holds its own copy of the
  // settings, so a step left running after a failed join touches nothing of this frame.
  auto whisper = executor.spawn_blocking([&downloads, settings, ready = first->speech] {
    return ModelStep(downloads, DownloadModel::kWhisper, settings).run(ready);
  });
  auto gemma = executor.spawn_blocking([&downloads, settings, ready = first->language] {
    return ModelStep(downloads, DownloadModel::kGemma, settings).run(ready);
  });
  auto whisper_outcome = whisper.join();
  if (!whisper_outcome) return std::unexpected(Error::failed(whisper_outcome.error().message));
  auto gemma_outcome = gemma.join();
  if (!gemma_outcome) return std::unexpected(Error::failed(gemma_outcome.error().message));

  if (auto running = downloads.pause().ensure_running(); !running) return std::unexpected(running.error());
  PreparedModels prepared;
  std::optional<Error> failure;
  if (!*whisper_outcome) {
    const Error& speech = whisper_outcome->error();
    // Without speech the mode still finds candidates; an interruption stays one.
    if (speech_optional(settings) && !download_interruption(speech, &downloads.pause()))
      prepared.speech_unavailable = speech.message();
    else
      failure = speech;
  }
  if (!failure && !*gemma_outcome) failure = gemma_outcome->error();
  if (!failure) return prepared;

  // Another caller may have installed the models meanwhile.
  auto last = readiness_on_pool(executor, check);
  if (!last) return std::unexpected(last.error());
  if (last->all()) return PreparedModels{};
  return std::unexpected(*failure);
}

std::expected<PreparedModels, Error> prepare_task_models(ModelDownloads& downloads,
                                                         const PreparationSettings& settings) {
  // The models belong to no project: a pause of the project that asked does not stop them.
  ::runtime::ContextGuard no_task(std::nullopt);
  return prepare_shared_models(downloads, settings);
}

}  // namespace local_ai::models
