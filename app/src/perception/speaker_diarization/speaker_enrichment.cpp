/*
 * Adds speaker information to a speech recognition result, either for a whole recording or for
 * selected clips of it. Both entry points check the input files, prepare the engine and decode the
 * audio to 16 kHz mono, in that order, and return the first failure as an error. The
 * whole-recording path then finds speech, silences the rest, diarizes, limits the number of
 * speakers and labels the transcript, optionally using an enrollment recording to tell which
 * speaker is the local one. If no speech or no turn is found, it returns the payload with an empty
 * speaker record instead of an error. The clip path hands its work to match_clips.
 */
#include "perception/speaker_diarization/speaker_enrichment.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "perception/speaker_diarization/speaker_audio.hpp"
#include "perception/speaker_diarization/speaker_tracks.hpp"

namespace perception::speaker_diarization {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The error_code overload keeps the check from throwing. A directory, or a path that can't be
// examined, is reported as missing too.
std::expected<void, common::Error> require_file(const char* label, const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec))
    return std::unexpected(common::Error::failed(std::string(label) + " does not exist: " + path.string()));
  return {};
}

// The speaker with the longest total; the first label among equals.
std::optional<std::string> longest_speaker(const SpeakerDurations& durations) {
  std::optional<std::string> best;
  double longest = 0.0;
  for (const auto& [speaker, total] : durations) {
    // The !best test admits a first speaker whose total is zero, so the result is empty for an
    // empty map alone. The strict comparison is what keeps the first label on a tie.
    if (!best || total > longest) {
      best = speaker;
      longest = total;
    }
  }
  return best;
}

json embedding_json(const std::optional<Embedding>& embedding) {
  if (!embedding) return nullptr;
  json values = json::array();
  // JSON has no NaN or infinity. Writing null in their place keeps the position of the other
  // components.
  for (float value : *embedding) values.push_back(std::isfinite(value) ? json(static_cast<double>(value)) : json(nullptr));
  return values;
}

size_t distinct_speakers(const std::vector<SpeakerTurn>& turns) {
  std::set<std::string> speakers;
  for (const SpeakerTurn& turn : turns) speakers.insert(turn.speaker);
  return speakers.size();
}

// What the enrollment recording says about the speakers.
struct Enrollment {
  // Holds just the speakers for whom an embedding could be made.
  std::map<std::string, float> cosines;
  // Empty when no enrollment was given or when no speaker came close enough to it.
  std::optional<std::string> local;
};

// One run over the whole recording, after the inputs and the engine are in place.
class FullAudioRun {
 public:
  FullAudioRun(const FullAudioInput& input, FullAudioEngine& engine) : input_(input), engine_(engine) {}

  // Takes the recording's samples over: once masked they are given back, so that a long recording
  // is not held twice while it is diarized.
  std::expected<json, common::Error> run(std::vector<float> samples) {
    // The detector gets the file's path, while masking below works on the decoded samples.
    auto speech = engine_.speech_segments_of_file(input_.audio);
    if (!speech) return std::unexpected(speech.error());
    if (speech->empty()) return empty_diarization_payload(*input_.payload, input_.provider, "vad_found_no_speech");
    // The masked audio keeps the original length, so turn times found in it are times in the
    // recording.
    const std::vector<float> masked = mask_to_speech(samples, *speech);
    // Swapping with an empty vector releases the memory, which clear() would not do. From here on
    // `samples` is empty and the masked copy must be used.
    std::vector<float>().swap(samples);
    auto result = engine_.diarize(masked);
    if (!result) return std::unexpected(result.error());
    std::vector<SpeakerTurn> turns = turns_from_result(*result);
    if (turns.empty()) return empty_diarization_payload(*input_.payload, input_.provider, "diarization_found_no_speech");
    std::unique_ptr<EmbeddingExtractor> extractor = engine_.create_extractor();
    if (!extractor)
      return std::unexpected(common::Error::failed("Could not initialize the native speaker embedding model"));
    // Must come before annotate(), so that totals, embeddings, tracks and transcript labels refer
    // to the same merged speakers. The count before merging still reaches the record through
    // result->speaker_count.
    turns = constrain_speaker_count(masked, turns, *extractor);
    return annotate(masked, turns, result->speaker_count, *extractor);
  }

