#include "pipeline/nodes/candidate_refine.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "smart_clip/discovery/candidate_fields.hpp"
#include "smart_clip/discovery/candidate_records_codec.hpp"
#include "smart_clip/discovery/window_merge.hpp"
#include "smart_clip/evidence/evidence_frames.hpp"
#include "smart_clip/evidence/transcript_evidence.hpp"
#include "smart_clip/numeric.hpp"
#include "smart_clip/tuning.hpp"

namespace pipeline::nodes {

using smart_clip::json_number_at;
using smart_clip::kScoreDecimals;
using smart_clip::kTimeDecimals;
using smart_clip::round_to;

namespace {

struct Member {
  nlohmann::json candidate;
  uint64_t session = 0;
  double start = 0, end = 0, score = 0;
};

Member read_member(nlohmann::json candidate) {
  Member m;
  m.session = smart_clip::json_unsigned_at(candidate, "session_index").value_or(0);
  m.start = json_number_at(candidate, "start_sec").value_or(0);
  auto end = json_number_at(candidate, "end_sec");
  m.end = end ? *end : (json_number_at(candidate, "start_sec").value_or(0));
  m.score = json_number_at(candidate, "score").value_or(0);
  m.candidate = std::move(candidate);
  return m;
}

std::vector<double> member_anchors(const Member& m) {
  std::vector<double> out;
  if (m.candidate.contains("signals") && m.candidate["signals"].is_object()) {
    auto it = m.candidate["signals"].find("peak_anchors_sec");
    if (it != m.candidate["signals"].end() && it->is_array())
      for (const auto& v : *it)
        if (auto x = smart_clip::json_number(v)) out.push_back(*x);
  }
  if (out.empty()) out.push_back((m.start + m.end) / 2);
  return out;
}

// Whether `m` and the group are one moment: all their peaks within the span one clip holds
// (the narrowest candidate window is the clip). Two moments further apart each keep their own
// candidate, so that each can become a clip.
bool one_moment(const std::vector<Member>& group, const Member& m) {
  std::vector<double> anchors = member_anchors(m);
  double clip = smart_clip::discovery::candidate_base_window(m.candidate);
  for (const Member& x : group) {
    for (double a : member_anchors(x)) anchors.push_back(a);
    clip = std::min(clip, smart_clip::discovery::candidate_base_window(x.candidate));
  }
  auto [lowest, highest] = std::minmax_element(anchors.begin(), anchors.end());
  return *highest - *lowest <= smart_clip::discovery::held_moment_span(clip);
}

// The coarse window a member came from, as the refined candidate lists it.
smart_clip::discovery::RefineSourceWindow source_window(const Member& m) {
  nlohmann::ordered_json phase = nullptr;
  if (m.candidate.contains("signals") && m.candidate["signals"].is_object() &&
      m.candidate["signals"].contains("candidate_selection_phase"))
    phase = m.candidate["signals"]["candidate_selection_phase"];
  return {m.start, m.end, m.score, common::json::Value(std::move(phase))};
}

// The group as one candidate: the best-scored member with the group's window, scores and
// peak anchors written over it.
nlohmann::json merge_group(const std::vector<Member>& group) {
  size_t best = 0;
  for (size_t i = 1; i < group.size(); ++i)
    if (!smart_clip::total_less(group[i].score, group[best].score)) best = i;
  nlohmann::json out = group[best].candidate;
  double start = group[0].start, end = group[0].end, top = group[0].score, sum = 0;
  std::vector<double> anchors;
  smart_clip::discovery::RefinedFields fields;
  for (const Member& m : group) {
    start = std::min(start, m.start);
    end = std::max(end, m.end);
    top = std::max(top, m.score);
    sum += m.score;
    for (double a : member_anchors(m)) anchors.push_back(a);
    fields.refine_source_windows.push_back(source_window(m));
  }
  double coarse = round_to(std::max(0.0, top), kScoreDecimals);
  double score = round_to(std::min(std::max(0.0, top), 1.0), kScoreDecimals);
  std::string reason;
  if (auto it = out.find("reason"); it != out.end() && it->is_string()) reason = it->get<std::string>();
  size_t n = group.size();
  fields.start_sec = round_to(start, kTimeDecimals);
  fields.end_sec = round_to(end, kTimeDecimals);
  fields.score = fields.refined_score = score;
  fields.coarse_score = coarse;
  fields.reason = reason + "; refined_candidate_window: " + std::to_string(n) + " coarse window(s)";
  smart_clip::discovery::overlay(out, fields);

  smart_clip::discovery::RefineSignals signals;
  signals.peak_anchors_sec = smart_clip::discovery::distinct_anchors(anchors);
  double lowest = anchors[0], highest = anchors[0];
  for (double a : anchors) {
    lowest = std::min(lowest, a);
    highest = std::max(highest, a);
  }
  signals.peak_start_sec = round_to(lowest, kTimeDecimals);
  signals.peak_end_sec = round_to(highest, kTimeDecimals);
  signals.window_seconds = round_to(end - start, kTimeDecimals);
  signals.refine_member_count = static_cast<uint64_t>(n);
  signals.refine_score_max = coarse;
  signals.refine_score_mean = round_to(sum / static_cast<double>(n), kScoreDecimals);
  nlohmann::json& s = out["signals"];
  if (!s.is_object()) s = nlohmann::json::object();
  smart_clip::discovery::overlay(s, signals);
  return out;
}

}  // namespace

RefineLimits effective_refine_limits(double max_window_seconds, double merge_gap_seconds, uint64_t max_members,
                                     uint64_t vision_frame_budget) {
  RefineLimits limits;
  limits.max_window_seconds = smart_clip::kRefineMaxWindowSeconds.clamp(max_window_seconds);
  limits.merge_gap_seconds = smart_clip::kRefineMergeGapSeconds.clamp(merge_gap_seconds);
  limits.max_members = smart_clip::kRefineMaxMembers.clamp(max_members);
  limits.vision_frame_budget = std::max(vision_frame_budget, smart_clip::kVisionFrameBudget.lo);
  return limits;
}

std::expected<std::vector<nlohmann::json>, common::Error> refine_candidates(
    std::vector<nlohmann::json> candidates, const RefineLimits& limits, const nlohmann::json& transcript,
    const std::vector<smart_clip::TimedFrame>& frames) {
  std::vector<Member> members;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    if (!c.is_object())
      return std::unexpected(
          common::Error::failed("Candidate " + std::to_string(i) + " is not a JSON object and cannot be refined"));
    if (c.contains("signals") && !c["signals"].is_object() && !c["signals"].is_null())
      return std::unexpected(
          common::Error::failed("Candidate " + std::to_string(i) + " has signals that are not a JSON object"));
    members.push_back(read_member(std::move(candidates[i])));
  }
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
    if (a.session != b.session) return a.session < b.session;
    return smart_clip::total_less(a.start, b.start);
  });
  std::vector<std::vector<Member>> groups;
  for (auto& m : members) {
    if (!groups.empty()) {
      auto& g = groups.back();
      double largest_end = g[0].end;
      for (const auto& x : g) largest_end = std::max(largest_end, x.end);
      if (m.session == g[0].session && g.size() < limits.max_members &&
          m.start - g.back().end <= limits.merge_gap_seconds &&
          std::max(largest_end, m.end) - g[0].start <= limits.max_window_seconds && one_moment(g, m)) {
        g.push_back(std::move(m));
        continue;
      }
    }
    groups.push_back({});
    groups.back().push_back(std::move(m));
  }
  std::vector<nlohmann::json> refined;
  for (const auto& g : groups) {
    nlohmann::json c = merge_group(g);
    double start = c["start_sec"].get<double>(), end = c["end_sec"].get<double>();
    c["evidence_asr_text"] = smart_clip::evidence::transcript_text_for_window(transcript, start, end);
    nlohmann::json times = nlohmann::json::array();
    for (const auto& f : smart_clip::evidence::select_window_frames(frames, limits.vision_frame_budget, start, end))
      times.push_back(f.time_sec);
    c["evidence_frame_timestamps_sec"] = times;
    refined.push_back(std::move(c));
  }
  return refined;
}

}  // namespace pipeline::nodes
