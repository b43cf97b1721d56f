#pragma once
// The face detector's model run on one frame: the image letterboxed into the 640 × 640 input
// (top-left, blue-green-red planes of raw values), the three feature-map strides decoded into
// candidates, the 0.7 score threshold, suppression of overlaps of IoU 0.3 or more, at most 20
// faces, and the boxes normalised to the frame.
//
//   auto session = local_face_detection::create_session(model_bytes, local_face_detection::SessionKind::kCpu);
//   auto faces = local_face_detection::detect_frame(session->get(), "frame-0001.png");
//
// No face model ships with this program (see face_detection.hpp); the worker loads one from
// a file. A session belongs to one thread.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "perception/face_detection.hpp"
#include "perception/onnx_runtime.hpp"

namespace local_face_detection {

inline constexpr uint32_t kInputSide = 640;
inline constexpr float kScoreThreshold = 0.7f;
inline constexpr float kOverlapLimit = 0.3f;
inline constexpr size_t kMaxFaces = 20;

enum class SessionKind { kAccelerated, kCpu };

// A session for the model bytes with the face detector's messages ("Cannot initialize YuNet on
// CPU: …", …); the accelerated one after the provider checks of the runtime.
std::expected<onnx_runtime::Session, std::string> create_session(std::string_view model, SessionKind kind);

// A candidate in source pixels.
struct Candidate {
  float x = 0, y = 0, width = 0, height = 0;
  float score = 0;
};

// Steps after decoding: drop candidates outside the frame, sort by score (stable), suppress
// overlaps, keep at most 20, clip and normalise to the frame of width × height.
std::vector<FaceDetection> select_faces(std::vector<Candidate> candidates, uint32_t width, uint32_t height);

// The faces of one image. Messages: "Cannot decode YuNet frame {path}: {why}", "YuNet frame
// {path} has invalid dimensions", "Cannot create YuNet input tensor: …", "YuNet inference
// failed: …", "YuNet returned invalid {output}: …".
std::expected<std::vector<FaceDetection>, std::string> detect_frame(OrtSession* session, const std::string& path);

// The frame time in whole milliseconds, half away from zero; 0 for negative times.
uint64_t source_time_ms(double time_sec);

}  // namespace local_face_detection
