/*
 * Turns time-ordered frames into motion and color scores for each signal window, and rates how far
 * a window stands out within its session. Each readable frame is shrunk and compared with the
 * readable one before it, and the resulting change records are summarized per window. A second
 * summary over a wider stretch supplies the camera motion, which then lowers the window's
 * activity. Change records must be sorted by time, because windows find theirs by binary search.
 * The prominence rating is separate: it takes one value per window from any source and works
 * session by session.
 */
#include "smart_clip/discovery/visual_activity.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <numbers>

#include "smart_clip/numeric.hpp"
#include "smart_clip/tuning.hpp"

namespace smart_clip::discovery {

namespace {

// The blend of a window's own measures with the steady camera motion around it.
double activity_blend(const VisualActivity& own, double stable_global_motion) {
  // The camera share is subtracted before clamping, so a steady pan can cancel the score but not
  // push it below zero.
  return clamp01(kActivityMotionWeight * own.visual_local_motion + kActivityDeltaWeight * own.visual_motion_delta +
                 kActivityChangeWeight * own.visual_change + kActivityEffectWeight * own.visual_saturation_change -
                 kActivityCameraPenalty * stable_global_motion);
}

// The sampling limits in shift_residual and the 8 by 5 pixel blocks in compare_reduced_frames are
// written for this size and must change with it.
constexpr int kW = 32;
constexpr int kH = 20;
// The square root of 8, the length of the longest shift searched, (2, 2). It scales
// shift_magnitude to 0 to 1.
constexpr double kMaxShift = 2.8284271247461903;

// Mean grey difference between the frames, from 0 to 1, when `prev` is moved by (dx, dy). It
// samples 8 rows of 14 points.
double shift_residual(const smart_clip::evidence::ReducedImage& prev, const smart_clip::evidence::ReducedImage& cur,
                      int dx, int dy) {
  double sum = 0;
  int count = 0;
  for (int y = 2; y <= 16; y += 2) {
    for (int x = 2; x <= 28; x += 2) {
      // Subtracting the shift makes a positive dx mean movement to the right. For shifts up to 2
      // the source stays within the image, so the candidates are compared over the same 112
      // points.
      int sx = x - dx, sy = y - dy;
      if (sx < 0 || sy < 0 || sx >= kW || sy >= kH) continue;
      sum += std::abs(int(cur.grey[y * kW + x]) - int(prev.grey[sy * kW + sx]));
      ++count;
    }
  }
  // Without any overlap the shift gets the worst residual, which also avoids dividing by zero.
  if (count == 0) return 1.0;
  return sum / (count * 255.0);
}

}  // namespace

// Tries the 25 shifts of up to two pixels in each direction, keeps the best match, and then
// compares colors along that shift.
FrameChange compare_reduced_frames(const smart_clip::evidence::ReducedImage& prev,
                                   const smart_clip::evidence::ReducedImage& cur) {
  FrameChange out;
  int best_dx = 0, best_dy = 0;
  double best = shift_residual(prev, cur, 0, 0);
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      if (dx == 0 && dy == 0) continue;
      double r = shift_residual(prev, cur, dx, dy);
      // Near-equal residuals go to the shorter shift. On a flat image, where each shift fits
      // equally well, this keeps (0, 0) instead of inventing motion.
      bool better =
          r < best - 1e-9 || (std::fabs(r - best) <= 1e-9 && dx * dx + dy * dy < best_dx * best_dx + best_dy * best_dy);
      if (better) {
        best = r;
        best_dx = dx;
        best_dy = dy;
      }
    }
  }
  out.residual = best;
  out.shift_x = best_dx;
  out.shift_y = best_dy;
  out.shift_magnitude = clamp01(std::sqrt(double(best_dx * best_dx + best_dy * best_dy)) / kMaxShift);
  // What remains after alignment counts as brightness change, doubled: a residual of 0.2 gives
  // 0.4, and 0.5 or more gives 1.
  out.luma_change = clamp01(2 * best);

  std::array<double, 16> block_c{}, block_rise{};
  std::array<int, 16> block_n{};
  double total_c = 0;
  int total_n = 0;
  auto chroma = [](const uint8_t* p, double& y, double& b_y, double& r_y, double& sat) {
    double r = p[0] / 255.0, g = p[1] / 255.0, b = p[2] / 255.0;
    y = 0.299 * r + 0.587 * g + 0.114 * b;
    b_y = b - y;
    r_y = r - y;
    double hi = std::max({0.0, r, g, b}), lo = std::min({1.0, r, g, b});
    // Very dark pixels count as unsaturated. Otherwise noise such as {0, 0, 2} would reach full
    // saturation.
    sat = hi > 0.02 ? (hi - lo) / hi : 0.0;
  };
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      // Colors are compared along the shift just found, so a camera move is not taken for a color
      // change. Pixels that came from outside the image are left out, which is why the sums are
      // divided by their own counts.
      int sx = x - best_dx, sy = y - best_dy;
      if (sx < 0 || sy < 0 || sx >= kW || sy >= kH) continue;
      double yp, byp, ryp, sp, yc, byc, ryc, sc;
      chroma(&prev.rgb[(sy * kW + sx) * 3], yp, byp, ryp, sp);
      chroma(&cur.rgb[(y * kW + x) * 3], yc, byc, ryc, sc);
      double c = std::sqrt((byp - byc) * (byp - byc) + (ryp - ryc) * (ryp - ryc));
      double rise = std::max(sc - sp, 0.0);
      // The frame is split into 4 by 4 blocks, each 8 pixels wide and 5 high. The pixel at x = 31,
      // y = 19 falls into 4 * 3 + 3 = 15.
      int block = 4 * std::min(y / 5, 3) + x / 8;
      block_c[block] += c;
      block_rise[block] += rise;
      block_n[block] += 1;
      total_c += c;
      total_n += 1;
    }
  }
  if (total_n > 0) {
    // A mean color distance of 0.09 gives 0.5, and 0.18 or more gives 1.
    out.color_change = clamp01((total_c / total_n) / 0.18);
    std::vector<double> means, rises;
    for (int b = 0; b < 16; ++b) {
      if (block_n[b] == 0) continue;
      means.push_back(block_c[b] / block_n[b]);
      rises.push_back(block_rise[b] / block_n[b]);
    }
    // The upper percentiles let a change confined to some blocks show, where the mean over the
    // frame would dilute it. Percentiles of 0.12 and 0.24 give (0.078 + 0.084) / 0.24 = 0.675.
    out.color_burst = clamp01((0.65 * percentile(means, 0.75) + 0.35 * percentile(means, 0.9)) / 0.24);
    out.saturation_change = clamp01((0.65 * percentile(rises, 0.75) + 0.35 * percentile(rises, 0.9)) / 0.2);
  }
  return out;
}

