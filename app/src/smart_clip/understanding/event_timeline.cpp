#include "smart_clip/understanding/event_timeline.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "common/internal_error.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "smart_clip/evidence/evidence_frames.hpp"
#include "smart_clip/evidence/transcript_evidence.hpp"
#include "smart_clip/games/game_config.hpp"
#include "smart_clip/llm/answer_shapes.hpp"
#include "smart_clip/llm/llm_jpeg.hpp"
#include "smart_clip/llm/llm_request.hpp"
#include "smart_clip/llm/stage_fanout.hpp"
#include "smart_clip/numeric.hpp"
#include "smart_clip/understanding/event_types.hpp"
#include "smart_clip/understanding/understanding_prompts.hpp"

namespace smart_clip::understanding {

namespace {

using nlohmann::json;

constexpr double kConfirmedKeyMomentConfidence = 0.65;
constexpr double kFocusSeconds = 12.0;
constexpr double kFocusStepSeconds = 0.5;
constexpr size_t kMaxFocusedFrames = 48;
constexpr int kFocusedFrameLongSide = 1280;
constexpr uint64_t kMaxOutputTokens = 2048;
constexpr double kLocalizationTemperature = 0.1;
constexpr double kRepairTemperature = 0.0;

constexpr std::array<std::string_view, 9> kDecisiveWords{"kill",      "eliminat", "knock", "finish", "squad wipe",
                                                         "team wipe", "death",    "died",  "downed"};

std::optional<uint64_t> session_number(const json& candidate) { return json_unsigned_at(candidate, "session_index"); }

std::pair<double, double> candidate_window(const json& candidate) {
  double lo = json_number_at(candidate, "start_sec").value_or(0);
  double hi = json_number_at(candidate, "end_sec").value_or(lo);
  return {lo, hi};
}

std::string task_label(const std::filesystem::path& analysis_dir) {
  auto name = analysis_dir.filename();
  if (name.empty()) name = analysis_dir.parent_path().filename();
  const std::string text = name.string();
  return text.empty() || !common::text::is_valid_utf8(text) ? "unknown" : text;
}

// "event-<0-based index, 3 digits>-<time, 3 decimals, 12 characters>.jpg".
std::string focused_frame_name(size_t event_index, double time_sec) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "event-%s-%012.3f.jpg", item_number(event_index).c_str(), time_sec);
  return buffer;
}

std::pair<double, double> focus_window(const TimelineEvent& event, double lo, double hi) {
  const double s = event.start_sec, e = event.end_sec;
  if (e - s > kFocusSeconds) return {std::max(e - kFocusSeconds, lo), std::min(e, hi)};
  return {s, e};
}

}  // namespace

json TimelineEvent::to_json() const {
  json out = {{"start_sec", start_sec},
              {"end_sec", end_sec},
              {"event_type", event_type},
              {"visual_evidence", visual_evidence},
              {"asr_evidence", asr_evidence},
              {"confidence", confidence},
              {"key_moment_verified", key_moment_verified}};
  if (key_moment) out["key_moment"] = *key_moment;
  return out;
}

json CandidateTimeline::to_json() const {
  json list = json::array();
  for (const auto& event : events) list.push_back(event.to_json());
  return json{{"candidate", candidate},
              {"candidate_index", candidate_index},
              {"events", std::move(list)},
              {"session_index", session_index}};
}

json EventTimelineDocument::to_json() const {
  json document{{"candidates", candidates}, {"schema_version", kEventTimelineSchemaVersion}};
  if (!failed_candidates.empty()) document["failed_candidates"] = failed_candidates;
  return document;
}

std::vector<TimelineEvent> normalize_timeline_events(const json& candidate, const std::vector<json>& raw_events) {
  const auto [lo, hi] = candidate_window(candidate);
  std::vector<TimelineEvent> out;
  for (const auto& raw : raw_events) {
    auto raw_start = number(raw, "start_sec"), raw_end = number(raw, "end_sec");
    if (!raw_start || !raw_end) continue;
    const double start = clamp_range(*raw_start, lo, hi);
    const double end = clamp_range(*raw_end, start, hi);
    if (!(end > start)) continue;
    TimelineEvent event;
    auto type_it = raw.find("event_type");
    event.event_type = canonical_event_type(type_it != raw.end() && type_it->is_string()
                                                ? std::string_view(type_it->get_ref<const std::string&>())
                                                : std::string_view("other"));
    const double confidence = clamp01(number(raw, "confidence").value_or(0));
    event.key_moment = normalize_event_key_moment(raw, event.event_type, start, end, confidence);
    event.start_sec = round_to(start, 3);
    event.end_sec = round_to(end, 3);
    event.visual_evidence = trimmed_string_at(raw, "visual_evidence");
    event.asr_evidence = trimmed_string_at(raw, "asr_evidence");
    event.confidence = round_to(confidence, 4);
    event.key_moment_verified = event.key_moment.has_value();
    out.push_back(std::move(event));
  }
  return out;
}

