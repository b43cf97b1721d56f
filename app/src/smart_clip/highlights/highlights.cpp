#include "smart_clip/highlights/highlights.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <tuple>
#include <vector>

#include "common/text/text.hpp"
#include "smart_clip/discovery/candidate_fields.hpp"
#include "smart_clip/highlights/highlight_record.hpp"
#include "smart_clip/numeric.hpp"
#include "smart_clip/precision/precision_payload.hpp"
#include "smart_clip/tuning.hpp"

namespace smart_clip::highlights {

using nlohmann::json;

namespace {

// Keys carried unchanged into a clean highlight when the model's highlight has them.
constexpr const char* kCopiedKeys[] = {
    "time_range", "source_events",  "key_moment", "key_moments",    "key_moment_validation",
    "events",     "visual_regions", "regions",    "motion_profile", "reaction_windows"};
// Guidance texts that stay inside the program: prompts read them, documents leave them out.
constexpr const char* kPrivateGameKeys[] = {"highlight_strategy_json",     "editing_methods_json",
                                            "highlight_prompt_supplement", "editing_methods_supplement",
                                            "highlight_guidance",          "editing_guidance"};
constexpr double kMinimumHighlightSeconds = 1.0;

// A finite JSON number; NaN and infinities (never in parsed text) count as missing too.
std::optional<double> finite_number_at(const json& object, std::string_view key) {
  auto value = json_number_at(object, key);
  if (value && std::isnan(*value)) return std::nullopt;
  return value;
}

// A non-negative whole JSON number.
std::optional<uint64_t> whole_number_at(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if (v >= 0) return static_cast<uint64_t>(v);
    return std::nullopt;
  }
  if (it->is_number_float()) {
    double v = it->get<double>();
    if (std::isfinite(v) && v >= 0 && v == std::floor(v) && v < 1.8e19) return static_cast<uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::string> string_at(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

int64_t milliseconds(double seconds) {
  if (!std::isfinite(seconds)) return 0;
  return std::llround(std::clamp(seconds * 1000.0, -9.0e18, 9.0e18));
}

std::string padded(uint64_t value, int digits) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%0*llu", digits, static_cast<unsigned long long>(value));
  return buffer;
}
std::string padded_signed(int64_t value, int digits) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%0*lld", digits, static_cast<long long>(value));
  return buffer;
}

// The window widened to the target length, in whole milliseconds; unchanged when it is long
// enough already.
std::pair<double, double> widen_to_target(double start, double end, double target, double duration) {
  const int64_t length = milliseconds(duration);
  const int64_t wanted = std::min(milliseconds(target), length);
  const int64_t s = milliseconds(start);
  const int64_t e = milliseconds(end);
  if (e - s >= wanted) return {start, end};
  const int64_t shortfall = wanted - (e - s);
  const int64_t half = shortfall / 2;
  int64_t new_start = std::max<int64_t>(s - half, 0);
  int64_t new_end = std::min(e + (shortfall - half), length);
  const int64_t missing = wanted - (new_end - new_start);
  if (missing > 0) {
    if (s > half)
      new_start = std::max<int64_t>(new_start - missing, 0);  // the end was stopped at the video's end
    else
      new_end = std::min(new_end + missing, length);
  }
  return {static_cast<double>(new_start) / 1000.0, static_cast<double>(new_end) / 1000.0};
}

// The session a highlight belongs to: its own valid index, else the one it overlaps most
// (the later on a tie), else 0.
uint64_t session_of(const json& h, double start, double end, const std::vector<json>& sessions) {
  if (auto index = whole_number_at(h, "session_index"); index && *index < sessions.size()) return *index;
  uint64_t best = 0;
  double best_overlap = 0;
  for (size_t i = 0; i < sessions.size(); ++i) {
    auto s = finite_number_at(sessions[i], "start_sec");
    auto e = finite_number_at(sessions[i], "end_sec");
    if (!s || !e) continue;
    const double overlap = std::min(end, *e) - std::max(start, *s);
    if (overlap > 0 && overlap >= best_overlap) {
      best_overlap = overlap;
      best = i;
    }
  }
  return best;
}

double clamped_score(const json& h, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys)
    if (auto value = finite_number_at(h, key)) return clamp01(*value);
  return 0.0;
}

std::optional<json> normalize_one(const json& h, size_t position, const std::vector<json>& sessions,
                                  std::optional<double> target, double duration) {
  auto raw_start = finite_number_at(h, "start_sec");
  auto raw_end = finite_number_at(h, "end_sec");
  if (!raw_start || !raw_end) return std::nullopt;
  double start = std::clamp(*raw_start, 0.0, duration);
  double end = std::clamp(*raw_end, start, duration);
  if (end - start < kMinimumHighlightSeconds) return std::nullopt;
  if (target && std::isfinite(*target)) std::tie(start, end) = widen_to_target(start, end, *target, duration);

  json out = json::object();
  out["id"] = string_at(h, "id").value_or("clip-" + padded(position + 1, 3));
  out["start_sec"] = start;
  out["end_sec"] = end;
  const double score = clamped_score(h, {"highlight_score", "score"});
  out["score"] = score;
  out["highlight_score"] = score;
  out["confidence"] = clamped_score(h, {"confidence"});
  out["title"] = common::text::trimmed(string_at(h, "title").value_or(""));
  auto description = string_at(h, "description");
  if (!description) description = string_at(h, "reason");
  out["description"] = common::text::trimmed(description.value_or(""));
  out["reason"] = string_at(h, "reason").value_or("");
  out["highlight_type"] = string_at(h, "highlight_type").value_or("gameplay");
  out["evidence_summary"] = h.contains("evidence_summary") ? h["evidence_summary"] : json("");
  out["timeline"] = h.contains("timeline") ? h["timeline"] : json::array();
  out["session_index"] = session_of(h, start, end, sessions);
  out["candidate_index"] = whole_number_at(h, "candidate_index").value_or(0);
  for (const char* key : kCopiedKeys)
    if (auto it = h.find(key); it != h.end()) out[key] = *it;
  if (auto it = h.find("share_copy"); it != h.end())
    if (auto share = smart_clip::precision::normalize_share_copy(&*it)) out["share_copy"] = std::move(*share);
  return out;
}

}  // namespace