std::vector<FrameChange> frame_changes(const std::vector<TimedFrame>& frames) {
  std::vector<FrameChange> out;
  std::optional<smart_clip::evidence::ReducedImage> previous;
  for (const TimedFrame& frame : frames) {
    auto reduced = smart_clip::evidence::reduce_image(frame.path, kW, kH, smart_clip::evidence::ResizeFilter::Triangle);
    // `previous` is kept, so the next readable frame is compared across the gap.
    if (!reduced) continue;
    FrameChange change;
    if (previous) change = compare_reduced_frames(*previous, *reduced);
    // The time is set after the comparison, because that assignment replaces the whole record. The
    // first readable frame keeps a default record with its time.
    change.time_sec = frame.time_sec;
    out.push_back(change);
    previous = std::move(reduced);
  }
  return out;
}

// Rates how lasting a change is: high values across a good part of the series score well, while
// one outlier is marked down.
double sustained_visual_change_score(const std::vector<double>& values) {
  size_t n = values.size();
  if (n == 0) return 0;
  if (n < 4) {
    double mean = 0;
    for (double v : values) mean += v;
    mean /= static_cast<double>(n);
    return std::min(2 * mean, 1.0);
  }
  std::vector<double> sorted = values;
  std::stable_sort(sorted.begin(), sorted.end(), total_less);
  double med = sorted_quantile(sorted, 0.5), q75 = sorted_quantile(sorted, 0.75), q90 = sorted_quantile(sorted, 0.9);
  // Start of the top quarter: for 10 values it is index 7, leaving three. With at least four
  // values the quarter is not empty.
  size_t top_from = (3 * n) / 4;
  double top = 0;
  for (size_t i = top_from; i < n; ++i) top += sorted[i];
  top /= static_cast<double>(n - top_from);
  // The lower bound of 0.015 matters when the median is near zero; without it the zeros of a still
  // scene would count as lying above the floor.
  double floor = std::max(1.5 * med, 0.015);
  double above = 0;
  for (double v : sorted)
    if (v >= floor) above += 1;
  above /= static_cast<double>(n);
  double spike = clamp01(2 * (sorted.back() - q90));
  // A constant series of 0.5 gives 0.45 + 0.35 = 0.8: no value reaches 1.5 times the median, and
  // there is no spike to subtract.
  return clamp01(0.45 * std::min(2 * q75, 1.0) + 0.35 * std::min(2 * top, 1.0) + 0.2 * above - 0.35 * spike);
}

