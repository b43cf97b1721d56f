#include "pipeline/precision/facecam.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/log/logger.hpp"
#include "media/kestrova_ffi.hpp"
#include "smart_clip/evidence/frame_image.hpp"
#include "smart_clip/understanding/clip_understanding.hpp"

namespace pipeline::precision {

using nlohmann::json;
using perception::face_detection::FaceDetection;
using perception::face_detection::FrameFaceDetections;
using perception::face_detection::NormalizedBox;
using perception::face_detection::TimedImage;

namespace {

constexpr double kMarginShare = 0.02;
constexpr double kMarginCapSec = 0.5;
constexpr size_t kMinimumMatchedFrames = 3;
constexpr float kSameFaceDistance = 0.08f;
constexpr float kSameFaceSizeRatio = 2.0f;
constexpr float kSmallestSide = 1.1920929e-7f;

}  // namespace

double f32_number(float v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return v;
  *end = '\0';
  return std::strtod(buf, nullptr);
}

namespace {

float centre_x(const NormalizedBox& b) { return b.x + b.width / 2; }
float centre_y(const NormalizedBox& b) { return b.y + b.height / 2; }

float size_ratio(float a, float b) { return std::max(a, b) / std::max(std::min(a, b), kSmallestSide); }

bool same_face(const NormalizedBox& r, const NormalizedBox& f) {
  float dx = centre_x(r) - centre_x(f), dy = centre_y(r) - centre_y(f);
  return std::sqrt(dx * dx + dy * dy) <= kSameFaceDistance && size_ratio(r.width, f.width) <= kSameFaceSizeRatio &&
         size_ratio(r.height, f.height) <= kSameFaceSizeRatio;
}

// The most confident face of the frame that matches the reference (a later one wins a tie).
const FaceDetection* best_match(const NormalizedBox& reference, const FrameFaceDetections& frame) {
  const FaceDetection* best = nullptr;
  for (const FaceDetection& face : frame.faces)
    if (same_face(reference, face.bbox) && (!best || face.confidence >= best->confidence)) best = &face;
  return best;
}

// The face that stays in place across the most frames (nearer a corner, then more confident,
// breaking ties); none when no face is seen in three frames.
std::optional<NormalizedBox> stable_face(const std::vector<FrameFaceDetections>& detections) {
  std::optional<NormalizedBox> chosen;
  size_t best_count = 0;
  float best_distance = 0, best_sum = 0;
  for (const FrameFaceDetections& frame : detections) {
    for (const FaceDetection& candidate : frame.faces) {
      size_t count = 0;
      float sum = 0;
      for (const FrameFaceDetections& other : detections)
        if (const FaceDetection* match = best_match(candidate.bbox, other)) {
          ++count;
          sum += match->confidence;
        }
      if (count < kMinimumMatchedFrames) continue;
      float dx = centre_x(candidate.bbox) - 0.5f, dy = centre_y(candidate.bbox) - 0.5f;
      float distance = std::sqrt(dx * dx + dy * dy);
      bool better =
          !chosen || count > best_count ||
          (count == best_count && (distance > best_distance || (distance == best_distance && sum >= best_sum)));
      if (better) {
        chosen = candidate.bbox;
        best_count = count;
        best_distance = distance;
        best_sum = sum;
      }
    }
  }
  return chosen;
}

const FrameFaceDetections* frame_for(const TimedImage& sample, const std::vector<FrameFaceDetections>& detections) {
  const uint64_t t = smart_clip::understanding::seconds_to_ms(sample.time_sec);
  for (const FrameFaceDetections& frame : detections) {
    uint64_t d = frame.source_time_ms > t ? frame.source_time_ms - t : t - frame.source_time_ms;
    if (d <= 1) return &frame;
  }
  return nullptr;
}

void warn(const FacecamLog& log, const std::string& message) {
  if (log)
    log("warn", "facecam-analysis", message);
  else
    common::log::LogSink().write_line("warn", "facecam-analysis", message);
}

}  // namespace

FrameExtractor native_frame_extractor() {
  return [](const std::filesystem::path& source, const std::filesystem::path& output,
            double time_sec) -> std::expected<void, common::Error> {
    if (auto done = media::extract_thumbnail(source, output, time_sec, 0); !done) return std::unexpected(done.error());
    return {};
  };
}

std::expected<std::vector<double>, common::Error> facecam_sample_times(std::string_view clip_id, double start,
                                                                       double end) {
  if (!std::isfinite(start) || !std::isfinite(end) || start >= end)
    return std::unexpected(common::Error::failed("Unable to select " + std::to_string(kFacecamSampleCount) +
                                                 " facecam frames for clip " + std::string(clip_id)));
  uint64_t state = 0xcbf29ce484222325ULL;
  for (unsigned char c : clip_id) {
    state ^= c;
    state *= 0x100000001b3ULL;
  }
  if (state == 0) state = 0x9e3779b97f4a7c15ULL;
  const double margin = std::min(kMarginShare * (end - start), kMarginCapSec);
  const double inner_start = start + margin;
  const double inner_length = std::max(end - margin, inner_start) - inner_start;
  std::vector<double> times;
  for (uint64_t k = 0; k < kFacecamSampleCount; ++k) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const double u = static_cast<double>(state >> 11) / 9007199254740991.0;  // 2^53 - 1
    times.push_back(inner_start + inner_length * (static_cast<double>(k) + u) / kFacecamSampleCount);
  }
  std::sort(times.begin(), times.end());
  return times;
}