bool event_needs_repair(const TimelineEvent& event) {
  bool decisive_looking = is_decisive_event_type(event.event_type);
  if (!decisive_looking && (event.event_type == "combat" || event.event_type == "other")) {
    const std::string lowered = common::text::to_lower_ascii(event.visual_evidence + " " + event.asr_evidence);
    decisive_looking = std::any_of(kDecisiveWords.begin(), kDecisiveWords.end(),
                                   [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
  }
  if (!decisive_looking) return false;
  if (!event.key_moment || !event.key_moment->is_object()) return true;
  auto time = number(*event.key_moment, "time_sec");
  auto confidence = number(*event.key_moment, "confidence");
  const bool confirmed = time && *time >= event.start_sec && *time <= event.end_sec && confidence &&
                         *confidence >= kConfirmedKeyMomentConfidence;
  return !confirmed;
}

void apply_key_moment_repairs(std::vector<TimelineEvent>& events, const json& answer) {
  if (!answer.is_object() || !answer.contains("repairs") || !answer["repairs"].is_array()) return;
  for (const auto& item : answer["repairs"]) {
    if (!item.is_object()) continue;
    auto index_it = item.find("event_index");
    if (index_it == item.end() || !index_it->is_number_integer()) continue;
    if (index_it->is_number_unsigned() ? false : index_it->get<int64_t>() < 0) continue;
    const uint64_t index =
        index_it->is_number_unsigned() ? index_it->get<uint64_t>() : static_cast<uint64_t>(index_it->get<int64_t>());
    if (index >= events.size()) continue;
    TimelineEvent& event = events[index];
    auto flag = item.find("is_decisive_event");
    if (flag != item.end() && flag->is_boolean() && flag->get<bool>()) {
      auto type_it = item.find("event_type");
      const std::string type = canonical_event_type(type_it != item.end() && type_it->is_string()
                                                        ? std::string_view(type_it->get_ref<const std::string&>())
                                                        : std::string_view("other"));
      auto time = number(item, "time_sec");
      if (!time) continue;
      const double confidence = number(item, "confidence").value_or(0);
      if (!is_decisive_event_type(type) || !(confidence >= kConfirmedKeyMomentConfidence) ||
          !(event.start_sec <= *time && *time <= event.end_sec))
        continue;
      event.event_type = type;
      event.key_moment_verified = true;
      // A confidence above 1 is the model's overstatement; the record holds 0..1.
      event.key_moment = json{{"time_sec", *time},
                              {"type", type},
                              {"label", key_moment_label(type)},
                              {"confidence", std::min(confidence, 1.0)},
                              {"evidence", item.contains("evidence") ? item["evidence"] : json::array()}};
    } else if (is_decisive_event_type(event.event_type)) {
      event.event_type = "combat";
    }
  }
}

std::expected<std::vector<TimelineEvent>, common::Error> normalize_and_repair_events(
    const EventRepairInputs& inputs, const std::vector<json>& raw_events) {
  std::vector<TimelineEvent> events = normalize_timeline_events(inputs.candidate, raw_events);
  std::vector<size_t> needing;
  for (size_t i = 0; i < events.size(); ++i)
    if (event_needs_repair(events[i])) needing.push_back(i);
  if (needing.empty()) return events;

  const auto [lo, hi] = candidate_window(inputs.candidate);
  const auto frame_dir =
      inputs.repair_dir / "event-timeline-repair" / ("candidate-" + item_number(inputs.position + 1));
  std::error_code ec;
  std::filesystem::create_directories(frame_dir, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));

  const ThumbnailExtractor extract = inputs.extract_thumbnail ? inputs.extract_thumbnail : media_thumbnail_extractor();
  std::vector<TimedFrame> focused;
  bool extraction_failed = false;
  for (size_t index : needing) {
    const auto [a, b] = focus_window(events[index], lo, hi);
    for (double t = a; t <= b && focused.size() < kMaxFocusedFrames && !extraction_failed; t += kFocusStepSeconds) {
      const auto path = frame_dir / focused_frame_name(index, t);
      if (!std::filesystem::exists(path, ec)) {
        if (!extract(inputs.source_video, path, t, kFocusedFrameLongSide)) {
          extraction_failed = true;
          break;
        }
      }
      focused.push_back({t, path.string()});
    }
    if (extraction_failed) break;
  }
  if (extraction_failed || focused.empty()) {
    focused.clear();
    for (const auto& frame : inputs.frames)
      for (size_t index : needing) {
        const auto [a, b] = focus_window(events[index], lo, hi);
        if (frame.time_sec >= a && frame.time_sec <= b) {
          focused.push_back(frame);
          break;
        }
      }
  }
  const std::vector<TimedFrame> chosen = smart_clip::evidence::select_frames_by_visual_evidence(
      focused, smart_clip::llm::llm_image_budget(smart_clip::llm::provider_of(inputs.llm)));
  if (chosen.empty()) return events;

  json asked = json::array();
  for (size_t index : needing) asked.push_back(json{{"event", events[index].to_json()}, {"event_index", index}});
  const auto answer_path = inputs.candidate_dir / "key-moment-repair.json";
  const std::string fingerprint =
      answer_fingerprint(json{{"candidate", inputs.candidate}, {"events", asked}}, inputs.llm.provider.get());
  std::optional<json> answer = load_matching_answer(answer_path, fingerprint);
  if (!answer || !answer->is_object() || !answer->contains("repairs") || !(*answer)["repairs"].is_array()) {
    smart_clip::llm::LlmContent content;
    if (auto appended = smart_clip::llm::append_frames(smart_clip::llm::services_of(inputs.llm), content, chosen);
        !appended)
      return std::unexpected(appended.error());
    content.push_back(
        text_content_item(fill_prompt(kKeyMomentRepairInstruction, {frame_timestamps(chosen), asked.dump()})));
    auto reply = smart_clip::llm::call_json_with_policy(
        inputs.llm, "key_moment_repair_candidate_" + item_number(inputs.position + 1), kKeyMomentRepairSystem,
        std::move(content), key_moment_repair_schema(), kMaxOutputTokens, kRepairTemperature, {});
    if (!reply) return std::unexpected(reply.error());
    answer = json(*reply);
    if (auto stored = store_answer(inputs.write_json, answer_path, *answer, fingerprint); !stored)
      return std::unexpected(stored.error());
  }
  apply_key_moment_repairs(events, *answer);
  return events;
}

std::expected<std::vector<json>, common::Error> localization_answer_events(const json& answer, size_t position) {
  if (answer.is_array()) return answer.get<std::vector<json>>();
  if (answer.is_object() && answer.contains("events") && answer["events"].is_array())
    return answer["events"].get<std::vector<json>>();
  return std::unexpected(
      common::Error::invalid_input("Event timeline candidate " + std::to_string(position + 1) + " returned " +
                                   smart_clip::llm::json_shape(nlohmann::ordered_json(answer)) +
                                   "; expected an object with an events array or a top-level event array"));
}

std::string localization_answer_fingerprint(const json& candidate, const local_ai::llm::LlmProvider* provider) {
  return answer_fingerprint(json{{"candidate", candidate}, {"stage", "localization"}}, provider);
}

std::expected<json, common::Error> localize_candidate(const EventLocalizationInputs& inputs, size_t position) {
  const json& candidate = inputs.candidates.at(position);
  const local_ai::llm::LlmProvider& provider = smart_clip::llm::provider_of(inputs.llm);
  const double start = json_number_at(candidate, "start_sec").value_or(0);
  const double end =
      json_number_at(candidate, "end_sec").value_or(start + smart_clip::llm::llm_default_window_seconds(provider));
  const std::string game = candidate.contains("game_name") && candidate["game_name"].is_string()
                               ? candidate["game_name"].get<std::string>()
                               : "generic";
  const auto session = session_number(candidate);
  const bool has_session = session && inputs.sessions.is_array() && *session < inputs.sessions.size();
  const std::string guidance =
      smart_clip::games::session_game_guidance(has_session ? inputs.sessions[*session] : candidate);

  CandidateTimeline timeline;
  timeline.candidate = candidate;
  timeline.session_index = session.value_or(0) + 1;
  timeline.candidate_index = 0;
  for (size_t i = 0; i <= position; ++i)
    if (session_number(inputs.candidates[i]).value_or(0) == session.value_or(0)) ++timeline.candidate_index;

  const auto folder = inputs.analysis_dir / "event-timeline" / ("candidate-" + item_number(position + 1));
  const auto timeline_path = folder / "timeline.json";
  const std::string timeline_fingerprint = answer_fingerprint(
      json{{"candidate", candidate}, {"candidate_index", timeline.candidate_index}, {"stage", "timeline"}}, &provider);
  if (auto stored = load_matching_answer(timeline_path, timeline_fingerprint)) return *stored;

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));

  const std::vector<TimedFrame> frames = smart_clip::evidence::select_window_frames(
      inputs.frames, smart_clip::llm::llm_image_budget(provider), start, end);
  smart_clip::llm::LlmContent content;
  content.push_back(text_content_item(std::string(kFrameTimestampsPrefix) + frame_timestamps(frames)));
  smart_clip::llm::LlmRequestServices& services = smart_clip::llm::services_of(inputs.llm);
  if (auto appended = smart_clip::llm::append_frames(services, content, frames); !appended)
    return std::unexpected(appended.error());
  const json evidence = {
      {"asr_segments", smart_clip::evidence::strict_asr_segments_for_windows(inputs.transcript, {{start, end}})},
      {"candidate", candidate}};
  content.push_back(text_content_item(fill_prompt(kEventLocalizationInstruction, {game, guidance, evidence.dump()})));

  const auto raw_path = folder / "raw-localization.json";
  const std::string raw_fingerprint = localization_answer_fingerprint(candidate, &provider);
  std::optional<json> answer = load_matching_answer(raw_path, raw_fingerprint);
  if (answer && !answer->is_array() &&
      !(answer->is_object() && answer->contains("events") && (*answer)["events"].is_array()))
    answer.reset();
  if (!answer) {
    auto reply = smart_clip::llm::call_json_with_policy(
        inputs.llm, "event_timeline_candidate_" + item_number(position + 1), kEventLocalizationSystem,
        std::move(content), event_localization_schema(), kMaxOutputTokens, kLocalizationTemperature,
        {.response_validator = smart_clip::llm::validate_event_localization_answer});
    if (!reply) return std::unexpected(reply.error());
    answer = json(*reply);
    if (auto stored = store_answer(inputs.write_json, raw_path, *answer, raw_fingerprint); !stored)
      return std::unexpected(stored.error());
  }
  auto raw_events = localization_answer_events(*answer, position);
  if (!raw_events) return std::unexpected(raw_events.error());
  if (answer->is_array())
    services.write_line("warn", "llm-response-contract",
                        "normalized top-level event array task_id=" + task_label(inputs.analysis_dir) +
                            " candidate_index=" + std::to_string(position + 1) + " expected_shape=object(events)");

  EventRepairInputs repair{inputs.source_video, inputs.repair_dir,        inputs.frames, candidate, position, folder,
                           inputs.write_json,   inputs.extract_thumbnail, inputs.llm};
  auto events = normalize_and_repair_events(repair, *raw_events);
  if (!events) return std::unexpected(events.error());
  timeline.events = std::move(*events);
  json entry = timeline.to_json();
  if (auto stored = store_answer(inputs.write_json, timeline_path, entry, timeline_fingerprint); !stored)
    return std::unexpected(stored.error());
  return entry;
}

