#include "smart_clip/highlights/highlight_selection.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "smart_clip/highlights/highlight_record.hpp"
#include "smart_clip/numeric.hpp"
#include "smart_clip/understanding/understanding_io.hpp"

namespace smart_clip::highlights {

namespace {

using nlohmann::json;

constexpr double kLenientThreshold = 0.4;
constexpr double kStrictThreshold = 0.65;
constexpr size_t kSessionCap = 10;
constexpr double kStrongRank = 0.65;
constexpr double kCoverageSeconds = 300.0;
constexpr double kCoveredFraction = 0.5;
constexpr const char* kFallbackReason = "Retained to satisfy the minimum clip coverage for the source duration.";
constexpr const char* kFallbackDescription = "Selected from the strongest available local highlight signals.";

struct Window {
  double start = 0, end = 0;
  double duration() const { return end - start; }
};

Window window_of(const json& item) {
  const double start = json_number_at(item, "start_sec").value_or(0);
  return {start, json_number_at(item, "end_sec").value_or(start)};
}

std::string joined_text(const std::string& a, const std::string& b) {
  if (b.empty() || a.find(b) != std::string::npos) return a;
  if (a.empty()) return b;
  return a + "; " + b;
}

bool covers(const json& highlight, const json& candidate) {
  const Window h = window_of(highlight), c = window_of(candidate);
  if (!(h.end > h.start)) return false;
  const double overlap = std::max(0.0, std::min(h.end, c.end) - std::max(h.start, c.start));
  return overlap / std::max(1e-9, std::min(h.duration(), c.duration())) >= kCoveredFraction;
}

}  // namespace

double keep_threshold_for_strategy(std::string_view requested_strategy) {
  std::string strategy = common::text::to_lower_ascii(common::text::trim_white_space(requested_strategy));
  if (strategy.empty() || strategy == "legacy_generic") strategy = "sliding_window";
  return strategy == "sliding_window" || strategy == "auto" ? kLenientThreshold : kStrictThreshold;
}

double highlight_keep_value(const json& highlight) {
  if (auto v = json_number_at(highlight, "highlight_score")) return *v;
  return json_number_at(highlight, "score").value_or(0);
}

json fallback_highlight(const json& candidate, uint64_t session_position) {
  auto score = json_number_at(candidate, "score");
  auto confidence = json_number_at(candidate, "confidence");
  std::string description = kFallbackDescription;
  const char* description_key = candidate.contains("evidence_summary") ? "evidence_summary" : "reason";
  if (auto it = candidate.find(description_key);
      it != candidate.end() && it->is_string() &&
      !common::text::trim_white_space(it->get_ref<const std::string&>()).empty())
    description = it->get<std::string>();
  json out = {{"start_sec", candidate.contains("start_sec") ? candidate["start_sec"] : json(nullptr)},
              {"end_sec", candidate.contains("end_sec") ? candidate["end_sec"] : json(nullptr)},
              {"highlight_score", clamp01(score.value_or(0))},
              {"confidence", clamp01(confidence ? *confidence : score.value_or(0))},
              {"highlight_type", candidate.contains("highlight_type") && candidate["highlight_type"].is_string()
                                     ? candidate["highlight_type"]
                                     : json("candidate")},
              {"title", candidate.contains("title") && candidate["title"].is_string() ? candidate["title"]
                                                                                      : json("Gameplay Highlight")},
              {"description", description},
              {"reason", kFallbackReason},
              {"timeline", candidate.contains("timeline") && candidate["timeline"].is_array() ? candidate["timeline"]
                                                                                              : json::array()},
              {"source_events", candidate.contains("source_events") && candidate["source_events"].is_array()
                                    ? candidate["source_events"]
                                    : json::array()},
              {"session_index", session_position}};
  return enrich_highlight_detail(std::move(out));
}

json merge_highlights(const json& last, const json& incoming) {
  const bool incoming_base = highlight_score(incoming) > highlight_score(last);
  const json& base = incoming_base ? incoming : last;
  const json& other = incoming_base ? last : incoming;
  json merged = base;
  const double start =
      std::min(json_number_at(last, "start_sec").value_or(0), json_number_at(incoming, "start_sec").value_or(0));
  const double end =
      std::max(json_number_at(last, "end_sec").value_or(0), json_number_at(incoming, "end_sec").value_or(0));
  merged["start_sec"] = start;
  merged["end_sec"] = end;
  merged["time_range"] = time_range_label(start, end);
  for (std::string_view key : {"highlight_score", "score", "confidence"})
    if (last.contains(key) || incoming.contains(key))
      merged[key] = std::max(json_number_at(last, key).value_or(0), json_number_at(incoming, key).value_or(0));
  for (std::string_view key : {"reason", "evidence_summary"})
    merged[key] = joined_text(smart_clip::understanding::trimmed_string_at(base, key),
                              smart_clip::understanding::trimmed_string_at(other, key));
  return merged;
}

uint64_t coverage_target(size_t candidate_count, double duration_sec) {
  if (candidate_count == 0) return 0;
  const double wanted = std::ceil(std::max(duration_sec, 0.0) / kCoverageSeconds);
  const uint64_t clips = std::isfinite(wanted) && wanted > 1 ? static_cast<uint64_t>(std::min(wanted, 1e15)) : 1;
  return std::min<uint64_t>(candidate_count, std::max<uint64_t>(1, clips));
}

std::vector<json> select_session_highlights(const std::vector<json>& grounded,
                                            const std::vector<json>& session_candidates, uint64_t session_position,
                                            double keep_threshold, std::vector<json>& pool) {
  std::vector<json> covering = grounded;
  for (const auto& candidate : session_candidates) {
    const bool covered =
        std::any_of(covering.begin(), covering.end(), [&](const json& h) { return covers(h, candidate); });
    if (covered) continue;
    auto s = json_number_at(candidate, "start_sec"), e = json_number_at(candidate, "end_sec");
    if (!s || !e || !(*e > *s)) continue;
    covering.push_back(fallback_highlight(candidate, session_position));
  }
  pool.insert(pool.end(), covering.begin(), covering.end());

  std::vector<json> kept;
  for (const auto& h : grounded)
    if (!(highlight_keep_value(h) < keep_threshold)) kept.push_back(h);
  std::stable_sort(kept.begin(), kept.end(),
                   [](const json& a, const json& b) { return total_less(window_of(a).start, window_of(b).start); });
  std::vector<json> merged;
  for (auto& h : kept) {
    if (!merged.empty() && json_number_at(merged.back(), "end_sec").value_or(0) > window_of(h).start)
      merged.back() = merge_highlights(merged.back(), h);
    else
      merged.push_back(std::move(h));
  }
  sort_highlights_by_score(merged);
  if (merged.size() >= kSessionCap) {
    const size_t strong =
        std::count_if(merged.begin(), merged.end(), [](const json& h) { return highlight_score(h) >= kStrongRank; });
    merged.resize(std::min(merged.size(), std::max(kSessionCap, strong)));
  }
  return merged;
}

void apply_minimum_coverage(std::vector<json>& final_list, std::vector<json> pool, size_t candidate_count,
                            double duration_sec) {
  const uint64_t target = coverage_target(candidate_count, duration_sec);
  if (pool.size() >= 2) sort_highlights_by_score(pool);
  for (auto& entry : pool) {
    if (final_list.size() >= target) break;
    const bool seen = std::any_of(final_list.begin(), final_list.end(),
                                  [&](const json& h) { return highlights_represent_same_window(entry, h); });
    if (!seen) final_list.push_back(std::move(entry));
  }
}

}  // namespace smart_clip::highlights
