#include "smart_clip/evidence/evidence_frames.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>

#include "smart_clip/evidence/frame_image.hpp"
#include "smart_clip/numeric.hpp"

namespace smart_clip::evidence {

std::vector<uint64_t> evenly_spaced_indexes(uint64_t count, uint64_t target) {
  std::vector<uint64_t> out;
  if (count == 0 || target == 0) return out;
  if (target >= count) {
    for (uint64_t i = 0; i < count; ++i) out.push_back(i);
    return out;
  }
  if (target == 1) return {count / 2};
  for (uint64_t i = 0; i < target; ++i) out.push_back(i * (count - 1) / (target - 1));
  return out;
}

std::vector<TimedFrame> select_frames_by_visual_evidence(const std::vector<TimedFrame>& frames, uint64_t limit) {
  uint64_t n = frames.size();
  if (n <= limit) return frames;
  if (limit == 0) return {};
  std::set<uint64_t> chosen{0};
  if (chosen.size() < limit) chosen.insert(n / 2);
  if (chosen.size() < limit) chosen.insert(n - 1);

  std::vector<std::pair<uint64_t, double>> scored;
  std::optional<ReducedImage> previous;
  for (uint64_t i = 0; i < n; ++i) {
    auto thumb = reduce_image(frames[i].path, 32, 32, ResizeFilter::CatmullRom);
    if (!thumb) continue;
    if (previous) {
      double score = 0;
      size_t m = std::min(previous->grey.size(), thumb->grey.size());
      for (size_t k = 0; k < m; ++k) score += std::abs(int(thumb->grey[k]) - int(previous->grey[k]));
      scored.emplace_back(i, score);
    }
    previous = std::move(thumb);
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return total_less(b.second, a.second); });
  for (const auto& [position, score] : scored) {
    (void)score;
    chosen.insert(position);
    if (chosen.size() >= limit) break;
  }
  if (chosen.size() < limit) {
    for (uint64_t position : evenly_spaced_indexes(n, limit)) {
      chosen.insert(position);
      if (chosen.size() >= limit) break;
    }
  }
  std::vector<TimedFrame> out;
  for (uint64_t position : chosen) {
    if (out.size() >= limit) break;
    out.push_back(frames[position]);
  }
  return out;
}

std::vector<TimedFrame> select_window_frames(const std::vector<TimedFrame>& frames, uint64_t limit, double start,
                                             double end) {
  std::vector<TimedFrame> inside;
  for (const TimedFrame& f : frames)
    if (start <= f.time_sec && f.time_sec <= end) inside.push_back(f);
  std::vector<TimedFrame> thinned;
  for (size_t i = 0; i < inside.size(); i += 2) thinned.push_back(inside[i]);
  return select_frames_by_visual_evidence(thinned, limit);
}

}  // namespace smart_clip::evidence