std::vector<json> normalize_highlights(const json& script, const std::vector<json>& sessions,
                                       std::optional<double> target_clip_duration_sec, double duration_sec) {
  std::vector<json> out;
  if (!script.is_object()) return out;
  auto it = script.find("highlights");
  if (it == script.end() || !it->is_array()) return out;
  const double duration = std::isfinite(duration_sec) ? std::max(duration_sec, 0.0) : 0.0;
  for (size_t i = 0; i < it->size(); ++i)
    if (auto h = normalize_one((*it)[i], i, sessions, target_clip_duration_sec, duration)) out.push_back(std::move(*h));
  return out;
}

void assign_stable_highlight_ids(std::vector<json>& highlights, const std::vector<json>& candidates) {
  std::vector<uint64_t> per_candidate(candidates.size(), 0);
  uint64_t unmatched = 0;
  for (auto& highlight : highlights) {
    const double start = finite_number_at(highlight, "start_sec").value_or(0.0);
    const double end = finite_number_at(highlight, "end_sec").value_or(start);
    std::optional<size_t> best;
    double best_overlap = 0;
    for (size_t b = 0; b < candidates.size(); ++b) {
      auto cs = finite_number_at(candidates[b], "start_sec");
      auto ce = finite_number_at(candidates[b], "end_sec");
      if (!cs || !ce) continue;
      const double overlap = std::max(0.0, std::min(end, *ce) - std::max(start, *cs));
      if (overlap > best_overlap) {
        best_overlap = overlap;
        best = b;
      }
    }
    std::string id;
    if (best) {
      const uint64_t count = ++per_candidate[*best];
      id = "clip-" + padded(*best + 1, 3);
      if (count > 1) id += "-" + padded(count, 2);
    } else {
      ++unmatched;
      id = "clip-window-" + padded_signed(milliseconds(std::max(start, 0.0)), 10) + "-" +
           padded_signed(milliseconds(std::max(end, start)), 10) + "-" + padded(unmatched, 2);
    }
    if (highlight.is_object()) highlight["id"] = id;
  }
}

