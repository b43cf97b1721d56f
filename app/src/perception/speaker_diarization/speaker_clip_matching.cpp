#include "perception/speaker_diarization/speaker_clip_matching.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "perception/speaker_diarization/speaker_tracks.hpp"

namespace perception::speaker_diarization {

using nlohmann::json;

namespace {

// A millisecond field that counts only as a non-negative integer.
uint64_t milliseconds(const json& item, const char* key, uint64_t fallback) {
  if (!item.is_object()) return fallback;
  auto found = item.find(key);
  if (found == item.end()) return fallback;
  if (found->is_number_unsigned()) return found->get<uint64_t>();
  if (found->is_number_integer() && found->get<int64_t>() >= 0) return static_cast<uint64_t>(found->get<int64_t>());
  return fallback;
}

bool has_final_status(const json& clip) {
  static const json::json_pointer kStatus("/speaker_matching/status");
  if (!clip.is_object() || !clip.contains(kStatus)) return false;
  const json& status = clip.at(kStatus);
  if (!status.is_string()) return false;
  const std::string& text = status.get_ref<const std::string&>();
  return text == "empty" || text == "no_confident_match" || text == "matched" || text == "skipped";
}

json record(const char* status, std::string reason) { return json{{"status", status}, {"reason", std::move(reason)}}; }

uint64_t clip_offset_ms(uint64_t clip_start, double seconds) {
  double ms = std::round(seconds * 1000.0);
  return clip_start + (ms > 0.0 ? static_cast<uint64_t>(ms) : 0);
}

struct SpeakerMatch {
  std::map<std::string, float> cosines;  // speakers that gave an embedding
  std::optional<std::string> matched;
  std::optional<float> best_cosine;
};

SpeakerMatch compare_with_primary(const std::vector<float>& masked, const std::vector<SpeakerTurn>& turns,
                                  EmbeddingExtractor& extractor, const Embedding& primary) {
  SpeakerMatch match;
  std::optional<std::string> best;
  for (const auto& [speaker, piece] : embedding_samples_by_speaker(masked, turns)) {
    auto embedding = embedding_for_audio(extractor, piece);
    if (!embedding) continue;
    float similarity = cosine(*embedding, primary);
    match.cosines[speaker] = similarity;
    if (!match.best_cosine || similarity > *match.best_cosine) {
      match.best_cosine = similarity;
      best = speaker;
    }
  }
  if (match.best_cosine && *match.best_cosine >= kMinPrimaryCosine) match.matched = best;
  return match;
}

void mark_transcript(json& clip, uint64_t clip_start, const std::vector<SpeakerTurn>& turns,
                     const std::optional<std::string>& matched) {
  if (!clip.contains("transcript") || !clip["transcript"].is_array()) return;
  for (json& segment : clip["transcript"]) {
    uint64_t start_ms = milliseconds(segment, "source_start_ms", clip_start);
    uint64_t end_ms = milliseconds(segment, "source_end_ms", start_ms);
    double start = static_cast<double>(start_ms - std::min(start_ms, clip_start)) / 1000.0;
    double end = static_cast<double>(end_ms - std::min(end_ms, clip_start)) / 1000.0;
    const std::string& speaker = turns[choose_turn(turns, start, end)].speaker;
    if (!segment.is_object()) continue;
    bool primary = matched && speaker == *matched;
    segment["speaker"] = speaker;
    segment["is_primary_speaker"] = primary;
    segment["is_local_speaker"] = primary;
  }
}

json clip_tracks(uint64_t clip_start, const std::vector<SpeakerTurn>& turns, const SpeakerMatch& match) {
  SpeakerDurations durations = speaker_durations(turns);
  json tracks = json::array();
  for (const auto& [speaker, group] : groups_by_duration(turns)) {
    bool primary = match.matched && speaker == *match.matched;
    json segments = json::array();
    for (const SpeakerTurn& turn : group)
      segments.push_back({{"source_start_ms", clip_offset_ms(clip_start, turn.start)},
                          {"source_end_ms", clip_offset_ms(clip_start, turn.end)}});
    auto similarity = match.cosines.find(speaker);
    tracks.push_back({
        {"speaker_id", speaker},
        {"label", primary ? std::string("Primary voice") : "Speaker " + std::to_string(tracks.size() + 1)},
        {"is_primary", primary},
        {"is_local", primary},
        {"duration_sec", round6(durations[speaker])},
        {"primary_reference_cosine",
         similarity == match.cosines.end() ? json(nullptr) : json(round6(similarity->second))},
        {"segments", std::move(segments)},
    });
  }
  return tracks;
}

json completed_record(const SpeakerMatch& match, int32_t raw_count, const std::vector<SpeakerTurn>& turns) {
  std::set<std::string> speakers;
  for (const SpeakerTurn& turn : turns) speakers.insert(turn.speaker);
  return json{
      {"status", match.matched ? "matched" : "no_confident_match"},
      {"backend", "sherpa-onnx"},
      {"vad", kVadName},
      {"raw_speaker_count", raw_count},
      {"speaker_count", speakers.size()},
      {"max_speaker_count", kMaxSpeakerCount},
      {"reference", "full_audio_primary_speaker"},
      {"min_cosine", static_cast<double>(kMinPrimaryCosine)},
      {"best_cosine", match.best_cosine ? json(round6(*match.best_cosine)) : json(nullptr)},
  };
}

// One clip through detection, diarization, the constraint and the comparison.
class ClipMatcher {
 public:
  ClipMatcher(const std::vector<float>& samples, const Embedding& primary, ClipSpeakerEngine& engine)
      : samples_(samples), primary_(primary), engine_(engine) {}

