#pragma once
// The profanity word list and what the program does with it: reading and validating the list
// file {"version", "language", "words"} (English only), its fingerprint, and the caption filter
// of a render specification, which masks matching caption words and lines as "XXXX", records
// the audio spans to censor ("audioCensorWindows") and the filter record ("contentFilter").
//
//   auto list = profanity_filter::load(work / "profanity-list.json");
//   if (!list) return std::unexpected(list.error());
//   uint64_t matches = profanity_filter::apply_to_video_spec(spec, *list);
//
// Two texts match when their normalised forms (lower-cased with the full Unicode mapping,
// only letters and digits kept: "Don't!" → "dont") are equal and not empty. A list entry of
// several words separated by white space ("son of a gun") matches a run of consecutive caption
// words (or tokens) whose forms equal its words in order; the whole run is masked and gets one
// censor window.
//
// All functions are plain and keep no state; they run on the caller's thread.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace runtime {
class PauseGate;
}

namespace media {

// A list file larger than this is refused before it is read.
inline constexpr uintmax_t kMaxListBytes = 16u << 20;
// The mask of every matching word or line, whatever its length.
inline constexpr std::string_view kMask = "XXXX";

struct ProfanityList {
  std::string version;   // trimmed
  std::string language;  // trimmed; "en" or "en-" and a region
  // Trimmed, longest normalised form first, neighbours with equal forms removed.
  std::vector<std::string> words;
};

// The list file as it stands (strict reading: missing, duplicate and mistyped keys fail as
// invalid input with the reader's message; nothing trimmed, sorted or checked).
std::expected<ProfanityList, common::Error> read_list_record(std::string_view text);
// Invalid input: "Invalid profanity list: " and the reader's message, "Profanity list is
// missing version, language, or words" or "Profanity list language must be English".
std::expected<ProfanityList, common::Error> parse(std::string_view text);
// Reads the file (failed with the file system's error text when it cannot be; invalid input
// with a clear message when it is larger than kMaxListBytes or not UTF-8 text) and parses it.
std::expected<ProfanityList, common::Error> load(const std::filesystem::path& path);
// Lower-case hex SHA-256 of the file's bytes; none when it cannot be read.
std::optional<std::string> fingerprint(const std::filesystem::path& path);

// A span of source time to censor, start before end.
struct CensorWindow {
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  bool operator==(const CensorWindow&) const = default;
};
// Sorted by start (stable); a window starting at most 80 ms after the previous one ends joins it.
std::vector<CensorWindow> merge_windows(std::vector<CensorWindow> windows);
// The window of a matched span: padded by 40 ms each side and widened to at least 300 ms;
// none when start is not before end.
std::optional<CensorWindow> censor_window(uint64_t start_ms, uint64_t end_ms);

// Masks the captions of a render specification (a JSON object; anything else is left alone
// and gives 0), writes "audioCensorWindows" and "contentFilter", returns the number of matches
// (masked caption words plus caption lines masked as a whole).
uint64_t apply_to_video_spec(nlohmann::json& spec, const ProfanityList& list);
uint64_t apply_to_video_spec(nlohmann::ordered_json& spec, const ProfanityList& list);

// The valid windows of the specification's "audioCensorWindows", merged.
std::vector<CensorWindow> clip_censor_windows(const nlohmann::json& spec);
bool has_clip_censor_windows(const nlohmann::json& spec);
// Recounts "contentFilter" "matchCount" from the masked captions, only when its "profanity"
// is true.
void refresh_caption_match_count(nlohmann::json& spec);
void refresh_caption_match_count(nlohmann::ordered_json& spec);

// A preview of a rendered clip with a tone over the specification's censor windows, made
// through the media core into a temporary sibling and renamed onto `preview` only when it is
// complete; an existing preview is left untouched by a failure or a stop. Errors: "Filtered
// clip preview has no censor windows", "Filtered preview path has no parent directory",
// cancelled ("cancelled", when `cancel_word` is set or the gate pauses `task_id`), "Filtered
// preview generation produced no output", the media core's and the file system's texts.
std::expected<void, common::Error> create_rendered_clip_preview_proxy(const std::filesystem::path& clip,
                                                                      const std::filesystem::path& preview,
                                                                      const nlohmann::json& spec, bool hardware_decode,
                                                                      const std::atomic<uint32_t>& cancel_word,
                                                                      const runtime::PauseGate& gate,
                                                                      const std::string& task_id);

}  // namespace media
