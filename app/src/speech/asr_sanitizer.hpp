#pragma once
// Cleaning of speech-recognition text before it reaches a caption: recognition servers
// sometimes answer with mis-decoded bytes (UTF-8 read one byte per character), replacement
// characters, control or invisible formatting characters, private-use characters, empty
// words or one syllable repeated over and over. This decides whether a text is usable,
// normalises its white space and cleans a whole transcription answer (segments, words and
// the overall text); every other key of the answer is kept as it is.
//
//   nlohmann::json clean = asr_sanitizer::sanitize_asr_payload(answer);
//
// All functions are pure and safe to call from any thread.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace speech {

// The pieces between runs of Unicode white space, joined with single spaces.
std::string normalize_asr_text(std::string_view text);

// False for an empty text, a mis-decoded one, one with a control, invisible formatting or
// private-use character, one without letters or digits, and one whose letters and digits are
// a unit of one to three characters repeated four times or more ("ha ha ha ha").
bool is_usable_asr_text(std::string_view text);

// The kept word objects (text normalised, under "word", or "text" when there is no "word"),
// and whether any element was dropped.
std::pair<std::vector<nlohmann::json>, bool> sanitize_asr_words(const std::vector<nlohmann::json>& words);

// The cleaned copy of a transcription answer. Null becomes {"text": ""}; a value that is
// neither an object nor null is returned unchanged.
nlohmann::json sanitize_asr_payload(const nlohmann::json& payload);

}  // namespace speech
