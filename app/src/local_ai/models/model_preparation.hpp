#pragma once
// The models of one project, made ready before its analysis is queued: the speech model with
// the speech server's runtime, and the visual model with the language-model server's runtime
// when the project's language model runs on the device (recognition mode "local") and its
// analysis asks it (not an analysis from the video's own signals).
//
// A runtime counts as there when the user chose their own server or a verified package is
// installed; one that is not there and that this build cannot install is not waited for: the
// preparation ends at once with "The local speech runtime is not available in this build: …;
// choose your speech server in Settings" (or the language-model form). In the "custom" mode
// and in an analysis from the video's own signals speech is optional: when it cannot be had
// (no runtime, no model, a failed download) the project goes ahead without a transcript and the
// outcome says why its clips get no captions.
//
// What is installed and verified is used as it is; what is missing is downloaded through the
// shared downloads (model_downloads.hpp). A project that meets a download of the same model
// already running waits for it, and then checks the model is really ready: a download that
// another caller's pause stopped gives its interruption back instead of a false success.
//
//   auto ready = local_ai_models::prepare_task_models(downloads, {config.whisperModel,
//                                                                 config.recognitionMode,
//                                                                 config.proxyMode});
//
// Safe to call from several threads for several projects at once; at most one download of a
// model runs in the process.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "state/modes.hpp"
#include "local_ai/models/model_downloads.hpp"

namespace local_ai::models {

// The project's settings the preparation reads.
struct PreparationSettings {
  std::string whisper_model = "small";
  state::RecognitionMode recognition_mode = state::RecognitionKind::Local;  // Local: the visual model is needed too
  state::ProxyMode proxy_mode = state::ProxyKind::None;
  // The analysis finds its clips from the video's own signals: no language model is asked, so
  // none is prepared, and speech recognition is optional.
  bool signals_only = false;
};

// Which halves are ready: the speech runtime and model; the language-model runtime and visual
// model, or true when they are not needed. A runtime lookup that fails counts as not ready.
struct Readiness {
  bool speech = false;
  bool language = false;
  bool all() const { return speech && language; }
};
Readiness check_readiness(const ModelStore& files, const RuntimeSetup& runtimes, const std::string& whisper_model,
                          bool language_needed);

// What a successful preparation leaves for the analysis.
struct PreparedModels {
  // Why the project's clips will carry no captions (the "custom" mode without speech); none
  // when speech recognition is ready.
  std::optional<std::string> speech_unavailable;
  bool operator==(const PreparedModels&) const = default;
};

// Whether the project can go on without speech recognition: the "custom" mode, or an analysis
// from the video's own signals.
bool speech_optional(const PreparationSettings& settings);
// Whether the project needs the visual model and the language-model server on the device.
bool language_model_needed(const PreparationSettings& settings);

// Both models of a project: the readiness check, the two downloads at once (joining running
// ones), the pause gate, then the first error unless a last check finds everything ready.
std::expected<PreparedModels, common::Error> prepare_shared_models(ModelDownloads& downloads,
                                                                   const PreparationSettings& settings);
// The same for the project's background preparation, on a thread bound to no task: the
// downloads are not the project's work and a pause of that one project does not stop them.
std::expected<PreparedModels, common::Error> prepare_task_models(ModelDownloads& downloads,
                                                                 const PreparationSettings& settings);

}  // namespace local_ai::models
