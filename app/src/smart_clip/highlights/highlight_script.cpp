#include "smart_clip/highlights/highlight_script.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/internal_error.hpp"
#include "common/text/utf8.hpp"
#include "smart_clip/evidence/evidence_frames.hpp"
#include "smart_clip/evidence/transcript_evidence.hpp"
#include "smart_clip/games/game_config.hpp"
#include "smart_clip/highlights/highlight_grounding.hpp"
#include "smart_clip/highlights/highlight_record.hpp"
#include "smart_clip/highlights/highlight_selection.hpp"
#include "smart_clip/llm/answer_shapes.hpp"
#include "smart_clip/llm/llm_context.hpp"
#include "smart_clip/llm/llm_jpeg.hpp"
#include "smart_clip/llm/llm_request.hpp"
#include "smart_clip/llm/stage_fanout.hpp"
#include "smart_clip/numeric.hpp"
#include "smart_clip/understanding/event_types.hpp"
#include "smart_clip/understanding/understanding_prompts.hpp"

namespace smart_clip::highlights {

namespace {

using nlohmann::json;

constexpr uint64_t kMaxOutputTokens = 2048;
constexpr double kScoringTemperature = 0.2;
constexpr std::array<std::string_view, 6> kGuidanceKeys{"highlight_strategy_json",     "editing_methods_json",
                                                        "highlight_prompt_supplement", "editing_methods_supplement",
                                                        "highlight_guidance",          "editing_guidance"};

std::string padded(uint64_t number) { return smart_clip::understanding::item_number(number); }

std::vector<std::pair<double, double>> speech_windows(const std::vector<json>& candidates) {
  std::vector<std::pair<double, double>> out;
  for (const auto& c : candidates)
    out.emplace_back(json_number_at(c, "start_sec").value_or(0), json_number_at(c, "end_sec").value_or(0));
  return out;
}

json context_beat(const json& entry, const json& event, double start, double end) {
  const bool typed = event.contains("event_type") && event["event_type"].is_string();
  const std::string type =
      typed ? std::string(common::text::trim_white_space(event["event_type"].get_ref<const std::string&>())) : "other";
  const double confidence = json_number_at(event, "confidence").value_or(0);
  const json candidate =
      entry.contains("candidate") && entry["candidate"].is_object() ? entry["candidate"] : json::object();
  json beat = {
      {"start_sec", round_to(start, 3)},
      {"end_sec", round_to(end, 3)},
      {"event_type", type.empty() ? "other" : type},
      {"visual_evidence",
       event.contains("visual_evidence") && event["visual_evidence"].is_string() ? event["visual_evidence"] : json("")},
      {"asr_evidence",
       event.contains("asr_evidence") && event["asr_evidence"].is_string() ? event["asr_evidence"] : json("")},
      {"confidence", round_to(confidence, 4)},
      {"candidate_start_sec", candidate.contains("start_sec") ? candidate["start_sec"] : json(nullptr)},
      {"candidate_end_sec", candidate.contains("end_sec") ? candidate["end_sec"] : json(nullptr)}};
  if (auto moment = smart_clip::understanding::normalize_event_key_moment(event, type, start, end, confidence))
    beat["key_moment"] = *moment;
  return beat;
}

bool non_empty_string(const json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// The highlight items of a batch result: the array itself, `highlights` or `highlighted_candidates`.
const json* highlight_items(const json& result) {
  if (result.is_array()) return &result;
  for (std::string_view key : {"highlights", "highlighted_candidates"})
    if (result.is_object() && result.contains(key) && result[key].is_array()) return &result[key];
  return nullptr;
}

struct SessionBatchContext {
  const HighlightScriptInputs& inputs;
  uint64_t session_number = 1;
  std::string game_name;
  std::string guidance;
  std::string strategy;
  json session_list;
  std::filesystem::path batch_dir;
};

std::expected<json, common::Error> score_batch(const SessionBatchContext& session, uint64_t batch_number,
                                               const json& candidate) {
  const auto path = session.batch_dir / highlight_batch_file_name(session.session_number, batch_number);
  const std::vector<json> batch{candidate};
  const std::string fingerprint = highlight_batch_fingerprint(batch, session.inputs.llm.provider.get());
  if (auto stored = smart_clip::understanding::load_matching_answer(path, fingerprint);
      stored && highlight_items(*stored))
    return *stored;
  auto answer = generate_highlights(
      session.inputs.llm, highlight_batch_request_label(session.session_number, batch_number), session.game_name,
      session.session_list, batch, session.inputs.duration_sec, session.inputs.frames, session.inputs.transcript,
      session.inputs.event_timeline, session.strategy, session.guidance);
  if (!answer) return std::unexpected(answer.error());
  if (auto stored = smart_clip::understanding::store_answer(session.inputs.write_json, path, *answer, fingerprint);
      !stored)
    return std::unexpected(stored.error());
  return answer;
}

}  // namespace

std::string highlight_batch_fingerprint(const std::vector<json>& batch, const local_ai::llm::LlmProvider* provider) {
  return smart_clip::understanding::answer_fingerprint(json{{"candidates", batch}, {"stage", "highlight_script"}},
                                                       provider);
}

std::string highlight_batch_file_name(uint64_t session_number, uint64_t batch_number) {
  return "session-" + padded(session_number) + "-batch-" + padded(batch_number) + ".json";
}

std::string highlight_batch_request_label(uint64_t session_number, uint64_t batch_number) {
  return "highlight_script_session_" + padded(session_number) + "_batch_" + padded(batch_number);
}

json event_timeline_context(const json& event_timeline, const std::vector<json>& candidates) {
  std::vector<json> beats;
  if (!event_timeline.is_object() || !event_timeline.contains("candidates") || !event_timeline["candidates"].is_array())
    return json::array();
  for (const auto& entry : event_timeline["candidates"]) {
    if (!entry.is_object() || !entry.contains("events") || !entry["events"].is_array()) continue;
    for (const auto& event : entry["events"]) {
      auto start = json_number_at(event, "start_sec"), end = json_number_at(event, "end_sec");
      if (!start || !end || candidates.empty() || !(*start < *end)) continue;
      const bool overlaps = std::any_of(candidates.begin(), candidates.end(), [&](const json& c) {
        return *start <= json_number_at(c, "end_sec").value_or(0) && json_number_at(c, "start_sec").value_or(0) <= *end;
      });
      if (!overlaps) continue;
      json beat = context_beat(entry, event, *start, *end);
      const std::string trimmed_type =
          event.contains("event_type") && event["event_type"].is_string()
              ? std::string(common::text::trim_white_space(event["event_type"].get_ref<const std::string&>()))
              : std::string();
      auto kept = std::find_if(beats.begin(), beats.end(), [&](const json& b) {
        return !trimmed_type.empty() && b["start_sec"].is_number() && b["start_sec"] == beat["start_sec"] &&
               b["end_sec"].is_number() && b["end_sec"] == beat["end_sec"] && b["event_type"].is_string() &&
               b["event_type"] == trimmed_type;
      });
      if (kept == beats.end()) {
        beats.push_back(std::move(beat));
        continue;
      }
      if (!(kept->contains("key_moment") && (*kept)["key_moment"].is_object()) && beat.contains("key_moment"))
        (*kept)["key_moment"] = beat["key_moment"];
      if (json_number_at(beat, "confidence").value_or(0) > json_number_at(*kept, "confidence").value_or(0)) {
        (*kept)["confidence"] = beat["confidence"];
        if (non_empty_string(beat["visual_evidence"])) (*kept)["visual_evidence"] = beat["visual_evidence"];
        if (non_empty_string(beat["asr_evidence"])) (*kept)["asr_evidence"] = beat["asr_evidence"];
      }
    }
  }
  std::stable_sort(beats.begin(), beats.end(), [](const json& a, const json& b) {
    const double as = json_number_at(a, "start_sec").value_or(0), bs = json_number_at(b, "start_sec").value_or(0);
    if (as != bs) return as < bs;
    return json_number_at(a, "end_sec").value_or(0) < json_number_at(b, "end_sec").value_or(0);
  });
  return json(beats);
}

json highlight_scoring_evidence(std::string_view game_name, const json& sessions, const std::vector<json>& candidates,
                                double duration_sec, const json& transcript, const json& event_timeline,
                                std::string_view candidate_strategy) {
  json session_copies = json::array();
  if (sessions.is_array())
    for (const auto& session : sessions) {
      json copy = session;
      if (copy.is_object())
        for (std::string_view key : kGuidanceKeys) copy.erase(std::string(key));
      session_copies.push_back(std::move(copy));
    }
  json strategy_json = nullptr;
  if (sessions.is_array() && !sessions.empty() && sessions[0].is_object() &&
      sessions[0].contains("highlight_strategy_json"))
    strategy_json = sessions[0]["highlight_strategy_json"];
  const auto windows = speech_windows(candidates);
  return json{{"game_name", game_name},
              {"sessions", std::move(session_copies)},
              {"candidates", candidates},
              {"highlight_strategy_json", std::move(strategy_json)},
              {"event_timeline_context", event_timeline_context(event_timeline, candidates)},
              {"batch_asr_text", smart_clip::evidence::strict_asr_text_for_windows(transcript, windows)},
              {"batch_asr_segments", smart_clip::evidence::strict_asr_segments_for_windows(transcript, windows)},
              {"candidate_strategy", candidate_strategy},
              {"duration_sec", std::isfinite(duration_sec) ? json(duration_sec) : json(nullptr)}};
}

std::expected<json, common::Error> generate_highlights(const smart_clip::llm::LlmExecutionContext& llm,
                                                       std::string_view request_name, std::string_view game_name,
                                                       const json& sessions, const std::vector<json>& candidates,
                                                       double duration_sec, const std::vector<TimedFrame>& frames,
                                                       const json& transcript, const json& event_timeline,
                                                       std::string_view candidate_strategy,
                                                       std::string_view learned_highlight_prompt) {
  smart_clip::llm::LlmRequestServices& services = smart_clip::llm::services_of(llm);
  const json evidence = highlight_scoring_evidence(game_name, sessions, candidates, duration_sec, transcript,
                                                   event_timeline, candidate_strategy);
  smart_clip::llm::LlmContent content;
  const uint64_t budget = smart_clip::llm::llm_image_budget(smart_clip::llm::provider_of(llm));
  for (size_t i = 0; i < candidates.size(); ++i) {
    const double start = json_number_at(candidates[i], "start_sec").value_or(0);
    const double end = json_number_at(candidates[i], "end_sec").value_or(start);
    const auto chosen = smart_clip::evidence::select_window_frames(frames, budget, start, end);
    content.push_back(smart_clip::understanding::text_content_item(smart_clip::understanding::fill_prompt(
        smart_clip::understanding::kScoringCandidateLabel,
        {std::to_string(i + 1), smart_clip::understanding::fixed3(start), smart_clip::understanding::fixed3(end)})));
    content.push_back(
        smart_clip::understanding::text_content_item(std::string(smart_clip::understanding::kFrameTimestampsPrefix) +
                                                     smart_clip::understanding::frame_timestamps(chosen)));
    if (auto appended = smart_clip::llm::append_frames(services, content, chosen); !appended)
      return std::unexpected(appended.error());
  }
  std::string final_text = "Game: " + std::string(game_name) + "\nLearned highlight prompt:\n" +
                           std::string(learned_highlight_prompt) + "\n\nStructured highlight strategy and evidence:\n" +
                           evidence.dump() + "\n" +
                           std::string(smart_clip::understanding::kHighlightScoringInstruction);
  content.push_back(smart_clip::understanding::text_content_item(std::move(final_text)));
  auto answer = smart_clip::llm::call_json_with_policy(
      llm, request_name, smart_clip::understanding::kHighlightScoringSystem, std::move(content),
      smart_clip::understanding::highlight_scoring_schema(), kMaxOutputTokens, kScoringTemperature,
      {.response_validator = smart_clip::llm::validate_highlight_scoring_answer});
  if (!answer) return std::unexpected(answer.error());
  return json(*answer);
}

namespace {

// The scoring of a pass's candidates, session by session: a session's candidates are scored
// in waves of at most `max_concurrency` requests, each answer grounded against the candidate
// it answers and the session's highlights selected; the pass's highlights then get their
// minimum coverage and their order, and make the stage document with each session's raw
// answers.
class SessionHighlightScoring {
 public:
  SessionHighlightScoring(const HighlightScriptInputs& inputs, std::filesystem::path batch_dir)
      : inputs_(inputs),
        batch_dir_(std::move(batch_dir)),
        workers_(std::max<uint64_t>(inputs.max_concurrency, 1)),
        total_(std::max<size_t>(inputs.candidates.size(), 1)),
        keep_threshold_(keep_threshold_for_strategy(inputs.requested_strategy)),
        session_count_(inputs.sessions.is_array() ? inputs.sessions.size() : 0),
        raw_batches_(session_count_) {}

