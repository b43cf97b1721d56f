/*
 * Builds the base render specification from highlights, clip understanding, transcript and
 * preferences. Each highlight becomes one segment, put together from its entry, the record that
 * entry refers to and the matching clip, whose regions supply the reframe object and, for a moving
 * facecam, its layout plan. The segments have to be built before the speaker tracks, which use
 * their source ranges and durations to move speech from source time to the output timeline.
 * Missing or ill-typed members of the analysis documents mostly fall back to defaults, and nothing
 * is kept between calls.
 */
#include "pipeline/documents/video_spec_base.hpp"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "pipeline/documents/reframe_layout.hpp"
#include "pipeline/documents/spec_values.hpp"

namespace pipeline::documents {
namespace {

using nlohmann::json;

// Both limits count code points, not bytes, since first_characters does the cutting.
constexpr size_t kTitleCharacters = 36;
constexpr size_t kSubtitleCharacters = 48;

// An entry that is not an object reads as an empty one, so it still yields a segment (0 to 0 ms,
// titled "Highlight") and later positions do not shift. `k` must be below the size of the list.
const json& entry_at(const json& list, size_t k) { return list[k].is_object() ? list[k] : empty_object(); }

// The highlight record an entry refers to: the first entry whose "id" is its "highlight_id",
// else the entry itself.
const json& highlight_record(const json& highlights, const json& entry) {
  // The result refers into `highlights` or is `entry` itself, so it lives only as long as they do.
  if (const std::string* id = string_member(entry, "highlight_id")) {
    for (const json& other : highlights) {
      const std::string* other_id = string_member(other, "id");
      if (other_id != nullptr && *other_id == *id) return other;
    }
  }
  return entry;
}

const json* clip_with_id(const json& understanding, const std::string& id) {
  if (!understanding.is_object() || !understanding.contains("clips") || !understanding["clips"].is_array())
    return nullptr;
  for (const json& clip : understanding["clips"]) {
    const std::string* clip_id = string_member(clip, "clip_id");
    if (clip_id != nullptr && *clip_id == id) return &clip;
  }
  return nullptr;
}

const json* clip_at(const json& understanding, size_t k) {
  if (!understanding.is_object() || !understanding.contains("clips") || !understanding["clips"].is_array())
    return nullptr;
  const json& clips = understanding["clips"];
  // Fewer clips than highlights is a normal case: positions past the end have no clip.
  return k < clips.size() ? &clips[k] : nullptr;
}

// The order of the candidates is their precedence. Null means absent, but an empty string counts
// as present and is returned instead of the fallback.
std::string first_text(std::initializer_list<const std::string*> candidates, const char* fallback) {
  for (const std::string* candidate : candidates)
    if (candidate != nullptr) return *candidate;
  return fallback;
}

// Numbers start at 1 and are padded to at least three digits: 0 gives "seg-001", 999 gives
// "seg-1000".
std::string segment_id_at(size_t k) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "seg-%03zu", k + 1);
  return buffer;
}

json segment_of(const json& highlights, size_t k, const json& understanding, const std::string& reframe_layout) {
  const json& entry = entry_at(highlights, k);
  const json& record = highlight_record(highlights, entry);
  // A missing time reads as 0. The times are unsigned, so targetDurationMs compares before it
  // subtracts: a start of 5000 with an end of 3000 gives 0 instead of wrapping round to a huge
  // number.
  const uint64_t start = rounded_ms(entry, "start_sec").value_or(0);
  const uint64_t end = rounded_ms(entry, "end_sec").value_or(0);

  std::string id;
  const json* clip = nullptr;
  // The id comes from the record, then from the entry's "highlight_id", which still serves when no
  // record matches it, and last from the position.
  const std::string* named = string_member(record, "id");
  if (named == nullptr) named = string_member(entry, "highlight_id");
  if (named != nullptr) {
    id = *named;
    clip = clip_with_id(understanding, id);
  } else {
    id = segment_id_at(k);
  }
  // A clip whose id matches is preferred; without one, the clip at the highlight's own position is
  // taken.
  if (clip == nullptr) clip = clip_at(understanding, k);

  json segment = {
      {"effects", json::array()},
      {"id", id},
      {"intensity", video_spec_intensity(record, entry)},
      {"markers", json::array()},
      {"palette", {{"accent", "#FACC15"}, {"danger", "#EF4444"}, {"primary", "#38BDF8"}, {"secondary", "#1D4ED8"}}},
      {"sourceEndMs", end},
      {"sourceMediaId", "main"},
      {"sourceStartMs", start},
      {"subtitle", first_characters(first_text({string_member(entry, "reason"), string_member(record, "reason")}, ""),
                                    kSubtitleCharacters)},
      {"targetDurationMs", end > start ? end - start : 0},
      {"title", first_characters(first_text({string_member(entry, "title"), string_member(record, "title"),
                                             string_member(record, "description")},
                                            "Highlight"),
                                 kTitleCharacters)},
      {"type", video_spec_segment_type(record, entry)},
  };
  if (clip != nullptr) {
    // The key "reframe" is left out when the clip has no usable region. The plan is given the
    // segment's range in source milliseconds and is stored inside the reframe object, which
    // remains the clip's own layout.
    if (auto reframe = build_video_spec_reframe_with_layout(*clip, reframe_layout)) {
      // A facecam that moves during the clip: the segment follows it stretch by stretch.
      if (auto plan = build_video_spec_layout_plan(*clip, reframe_layout, start, end))
        (*reframe)["layoutPlan"] = std::move(*plan);
      segment["reframe"] = std::move(*reframe);
    }
  }
  return segment;
}

