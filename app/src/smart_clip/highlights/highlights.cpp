#include "smart_clip/highlights/highlights.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <functional>
#include <tuple>
#include <vector>

#include "common/text/text.hpp"
#include "smart_clip/discovery/candidate_fields.hpp"
#include "smart_clip/highlights/highlight_record.hpp"
#include "smart_clip/highlights/moments.hpp"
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

// The moment a candidate stands for: the one holding its strongest peak, else the first holding
// one of its peak anchors.
std::optional<size_t> moment_of(const json& candidate, const std::vector<Moment>& moments) {
  auto holding = [&](double t) -> std::optional<size_t> {
    for (size_t k = 0; k < moments.size(); ++k)
      if (moments[k].start_sec <= t && t <= moments[k].end_sec) return k;
    return std::nullopt;
  };
  if (auto k = holding(smart_clip::discovery::candidate_strongest_peak(candidate))) return k;
  for (double anchor : smart_clip::discovery::candidate_peak_anchors(candidate))
    if (auto k = holding(anchor)) return k;
  return std::nullopt;
}

}  // namespace

json candidate_only_highlight(const json& candidate, double start, double end, double score) {
  static const char* kDefaultReason = "Selected from the strongest available candidate signals.";
  const std::string reason = string_at(candidate, "reason").value_or(kDefaultReason);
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
  h["session_index"] = candidate.is_object() && candidate.contains("session_index") ? candidate["session_index"] : json(0);
  h["candidate_only"] = true;
  h["candidate_signals"] =
      candidate.is_object() && candidate.contains("signals") ? candidate["signals"] : json::object();
  return h;
}

namespace {

// The pool's strongest sliding window centred inside a moment: what a moment no candidate
// stands for is shown as.
const json* strongest_window(const std::vector<json>& pool, const Moment& moment) {
  const json* best = nullptr;
  double best_score = -1;
  for (const json& entry : pool) {
    if (!entry.is_object() || !entry.contains("signals")) continue;
    auto anchor = finite_number_at(entry["signals"], "anchor_sec");
    if (!anchor || *anchor < moment.start_sec || *anchor > moment.end_sec) continue;
    const double score = finite_number_at(entry, "score").value_or(0.0);
    if (score > best_score) {
      best_score = score;
      best = &entry;
    }
  }
  return best;
}

std::string moment_line(const Moment& m, const json* shown_as, bool candidate) {
  return "moment start_sec=" + std::to_string(m.start_sec) + " end_sec=" + std::to_string(m.end_sec) +
         " peak=" + std::to_string(m.peak) + " strength=" + std::to_string(m.strength) +
         " shown_as=" + (shown_as ? (candidate ? "candidate" : "window") : "none");
}

}  // namespace

std::vector<json> moment_highlights(const MomentSources& sources, const ClipRules& rules, std::optional<size_t> limit,
                                    const std::function<void(const std::string&)>& log) {
  const std::vector<Moment> moments = find_moments(sources.activity);
  // What each moment is shown as: the first (best ranked) candidate standing for it, else the
  // pool's strongest window inside it.
  std::vector<const json*> shown_as(moments.size(), nullptr);
  std::vector<bool> by_candidate(moments.size(), false);
  for (const json& candidate : sources.candidates)
    if (auto k = moment_of(candidate, moments); k && !shown_as[*k]) {
      shown_as[*k] = &candidate;
      by_candidate[*k] = true;
    }
  for (size_t k = 0; k < moments.size(); ++k)
    if (!shown_as[k]) shown_as[k] = strongest_window(sources.pool, moments[k]);
  std::vector<size_t> order;
  for (size_t k = 0; k < moments.size(); ++k)
    if (shown_as[k]) order.push_back(k);
  // The strongest first; equal ones in time order.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return moments[a].strength > moments[b].strength; });
  std::vector<MomentClip> clips = place_moment_clips(moments, order, sources.activity, rules);
  if (limit && clips.size() > *limit) clips.resize(*limit);
  if (log) {
    for (size_t k = 0; k < moments.size(); ++k) log(moment_line(moments[k], shown_as[k], by_candidate[k]));
    for (const MomentClip& clip : clips)
      log("moment clip start_sec=" + std::to_string(clip.start_sec) + " end_sec=" + std::to_string(clip.end_sec) +
          " moments_held=" + std::to_string(clip.held.size()));
  }
  std::vector<json> out;
  out.reserve(clips.size());
  for (const MomentClip& clip : clips) {
    const double score = round_to(moment_score(moments[clip.moment]), kScoreDecimals);
    const double start = round_to(clip.start_sec, kTimeDecimals);
    const double end = round_to(clip.end_sec, kTimeDecimals);
    out.push_back(candidate_only_highlight(*shown_as[clip.moment], start, end, score));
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