std::string facecam_sample_file_name(uint64_t number, double time_sec) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "facecam-%02llu-%012.3f.jpg", static_cast<unsigned long long>(number), time_sec);
  return buf;
}

std::expected<std::vector<TimedImage>, common::Error> extract_facecam_sample_frames(
    const std::filesystem::path& source, const std::filesystem::path& folder, std::string_view clip_id, double start,
    double end, const FrameExtractor& extract, const FacecamLog& log) {
  auto times = facecam_sample_times(clip_id, start, end);
  if (!times) return std::unexpected(times.error());
  const FrameExtractor& extractor = extract ? extract : native_frame_extractor();
  std::vector<TimedImage> samples;
  uint64_t number = 0;
  for (double t : *times) {
    const std::filesystem::path path = folder / facecam_sample_file_name(++number, t);
    std::error_code ec;
    if (std::filesystem::exists(path, ec) && smart_clip::evidence::image_decodes(path.string())) {
      samples.push_back({t, path});
      continue;
    }
    std::filesystem::remove(path, ec);
    if (auto extracted = extractor(source, path, t); !extracted) {
      char time_text[64];
      std::snprintf(time_text, sizeof time_text, "%.3f", t);
      warn(log, "skipping unavailable facecam sample clip_id=" + std::string(clip_id) + " time_sec=" + time_text);
      continue;
    }
    samples.push_back({t, path});
  }
  if (samples.size() < kFacecamSampleCount)
    warn(log, "continuing with partial facecam samples clip_id=" + std::string(clip_id) +
                  " available=" + std::to_string(samples.size()) + " requested=" + std::to_string(kFacecamSampleCount));
  return samples;
}

json yunet_facecam_samples(const std::vector<TimedImage>& samples, const std::vector<FrameFaceDetections>& detections) {
  const std::optional<NormalizedBox> face = stable_face(detections);
  std::vector<const FaceDetection*> matched;  // per sample, null without a match
  size_t match_count = 0;
  for (const TimedImage& sample : samples) {
    const FrameFaceDetections* frame = face ? frame_for(sample, detections) : nullptr;
    const FaceDetection* match = frame ? best_match(*face, *frame) : nullptr;
    matched.push_back(match);
    if (match) ++match_count;
  }
  json region = nullptr;
  if (face && match_count >= kMinimumMatchedFrames) {
    float cx = 0, cy = 0, w = 0, h = 0, confidence = 0;
    for (const FaceDetection* m : matched) {
      if (!m) continue;
      cx += centre_x(m->bbox);
      cy += centre_y(m->bbox);
      w += m->bbox.width;
      h += m->bbox.height;
      confidence += m->confidence;
    }
    const float n = static_cast<float>(match_count);
    cx /= n, cy /= n, w /= n, h /= n, confidence /= n;
    const float crop_w = std::min(std::max(4 * w, 0.12f), 0.36f);
    const float crop_h = std::min(std::max(3 * h, 0.18f), 0.48f);
    const float x = std::min(std::max(cx - crop_w / 2, 0.0f), 1 - crop_w);
    const float y = std::min(std::max(cy - crop_h / 2, 0.0f), 1 - crop_h);
    region = json{
        {"bbox",
         {{"x", f32_number(x)}, {"y", f32_number(y)}, {"width", f32_number(crop_w)}, {"height", f32_number(crop_h)}}},
        {"confidence", f32_number(confidence)},
        {"evidence", kFacecamEvidence}};
  }
  json out = json::array();
  for (size_t i = 0; i < samples.size(); ++i)
    out.push_back(json{{"source_time_ms", smart_clip::understanding::seconds_to_ms(samples[i].time_sec)},
                       {"facecam", region.is_null() || !matched[i] ? json(nullptr) : region}});
  return out;
}