// Of each pair of keys the first when present, else the second.
const json* member_or(const json& object, const char* first, const char* second) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(first);
  // Presence alone decides: a first key holding null or a wrong type still hides the second.
  if (it != object.end()) return &*it;
  it = object.find(second);
  return it != object.end() ? &*it : nullptr;
}

double seconds_or(const json* value, double fallback) {
  return value != nullptr && value->is_number() && std::isfinite(value->get<double>()) ? value->get<double>()
                                                                                       : fallback;
}

int64_t round_half_away(double value) { return static_cast<int64_t>(std::round(value)); }

}  // namespace

double analysis_duration_sec(double duration_sec) {
  // NaN, infinity and anything up to one second give 1.0, so the source media lasts at least 1000
  // ms.
  return std::isfinite(duration_sec) && duration_sec > 1.0 ? duration_sec : 1.0;
}

int64_t video_spec_intensity(const json& record, const json& entry) {
  const json* score = nullptr;
  // The search stops at the first key present, even if its value is no number; that case gives 3,
  // as does having no score. A score of 0.8 gives 4 and 0.5 gives 2, so an unscored highlight
  // ranks above a weak one.
  for (auto [object, key] : {std::pair{&record, "score"}, {&record, "highlight_score"}, {&entry, "score"}}) {
    if (object->is_object() && object->contains(key)) {
      score = &(*object)[key];
      break;
    }
  }
  if (score == nullptr || !score->is_number()) return 3;
  const double s = score->get<double>();
  if (s >= 0.9) return 5;
  if (s >= 0.75) return 4;
  if (s >= 0.55) return 3;
  return 2;
}

json build_video_spec_segments(const json& highlights, const json& understanding, const std::string& reframe_layout) {
  json segments = json::array();
  if (!highlights.is_array()) return segments;
  for (size_t k = 0; k < highlights.size(); ++k)
    segments.push_back(segment_of(highlights, k, understanding, reframe_layout));
  return segments;
}

