#include "smart_clip/discovery/candidate_selection.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "smart_clip/discovery/candidate_fields.hpp"
#include "smart_clip/discovery/event_cluster.hpp"
#include "smart_clip/discovery/window_merge.hpp"
#include "smart_clip/evidence/evidence_frames.hpp"
#include "smart_clip/evidence/transcript_evidence.hpp"
#include "smart_clip/numeric.hpp"
#include "smart_clip/tuning.hpp"

namespace smart_clip::discovery {

namespace {

uint64_t saturating(double x) {
  if (!(x > 0)) return 0;
  if (x >= 1.8446744073709552e19) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

void stable_sort_by_anchor(std::vector<Candidate>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) {
    return total_less(candidate_anchor(a), candidate_anchor(b));
  });
}

double rank_score(const Candidate& c) { return candidate_measure(c, Measure::EventClusterRankScore); }

// The base window of an event for grouping; NaN counts as the smallest window.
double group_width(const Candidate& c) {
  double v = c.source.base_window_seconds.value_or(kDefaultBaseWindowSeconds);
  if (std::isnan(v)) return kMinimumWindowSeconds;
  return std::max(v, kMinimumWindowSeconds);
}

// Whether a session's audio is reliable enough for the lanes and picks that use it.
enum class SessionAudio { Unreliable, Reliable };

// The lanes, in the order they run: each finds the peaks of one measure over the session.
std::vector<Measure> session_lanes(SessionAudio audio) {
  std::vector<Measure> lanes = {Measure::Score, Measure::VisualMotionProminence, Measure::VisualAccelerationProminence};
  if (audio == SessionAudio::Reliable) lanes.push_back(Measure::AudioVisualProminence);
  lanes.push_back(Measure::VisualChangeProminence);
  lanes.push_back(Measure::VisualEffectProminence);
  return lanes;
}

// The measures the lane-by-lane picks cycle through, one pick each.
constexpr size_t kCycleLength = 7;
std::array<Measure, kCycleLength> pick_cycle(SessionAudio audio) {
  return {Measure::EventClusterRankScore,
          Measure::EventClusterVisualChangeProminence,
          Measure::EventClusterMotionSalience,
          Measure::EventClusterVisualEffectProminence,
          Measure::EventClusterRankScore,
          audio == SessionAudio::Reliable ? Measure::EventClusterAudioVisualProminence
                                          : Measure::EventClusterVisualChangeProminence,
          Measure::EventClusterRankScore};
}

// Positions of the local maxima of `m` that reach `threshold`; a plateau counts only where it
// ends higher than a neighbour or at either end of the list.
std::vector<size_t> local_peaks(const std::vector<double>& m, double threshold) {
  std::vector<size_t> peaks;
  for (size_t k = 0; k < m.size(); ++k) {
    bool first = k == 0, last = k + 1 == m.size();
    if (!first && !(m[k] >= m[k - 1])) continue;
    if (!last && !(m[k] >= m[k + 1])) continue;
    if (!(m[k] >= threshold)) continue;
    if (!(first || last || m[k] > m[k - 1] || m[k] > m[k + 1])) continue;
    peaks.push_back(k);
  }
  return peaks;
}

// Selection of one gameplay session's events out of the candidate pool:
//
//   SessionSelection selection(pool, index, start, length, max_per_hour);
//   std::vector<Candidate> chosen = selection.run();
//
// The steps: the session's members and quota; the peaks of every lane; the fusing of lane
// peaks into events, of close events into clusters and of compatible clusters into windows;
// then picks lane by lane up to the primary share of the quota, and picks that spread over
// the session for the rest.
class SessionSelection {
 public:
  SessionSelection(const std::vector<Candidate>& pool, uint64_t index, double session_start, double session_length,
                   uint64_t max_per_hour)
      : session_start_(session_start) {
    for (const auto& c : pool)
      if (c.source.session_index == index) members_.push_back(c);
    quota_ = std::max<uint64_t>(saturating(std::ceil(session_length / 3600.0 * static_cast<double>(max_per_hour))),
                                kMinimumSessionQuota);
    audio_ = audio_reliability() >= kReliableAudio ? SessionAudio::Reliable : SessionAudio::Unreliable;
  }

  std::vector<Candidate> run() {
    events_ = merge_compatible_event_windows(group_events(fuse_lane_peaks(lane_peaks())));
    rank_events();
    pick_by_lane();
    pick_for_coverage();
    return std::move(selection_);
  }

 private:
  double audio_reliability() const {
    double reliability = 0;
    for (const auto& c : members_) {
      auto r = c.source.audio_reliability;
      if (r && !std::isnan(*r)) reliability = std::max(reliability, *r);
    }
    return reliability;
  }

