#include "smart_clip/highlights/moments.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "smart_clip/numeric.hpp"
#include "smart_clip/tuning.hpp"

namespace smart_clip::highlights {

using nlohmann::json;

namespace {

// A finite number at `key` of an object.
std::optional<double> finite_at(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  return std::isfinite(v) ? std::optional(v) : std::nullopt;
}

// The nearest-rank quantile of values already sorted.
double sorted_quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const double rank = std::ceil(q * static_cast<double>(sorted.size()));
  const size_t k = static_cast<size_t>(std::clamp(rank, 1.0, static_cast<double>(sorted.size()))) - 1;
  return sorted[k];
}

struct Levels {
  double stretch = 0;  // a second at or above it is part of a stretch
  double seed = 0;     // a stretch holds at least one second at or above it
};

// The levels of a curve, from its median to its busiest seconds.
Levels levels_of(const std::vector<double>& values) {
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted_quantile(sorted, 0.5);
  const double busy = sorted_quantile(sorted, kMomentSpreadQuantile);
  const double spread = std::max(busy - median, 0.0);
  return {std::max(kMomentFloor, median + kMomentStretchShare * spread),
          std::max(kMomentSeedFloor, median + kMomentSeedShare * spread)};
}

// What the activity is made of, for one scan window.
struct WindowActivity {
  double centre = 0;
  double gate = 0;      // how far its session's audio counts
  double loudness = 0;  // audio_energy
  double score = 0;
};

// The scan keeps no window whose score stays under its floor, which happens in the middle of a
// fight as readily as in a quiet corridor: a sound that stays loud stands out from nothing around
// it. A second without a window is therefore not known to be quiet. A short run of them between
// two measured seconds takes the straight line between those; a longer one, or one at either end
// of the video, stays quiet.
void fill_short_gaps(std::vector<double>& values, const std::vector<bool>& measured) {
  const size_t longest = static_cast<size_t>(kMomentUnmeasuredGapSeconds);
  size_t before = values.size();  // the last measured second, none yet
  for (size_t i = 0; i < values.size(); ++i) {
    if (!measured[i]) continue;
    if (before != values.size() && i - before > 1 && i - before - 1 <= longest)
      for (size_t k = before + 1; k < i; ++k) {
        const double share = static_cast<double>(k - before) / static_cast<double>(i - before);
        values[k] = values[before] * (1 - share) + values[i] * share;
      }
    before = i;
  }
}

}  // namespace

ActivityCurve ActivityCurve::from_pool(const std::vector<json>& pool) {
  std::vector<WindowActivity> windows;
  for (const json& entry : pool) {
    const json* signals = entry.is_object() && entry.contains("signals") ? &entry["signals"] : nullptr;
    if (!signals || !signals->is_object()) continue;
    auto anchor = finite_at(*signals, "anchor_sec");
    if (!anchor || !signals->contains("signal_window_seconds")) continue;  // sliding windows only
    windows.push_back({*anchor, audio_gate(finite_at(*signals, "audio_reliability").value_or(0.0)),
                       clamp01(finite_at(*signals, "audio_energy").value_or(0.0)),
                       clamp01(finite_at(entry, "score").value_or(0.0))});
  }
  ActivityCurve curve;
  if (windows.empty()) return curve;
  // Loudness counts against the video's own loud level, so that a quietly recorded game and a
  // loud one are read alike.
  std::vector<double> loudness;
  for (const WindowActivity& w : windows)
    if (w.gate > 0) loudness.push_back(w.loudness);
  std::sort(loudness.begin(), loudness.end());
  const double loud = sorted_quantile(loudness, kMomentSpreadQuantile);
  double first = std::numeric_limits<double>::infinity(), last = -first;
  for (const WindowActivity& w : windows) {
    first = std::min(first, w.centre);
    last = std::max(last, w.centre);
  }
  // Bounded by what a pool can hold: a window a second over one day of video at most.
  const double seconds = std::min(last - first, 86400.0 * 31);
  curve.first_sec = first;
  curve.values.assign(static_cast<size_t>(std::llround(seconds)) + 1, 0.0);
  std::vector<bool> measured(curve.values.size(), false);
  for (const WindowActivity& w : windows) {
    const double at = std::round(w.centre - first);
    if (at < 0 || at >= static_cast<double>(curve.values.size())) continue;
    const double heard = loud > 0 ? clamp01(w.loudness / loud) : 0.0;
    double& value = curve.values[static_cast<size_t>(at)];
    value = std::max(value, w.gate * heard + (1 - w.gate) * w.score);
    measured[static_cast<size_t>(at)] = true;
  }
  fill_short_gaps(curve.values, measured);
  return curve;
}

