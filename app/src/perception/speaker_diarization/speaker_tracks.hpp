#pragma once
// Who spoke each transcript segment and word, and the per-speaker summary ("speaker tracks")
// of a diarized recording. Works on the speech-recognition payload in place: a JSON object with
// a `segments` array; absent or mistyped fields read as 0 or empty text, nothing fails.
//
//   assign_asr_speakers(payload, turns, local, primary);
//   auto tracks = speaker_tracks(turns, payload, local, primary);
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "perception/speaker_diarization/speaker_diarization.hpp"

namespace perception::speaker_diarization {

// The index of the turn an item from `start` to `end` seconds belongs to: the first with the
// largest overlap, else the one whose middle is nearest. `turns` must not be empty.
size_t choose_turn(const std::vector<SpeakerTurn>& turns, double start, double end);

void assign_asr_speakers(nlohmann::json& payload, const std::vector<SpeakerTurn>& turns,
                         const std::optional<std::string>& local_speaker,
                         const std::optional<std::string>& primary_speaker);

std::vector<nlohmann::json> speaker_tracks(const std::vector<SpeakerTurn>& turns, const nlohmann::json& payload,
                                           const std::optional<std::string>& local_speaker,
                                           const std::optional<std::string>& primary_speaker);

// The texts of the segments of `speaker` whose best turn among `speaker_turns` is turn `index`.
std::string speaker_turn_text(const nlohmann::json& payload, const std::string& speaker,
                              const std::vector<SpeakerTurn>& speaker_turns, size_t index);

// Speakers grouped with their turns in turn order, longest speaking time first.
std::vector<std::pair<std::string, std::vector<SpeakerTurn>>> groups_by_duration(const std::vector<SpeakerTurn>& turns);

}  // namespace perception::speaker_diarization