  std::expected<json, common::Error> run() {
    for (size_t p = 0; p < session_count_; ++p)
      if (auto scored = score_session(p); !scored) return std::unexpected(scored.error());
    apply_minimum_coverage(final_list_, std::move(pool_), inputs_.candidates.size() - failed_.size(),
                           std::max(inputs_.duration_sec, 1.0));
    sort_highlights_by_score(final_list_);
    return document();
  }

 private:
  // A session's answers and the candidates they answer, in the same order.
  struct SessionScores {
    std::vector<json> results;
    std::vector<json> candidates;
  };

  std::expected<void, common::Error> score_session(size_t p) {
    const SessionBatchContext context = session_context(p);
    SessionScores scores;
    if (auto scored = score_in_waves(context, candidates_of_session(p), scores); !scored)
      return std::unexpected(scored.error());
    const std::vector<json> grounded = ground_answers(scores, p);
    auto selected = select_session_highlights(grounded, scores.candidates, p, keep_threshold_, pool_);
    final_list_.insert(final_list_.end(), selected.begin(), selected.end());
    return {};
  }

  SessionBatchContext session_context(size_t p) const {
    const json& session = inputs_.sessions[p];
    return SessionBatchContext{inputs_,
                               p + 1,
                               session.contains("game_name") && session["game_name"].is_string()
                                   ? session["game_name"].get<std::string>()
                                   : "generic",
                               smart_clip::games::session_game_guidance(session),
                               p < inputs_.session_strategies.size() ? inputs_.session_strategies[p] : "sliding_window",
                               json::array({session}),
                               batch_dir_};
  }