json build_video_spec_speaker_tracks(const json& transcript, const json& segments) {
  json out = json::array();
  const json* tracks = member_or(transcript, "speaker_tracks", "speakerTracks");
  if (tracks == nullptr || !tracks->is_array()) return out;
  auto local_flag = [](const json& track) { return member_or(track, "is_local", "isLocal"); };
  bool any_local = false;
  for (const json& track : *tracks) {
    const json* flag = local_flag(track);
    // Only the boolean true counts as local; the number 1 or the text "true" does not equal it.
    if (flag != nullptr && *flag == json(true)) any_local = true;
  }

  // Each render segment's source range and its start on the output timeline.
  struct Placed {
    double start, end, output;
    double duration;
  };
  std::vector<Placed> placed;
  double output = 0;
  for (const json& segment : segments) {
    // Needs segments as build_video_spec_segments makes them, since the three numbers are read
    // without a check for their presence.
    const double s = static_cast<double>(segment["sourceStartMs"].get<uint64_t>());
    const double e = static_cast<double>(segment["sourceEndMs"].get<uint64_t>());
    const double d = static_cast<double>(segment["targetDurationMs"].get<uint64_t>());
    placed.push_back({s, e, output, d});
    // Segments follow each other without gaps, so each starts where the durations before it add up
    // to.
    output += d;
  }

  for (const json& track : *tracks) {
    if (!track.is_object()) continue;
    const json* flag = local_flag(track);
    const bool is_local = flag != nullptr && *flag == json(true);
    // One local track is enough to drop all the others; without any, every track is a candidate.
    if (any_local && !is_local) continue;
    json track_segments = json::array();
    int64_t total = 0;
    const json* inputs = track.contains("segments") ? &track["segments"] : nullptr;
    for (size_t i = 0; inputs != nullptr && inputs->is_array() && i < inputs->size(); ++i) {
      const json& input = (*inputs)[i];
      const double start = seconds_or(member_or(input, "start_sec", "startSec"), 0.0) * 1000.0;
      // An input without a usable end takes its start as its end.
      const double end = seconds_or(member_or(input, "end_sec", "endSec"), start / 1000.0) * 1000.0;
      const std::string* text = string_member(input, "text");
      for (const Placed& p : placed) {
        // Skips empty source ranges, whose length is the divisor below.
        if (!(p.end > p.start)) continue;
        const double h = std::max(start, p.start), l = std::min(end, p.end);
        if (!(l > h)) continue;
        // The overlap is shifted and scaled to the output. For a segment of 10000..20000 lasting
        // 10000 and placed at 5000, speech at 8000..12000 is cut to 10000..12000 and lands at
        // 5000..7000. Speech that overlaps several segments gives one piece in each, with its full
        // text.
        const int64_t a = round_half_away((h - p.start) * p.duration / (p.end - p.start) + p.output);
        const int64_t b = round_half_away((l - p.start) * p.duration / (p.end - p.start) + p.output);
        track_segments.push_back({{"endMs", b}, {"startMs", a}, {"text", text != nullptr ? *text : ""}});
        total += b - a;
      }
    }
    if (track_segments.empty()) continue;
    const json* speaker = member_or(track, "speaker_id", "speakerId");
    const std::string speaker_id = speaker != nullptr && speaker->is_string() ? speaker->get<std::string>() : "unknown";
    const std::string* id = string_member(track, "id");
    const std::string* label = string_member(track, "label");
    bool enabled = true;
    // A local track is enabled whatever its own "enabled" says; that member counts only when no
    // track is local.
    if (any_local)
      enabled = is_local;
    else if (track.contains("enabled") && track["enabled"].is_boolean())
      enabled = track["enabled"].get<bool>();
    // The substitute id is numbered by the tracks kept so far, so dropped tracks leave no gaps.
    // durationMs is the sum of the placed pieces in output time.
    out.push_back({
        {"durationMs", total},
        {"enabled", enabled},
        {"id", id != nullptr ? *id : "speaker-track-" + std::to_string(out.size() + 1)},
        {"isLocal", flag != nullptr && flag->is_boolean() ? flag->get<bool>() : false},
        {"label", label != nullptr ? *label : speaker_id},
        {"segments", std::move(track_segments)},
        {"speakerId", speaker_id},
    });
  }
  return out;
}

json build_base_video_spec(const BaseVideoSpecInputs& in) {
  // A value that is not an array becomes an empty one here, so the segments and the captions work
  // from the same list.
  const json highlights = in.highlights.is_array() ? in.highlights : json::array();
  json segments = build_video_spec_segments(highlights, in.understanding, in.preferences.reframeLayout);
  json speaker_tracks = build_video_spec_speaker_tracks(in.transcript, segments);
  return {
      {"brand", {{"creatorName", "KESTROVA"}, {"hudEnabled", false}, {"segmentHeaderEnabled", true}}},
      {"captions", build_video_spec_captions(in.understanding, highlights, in.preferences, in.choose_preset)},
      {"format", in.preferences.reframe},
      {"fps", 30},
      {"music", nullptr},
      {"projectId", "kestrova-" + in.job_id},
      {"renderId", in.execution_id + "-local"},
      {"schemaVersion", "1.0"},
      {"segments", std::move(segments)},
      {"sourceMedia", json::array({{{"durationMs", round_ms(analysis_duration_sec(in.duration_sec) * 1000.0)},
                                    {"height", in.picture.height},
                                    {"id", "main"},
                                    {"label", in.source_filename},
                                    {"src", "source://main"},
                                    {"type", "video"},
                                    {"width", in.picture.width}}})},
      {"speakerTracks", std::move(speaker_tracks)},
      {"stylePackId", "neon_ranked"},
      {"templateId", "game_highlight_montage"},
      {"templateVersion", "0.1.0"},
      {"title", in.preferences.analysisMode == state::AnalysisKind::CandidatesOnly ? "Kestrova Candidate Review"
                                                                                   : "Kestrova Auto Cut"},
  };
}

}  // namespace pipeline::documents