namespace {

// The bounds a candidate's clip may use: its window, widened to its session when the
// candidate names one.
std::pair<double, double> clip_limits(const json& candidate, double start, double end) {
  auto session_start = signal_number(candidate, "session_start_sec");
  auto session_end = signal_number(candidate, "session_end_sec");
  const double lo = session_start && std::isfinite(*session_start) ? std::min(start, *session_start) : start;
  const double hi = session_end && std::isfinite(*session_end) ? std::max(end, *session_end) : end;
  return {lo, hi};
}

// What the clip must hold: the span of the candidate's peaks when it is short enough, else
// the strongest peak alone.
std::pair<double, double> held_moment(const json& candidate, double target, double lo, double hi) {
  const double strongest = std::clamp(smart_clip::discovery::candidate_strongest_peak(candidate), lo, hi);
  const double first = std::clamp(smart_clip::discovery::candidate_peak_start(candidate), lo, hi);
  const double last = std::clamp(smart_clip::discovery::candidate_peak_end(candidate), lo, hi);
  const bool span_fits = first <= strongest && strongest <= last && last - first <= target * tuning::kClipHeldSpanShare;
  if (span_fits) return {first, last};
  return {strongest, strongest};
}

// A candidate's clip with what may move it: the bounds it must stay within and the moment it
// must hold. A clip kept at its window (no target, or a window not longer than it) stays put.
struct ClipPlan {
  double start = 0, end = 0;
  double lo = 0, hi = 0;        // the bounds the clip may use
  double first = 0, last = 0;   // the moment it holds
  bool movable = false;
};

ClipPlan clip_plan_of(const json& candidate, std::optional<double> target, double start, double end) {
  ClipPlan plan{.start = start, .end = end, .lo = start, .hi = end, .first = start, .last = end};
  if (!target || !std::isfinite(*target) || *target <= 0 || !(end - start > *target)) return plan;
  std::tie(plan.lo, plan.hi) = clip_limits(candidate, start, end);
  std::tie(plan.first, plan.last) = held_moment(candidate, *target, plan.lo, plan.hi);
  const double build_up = (*target - (plan.last - plan.first)) * tuning::kClipBuildUpShare;
  plan.start = std::clamp(plan.first - build_up, plan.lo, plan.hi - *target);
  plan.end = plan.start + *target;
  plan.movable = true;
  return plan;
}

// Clips of distinct candidates share no time where they need not. A clip may reach past its
// window into its session, so the clips of two moments some 20 s apart can overlap; where two
// neighbours do, they meet in the middle of their overlap, as far as each still holds its
// moment (with its pay-off) inside its bounds and the earlier one stays clear of the one
// before it. Neighbours that cannot both hold their moments apart are left as they are.
void keep_clips_apart(std::vector<ClipPlan>& plans, double target) {
  const double payoff = target > 2 * tuning::kClipMinPayoffSeconds ? tuning::kClipMinPayoffSeconds : 0.0;
  std::vector<size_t> order(plans.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return plans[a].start < plans[b].start; });
  for (size_t k = 1; k < order.size(); ++k) {
    ClipPlan& a = plans[order[k - 1]];
    ClipPlan& b = plans[order[k]];
    if (!(a.end > b.start)) continue;
    // Where the earlier clip may end and the later one start.
    double a_lo = a.end, a_hi = a.end;
    if (a.movable) {
      a_lo = std::max(a.lo + target, a.last + payoff);
      a_hi = std::min(a.first + target, a.hi);
      if (k >= 2) a_lo = std::max(a_lo, plans[order[k - 2]].end + target);
    }
    double b_lo = b.start, b_hi = b.start;
    if (b.movable) {
      b_lo = std::max(b.lo, b.last + payoff - target);
      b_hi = std::min(b.first, b.hi - target);
    }
    const double lo = std::max(a_lo, b_lo);
    const double hi = std::min(a_hi, b_hi);
    if (!(lo <= hi)) continue;
    const double meet = std::clamp((a.end + b.start) / 2, lo, hi);
    if (a.movable) {
      a.end = meet;
      a.start = meet - target;
    }
    if (b.movable) {
      b.start = meet;
      b.end = meet + target;
    }
  }
}