namespace {

bool shows_face(const json& sample) {
  return sample.is_object() && sample.contains("facecam") && !sample["facecam"].is_null();
}

}  // namespace

std::vector<double> facecam_edge_times(const json& samples) {
  std::vector<std::pair<uint64_t, bool>> shown;
  for (const json& sample : samples)
    if (sample.is_object() && sample.contains("source_time_ms") && sample["source_time_ms"].is_number_unsigned())
      shown.emplace_back(sample["source_time_ms"].get<uint64_t>(), shows_face(sample));
  std::sort(shown.begin(), shown.end());
  std::vector<double> times;
  for (size_t i = 1; i < shown.size(); ++i) {
    if (shown[i].second == shown[i - 1].second) continue;
    const double a = static_cast<double>(shown[i - 1].first) / 1000, b = static_cast<double>(shown[i].first) / 1000;
    for (uint64_t k = 1; k <= kFacecamEdgeFrames; ++k)
      times.push_back(a + (b - a) * static_cast<double>(k) / static_cast<double>(kFacecamEdgeFrames + 1));
  }
  return times;
}

std::string facecam_edge_file_name(uint64_t number, double time_sec) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "facecam-edge-%02llu-%012.3f.jpg", static_cast<unsigned long long>(number), time_sec);
  return buf;
}

std::vector<TimedImage> extract_facecam_edge_frames(const std::filesystem::path& source,
                                                    const std::filesystem::path& folder,
                                                    const std::vector<double>& times, const FrameExtractor& extract) {
  const FrameExtractor& extractor = extract ? extract : native_frame_extractor();
  std::vector<TimedImage> frames;
  uint64_t number = 0;
  for (double t : times) {
    const std::filesystem::path path = folder / facecam_edge_file_name(++number, t);
    std::error_code ec;
    if (std::filesystem::exists(path, ec) && smart_clip::evidence::image_decodes(path.string())) {
      frames.push_back({t, path});
      continue;
    }
    std::filesystem::remove(path, ec);
    if (extractor(source, path, t)) frames.push_back({t, path});
  }
  return frames;
}

json yunet_facecam_edge_samples(const json& samples, const std::vector<FrameFaceDetections>& sample_detections,
                                const std::vector<TimedImage>& edge_frames,
                                const std::vector<FrameFaceDetections>& edge_detections) {
  json region = nullptr;
  for (const json& sample : samples)
    if (shows_face(sample)) region = sample["facecam"];
  const std::optional<NormalizedBox> face = stable_face(sample_detections);
  json out = json::array();
  for (const TimedImage& frame : edge_frames) {
    const FrameFaceDetections* detected = face && !region.is_null() ? frame_for(frame, edge_detections) : nullptr;
    const bool shown = detected && best_match(*face, *detected);
    out.push_back(json{{"source_time_ms", smart_clip::understanding::seconds_to_ms(frame.time_sec)},
                       {"facecam", shown ? region : json(nullptr)}});
  }
  return out;
}

std::optional<int64_t> frame_interval_ms(const std::vector<smart_clip::TimedFrame>& frames) {
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < frames.size(); ++i) {
    const int64_t d = static_cast<int64_t>(std::round((frames[i].time_sec - frames[i - 1].time_sec) * 1000.0));
    if (d > 0) gaps.push_back(d);
  }
  if (gaps.empty()) return std::nullopt;
  std::sort(gaps.begin(), gaps.end());
  const size_t mid = gaps.size() / 2;
  if (gaps.size() % 2 == 1) return gaps[mid];
  return (gaps[mid - 1] + gaps[mid] + 1) / 2;
}

std::string safe_clip_id(std::string_view clip_id) {
  std::string out;
  bool in_run = false;
  for (char c : clip_id) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (keep) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('-');
      in_run = true;
    }
  }
  const size_t first = out.find_first_not_of(".-");
  if (first == std::string::npos) return "clip";
  const size_t last = out.find_last_not_of(".-");
  return out.substr(first, last - first + 1);
}

}  // namespace pipeline::precision