  std::vector<json> candidates_of_session(size_t p) const {
    std::vector<json> out;
    for (const auto& candidate : inputs_.candidates)
      if (auto index = json_unsigned_at(candidate, "session_index"); index && *index == p) out.push_back(candidate);
    return out;
  }

  // The session's candidates scored a wave at a time, the progress reported after each wave.
  std::expected<void, common::Error> score_in_waves(const SessionBatchContext& context,
                                                    const std::vector<json>& candidates, SessionScores& scores) {
    for (size_t first = 0; first < candidates.size(); first += workers_) {
      const size_t last = std::min<size_t>(first + workers_, candidates.size());
      std::vector<json> wave(candidates.begin() + first, candidates.begin() + last);
      auto scored = smart_clip::llm::parallel_map_outcomes(
          inputs_.llm, wave, workers_, [this] { return interrupted(); },
          [&](size_t k, const json& candidate) { return score_batch(context, first + k + 1, candidate); });
      if (!scored) return std::unexpected(scored.error());
      take_wave(wave, *scored, context.session_number, scores);
      if (auto reported = report_scored(wave.size()); !reported) return std::unexpected(reported.error());
    }
    return {};
  }

  // A candidate whose scoring fails is recorded and dropped, unless the work was cancelled or
  // paused meanwhile: then its failure ends the stage.
  bool interrupted() const {
    return (inputs_.is_cancelled && inputs_.is_cancelled()) ||
           (inputs_.llm.services && inputs_.llm.services->is_work_paused());
  }

