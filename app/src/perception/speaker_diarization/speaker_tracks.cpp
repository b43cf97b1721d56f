#include "perception/speaker_diarization/speaker_tracks.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/text/text.hpp"
#include "common/text/text_lists.hpp"
#include "common/text/utf8.hpp"

namespace perception::speaker_diarization {

using nlohmann::json;

namespace {

double seconds_field(const json& item, const char* key) {
  if (!item.is_object()) return 0.0;
  auto found = item.find(key);
  return found != item.end() && found->is_number() ? found->get<double>() : 0.0;
}

std::string trimmed_text(const json& segment) {
  if (!segment.is_object()) return {};
  auto found = segment.find("text");
  if (found == segment.end() || !found->is_string()) return {};
  return std::string(common::text::trim_white_space(found->get_ref<const std::string&>()));
}

std::optional<std::string> speaker_field(const json& segment) {
  if (!segment.is_object()) return std::nullopt;
  auto found = segment.find("speaker");
  if (found == segment.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

double overlap(const SpeakerTurn& turn, double start, double end) {
  return std::max(std::min(end, turn.end) - std::max(start, turn.start), 0.0);
}

double middle_distance(const SpeakerTurn& turn, double middle) {
  return std::abs((turn.start + turn.end) / 2.0 - middle);
}

void write_speaker(json& item, const std::vector<SpeakerTurn>& turns, const std::optional<std::string>& local,
                   const std::optional<std::string>& primary) {
  std::optional<std::string> chosen;
  if (!turns.empty())
    chosen = turns[choose_turn(turns, seconds_field(item, "start"), seconds_field(item, "end"))].speaker;
  if (!item.is_object()) return;
  item["speaker"] = chosen ? json(*chosen) : json(nullptr);
  item["is_local_speaker"] = chosen && local && *chosen == *local;
  item["is_primary_speaker"] = chosen && primary && *chosen == *primary;
}

using common::text::join;

}  // namespace

size_t choose_turn(const std::vector<SpeakerTurn>& turns, double start, double end) {
  end = std::max(end, start);
  double middle = (start + end) / 2.0;
  size_t best = 0;
  double best_overlap = overlap(turns[0], start, end);
  double best_distance = middle_distance(turns[0], middle);
  for (size_t k = 1; k < turns.size(); ++k) {
    double o = overlap(turns[k], start, end);
    double d = middle_distance(turns[k], middle);
    if (o > best_overlap || (best_overlap == 0.0 && d < best_distance)) {
      best = k;
      best_overlap = o;
      best_distance = d;
    }
  }
  return best;
}

void assign_asr_speakers(json& payload, const std::vector<SpeakerTurn>& turns,
                         const std::optional<std::string>& local_speaker,
                         const std::optional<std::string>& primary_speaker) {
  if (!payload.is_object() || !payload.contains("segments") || !payload["segments"].is_array()) return;
  for (json& segment : payload["segments"]) {
    write_speaker(segment, turns, local_speaker, primary_speaker);
    if (!segment.is_object() || !segment.contains("words") || !segment["words"].is_array()) continue;
    for (json& word : segment["words"])
      if (word.is_object() && word.contains("start")) write_speaker(word, turns, local_speaker, primary_speaker);
  }
}

std::vector<std::pair<std::string, std::vector<SpeakerTurn>>> groups_by_duration(const std::vector<SpeakerTurn>& turns) {
  std::vector<std::pair<std::string, std::vector<SpeakerTurn>>> groups;
  for (const SpeakerTurn& turn : turns) {
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == turn.speaker; });
    if (group == groups.end()) group = groups.insert(groups.end(), {turn.speaker, {}});
    group->second.push_back(turn);
  }
  SpeakerDurations durations = speaker_durations(turns);
  std::stable_sort(groups.begin(), groups.end(), [&](const auto& a, const auto& b) {
    return std::strong_order(durations[a.first], durations[b.first]) > 0;
  });
  return groups;
}

namespace {

const json* segments_of(const json& payload) {
  if (!payload.is_object()) return nullptr;
  auto found = payload.find("segments");
  return found != payload.end() && found->is_array() ? &*found : nullptr;
}

std::vector<std::string> texts_of(const json& payload, const std::string& speaker) {
  std::vector<std::string> texts;
  const json* segments = segments_of(payload);
  if (!segments) return texts;
  for (const json& segment : *segments) {
    if (speaker_field(segment) != speaker) continue;
    std::string text = trimmed_text(segment);
    if (!text.empty()) texts.push_back(std::move(text));
  }
  return texts;
}

// Largest overlap, then nearest middle, and the later turn on a complete tie.
size_t best_turn_of_speaker(const std::vector<SpeakerTurn>& turns, double start, double end) {
  end = std::max(end, start);
  double middle = (start + end) / 2.0;
  size_t best = 0;
  for (size_t k = 1; k < turns.size(); ++k) {
    double o = overlap(turns[k], start, end), best_o = overlap(turns[best], start, end);
    double d = middle_distance(turns[k], middle), best_d = middle_distance(turns[best], middle);
    if (o > best_o || (o == best_o && d <= best_d)) best = k;
  }
  return best;
}

json track_segment(const json& payload, const std::string& speaker, const std::vector<SpeakerTurn>& turns, size_t k) {
  return json{{"start_sec", round6(turns[k].start)},
              {"end_sec", round6(turns[k].end)},
              {"text", speaker_turn_text(payload, speaker, turns, k)}};
}

}  // namespace

std::string speaker_turn_text(const json& payload, const std::string& speaker,
                              const std::vector<SpeakerTurn>& speaker_turns, size_t index) {
  std::vector<std::string> texts;
  const json* segments = segments_of(payload);
  if (!segments || speaker_turns.empty()) return {};
  for (const json& segment : *segments) {
    if (speaker_field(segment) != speaker) continue;
    size_t best = best_turn_of_speaker(speaker_turns, seconds_field(segment, "start"), seconds_field(segment, "end"));
    std::string text = best == index ? trimmed_text(segment) : std::string();
    if (!text.empty()) texts.push_back(std::move(text));
  }
  return join(texts, " ");
}

std::vector<json> speaker_tracks(const std::vector<SpeakerTurn>& turns, const json& payload,
                                 const std::optional<std::string>& local_speaker,
                                 const std::optional<std::string>& primary_speaker) {
  SpeakerDurations durations = speaker_durations(turns);
  std::vector<json> tracks;
  for (const auto& [speaker, group] : groups_by_duration(turns)) {
    bool is_local = local_speaker && speaker == *local_speaker;
    json segments = json::array();
    for (size_t k = 0; k < group.size(); ++k) segments.push_back(track_segment(payload, speaker, group, k));
    tracks.push_back(json{
        {"id", "speaker-" + common::text::to_lower_ascii(speaker)},
        {"speaker_id", speaker},
        {"label", is_local ? std::string("You") : "Speaker " + std::to_string(tracks.size() + 1)},
        {"is_local", is_local},
        {"is_primary", primary_speaker && speaker == *primary_speaker},
        {"enabled", !local_speaker || is_local},
        {"duration_sec", round6(durations[speaker])},
        {"text", join(texts_of(payload, speaker), " ")},
        {"segments", std::move(segments)},
    });
  }
  return tracks;
}

}  // namespace perception::speaker_diarization
