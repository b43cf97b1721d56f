#pragma once
// The caption preset of a video spec, chosen from what its clips contain when the project's
// preferences name none: their labels and events, their energy, whether a face camera is
// visible, and how fast (and whether word by word) people speak.
//
//   std::vector<const nlohmann::json*> entries = ...;   // single-clip understanding records
//   spec_captions["presetId"] = caption_selection::select_preset(entries);
//
// Pure: no files, no state, no failure; keys of the wrong JSON type count as absent.
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace media {

inline constexpr std::string_view kHookBubble = "popular-01-hook-bubble";
inline constexpr std::string_view kSingbackGreen = "popular-02-singback-green";
inline constexpr std::string_view kSingbackItalic = "popular-03-singback-italic";
inline constexpr std::string_view kEveryHand = "popular-04-every-hand";
inline constexpr std::string_view kEveryGlobe = "popular-05-every-globe";

// What the entries hold, pooled over all of them.
struct ClipSignals {
  std::string signal_text;  // every label, A to Z lower-cased
  bool face_camera = false;
  bool energetic = false;
  double word_count = 0;
  double timed_word_count = 0;
  double speech_span_ms = 0;

  double speech_rate() const { return speech_span_ms > 0 ? word_count / (speech_span_ms / 1000.0) : 0.0; }
  bool word_timing() const { return timed_word_count > 1; }
};
ClipSignals gather(const std::vector<const nlohmann::json*>& entries);

// One of the five preset identifiers above; an empty list gives the hook bubble.
std::string_view select_preset(const std::vector<const nlohmann::json*>& entries);

}  // namespace media