  void take_wave(const std::vector<json>& wave, std::vector<smart_clip::llm::StageItemOutcome>& outcomes,
                 uint64_t session_number, SessionScores& scores) {
    for (size_t k = 0; k < outcomes.size(); ++k) {
      auto& outcome = outcomes[k];
      if (!outcome) {
        failed_.push_back(
            json{{"candidate", wave[k]}, {"reason", outcome.error().message()}, {"session_index", session_number}});
        continue;
      }
      scores.results.push_back(std::move(*outcome));
      scores.candidates.push_back(wave[k]);
    }
  }

  std::expected<void, common::Error> report_scored(size_t count) {
    done_ += count;
    if (!inputs_.progress) return {};
    return inputs_.progress("Scoring highlight candidates " + std::to_string(done_) + "/" + std::to_string(total_),
                            std::min(1.0, double(done_) / double(total_)));
  }

  // Each answer's summary kept, its highlights grounded against the candidate it answers, and
  // the answer kept among the session's raw batches.
  std::vector<json> ground_answers(const SessionScores& scores, size_t p) {
    std::vector<json> grounded;
    for (size_t b = 0; b < scores.results.size(); ++b) {
      const json& result = scores.results[b];
      if (result.is_object() && result.contains("summary") && result["summary"].is_string() &&
          !common::text::trim_white_space(result["summary"].get_ref<const std::string&>()).empty())
        summaries_.push_back(result["summary"].get<std::string>());
      if (const json* items = highlight_items(result))
        for (const auto& item : *items)
          if (auto h = ground_highlight(item, {scores.candidates[b]}, inputs_.event_timeline, inputs_.transcript,
                                        keep_threshold_, p))
            grounded.push_back(std::move(*h));
      raw_batches_[p].push_back(result);
    }
    return grounded;
  }