double ActivityCurve::at(double t) const {
  if (values.empty() || !std::isfinite(t)) return 0;
  const double x = t - first_sec;
  if (x < -1 || x > static_cast<double>(values.size())) return 0;
  const double below = std::floor(x);
  auto value = [&](double i) {
    return i < 0 || i >= static_cast<double>(values.size()) ? 0.0 : values[static_cast<size_t>(i)];
  };
  const double share = x - below;
  return value(below) * (1 - share) + value(below + 1) * share;
}

std::vector<Moment> find_moments(const ActivityCurve& curve) {
  const std::vector<double>& v = curve.values;
  std::vector<Moment> moments;
  if (v.empty()) return moments;
  const Levels level = levels_of(v);
  const size_t join = static_cast<size_t>(kMomentJoinSeconds);
  size_t i = 0;
  while (i < v.size()) {
    if (v[i] < level.stretch) {
      ++i;
      continue;
    }
    // The stretch from i, across dips of at most `join` seconds.
    size_t last = i, j = i + 1;
    while (j < v.size() && j - last - 1 <= join) {
      if (v[j] >= level.stretch) last = j;
      ++j;
    }
    Moment m;
    m.start_sec = curve.time_of(i) - kMomentReachSeconds;
    m.end_sec = curve.time_of(last) + kMomentReachSeconds;
    for (size_t k = i; k <= last; ++k) {
      if (v[k] > m.peak) {
        m.peak = v[k];
        m.peak_sec = curve.time_of(k);
      }
      m.strength += std::max(v[k] - level.stretch, 0.0);
    }
    if (m.peak >= level.seed) moments.push_back(m);
    i = last + 1;
  }
  return moments;
}

double moment_score(const Moment& moment) {
  if (!(moment.strength > 0)) return 0;
  return clamp01(1 - std::exp(-moment.strength / kMomentStrengthScale));
}

namespace {

constexpr double kEdgeStep = 0.5;  // clip edges are looked for every half second

struct Range {
  double lo = 0, hi = 0;
  bool empty() const { return !(lo <= hi); }
  double clamp(double t) const { return std::clamp(t, lo, hi); }
};

// Places the clips of one run, one moment at a time, against the clips already placed.
class ClipPlacer {
 public:
  ClipPlacer(const std::vector<Moment>& moments, const ActivityCurve& curve, const ClipRules& rules)
      : moments_(moments), curve_(curve), rules_(rules), held_(moments.size(), false) {}

  std::optional<MomentClip> place(size_t m) {
    if (m >= moments_.size() || held_[m]) return std::nullopt;
    const Moment& moment = moments_[m];
    const Range picture{rules_.picture_start_sec, rules_.picture_end_sec};
    if (picture.empty() || !(moment.end_sec > picture.lo && moment.start_sec < picture.hi)) return std::nullopt;
    auto [start, end] = nominal_clip(moment, picture);
    // Where each edge may lie: clear of the clips before and after, holding the moment with its
    // pay-off (a longer moment: its strongest part, give or take the edges' reach).
    // A start may give up build-up, down to the margin before the moment, where that leaves a
    // neighbour out; the pay-off is never given up.
    const double latest_start =
        fits(moment) ? moment.start_sec - kClipEdgeMarginSeconds : start + kClipEdgeReachSeconds;
    const double earliest_end = fits(moment) ? held_end(moment) : end - kClipEdgeReachSeconds;
    Range starts{picture.lo, std::max(picture.lo, std::min(latest_start, picture.hi))};
    Range ends{std::min(picture.hi, std::max(earliest_end, picture.lo)), picture.hi};
    for (const MomentClip& c : placed_) {
      if (c.end_sec <= moment.start_sec)
        starts.lo = std::max(starts.lo, c.end_sec - kClipMaxSharedSeconds);
      else if (c.start_sec >= moment.end_sec)
        ends.hi = std::min(ends.hi, c.start_sec + kClipMaxSharedSeconds);
      else
        return std::nullopt;  // a clip of a longer moment already takes part of this one
    }
    if (starts.empty() || ends.empty()) return std::nullopt;
    start = starts.clamp(start);
    end = ends.clamp(end);
    start = quiet_edge(start, end, starts, m, Edge::Start);
    end = quiet_edge(end, start, ends, m, Edge::End);
    if (!(end > start)) return std::nullopt;
    MomentClip clip{.moment = m, .start_sec = start, .end_sec = end};
    for (size_t k = 0; k < moments_.size(); ++k)
      if (k == m || (moments_[k].start_sec >= start && moments_[k].end_sec <= end)) clip.held.push_back(k);
    for (size_t k : clip.held) held_[k] = true;
    placed_.push_back(clip);
    return clip;
  }

 private:
  bool fits(const Moment& m) const { return held_end(m) - held_start(m) <= rules_.target_sec; }
  static double held_start(const Moment& m) { return m.start_sec - kClipBuildUpSeconds; }
  static double held_end(const Moment& m) { return m.end_sec + kClipMinPayoffSeconds; }