VisualActivity summarize_visual_activity(const std::vector<FrameChange>& records) {
  VisualActivity out;
  size_t n = records.size();
  // No records leave the default result and avoid the divisions by n below.
  if (n == 0) return out;
  std::vector<double> res, mag, luma, cc, cb, sc;
  for (const FrameChange& r : records) {
    res.push_back(r.residual);
    mag.push_back(r.shift_magnitude);
    luma.push_back(r.luma_change);
    cc.push_back(r.color_change);
    cb.push_back(r.color_burst);
    sc.push_back(r.saturation_change);
  }
  out.visual_change = sustained_visual_change_score(res);
  out.visual_motion = out.visual_local_motion = percentile(luma, 0.75);
  out.visual_motion_range = clamp01((percentile(luma, 0.9) - percentile(luma, 0.2)) * 1.5);
  std::vector<double> steps, turns;
  // Writing the bound as i + 1 < n avoids n - 1 on an unsigned count. A single record gives no
  // steps.
  for (size_t i = 0; i + 1 < n; ++i) steps.push_back(std::fabs(luma[i + 1] - luma[i]));
  out.visual_motion_delta = clamp01(2.5 * percentile(steps, 0.9));
  auto length = [](const FrameChange& r) { return std::sqrt(r.shift_x * r.shift_x + r.shift_y * r.shift_y); };
  for (size_t i = 0; i + 1 < n; ++i) {
    const FrameChange& a = records[i];
    const FrameChange& b = records[i + 1];
    double la = length(a), lb = length(b);
    // Shifts from compare_reduced_frames are whole pixels, so this drops the records without
    // movement, which have no direction and would divide by zero.
    if (la < 0.5 || lb < 0.5) continue;
    // Rounding can push the cosine slightly past 1, where acos returns NaN.
    double cosine = clamp_range((a.shift_x * b.shift_x + a.shift_y * b.shift_y) / (la * lb), -1, 1);
    // Turns are measured in half circles: right then left gives 1, right then down gives 0.5.
    turns.push_back(std::acos(cosine) / std::numbers::pi);
  }
  out.visual_direction_change = percentile(turns, 0.75);
  double mean_mag = 0;
  for (double m : mag) mean_mag += m;
  mean_mag /= static_cast<double>(n);
  out.visual_global_motion = mean_mag;
  double mag_range = clamp01((percentile(mag, 0.9) - percentile(mag, 0.2)) * 1.5);
  double ux = 0, uy = 0;
  size_t moving = 0;
  for (const FrameChange& r : records) {
    double l = length(r);
    if (l < 0.5) continue;
    // Unit vectors are averaged, so the length of the mean shows agreement: equal directions give
    // 1, and one step right with one step left gives 0.
    ux += r.shift_x / l;
    uy += r.shift_y / l;
    ++moving;
  }
  double consistency = 0;
  if (moving > 0) {
    ux /= static_cast<double>(moving);
    uy /= static_cast<double>(moving);
    consistency = clamp01(std::sqrt(ux * ux + uy * uy));
  }
  out.visual_global_motion_consistency = clamp01((1 - mag_range) * consistency);
  out.visual_dynamics =
      clamp01(kDynamicsRangeWeight * out.visual_motion_range + kDynamicsDeltaWeight * out.visual_motion_delta +
              kDynamicsMotionWeight * out.visual_local_motion);
  double m = out.visual_global_motion;
  // Needs the dynamics and the consistency set above. The small constant prevents 0 / 0 when
  // nothing moves. With motion 0.5, full consistency, no dynamics and no local motion the result
  // is about 0.5.
  out.visual_stable_global_motion =
      clamp01((0.6 + 0.4 * (1 - out.visual_dynamics)) * (0.7 + 0.3 * m / (out.visual_local_motion + m + 0.000001)) * m *
              out.visual_global_motion_consistency);
  double s_cc = sustained_visual_change_score(cc), s_cb = sustained_visual_change_score(cb),
         s_sc = sustained_visual_change_score(sc);
  out.visual_color_change = s_cc;
  out.visual_color_burst = clamp01(0.35 * s_cc + 0.45 * s_cb + 0.2 * s_sc);
  out.visual_saturation_change = s_sc;
  // The blend reads the fields filled above, so it has to come last.
  out.visual_activity = activity_blend(out, out.visual_stable_global_motion);
  return out;
}

