#pragma once
// Face detection as the precision refinement uses it: timed JPEG frames in, the faces of every
// frame out (boxes in fractions of the full frame). The detector is an interface so that the
// refinement works without the YuNet model, which does not ship here: the unavailable
// detector refuses every call with its message and the refinement carries on without face
// hints. Tests inject detections through a detector of their own.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace perception::face_detection {

inline constexpr const char* kModelName = "yunet_2023mar";

struct NormalizedBox {
  float x = 0, y = 0, width = 0, height = 0;
};
struct FaceDetection {
  NormalizedBox bbox;
  float confidence = 0;
};
struct FrameFaceDetections {
  uint64_t source_time_ms = 0;
  std::vector<FaceDetection> faces;
};
struct FaceDetectionOutput {
  std::vector<FrameFaceDetections> frames;  // one per input frame, in order
  std::string backend;                      // "CPU", ...
};
struct TimedImage {
  double time_sec = 0;
  std::filesystem::path path;
};

// Thread rules: detect may be called from several threads at once.
class FaceDetector {
 public:
  virtual ~FaceDetector() = default;
  // "No frames are available for YuNet face detection" for an empty list, or the worker's error.
  virtual std::expected<FaceDetectionOutput, common::Error> detect(const std::vector<TimedImage>& frames,
                                                                   const std::filesystem::path& work_dir) const = 0;
  // Lowercase hex SHA-256 of the model bytes the detector loads.
  virtual std::string model_sha256() const = 0;
  // Whether the detector has a model to run: one is given or chosen (a chosen model that can no
  // longer be used counts: its calls then say why). False for the unavailable detector.
  virtual bool model_chosen() const { return true; }
};

// The detector of a program without the model: every call fails with
// "YuNet face detection model is not available" (an empty frame list still gets its own error).
std::shared_ptr<const FaceDetector> unavailable_detector();

}  // namespace perception::face_detection
