#pragma once
// What clip finding hands to the rest of the program: the game, the gameplay sessions, the
// ranked candidates, the event timeline, the highlights and the single-clip understanding
// of one project, in one record, and the three ways the driver assembles it:
//
//   AssemblyInputs in{...};                                  // the run's data, candidates sorted
//   auto result = candidate_only_result(in, n);              // no language-model stage ran
//   auto snapshot = priority_snapshot(in, p, timeline, script);  // none: no priority highlight
//   auto final = final_result(in, timeline, script, prepared);
//   nlohmann::json stored = final.serialize();               // every key, `reason` null
//
// Every document here is a JSON value of the analysis folder's form; the record is built
// once per assembly and handed over by value. Nothing here fails: missing or malformed
// fields take the defaults of the operations they pass through.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "smart_clip/highlights/moments.hpp"
#include "smart_clip/signal_types.hpp"
#include "smart_clip/understanding/understanding_io.hpp"

namespace smart_clip::highlights {

struct LocalSmartClipOutput {
  // "completed" for the candidate-only and the final result, "running" for the priority
  // snapshot.
  std::string status;
  std::optional<std::string> reason;  // absent in every result the driver builds
  std::string game_name;
  std::vector<nlohmann::json> sessions;    // public form, in session order
  std::vector<nlohmann::json> candidates;  // candidate order; the snapshot: the priority ones
  nlohmann::json event_timeline;           // the pass's timeline, or the candidate-only marker
  std::vector<nlohmann::json> highlights;
  nlohmann::json highlight_raw;  // the script's `raw` value, or a marker
  nlohmann::json single_clip_understanding;

  // One object with all nine keys (an absent reason as null), keys in sorted order.
  nlohmann::json serialize() const;
};

// Candidate order: `score` descending, then `start_sec` ascending (a missing or non-number
// key counts as 0), stable, in the total order of doubles.
void sort_candidates(std::vector<nlohmann::json>& candidates);

// The `raw` value of a highlight script: a copy when the script is an object with the key
// (null included), else {}.
nlohmann::json highlight_raw_of(const nlohmann::json& script);

// The run's data every assembly reads (borrowed).
struct AssemblyInputs {
  const std::vector<TimedFrame>& frames;
  uint64_t sampled_frame_count = 0;
  const nlohmann::json& transcript;
  const std::vector<nlohmann::json>& sessions;         // full form, for the understanding
  const std::vector<nlohmann::json>& public_sessions;  // what the result carries
  const std::string& game_name;
  double duration_sec = 0;  // no highlight reaches past it: the end of the picture
  std::optional<double> target_clip_duration_sec;
  const std::vector<nlohmann::json>& candidates;  // all of them, in candidate order
  std::function<void(const std::string&)> log = {};  // the moments of candidate-only highlights
};

// Highlights without a language model: one per moment of the pool's activity, the strongest
// first (moment_highlights), at most `limit`, else as many as there are candidates; the result
// keeps all candidates.
LocalSmartClipOutput candidate_only_result(const AssemblyInputs& in, const std::vector<nlohmann::json>& pool,
                                           std::optional<size_t> limit);

// The snapshot of the priority pass over the first `p` candidates with its event timeline
// and highlight script; none when the script yields no highlight.
std::optional<LocalSmartClipOutput> priority_snapshot(const AssemblyInputs& in, size_t p,
                                                      const nlohmann::json& timeline, const nlohmann::json& script);

// The final result of the aggregate pass. `priority` is the snapshot handed to the priority
// callback (none when there was none): its highlights replace the matching aggregate ones
// and its understanding's per-clip entries are merged in.
LocalSmartClipOutput final_result(const AssemblyInputs& in, const nlohmann::json& timeline,
                                  const nlohmann::json& script, const LocalSmartClipOutput* priority);

}  // namespace smart_clip::highlights
