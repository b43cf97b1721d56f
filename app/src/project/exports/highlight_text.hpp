#pragma once
// The plain-text description of one highlight that the exports write for people: the text file
// beside an exported clip and each section of a batch folder's "highlights.txt".
//
// A section is built from the analysis documents (snake_case keys): the highlight, optionally
// the editing segment that belongs to it, and the highlight's position in its list. Nothing
// here reads files or fails; missing or ill-typed keys only change which fallback applies.
//
//   std::string text = project::commands::format_highlight_txt_section(highlight, &segment, 0);
//   // Triple kill【87】\nThree eliminations in a row\n\n[1:15-1:32]\nThree eliminations in a row
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace project::exports {

// One time-coded block of a section: "[start-end]", then its text and detail lines.
struct HighlightTxtBlock {
  std::string text;
  std::optional<std::string> detail;
  double start_sec = 0;
  double end_sec = 0;
};

// The block of one entry of a highlight's "timeline"; none without a numeric start before its
// end, or without a description or quote.
std::optional<HighlightTxtBlock> timeline_entry_txt_block(const nlohmann::json& entry);
// The block of one editing action of an editing segment; none without a numeric start or
// without any text to show.
std::optional<HighlightTxtBlock> editing_action_txt_block(const nlohmann::json& action);

// The first non-blank text among the value's "description", "reason" and "evidence_summary"
// (trimmed), or "".
std::string resolve_highlight_txt_summary(const nlohmann::json& value);

// The section's lines joined with "\n", without a trailing line break. `editing_segment` may be
// null (none).
std::string format_highlight_txt_section(const nlohmann::json& highlight, const nlohmann::json* editing_segment,
                                         size_t index);

// A time in seconds as a clock: "m:ss" below an hour, "h:mm:ss" from an hour on; negative
// values and NaN read as 0, whole seconds rounded half away from zero.
std::string format_clock_time(double seconds);

// "000"-style numbering from 1: index 0 gives "001", 1233 gives "1234".
std::string three_digit_number(size_t value);

}  // namespace project::exports
