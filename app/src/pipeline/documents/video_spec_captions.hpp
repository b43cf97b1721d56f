#pragma once
// The caption block of the render specification: the refined transcripts of the selected
// clips cut into short timed lines with per-word timing, placed on the output timeline on
// which the highlights play one after another, and wrapped in the one caption track that
// carries the caption template, preset and position overrides. Also the classifier that names
// every segment's type. Pure functions: no files, no shared state; the build never fails.
//
//   nlohmann::json captions = pipeline_documents::build_video_spec_captions(
//       understanding, manifest["highlights"], preferences, caption_selection::select_preset);
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "state/pipeline_config.hpp"

namespace pipeline::documents {

struct TimedCaptionWord {
  std::string text;  // trimmed
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;  // source milliseconds, clamped to the clip window
  bool operator==(const TimedCaptionWord&) const = default;
};

struct TimedCaptionChunk {
  std::string text;                     // the words joined and normalised
  std::vector<TimedCaptionWord> words;  // empty for a chunk made from segment text alone
  uint64_t start_ms = 0;                // source milliseconds
  uint64_t end_ms = 0;
  bool operator==(const TimedCaptionChunk&) const = default;
};

// When a caption line is closed.
inline constexpr size_t kCaptionMaxWords = 5;
inline constexpr uint64_t kCaptionMaxGapMs = 419;
inline constexpr uint64_t kCaptionMaxSpanMs = 2200;
inline constexpr size_t kCaptionMaxChars = 30;
// How long a line made from segment text without any time lasts.
inline constexpr uint64_t kCaptionFallbackMs = 1200;

// Chooses the caption preset from the clip records of the selected highlights.
using CaptionPresetChooser = std::function<std::string_view(const std::vector<const nlohmann::json*>& clips)>;

// The caption list: empty when no item was made, else the one caption track. `choose_preset`
// is asked only when the preferences name no preset; null gives the first popular preset.
nlohmann::json build_video_spec_captions(const nlohmann::json& understanding, const nlohmann::json& highlights,
                                         const state::ProductionPreferences& preferences,
                                         const CaptionPresetChooser& choose_preset = {});

// Cuts the words of one transcript segment into lines (never across segments).
std::vector<TimedCaptionChunk> timed_caption_chunks_from_words(const std::vector<TimedCaptionWord>& words);

// One line from a non-empty list of words.
TimedCaptionChunk caption_chunk_from_words(const std::vector<TimedCaptionWord>& words);

// "reaction_quote", "clutch_moment", "double_elimination" or "combat_payoff" from the text
// members of the primary record, each falling back to the same member of the fallback.
std::string video_spec_segment_type(const nlohmann::json& primary, const nlohmann::json& fallback);

// The preset used when no chooser is given.
inline constexpr const char* kDefaultCaptionPreset = "popular-01-hook-bubble";

}  // namespace pipeline::documents