  void match(json& clip) {
    if (!clip.is_object() || has_final_status(clip)) return;
    uint64_t start_ms = milliseconds(clip, "source_start_ms", 0);
    uint64_t end_ms = milliseconds(clip, "source_end_ms", start_ms);
    size_t first = sample_index(static_cast<double>(start_ms) / 1000.0);
    size_t last = std::min(samples_.size(), sample_index(static_cast<double>(end_ms) / 1000.0));
    if (first >= last) {
      clip["speaker_matching"] = record("skipped", "invalid_clip_range");
      return;
    }
    clip["speaker_matching"] = run({samples_.begin() + first, samples_.begin() + last}, clip, start_ms);
  }

 private:
  json run(const std::vector<float>& clip_samples, json& clip, uint64_t start_ms) {
    auto speech = engine_.speech_segments(clip_samples);
    if (!speech) return record("failed", speech.error().message());
    if (speech->empty()) return empty("vad_found_no_speech");
    std::vector<float> masked = mask_to_speech(clip_samples, *speech);
    auto result = engine_.diarize(masked);
    if (!result) return record("failed", result.error().message());
    std::vector<SpeakerTurn> turns = turns_from_result(*result);
    if (turns.empty()) return record("empty", "diarization_found_no_speech");
    std::unique_ptr<EmbeddingExtractor> extractor = engine_.create_extractor();
    if (!extractor) return record("failed", "speaker_embedding_initialization_failed");
    turns = constrain_speaker_count(masked, turns, *extractor);
    SpeakerMatch match = compare_with_primary(masked, turns, *extractor, primary_);
    mark_transcript(clip, start_ms, turns, match.matched);
    clip["speaker_tracks"] = clip_tracks(start_ms, turns, match);
    clip["primary_speaker_id"] = match.matched ? json(*match.matched) : json(nullptr);
    return completed_record(match, result->speaker_count, turns);
  }

  static json empty(const char* reason) {
    json out = record("empty", reason);
    out["vad"] = kVadName;
    return out;
  }

  const std::vector<float>& samples_;
  const Embedding& primary_;
  ClipSpeakerEngine& engine_;
};

}  // namespace

json match_clips(const std::vector<float>& samples, const json& document, const Embedding& primary_embedding,
                 ClipSpeakerEngine& engine) {
  json out = document;
  if (!out.is_object() || !out.contains("clips") || !out["clips"].is_array()) return out;
  ClipMatcher matcher(samples, primary_embedding, engine);
  for (json& clip : out["clips"]) matcher.match(clip);
  return out;
}

}  // namespace perception::speaker_diarization
