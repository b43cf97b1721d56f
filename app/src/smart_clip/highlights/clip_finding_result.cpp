#include "smart_clip/highlights/clip_finding_result.hpp"

#include <algorithm>
#include <cmath>

#include "smart_clip/highlights/highlight_record.hpp"
#include "smart_clip/highlights/highlights.hpp"
#include "smart_clip/numeric.hpp"
#include "smart_clip/tuning.hpp"
#include "smart_clip/understanding/clip_understanding.hpp"

namespace smart_clip::highlights {

using nlohmann::json;

nlohmann::json LocalSmartClipOutput::serialize() const {
  return {{"status", status},
          {"reason", reason ? json(*reason) : json(nullptr)},
          {"game_name", game_name},
          {"sessions", sessions},
          {"candidates", candidates},
          {"event_timeline", event_timeline},
          {"highlights", highlights},
          {"highlight_raw", highlight_raw},
          {"single_clip_understanding", single_clip_understanding}};
}

void sort_candidates(std::vector<json>& candidates) {
  auto key = [](const json& c, std::string_view name) { return json_number_at(c, name).value_or(0.0); };
  std::stable_sort(candidates.begin(), candidates.end(), [&](const json& a, const json& b) {
    const int by_score = total_order_compare(key(b, "score"), key(a, "score"));
    if (by_score != 0) return by_score < 0;
    return total_less(key(a, "start_sec"), key(b, "start_sec"));
  });
}

json highlight_raw_of(const json& script) {
  if (script.is_object())
    if (auto it = script.find("raw"); it != script.end()) return *it;
  return json::object();
}

namespace {

LocalSmartClipOutput base_result(const AssemblyInputs& in, std::string status) {
  LocalSmartClipOutput out;
  out.status = std::move(status);
  out.game_name = in.game_name;
  out.sessions = in.public_sessions;
  return out;
}

// The highlights of a script in their clean form with stable identifiers.
std::vector<json> script_highlights(const AssemblyInputs& in, const json& script) {
  auto highlights = normalize_highlights(script, in.sessions, in.target_clip_duration_sec, in.duration_sec);
  assign_stable_highlight_ids(highlights, in.candidates);
  return highlights;
}

// A highlight's `id` when it is a string.
std::optional<std::string> id_of(const json& highlight) {
  if (!highlight.is_object()) return std::nullopt;
  auto it = highlight.find("id");
  if (it == highlight.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool same_highlight(const json& a, const json& b) {
  if (id_of(a) == id_of(b)) return true;
  return highlights_represent_same_window(a, b);
}

}  // namespace

LocalSmartClipOutput candidate_only_result(const AssemblyInputs& in, const std::vector<json>& pool,
                                           std::optional<size_t> limit) {
  const double picture_end = std::isfinite(in.duration_sec) ? std::max(in.duration_sec, 0.0) : 0.0;
  const ClipRules rules{.target_sec = in.target_clip_duration_sec.value_or(kDefaultBaseWindowSeconds),
                        .picture_start_sec = 0,
                        .picture_end_sec = picture_end};
  const ActivityCurve activity = ActivityCurve::from_pool(pool);
  auto highlights = moment_highlights({in.candidates, pool, activity}, rules, limit.value_or(in.candidates.size()), in.log);
  assign_stable_highlight_ids(highlights, in.candidates);
  LocalSmartClipOutput out = base_result(in, "completed");
  out.single_clip_understanding = smart_clip::understanding::build_single_clip_understanding(
      in.frames, in.sampled_frame_count, in.transcript, in.sessions, in.candidates, highlights);
  out.candidates = in.candidates;
  out.event_timeline = {
      {"schema_version", "local-smart-clip-v3"}, {"candidate_only", true}, {"candidates", json::array()}};
  out.highlights = std::move(highlights);
  out.highlight_raw = {{"candidate_only", true}};
  return out;
}

std::optional<LocalSmartClipOutput> priority_snapshot(const AssemblyInputs& in, size_t p, const json& timeline,
                                                      const json& script) {
  auto highlights = script_highlights(in, script);
  if (highlights.empty()) return std::nullopt;
  const size_t count = std::min(p, in.candidates.size());
  std::vector<json> priority(in.candidates.begin(), in.candidates.begin() + static_cast<std::ptrdiff_t>(count));
  LocalSmartClipOutput out = base_result(in, "running");
  out.single_clip_understanding = smart_clip::understanding::build_single_clip_understanding(
      in.frames, in.sampled_frame_count, in.transcript, in.sessions, priority, highlights);
  out.candidates = std::move(priority);
  out.event_timeline = timeline;
  out.highlights = std::move(highlights);
  out.highlight_raw = highlight_raw_of(script);
  return out;
}

LocalSmartClipOutput final_result(const AssemblyInputs& in, const json& timeline, const json& script,
                                  const LocalSmartClipOutput* priority) {
  auto highlights = script_highlights(in, script);
  if (priority) {
    for (const auto& mine : priority->highlights) {
      auto match = std::find_if(highlights.begin(), highlights.end(),
                                [&](const json& other) { return same_highlight(other, mine); });
      if (match != highlights.end())
        *match = mine;
      else
        highlights.push_back(mine);
    }
  }
  sort_highlights_by_score(highlights);
  LocalSmartClipOutput out = base_result(in, "completed");
  out.single_clip_understanding = smart_clip::understanding::build_single_clip_understanding(
      in.frames, in.sampled_frame_count, in.transcript, in.sessions, in.candidates, highlights);
  if (priority)
    smart_clip::understanding::merge_prepared_clip_understanding(out.single_clip_understanding,
                                                                 priority->single_clip_understanding);
  out.candidates = in.candidates;
  out.event_timeline = timeline;
  out.highlights = std::move(highlights);
  out.highlight_raw = highlight_raw_of(script);
  return out;
}

}  // namespace smart_clip::highlights
