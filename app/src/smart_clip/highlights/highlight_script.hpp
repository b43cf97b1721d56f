#pragma once
// The highlight script: every gameplay session's candidates scored by the language model (one
// candidate per request, `max_concurrency` requests at a time), the answers grounded,
// selected and merged per session, topped up to a minimum coverage of the source and ordered
// by rank.
//
// Each scoring answer is kept in highlight-script-batches/session-SSS-batch-BBB.json in the
// analysis folder with its input fingerprint beside it, and reused while that still matches.
// Asks the provider of the language-model context in its inputs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "smart_clip/llm/llm_context.hpp"
#include "smart_clip/signal_types.hpp"
#include "smart_clip/understanding/understanding_io.hpp"

namespace smart_clip::highlights {

struct HighlightScriptInputs {
  std::filesystem::path analysis_dir;
  const std::vector<TimedFrame>& frames;
  const nlohmann::json& transcript;
  const nlohmann::json& sessions;                      // array of GameSession objects
  const std::vector<nlohmann::json>& candidates;       // the candidates of the pass
  const nlohmann::json& event_timeline;                // the EventTimelineDocument of the pass
  const std::vector<std::string>& session_strategies;  // by session position
  double duration_sec = 1;                             // raised to at least 1
  std::string requested_strategy;
  uint64_t max_concurrency = 1;  // 0 counts as 1
  smart_clip::understanding::StageProgressSink progress;  // node-local fraction; empty: no reports
  smart_clip::understanding::JsonDocumentWriter write_json;
  std::function<bool()> is_cancelled;  // empty: never
  smart_clip::llm::LlmExecutionContext llm;  // the provider asked and the request services
};

// The stage document {"highlights": [...], "raw": {"sessions": [...]}, "summary": "..."}. A
// candidate whose scoring request fails is left out and recorded in "failed_candidates"
// ({"candidate", "reason", "session_index"} each, present only when one failed), unless the
// work was cancelled or paused meanwhile, which ends the stage with that failure.
std::expected<nlohmann::json, common::Error> generate_highlights_for_sessions(const HighlightScriptInputs& inputs);

// The scoring request of one batch to the provider of `llm`; the model's answer unchanged.
std::expected<nlohmann::json, common::Error> generate_highlights(
    const smart_clip::llm::LlmExecutionContext& llm, std::string_view request_name, std::string_view game_name,
    const nlohmann::json& sessions, const std::vector<nlohmann::json>& candidates, double duration_sec,
    const std::vector<TimedFrame>& frames, const nlohmann::json& transcript, const nlohmann::json& event_timeline,
    std::string_view candidate_strategy, std::string_view learned_highlight_prompt);

// The evidence object of a scoring request (sorted keys) and its context beats.
nlohmann::json highlight_scoring_evidence(std::string_view game_name, const nlohmann::json& sessions,
                                          const std::vector<nlohmann::json>& candidates, double duration_sec,
                                          const nlohmann::json& transcript, const nlohmann::json& event_timeline,
                                          std::string_view candidate_strategy);
nlohmann::json event_timeline_context(const nlohmann::json& event_timeline,
                                      const std::vector<nlohmann::json>& candidates);

// The fingerprint kept beside a batch file (the batch's candidates and the model).
std::string highlight_batch_fingerprint(const std::vector<nlohmann::json>& batch,
                                        const local_ai::llm::LlmProvider* provider);
// "session-SSS-batch-BBB.json" and "highlight_script_session_SSS_batch_BBB".
std::string highlight_batch_file_name(uint64_t session_number, uint64_t batch_number);
std::string highlight_batch_request_label(uint64_t session_number, uint64_t batch_number);

}  // namespace smart_clip::highlights