  // Every lane's spaced peaks, in anchor order over all lanes.
  std::vector<LaneEntry> lane_peaks() const {
    std::vector<Candidate> ordered = members_;
    stable_sort_by_anchor(ordered);
    std::vector<LaneEntry> entries;
    for (Measure lane : session_lanes(audio_)) {
      std::vector<double> m;
      for (const auto& c : ordered) m.push_back(candidate_measure(c, lane));
      double threshold = kLaneThresholdFloor;
      if (!m.empty()) {
        double p = percentile(m, kLaneThresholdQuantile);
        threshold = std::isnan(p) ? kLaneThresholdFloor : std::max(p, kLaneThresholdFloor);
      }
      std::vector<size_t> peaks = local_peaks(m, threshold);
      std::stable_sort(peaks.begin(), peaks.end(), [&](size_t a, size_t b) { return total_less(m[b], m[a]); });
      std::vector<size_t> survivors;
      for (size_t k : peaks) {
        double a = candidate_anchor(ordered[k]);
        bool far = std::all_of(survivors.begin(), survivors.end(), [&](size_t s) {
          return std::fabs(a - candidate_anchor(ordered[s])) > kLanePeakSpacingSeconds;
        });
        if (far) survivors.push_back(k);
      }
      std::stable_sort(survivors.begin(), survivors.end(), [&](size_t a, size_t b) {
        return total_less(candidate_anchor(ordered[a]), candidate_anchor(ordered[b]));
      });
      for (size_t k : survivors) entries.emplace_back(ordered[k], lane);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const LaneEntry& a, const LaneEntry& b) {
      return total_less(candidate_anchor(a.first), candidate_anchor(b.first));
    });
    return entries;
  }

  // Lane peaks close to the first of their run become one event; a session without peaks
  // keeps its best-scored member.
  std::vector<Candidate> fuse_lane_peaks(std::vector<LaneEntry> entries) const {
    std::vector<Candidate> events;
    std::vector<LaneEntry> cluster;
    double cluster_first = 0;
    auto flush = [&] {
      if (cluster.empty()) return;
      if (auto peak = merge_lane_peak_cluster(cluster)) events.push_back(std::move(*peak));
      cluster.clear();
    };
    for (auto& entry : entries) {
      double a = candidate_anchor(entry.first);
      if (!cluster.empty() && a - cluster_first <= kLaneClusterSeconds) {
        cluster.push_back(std::move(entry));
        continue;
      }
      flush();
      cluster_first = a;
      cluster.push_back(std::move(entry));
    }
    flush();
    if (events.empty() && !members_.empty()) {
      size_t best = 0;
      for (size_t i = 1; i < members_.size(); ++i)
        if (!total_less(candidate_score(members_[i]), candidate_score(members_[best]))) best = i;
      events.push_back(members_[best]);
    }
    stable_sort_by_anchor(events);
    return events;
  }

  // Events close to the last one of their group, within the group's narrowest window,
  // become one event cluster.
  static std::vector<Candidate> group_events(std::vector<Candidate> events) {
    std::vector<Candidate> clustered;
    std::vector<Candidate> group;
    double group_min_width = 0;
    auto close_group = [&] {
      if (group.empty()) return;
      if (auto event = build_event_cluster(group)) clustered.push_back(std::move(*event));
      group.clear();
    };
    for (auto& event : events) {
      double a = candidate_anchor(event);
      if (!group.empty()) {
        double first = candidate_anchor(group.front()), last = candidate_anchor(group.back());
        double m = std::min(group_width(event), group_min_width);
        if (a - last <= kEventGroupGapSeconds && a - first <= m + kEventGroupWidthSlack) {
          group_min_width = std::min(group_min_width, group_width(event));
          group.push_back(std::move(event));
          continue;
        }
        close_group();
      }
      group_min_width = group_width(event);
      group.push_back(std::move(event));
    }
    close_group();
    return clustered;
  }

  // Highest rank score first; equal ranks in anchor order.
  void rank_events() {
    std::stable_sort(events_.begin(), events_.end(), [](const Candidate& a, const Candidate& b) {
      double ra = rank_score(a), rb = rank_score(b);
      int c = total_order_compare(ra, rb);
      if (c != 0) return c > 0;
      return total_less(candidate_anchor(a), candidate_anchor(b));
    });
  }