std::vector<VisualActivity> visual_activity_from_changes(const std::vector<FrameChange>& changes,
                                                         const std::vector<SignalWindow>& windows) {
  std::vector<VisualActivity> out(windows.size());
  if (changes.empty()) return out;
  std::map<uint64_t, std::pair<double, double>> spans;
  for (const SignalWindow& w : windows) {
    // Collects for each session the stretch from its earliest window start to its latest window
    // end.
    auto [it, fresh] = spans.emplace(w.session_index, std::make_pair(w.start_sec, w.end_sec));
    if (!fresh) {
      it->second.first = std::min(it->second.first, w.start_sec);
      it->second.second = std::max(it->second.second, w.end_sec);
    }
  }
  auto range = [&](double lo, double hi) {
    // Takes records with lo <= time < hi, so adjacent windows do not share one. The second search
    // starts at `first`, so a reversed range comes out empty.
    auto first = std::lower_bound(changes.begin(), changes.end(), lo,
                                  [](const FrameChange& c, double t) { return c.time_sec < t; });
    auto last =
        std::lower_bound(first, changes.end(), hi, [](const FrameChange& c, double t) { return c.time_sec < t; });
    return std::vector<FrameChange>(first, last);
  };
  for (size_t i = 0; i < windows.size(); ++i) {
    const SignalWindow& w = windows[i];
    VisualActivity own = summarize_visual_activity(range(w.start_sec, w.end_sec));
    auto span = spans[w.session_index];
    double centre = (w.start_sec + w.end_sec) / 2;
    // The context is centred on the window but cut to the span of its session, so camera motion
    // from outside that span stays out.
    double lo = std::max(centre - kCameraContextSeconds, span.first),
           hi = std::min(centre + kCameraContextSeconds, span.second);
    VisualActivity context = summarize_visual_activity(range(lo, hi));
    own.visual_global_motion = context.visual_global_motion;
    own.visual_global_motion_consistency = context.visual_global_motion_consistency;
    own.visual_stable_global_motion = context.visual_stable_global_motion;
    // The summary had blended in the window's own camera motion, so the activity is computed again
    // with the motion of the context.
    own.visual_activity = activity_blend(own, context.visual_stable_global_motion);
    out[i] = own;
  }
  return out;
}

std::vector<VisualActivity> visual_activity_scores(const std::vector<TimedFrame>& frames,
                                                   const std::vector<SignalWindow>& windows) {
  return visual_activity_from_changes(frame_changes(frames), windows);
}

std::vector<double> temporal_prominence_scores(const std::vector<SignalWindow>& windows,
                                               const std::vector<double>& values) {
  std::vector<double> out(values.size(), 0.0);
  // Grouping is limited to the number of values, so windows beyond it are ignored and no value is
  // read out of range.
  for (const auto& [session, indexes] : session_groups(windows, values.size())) {
    (void)session;
    std::vector<double> v;
    v.reserve(indexes.size());
    for (size_t i : indexes) v.push_back(values[i]);
    size_t n = v.size();
    std::vector<double> sorted = v;
    std::stable_sort(sorted.begin(), sorted.end(), total_less);
    double med = sorted_quantile(sorted, 0.5);
    // The floor keeps the division below from blowing up tiny differences in a flat session.
    double spread = std::max(sorted_quantile(sorted, 0.9) - sorted_quantile(sorted, 0.2), kProminenceSpreadFloor);
    for (size_t k = 0; k < n; ++k) {
      // The comparison comes before the subtraction because k is unsigned and would wrap near the
      // start of the session.
      size_t b0 = k >= kProminenceContextWindows ? k - kProminenceContextWindows : 0;
      std::vector<double> before(v.begin() + b0, v.begin() + k);
      size_t a1 = std::min(k + kProminenceContextWindows, n - 1);
      std::vector<double> after;
      if (k + 1 <= a1) after.assign(v.begin() + k + 1, v.begin() + a1 + 1);
      double local;
      // Taking the higher side means a value has to exceed both neighbourhoods. The first window
      // of a lasting rise is measured against the high level that follows and gains little.
      if (!before.empty() && !after.empty())
        local = std::max(percentile(before, kProminenceLocalQuantile), percentile(after, kProminenceLocalQuantile));
      else if (!before.empty())
        local = percentile(before, kProminenceLocalQuantile);
      else if (!after.empty())
        local = percentile(after, kProminenceLocalQuantile);
      else
        local = med;
      double reference = kProminenceMedianShare * med + kProminenceLocalShare * local;
      double rise = clamp01((v[k] - reference) / spread);
      // Rank: values ≤ v_k in the group, found by binary search on the sorted copy.
      double at_most =
          static_cast<double>(std::upper_bound(sorted.begin(), sorted.end(), v[k], total_less) - sorted.begin());
      double rank = at_most / static_cast<double>(std::max<size_t>(n, 1));
      // The lower half of the session gets nothing from its rank; from there it climbs to 1 for
      // the highest value. A rank of 0.75 gives 0.5.
      double rank_part = clamp01(2 * (rank - 0.5));
      // `k` counts within the session, so the score goes back through `indexes` to the position of
      // its window.
      out[indexes[k]] = clamp01(kProminenceRiseWeight * rise + kProminenceRankWeight * rank_part);
    }
  }
  return out;
}

}  // namespace smart_clip::discovery
