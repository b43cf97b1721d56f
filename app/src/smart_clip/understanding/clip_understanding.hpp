#pragma once
// The single-clip understanding document: one record per selected highlight with the clip's
// source times, transcript, events, beats, visual regions, key moment, intent and a map of
// which evidence is present. Clip finding builds it once its highlights are final and merges
// the clips its priority pass already prepared; clip production completes it later (captions,
// precision refinement).
//
//   auto document = smart_clip::build_single_clip_understanding(frames, sampled, transcript,
//                                                                     sessions, candidates, highlights);
//   if (priority_document) smart_clip::merge_prepared_clip_understanding(document, *priority_document);
//
// Nothing here fails: a missing or ill-typed input field takes its documented default.
// Pure functions over the caller's values; safe on any thread.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "smart_clip/signal_types.hpp"

namespace smart_clip::understanding {

// The document ({"schema_version": "1.0", "mode": "single_clip", "source": ..., "clips": [...]},
// keys sorted). `frames` is the analysis frame index, `sampled_frame_count` the size of the
// vision frame sample; sessions, candidates and highlights are lists of JSON objects.
nlohmann::json build_single_clip_understanding(const std::vector<TimedFrame>& frames, uint64_t sampled_frame_count,
                                               const nlohmann::json& transcript,
                                               const std::vector<nlohmann::json>& sessions,
                                               const std::vector<nlohmann::json>& candidates,
                                               const std::vector<nlohmann::json>& highlights);

// Replaces every clip of `document` whose string `clip_id` has a twin in `prepared` by a copy
// of that twin (the later one when the prepared document repeats an id).
void merge_prepared_clip_understanding(nlohmann::json& document, const nlohmann::json& prepared);

// The candidate overlapping [start, end] most (a later one wins a tie); none without a
// strictly positive overlap.
std::optional<nlohmann::json> best_overlapping_candidate(const std::vector<nlohmann::json>& candidates, double start,
                                                         double end);

// The clip's `transcript` array: the segments within [start, end] in milliseconds, numbered
// "asr-001", ..., with their words clipped to the clip.
nlohmann::json normalize_clip_transcript(const nlohmann::json& transcript, double start, double end);

// The clip's key moment from its key event (explicit key moments first; then event priority,
// confidence and time, a later event winning a tie); null when it is not a key moment.
nlohmann::json clip_key_moment(const std::vector<nlohmann::json>& events);

// Seconds to whole milliseconds: × 1000, rounded half away from zero; negative or NaN → 0.
uint64_t seconds_to_ms(double seconds);

}  // namespace smart_clip::understanding
