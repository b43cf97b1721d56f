/*
 * Runs the speaker worker's two operations, full recordings and clip matching, on real models and
 * the sherpa-onnx library. Each operation parses the request's JSON payload, then gives the
 * in-process pipeline a preparation callback; models and library are obtained, and an engine
 * built, when that callback runs. The engine forwards speech detection, diarization and audio
 * conversion, and carries the extractor configuration from a diarization over to later extractor
 * creation. ProcessServices owns the state behind the service callbacks, so it must outlive them
 * and every engine built on its library.
 */
#include "perception/speaker_diarization/speaker_operations.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/json/json_reader.hpp"
#include "common/files/paths.hpp"
#include "local_ai/resources/resource_manager.hpp"
#include "local_ai/user_files/user_files.hpp"
#include "media/kestrova_ffi.hpp"
#include "perception/vad/local_vad.hpp"
#include "runtime/runtime.hpp"

namespace perception::speaker_diarization {
namespace fs = std::filesystem;
using nlohmann::json;

NativeSpeakerEngine::NativeSpeakerEngine(const SherpaLibrary& library, SpeakerModelPaths models, std::string provider,
                                         int32_t thread_count, DetailSink detail)
    : library_(library),
      models_(std::move(models)),
      provider_(std::move(provider)),
      thread_count_(thread_count),
      detail_(std::move(detail)) {}

std::expected<SpeechSegments, common::Error> NativeSpeakerEngine::speech_segments(const std::vector<float>& samples) {
  auto segments = perception::vad::speech_segments_for_samples(samples, library_.onnx());
  if (!segments) return std::unexpected(segments.error());
  return std::move(*segments);
}

std::expected<SpeechSegments, common::Error> NativeSpeakerEngine::speech_segments_of_file(const fs::path& wav) {
  auto segments = perception::vad::speech_segments(wav, library_.onnx());
  if (!segments) return std::unexpected(segments.error());
  return std::move(*segments);
}

std::expected<DiarizationResult, common::Error> NativeSpeakerEngine::diarize(const std::vector<float>& samples) {
  // Cleared before the run, so a failure leaves no configuration from an earlier recording for
  // create_extractor to pick up.
  last_extractor_.reset();
  auto run =
      run_diarization(library_, samples, models_.segmentation, models_.embedding, thread_count_, provider_, detail_);
  if (!run) return std::unexpected(run.error());
  last_extractor_ = std::move(run->extractor);
  return std::move(run->result);
}

// Null until a diarize call has succeeded, and null again after one fails, so callers must diarize
// first and check the pointer.
std::unique_ptr<EmbeddingExtractor> NativeSpeakerEngine::create_extractor() {
  if (!last_extractor_) return nullptr;
  // The full qualification is needed: inside the class, the plain name finds this member and hides
  // the free function.
  return perception::speaker_diarization::create_extractor(library_, *last_extractor_, detail_);
}

std::expected<bool, common::Error> NativeSpeakerEngine::convert_enrollment(const fs::path& media,
                                                                           const fs::path& output) {
  // A false result is passed on as a value, separate from a failed conversion, which returns the
  // error.
  auto converted = media::extract_audio_wav_if_present(media, output, static_cast<int32_t>(kSampleRate), {});
  if (!converted) return std::unexpected(converted.error());
  return *converted;
}

EnginePreparation NativeOperations::preparation(const WorkerRequest& request) const {
  // The callback holds `this` and the request by reference, so it must run while both are alive;
  // the two operations below pass it straight into the call that uses it.
  return [this, &request]() -> std::expected<std::unique_ptr<FullAudioEngine>, common::Error> {
    auto models = services_.models(request.proxy_mode);
    if (!models) return std::unexpected(models.error());
    auto library = services_.library();
    if (!library) return std::unexpected(library.error());
    // A model the library cannot use ends the operation here, in the words the settings use.
    for (auto [model, kind] : {std::pair{&models->segmentation, SpeakerModelKind::Segmentation},
                               std::pair{&models->embedding, SpeakerModelKind::Embedding}})
      if (auto checked = (*library)->check_once(*model, kind); !checked) return std::unexpected(checked.error());
    // The engine takes the model paths by move, which has to follow the loop above because its
    // pointers refer into `models`. The library is only borrowed.
    return std::make_unique<NativeSpeakerEngine>(**library, std::move(*models), provider_text(request.provider),
                                                 diarization_thread_count(), services_.detail);
  };
}

std::expected<json, common::Error> NativeOperations::full_audio(const WorkerRequest& request) {
  const auto parsed = common::json::parse<json>(request.asr_payload);
  if (!parsed)
    return std::unexpected(common::Error::failed("Invalid speaker worker payload: " + parsed.error().message()));
  const json& payload = *parsed;
  FullAudioInput input;
  input.audio = request.audio_path;
  // Borrowed pointer into `parsed`, which lives until this function returns.
  input.payload = &payload;
  input.output_dir = request.output_dir;
  if (request.enrollment_path) input.enrollment = fs::path(*request.enrollment_path);
  input.provider = provider_text(request.provider);
  return enrich_asr_with_speakers_in_process(input, preparation(request));
}

std::expected<json, common::Error> NativeOperations::match_clips(const WorkerRequest& request) {
  const auto parsed = common::json::parse<json>(request.asr_payload);
  if (!parsed)
    return std::unexpected(common::Error::failed("Invalid speaker worker payload: " + parsed.error().message()));
  const json& document = *parsed;
  // A request without a primary embedding is passed on as an empty one.
  return match_clip_speakers_in_process(request.audio_path, document, request.primary_embedding.value_or(Embedding{}),
                                        preparation(request));
}

// ---- the process's services -------------------------------------------------------------------

struct ProcessServices::State {
  State(common::files::AppPaths folders, ModelChoices given) : rt(std::move(folders)), overrides(std::move(given)) {}
  runtime::Runtime rt;
  ModelChoices overrides;
  // Built from `rt`, so it must stay declared after it: members are initialized in declaration
  // order and destroyed in reverse.
  local_ai::resources::ResourceStore store{rt};
  std::unique_ptr<SherpaLibrary> library;
  // Set once opening has failed. With `library` also null, no attempt has been made yet.
  std::optional<std::string> library_error;
};

ProcessServices::ProcessServices(common::files::AppPaths folders, ModelChoices overrides)
    : state_(std::make_unique<State>(std::move(folders), std::move(overrides))) {}
// Defined here because unique_ptr needs the complete State type to delete it.
ProcessServices::~ProcessServices() = default;

namespace {

std::expected<SpeakerModelPaths, common::Error> process_models(const common::files::AppPaths& folders,
                                                               const local_ai::resources::ResourceStore& store,
                                                               ModelChoices choices, std::string_view proxy_mode) {
  auto data_dir = folders.data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  auto manager = local_ai::resources::ResourceManager::create(store, *data_dir);
  local_ai::user_files::UserFiles chosen(*data_dir, {});
  // Points at a local object, valid until this function returns. `choices` is a by-value copy, so
  // the shared overrides never hold this pointer.
  choices.chosen = &chosen;
  return ensure_models_ready(manager, *data_dir, choices, proxy_mode);
}

fs::path executable_dir() {
  std::error_code ec;
  // The link names the running program on Linux: /opt/app/bin/worker would give /opt/app/bin. If
  // it cannot be read, the result is an empty path.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

}  // namespace

NativeServices ProcessServices::services() {
  State* state = state_.get();
  NativeServices out;
  // Resolved anew on each call, unlike the library below, which is kept after the first.
  out.models = [state](std::string_view proxy_mode) {
    return process_models(state->rt.app_paths, state->store, state->overrides, proxy_mode);
  };
  out.library = [state]() -> std::expected<const SherpaLibrary*, common::Error> {
    // One attempt per process state: a success is reused, and a failure is remembered and returned
    // to later callers without opening again.
    if (!state->library && !state->library_error) {
      auto opened = SherpaLibrary::open(executable_dir(), state->rt.app_paths.resource);
      if (opened) {
        state->library = std::move(*opened);
        std::fprintf(stderr, "Loaded sherpa-onnx %s from %s\n", state->library->version().c_str(),
                     state->library->path().c_str());
      } else {
        state->library_error = opened.error().message();
      }
    }
    if (state->library_error) return std::unexpected(common::Error::failed(*state->library_error));
    return state->library.get();
  };
  out.detail = [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); };
  return out;
}

}  // namespace perception::speaker_diarization