  // Moves event `i` into the selection with how it was picked.
  void take(size_t i, SelectionSignals how) {
    Candidate chosen = std::move(events_[i]);
    events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(i));
    chosen.selection = std::move(how);
    selection_.push_back(std::move(chosen));
  }

  // The best event not yet covered by the selection on `key` (ties on the rank score, then
  // the later position), or nothing.
  std::optional<size_t> best_on(Measure measure) const {
    std::optional<size_t> best;
    for (size_t i = 0; i < events_.size(); ++i) {
      if (duplicates_selected_event(events_[i], selection_)) continue;
      if (!best) {
        best = i;
        continue;
      }
      int c = total_order_compare(candidate_measure(events_[i], measure), candidate_measure(events_[*best], measure));
      if (c == 0) c = total_order_compare(rank_score(events_[i]), rank_score(events_[*best]));
      if (c >= 0) best = i;
    }
    return best;
  }

  void pick_by_lane() {
    uint64_t primary = std::min<uint64_t>(
        std::max<uint64_t>(saturating(std::floor(static_cast<double>(quota_) * kPrimaryShare)), 1), quota_);
    auto cycle = pick_cycle(audio_);
    for (uint64_t step = 0; selection_.size() < primary && !events_.empty(); ++step) {
      Measure measure = cycle[step % kCycleLength];
      std::optional<size_t> best = best_on(measure);
      if (!best) break;
      take(*best, SelectionSignals{"multi_lane", std::string(measure_key(measure)), std::nullopt});
    }
  }

  // Bucket table in bucket order; a bucket keeps its first event unless a later one has a
  // strictly greater rank score.
  std::map<uint64_t, size_t> coverage_buckets() const {
    std::map<uint64_t, size_t> buckets;
    for (size_t i = 0; i < events_.size(); ++i) {
      if (duplicates_selected_event(events_[i], selection_)) continue;
      uint64_t bucket =
          saturating(std::floor(std::max(candidate_anchor(events_[i]) - session_start_, 0.0) / kCoverageBucketSeconds));
      auto [it, fresh] = buckets.emplace(bucket, i);
      if (!fresh && rank_score(events_[i]) > rank_score(events_[it->second])) it->second = i;
    }
    return buckets;
  }

  // How far event `i` lies from the selection, as a share of one bucket (1 for an empty one).
  double distance_to_selection(size_t i) const {
    if (selection_.empty()) return 1.0;
    double d = std::numeric_limits<double>::infinity();
    for (const auto& s : selection_) d = std::min(d, std::fabs(candidate_anchor(events_[i]) - candidate_anchor(s)));
    return clamp01(d / kCoverageBucketSeconds);
  }

  // The bucket leader farthest from the selection; full ties on distance and rank score go
  // to the lowest list index, so reruns agree.
  std::optional<size_t> farthest_leader() const {
    std::optional<size_t> best;
    double best_distance = 0;
    for (const auto& [bucket, i] : coverage_buckets()) {
      (void)bucket;
      double distance = distance_to_selection(i);
      if (!best) {
        best = i;
        best_distance = distance;
        continue;
      }
      int c = total_order_compare(distance, best_distance);
      if (c == 0) c = total_order_compare(rank_score(events_[i]), rank_score(events_[*best]));
      if (c > 0 || (c == 0 && i < *best)) {
        best = i;
        best_distance = distance;
      }
    }
    return best;
  }

  void pick_for_coverage() {
    if (selection_.size() >= quota_) return;
    uint64_t picks = quota_ - selection_.size();
    for (uint64_t pick = 0; pick < picks && !events_.empty(); ++pick) {
      std::optional<size_t> best = farthest_leader();
      if (!best) break;
      take(*best, SelectionSignals{"temporal_coverage", std::nullopt, kCoverageBucketSeconds});
    }
  }

  double session_start_ = 0;
  std::vector<Candidate> members_;
  uint64_t quota_ = 0;
  SessionAudio audio_ = SessionAudio::Unreliable;
  std::vector<Candidate> events_;     // fused event windows not yet selected
  std::vector<Candidate> selection_;  // in the order picked
};

}  // namespace

std::vector<Candidate> select_distinct_candidates(std::vector<Candidate> pool, const nlohmann::json& sessions,
                                                  uint64_t max_per_hour) {
  std::vector<Candidate> result;
  if (!sessions.is_array()) return result;
  max_per_hour = std::max<uint64_t>(max_per_hour, 1);
  for (size_t i = 0; i < sessions.size(); ++i) {
    double start = json_number_at(sessions[i], "start_sec").value_or(0);
    double end = json_number_at(sessions[i], "end_sec").value_or(start);
    double length = end - start;
    if (!(length > 0)) length = 0;
    auto chosen = SessionSelection(pool, i, start, length, max_per_hour).run();
    for (auto& c : chosen) result.push_back(std::move(c));
  }
  std::stable_sort(result.begin(), result.end(), [](const Candidate& a, const Candidate& b) {
    return total_less(candidate_start(a), candidate_start(b));
  });
  return result;
}

std::vector<Candidate> rank_candidate_signals(std::vector<Candidate> pool, const nlohmann::json& transcript,
                                              const std::vector<TimedFrame>& frames, const nlohmann::json& sessions,
                                              uint64_t max_per_hour, uint64_t frame_budget) {
  std::vector<Candidate> selected = select_distinct_candidates(std::move(pool), sessions, max_per_hour);
  for (auto& candidate : selected) {
    double start = candidate_start(candidate), end = candidate_end(candidate);
    CandidateEvidence evidence;
    evidence.evidence_asr_text = smart_clip::evidence::transcript_text_for_window(transcript, start, end);
    for (const auto& f :
         smart_clip::evidence::select_window_frames(frames, std::max<uint64_t>(frame_budget, 1), start, end))
      evidence.evidence_frame_timestamps_sec.push_back(f.time_sec);
    candidate.evidence = std::move(evidence);
  }
  return selected;
}

}  // namespace smart_clip::discovery