  // The clip of the target length before its edges look for quiet: the moment with its build-up
  // and pay-off, the time left over shared 40/60; a longer moment's strongest part. Shifted into
  // the picture where it reaches out of it.
  std::pair<double, double> nominal_clip(const Moment& m, const Range& picture) const {
    const double target = rules_.target_sec;
    double start =
        fits(m) ? held_start(m) - (target - (held_end(m) - held_start(m))) * kClipBuildUpShare : strongest_part(m);
    double end = start + target;
    if (start < picture.lo) {
      end += picture.lo - start;
      start = picture.lo;
    }
    if (end > picture.hi) {
      start -= end - picture.hi;
      end = picture.hi;
    }
    return {std::max(start, picture.lo), end};
  }

  // The start of the clip over a moment longer than it that holds the most activity between its
  // build-up and its pay-off; the earliest of equal ones.
  double strongest_part(const Moment& m) const {
    const double target = rules_.target_sec;
    const double inside = std::max(target - kClipBuildUpSeconds - kClipMinPayoffSeconds, 0.0);
    double best_start = held_start(m), best = -1;
    for (double s = held_start(m); s + target <= held_end(m) + 1e-9; s += kEdgeStep) {
      double mass = 0;
      for (double t = s + kClipBuildUpSeconds; t <= s + kClipBuildUpSeconds + inside; t += kEdgeStep)
        mass += curve_.at(t);
      if (mass > best) {
        best = mass;
        best_start = s;
      }
    }
    return best_start;
  }

  // Whether an edge at t would cut a moment other than `own` (or a neighbour's first or last
  // second); a long moment of its own may be cut where its clip ends, and the picture's own
  // start and end cut nothing.
  bool cuts_a_moment(double t, size_t own) const {
    if (t <= rules_.picture_start_sec || t >= rules_.picture_end_sec) return false;  // where the picture begins or ends
    for (size_t k = 0; k < moments_.size(); ++k) {
      if (k == own && !fits(moments_[k])) continue;
      const Moment& o = moments_[k];
      if (t > o.start_sec - kClipEdgeMarginSeconds && t < o.end_sec + kClipEdgeMarginSeconds) return true;
    }
    return false;
  }

  enum class Edge { Start, End };

  // Where an edge of the clip of `own` goes: the quietest point within reach of `nominal` inside
  // `allowed` that cuts no moment (a nearer point winning among equally quiet ones). Where every
  // point within reach cuts one, the edge leaves the neighbour out (moving inwards) while the
  // clip keeps half its target length, else takes it in whole (moving outwards); failing both,
  // it stays where it is. `other` is where the clip's other edge lies.
  double quiet_edge(double nominal, double other, const Range& allowed, size_t own, Edge edge) const {
    const double reach = kClipEdgeReachSeconds;
    std::vector<double> points{nominal, allowed.lo, allowed.hi};
    for (double d = kEdgeStep; d <= reach + 1e-9; d += kEdgeStep) {
      points.push_back(nominal - d);
      points.push_back(nominal + d);
    }
    // The first points clear of each moment: a neighbour's zone is left or taken in right at them.
    for (size_t k = 0; k < moments_.size(); ++k) {
      points.push_back(moments_[k].start_sec - kClipEdgeMarginSeconds);
      points.push_back(moments_[k].end_sec + kClipEdgeMarginSeconds);
    }
    std::optional<double> best, inward, outward;
    double best_cost = std::numeric_limits<double>::infinity();
    for (double t : points) {
      if (t < allowed.lo || t > allowed.hi || cuts_a_moment(t, own)) continue;
      const double distance = std::abs(t - nominal);
      if (distance <= reach + 1e-9) {
        const double cost = curve_.at(t) + kClipEdgeDistanceCost * distance / reach;
        if (cost < best_cost || (cost == best_cost && best && t < *best)) {
          best_cost = cost;
          best = t;
        }
        continue;
      }
      const bool is_inward = edge == Edge::Start ? t > nominal : t < nominal;
      std::optional<double>& side = is_inward ? inward : outward;
      if (!side || distance < std::abs(*side - nominal)) side = t;
    }
    if (best) return *best;
    if (inward && std::abs(other - *inward) >= rules_.target_sec * kClipMinTargetShare) return *inward;
    if (outward) return *outward;
    if (inward) return *inward;
    return nominal;
  }

  const std::vector<Moment>& moments_;
  const ActivityCurve& curve_;
  const ClipRules& rules_;
  std::vector<bool> held_;
  std::vector<MomentClip> placed_;
};

}  // namespace

std::vector<MomentClip> place_moment_clips(const std::vector<Moment>& moments, const std::vector<size_t>& order,
                                           const ActivityCurve& curve, const ClipRules& rules) {
  ClipPlacer placer(moments, curve, rules);
  std::vector<MomentClip> clips;
  for (size_t m : order)
    if (auto clip = placer.place(m)) clips.push_back(std::move(*clip));
  return clips;
}

}  // namespace smart_clip::highlights