json failed_candidate_record(const json& candidate, size_t position, const std::string& reason) {
  return json{{"candidate", candidate}, {"candidate_number", position + 1}, {"reason", reason}};
}

std::expected<EventTimelineDocument, common::Error> localize_events(const EventLocalizationInputs& inputs) {
  // A candidate that fails is recorded and dropped, unless the work was cancelled or paused
  // meanwhile: then its failure ends the stage.
  const auto interrupted = [&inputs] {
    return (inputs.is_cancelled && inputs.is_cancelled()) ||
           (inputs.llm.services && inputs.llm.services->is_work_paused());
  };
  std::error_code ec;
  std::filesystem::create_directories(inputs.analysis_dir / "event-timeline", ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  const size_t n = inputs.candidates.size();
  const size_t w = std::max<uint64_t>(inputs.max_concurrency, 1);
  EventTimelineDocument document;
  for (size_t s = 0; s < n; s += w) {
    if (inputs.is_cancelled && inputs.is_cancelled()) return std::unexpected(common::Error::cancelled());
    const size_t last = std::min(s + w, n);
    if (inputs.progress) {
      const double fraction = clamp01(inputs.progress_base +
                                      std::min(double(s) / double(std::max<size_t>(n, 1)), 1.0) * inputs.progress_span);
      auto reported = inputs.progress(
          "Localizing event timelines " + std::to_string(s + 1) + "-" + std::to_string(last) + "/" + std::to_string(n),
          fraction);
      if (!reported) return std::unexpected(reported.error());
    }
    std::vector<json> batch(inputs.candidates.begin() + s, inputs.candidates.begin() + last);
    auto outcomes = smart_clip::llm::parallel_map_outcomes(
        inputs.llm, batch, inputs.max_concurrency, interrupted,
        [&](size_t k, const json&) { return localize_candidate(inputs, s + k); });
    if (!outcomes) return std::unexpected(outcomes.error());
    for (size_t k = 0; k < outcomes->size(); ++k) {
      auto& outcome = (*outcomes)[k];
      if (outcome)
        document.candidates.push_back(std::move(*outcome));
      else
        document.failed_candidates.push_back(failed_candidate_record(batch[k], s + k, outcome.error().message()));
    }
  }
  return document;
}

}  // namespace smart_clip::understanding