 private:
  // Settles two roles and writes them out. The primary speaker is the one with the most talk; the
  // local speaker is the one the enrollment points to, or else the primary one. A failed
  // enrollment fails the whole run, whereas a speaker without an embedding is tolerated.
  std::expected<json, common::Error> annotate(const std::vector<float>& masked, const std::vector<SpeakerTurn>& turns,
                                              int32_t raw_count, EmbeddingExtractor& extractor) {
    const std::optional<std::string> primary = longest_speaker(speaker_durations(turns));
    // Needed without an enrollment too, because the primary speaker's embedding goes into the
    // record.
    std::map<std::string, Embedding> embeddings = speaker_embeddings(masked, turns, extractor);
    Enrollment enrollment;
    if (input_.enrollment) {
      auto enrolled = enroll(embeddings, turns, extractor);
      if (!enrolled) return std::unexpected(enrolled.error());
      enrollment = std::move(*enrolled);
    }
    const std::optional<std::string> local = enrollment.local ? enrollment.local : primary;
    json out = *input_.payload;
    // The tracks are built from the labelled copy, so this has to come first.
    assign_asr_speakers(out, turns, local, primary);
    std::vector<json> tracks = speaker_tracks(turns, out, local, primary);
    // Checked before keys are written: operator[] with a string key throws on an array or a plain
    // value.
    if (!out.is_object()) return std::unexpected(common::Error::failed("ASR payload must be a JSON object"));
    std::optional<Embedding> primary_embedding;
    // The primary speaker may have talked longest and still have no embedding; the record then
    // holds null.
    if (primary && embeddings.contains(*primary)) primary_embedding = embeddings.at(*primary);
    out["speaker_tracks"] = tracks;
    out["local_speaker_id"] = local ? json(*local) : json(nullptr);
    out["primary_speaker_id"] = primary ? json(*primary) : json(nullptr);
    out["speaker_diarization"] =
        completed_record(raw_count, distinct_speakers(turns), primary, primary_embedding, enrollment);
    return out;
  }

  static std::map<std::string, Embedding> speaker_embeddings(const std::vector<float>& masked,
                                                             const std::vector<SpeakerTurn>& turns,
                                                             EmbeddingExtractor& extractor) {
    std::map<std::string, Embedding> out;
    // Pieces are gathered by the labels left after merging, so a merged speaker gets one embedding
    // from the combined turns.
    for (const auto& [speaker, piece] : embedding_samples_by_speaker(masked, turns)) {
      auto embedding = embedding_for_audio(extractor, piece);
      if (!embedding) continue;  // that speaker simply has no embedding
      // Brings the vector to unit length, which is also the form stored in the record.
      l2_normalize(*embedding);
      out[speaker] = std::move(*embedding);
    }
    return out;
  }

  // Converts the enrollment recording to a temporary WAV, turns it into one embedding and compares
  // that with each speaker's. An enrollment in which nobody is recognised is a success with an
  // empty local speaker, and the caller falls back to the primary one.
  std::expected<Enrollment, common::Error> enroll(const std::map<std::string, Embedding>& embeddings,
                                                  const std::vector<SpeakerTurn>& turns,
                                                  EmbeddingExtractor& extractor) {
    const fs::path wav = input_.output_dir / kEnrollmentFileName;
    auto converted = engine_.convert_enrollment(*input_.enrollment, wav);
    if (!converted) return std::unexpected(converted.error());
    // Two levels: the outer check is a failed conversion, this one a conversion that worked but
    // found no audio.
    if (!*converted)
      return std::unexpected(common::Error::failed("The speaker enrollment file does not contain audio"));
    auto samples = read_audio_mono_16khz(wav);
    std::error_code ec;
    // Removed before the read result is examined, so the temporary file goes away on failure as
    // well. An error while removing it is ignored.
    fs::remove(wav, ec);
    if (!samples) return std::unexpected(samples.error());
    auto voice = embedding_for_audio(extractor, *samples);
    if (!voice) return std::unexpected(voice.error());
    Enrollment out;
    for (const auto& [speaker, embedding] : embeddings) out.cosines[speaker] = cosine(embedding, *voice);
    out.local = select_local_speaker(out.cosines, turns);
    return out;
  }

  // local_enrollment_used tells whether an enrollment was supplied, and local_speaker_strategy
  // whether it decided. With an enrollment that matched nobody, the first is true while the second
  // names the primary strategy.
  json completed_record(int32_t raw_count, size_t speaker_count, const std::optional<std::string>& primary,
                        const std::optional<Embedding>& primary_embedding, const Enrollment& enrollment) const {
    json by_speaker = json::object();
    // Stays an empty object when there was no enrollment.
    for (const auto& [speaker, similarity] : enrollment.cosines) by_speaker[speaker] = round6(similarity);
    return json{
        {"contract_version", kContractVersion},
        {"backend", kBackendName},
        {"requested_provider", input_.provider},
        {"model", kModelName},
        {"raw_speaker_count", raw_count},
        {"speaker_count", speaker_count},
        {"max_speaker_count", kMaxSpeakerCount},
        {"speech_prefilter", kVadName},
        {"local_enrollment_used", input_.enrollment.has_value()},
        {"local_speaker_strategy", enrollment.local ? kEnrollmentStrategy : kPrimaryStrategy},
        {"primary_speaker_strategy", kPrimaryStrategy},
        {"primary_speaker_id", primary ? json(*primary) : json(nullptr)},
        {"primary_speaker_embedding", embedding_json(primary_embedding)},
        {"local_enrollment_min_cosine", static_cast<double>(kEnrollmentMinCosine)},
        {"local_enrollment_near_best_margin", static_cast<double>(kEnrollmentNearBestMargin)},
        {"enrollment_cosine_by_speaker", std::move(by_speaker)},
    };
  }