  // The stage document: the highlights, each session's highlights and raw answers, the
  // answers' summaries joined, and the failed candidates when there are any.
  json document() {
    json sessions_out = json::array();
    for (size_t p = 0; p < session_count_; ++p) {
      json highlights = json::array();
      for (const auto& h : final_list_)
        if (auto index = json_unsigned_at(h, "session_index"); index && *index == p) highlights.push_back(h);
      sessions_out.push_back(
          json{{"session_index", p + 1},
               {"script", {{"highlights", std::move(highlights)}, {"raw_batches", raw_batches_[p]}}}});
    }
    std::string summary;
    for (size_t i = 0; i < summaries_.size(); ++i) summary += (i ? " " : "") + summaries_[i];
    json stage{{"highlights", final_list_}, {"raw", {{"sessions", std::move(sessions_out)}}}, {"summary", summary}};
    if (!failed_.empty()) stage["failed_candidates"] = std::move(failed_);
    return stage;
  }

  const HighlightScriptInputs& inputs_;
  const std::filesystem::path batch_dir_;
  const uint64_t workers_;
  const size_t total_;
  const double keep_threshold_;
  const size_t session_count_;
  size_t done_ = 0;
  std::vector<json> final_list_, pool_, failed_;
  std::vector<std::string> summaries_;
  std::vector<std::vector<json>> raw_batches_;
};

}  // namespace

std::expected<json, common::Error> generate_highlights_for_sessions(const HighlightScriptInputs& inputs) {
  auto batch_dir = inputs.analysis_dir / "highlight-script-batches";
  std::error_code ec;
  std::filesystem::create_directories(batch_dir, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  return SessionHighlightScoring(inputs, std::move(batch_dir)).run();
}

}  // namespace smart_clip::highlights