std::pair<double, double> raw_times(const json& candidate) {
  const double start = finite_number_at(candidate, "start_sec").value_or(0.0);
  return {start, finite_number_at(candidate, "end_sec").value_or(start)};
}

}  // namespace

std::pair<double, double> candidate_clip_bounds(const json& candidate, std::optional<double> target, double start,
                                                double end) {
  const ClipPlan plan = clip_plan_of(candidate, target, start, end);
  return {plan.start, plan.end};
}

bool clip_holds_a_peak(const json& candidate, double start, double end) {
  const double payoff = end - start > 2 * tuning::kClipMinPayoffSeconds ? tuning::kClipMinPayoffSeconds : 0.0;
  auto holds = [&](double t) { return start <= t && t <= end - payoff; };
  if (holds(smart_clip::discovery::candidate_strongest_peak(candidate))) return true;
  auto anchors = smart_clip::discovery::candidate_peak_anchors(candidate);
  return std::any_of(anchors.begin(), anchors.end(), holds);
}

std::vector<json> candidates_holding_their_peaks(const std::vector<json>& candidates,
                                                 std::optional<double> target_clip_duration_sec) {
  std::vector<json> out;
  for (const auto& c : candidates) {
    auto [raw_start, raw_end] = raw_times(c);
    auto [start, end] = candidate_clip_bounds(c, target_clip_duration_sec, raw_start, raw_end);
    if (clip_holds_a_peak(c, start, end)) out.push_back(c);
  }
  return out;
}

std::vector<json> candidate_only_highlights(const std::vector<json>& candidates,
                                            std::optional<double> target_clip_duration_sec) {
  static const char* kDefaultReason = "Selected from the strongest available candidate signals.";
  std::vector<ClipPlan> plans;
  plans.reserve(candidates.size());
  for (const auto& c : candidates) {
    auto [raw_start, raw_end] = raw_times(c);
    plans.push_back(clip_plan_of(c, target_clip_duration_sec, raw_start, raw_end));
  }
  if (target_clip_duration_sec && std::isfinite(*target_clip_duration_sec) && *target_clip_duration_sec > 0)
    keep_clips_apart(plans, *target_clip_duration_sec);
  std::vector<json> out;
  out.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    const json& c = candidates[i];
    const double start = plans[i].start;
    const double end = plans[i].end;
    const double score = clamped_score(c, {"score"});
    const std::string reason = string_at(c, "reason").value_or(kDefaultReason);
    json h = json::object();
    h["start_sec"] = start;
    h["end_sec"] = end;
    h["time_range"] = time_range_label(start, end);
    h["score"] = score;
    h["highlight_score"] = score;
    h["confidence"] = score;
    h["highlight_type"] = "candidate";
    h["title"] = "Candidate at " + time_label(start);
    h["description"] = "Selected for candidate review from audio and visual activity signals.";
    h["reason"] = reason;
    h["evidence_summary"] = reason;
    h["timeline"] = json::array();
    h["source_events"] = json::array();
    h["session_index"] = c.is_object() && c.contains("session_index") ? c["session_index"] : json(0);
    h["candidate_only"] = true;
    h["candidate_signals"] = c.is_object() && c.contains("signals") ? c["signals"] : json::object();
    out.push_back(std::move(h));
  }
  return out;
}

std::vector<json> public_game_view(const std::vector<json>& values) {
  std::vector<json> out = values;
  for (auto& value : out)
    if (value.is_object())
      for (const char* key : kPrivateGameKeys) value.erase(key);
  return out;
}

}  // namespace smart_clip::highlights