  const FullAudioInput& input_;
  FullAudioEngine& engine_;
};

}  // namespace

std::expected<json, common::Error> empty_diarization_payload(const json& payload, const std::string& provider,
                                                             const std::string& reason) {
  // An error rather than an exception for the caller, since adding keys to a non-object could
  // throw.
  if (!payload.is_object()) return std::unexpected(common::Error::failed("ASR payload must be a JSON object"));
  // Works on a copy, so the transcript is carried over and the caller's payload stays unchanged.
  json out = payload;
  out["speaker_tracks"] = json::array();
  out["local_speaker_id"] = nullptr;
  out["primary_speaker_id"] = nullptr;
  out["speaker_diarization"] = json{
      {"contract_version", kContractVersion},
      {"backend", kBackendName},
      {"requested_provider", provider},
      {"speech_prefilter", kVadName},
      {"speaker_count", 0},
      {"max_speaker_count", kMaxSpeakerCount},
      {"primary_speaker_strategy", kPrimaryStrategy},
      {"status", "empty"},
      {"reason", reason},
  };
  return out;
}

std::optional<std::string> select_local_speaker(const std::map<std::string, float>& cosines,
                                                const std::vector<SpeakerTurn>& turns) {
  std::optional<float> best;
  for (const auto& [speaker, similarity] : cosines)
    if (!std::isnan(similarity) && (!best || similarity > *best)) best = similarity;
  if (!best || *best < kEnrollmentMinCosine) return std::nullopt;
  // The minimum applies to the best cosine alone: a speaker slightly below it can still be chosen
  // if within the margin.
  const float floor = *best - kEnrollmentNearBestMargin;
  const SpeakerDurations durations = speaker_durations(turns);
  std::optional<std::string> chosen;
  double chosen_duration = 0.0;
  float chosen_cosine = 0.0f;
  for (const auto& [speaker, similarity] : cosines) {
    // NaN needs its own test, because comparing it with the floor is false and would let it
    // through.
    if (std::isnan(similarity) || similarity < floor) continue;
    auto found = durations.find(speaker);
    // A speaker with a cosine but no turns counts as zero seconds instead of being skipped.
    double duration = found == durations.end() ? 0.0 : found->second;
    // Equal totals go to the higher cosine; if that is equal too, the first label in map order
    // stays.
    if (!chosen || duration > chosen_duration || (duration == chosen_duration && similarity > chosen_cosine)) {
      chosen = speaker;
      chosen_duration = duration;
      chosen_cosine = similarity;
    }
  }
  return chosen;
}

std::expected<json, common::Error> enrich_asr_with_speakers_in_process(const FullAudioInput& input,
                                                                       const EnginePreparation& prepare) {
  // Both file checks come before prepare(), so a wrong path is reported without setting up an
  // engine.
  if (auto exists = require_file("Local speaker diarization audio", input.audio); !exists)
    return std::unexpected(exists.error());
  if (input.enrollment) {
    if (auto exists = require_file("Local speaker enrollment audio", *input.enrollment); !exists)
      return std::unexpected(exists.error());
  }
  auto engine = prepare();
  if (!engine) return std::unexpected(engine.error());
  auto samples = read_audio_mono_16khz(input.audio);
  if (!samples) return std::unexpected(samples.error());
  // The samples are moved in because run() frees them midway. The engine stays owned here and
  // outlives the run, which holds just references.
  return FullAudioRun(input, **engine).run(std::move(*samples));
}

// An error returned here concerns the file, the engine or the decoding. What goes wrong with a
// single clip is written into that clip's record by match_clips.
std::expected<json, common::Error> match_clip_speakers_in_process(const fs::path& audio, const json& document,
                                                                  const Embedding& primary_embedding,
                                                                  const EnginePreparation& prepare) {
  if (auto exists = require_file("Local clip speaker matching audio", audio); !exists)
    return std::unexpected(exists.error());
  auto engine = prepare();
  if (!engine) return std::unexpected(engine.error());
  auto samples = read_audio_mono_16khz(audio);
  if (!samples) return std::unexpected(samples.error());
  return match_clips(*samples, document, primary_embedding, **engine);
}

}  // namespace perception::speaker_diarization
