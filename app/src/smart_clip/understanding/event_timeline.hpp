#pragma once
// Event localization: for every highlight candidate, the evidenced events inside its window
// (one language-model request per candidate), normalized into timeline events whose decisive
// key moments are verified with a second, focused request when they are not confident.
//
// Files in the analysis folder:
//   event-timeline/candidate-NNN/raw-localization.json   the model's answer
//   event-timeline/candidate-NNN/key-moment-repair.json  the verify answer
//   event-timeline/candidate-NNN/timeline.json           the candidate's CandidateTimeline
// and focused frames under <repair folder>/event-timeline-repair/candidate-NNN/. Each answer
// file has its input fingerprint beside it and is reused only while that still matches.
//
// localize_events asks the provider of the language-model context in its inputs; its
// candidates run through parallel_map_outcomes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "smart_clip/llm/llm_context.hpp"
#include "smart_clip/signal_types.hpp"
#include "smart_clip/understanding/understanding_io.hpp"

namespace smart_clip::understanding {

inline constexpr const char* kEventTimelineSchemaVersion = "local-smart-clip-v3";

// One normalized event of a candidate's timeline.
struct TimelineEvent {
  double start_sec = 0;    // inside the candidate window, 3 decimals
  double end_sec = 0;      // > start_sec, 3 decimals
  std::string event_type;  // canonical
  std::string visual_evidence;
  std::string asr_evidence;
  double confidence = 0;  // 0..1, 4 decimals
  bool key_moment_verified = false;
  std::optional<nlohmann::json> key_moment;  // the key moment object

  nlohmann::json to_json() const;  // keys sorted, key_moment only when present
};

// The entry of one candidate in the stage document.
struct CandidateTimeline {
  nlohmann::json candidate;      // unchanged
  uint64_t candidate_index = 1;  // 1-based rank inside its session
  std::vector<TimelineEvent> events;
  uint64_t session_index = 1;  // session number + 1

  nlohmann::json to_json() const;
};

// The stage document (event-timeline.priority.json, event-timeline.json).
struct EventTimelineDocument {
  // One entry per candidate that did not fail, in input order; a reused timeline.json is
  // included unchanged.
  std::vector<nlohmann::json> candidates;
  // One record per candidate whose localization failed (its requests failed after every
  // attempt, its answer or files could not be used), in input order: failed_candidate_record.
  // Such a candidate is left out of `candidates`; the stage goes on with the others.
  std::vector<nlohmann::json> failed_candidates;

  // {"candidates": [...], "schema_version": "local-smart-clip-v3"}, and "failed_candidates"
  // when there are any.
  nlohmann::json to_json() const;
};

// What the stage works from (the node's services).
struct EventLocalizationInputs {
  std::filesystem::path analysis_dir;
  StageProgressSink progress;  // empty: no reports
  double progress_base = 0;
  double progress_span = 1;
  std::function<bool()> is_cancelled;  // empty: never
  const std::vector<nlohmann::json>& candidates;
  const nlohmann::json& sessions;  // array of GameSession objects
  const std::vector<TimedFrame>& frames;
  const nlohmann::json& transcript;
  std::filesystem::path source_video;
  std::filesystem::path repair_dir;
  uint64_t max_concurrency = 1;
  JsonDocumentWriter write_json;
  ThumbnailExtractor extract_thumbnail;  // empty: the media core's
  smart_clip::llm::LlmExecutionContext llm;  // the provider asked and the request services
};

// {"candidate": ..., "candidate_number": position + 1, "reason": ...}: a failed candidate as
// the stage documents record it (candidate_number names its candidate-NNN folder).
nlohmann::json failed_candidate_record(const nlohmann::json& candidate, size_t position, const std::string& reason);

// The stage: "Localizing event timelines {first}-{last}/{n}" before every batch of
// max(max_concurrency, 1) candidates; "cancelled" when asked before a batch. A candidate that
// fails is recorded in `failed_candidates`, unless the work was cancelled or paused meanwhile,
// which ends the stage with that candidate's error.
std::expected<EventTimelineDocument, common::Error> localize_events(const EventLocalizationInputs& inputs);

// The fingerprint kept beside a candidate's raw-localization.json (candidate and the model of
// `provider`).
std::string localization_answer_fingerprint(const nlohmann::json& candidate,
                                            const local_ai::llm::LlmProvider* provider);

// The per-candidate step: the candidate's timeline entry (reused, or localized now).
std::expected<nlohmann::json, common::Error> localize_candidate(const EventLocalizationInputs& inputs, size_t position);

// Normalizes the model's raw events onto the candidate window and verifies the decisive key
// moments that are not confident (at most one verify request per candidate).
struct EventRepairInputs {
  std::filesystem::path source_video;
  std::filesystem::path repair_dir;
  const std::vector<TimedFrame>& frames;
  const nlohmann::json& candidate;
  size_t position = 0;
  std::filesystem::path candidate_dir;
  JsonDocumentWriter write_json;
  ThumbnailExtractor extract_thumbnail;  // empty: the media core's
  smart_clip::llm::LlmExecutionContext llm;  // the provider of the verify request
};
std::expected<std::vector<TimelineEvent>, common::Error> normalize_and_repair_events(
    const EventRepairInputs& inputs, const std::vector<nlohmann::json>& raw_events);

// The normalization alone (no repair): survivors of the raw events, in answer order.
std::vector<TimelineEvent> normalize_timeline_events(const nlohmann::json& candidate,
                                                     const std::vector<nlohmann::json>& raw_events);
// Whether an event claims or suggests a decisive outcome without a confident key moment.
bool event_needs_repair(const TimelineEvent& event);
// Applies a verify answer ({"repairs": [...]}) to the events; items that do not fit are skipped.
void apply_key_moment_repairs(std::vector<TimelineEvent>& events, const nlohmann::json& answer);
// The events of a localization answer: an array itself, or an object's `events` array; the
// error text of a candidate (position 0-based) otherwise.
std::expected<std::vector<nlohmann::json>, common::Error> localization_answer_events(const nlohmann::json& answer,
                                                                                     size_t position);

}  // namespace smart_clip::understanding
