#pragma once
// The face detector's model run on one frame: the image letterboxed into the 640 × 640 input
// (top-left, blue-green-red planes of raw values), the three feature-map strides decoded into
// candidates, the 0.7 score threshold, suppression of overlaps of IoU 0.3 or more, at most 20
// faces, and the boxes normalised to the frame.
//
//   auto session = face_detection::create_session(onnx, model_bytes, face_detection::SessionKind::kCpu);
//   auto faces = local_face_detection::detect_frame(session->get(), "frame-0001.png");
//
// No face model ships with this program (see face_detection.hpp); the worker loads one from
// a file. A session belongs to one thread.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "perception/face_detection/face_detection.hpp"
#include "perception/onnx_runtime.hpp"

namespace perception::face_detection {

inline constexpr uint32_t kInputSide = 640;
inline constexpr float kScoreThreshold = 0.7f;
inline constexpr float kOverlapLimit = 0.3f;
inline constexpr size_t kMaxFaces = 20;
inline constexpr std::array<uint32_t, 3> kStrides = {8, 16, 32};
// The model's single input.
inline constexpr std::string_view kInputName = "input";
// A model file larger than this is no face model (the detector's own is 232,589 bytes).
inline constexpr uint64_t kMaxModelBytes = 64ull << 20;

enum class SessionKind { kAccelerated, kCpu };

// The model interface: the input [1, 3, 640, 640] and, stride by stride, the outputs "cls_S"
// and "obj_S" [1, A, 1], "bbox_S" [1, A, 4] and "kps_S" [1, A, 10] with A = (640 / S)², all
// 32-bit floats.
perception::TensorShape model_input();
std::vector<perception::TensorShape> model_outputs();
// The name of a stride's output of `kind` ("cls", "obj", "bbox", "kps"): "cls_8", ...
std::string output_name(std::string_view kind, uint32_t stride);

// Whether a model declares exactly the interface above. A dimension the model leaves open
// passes (the detector always feeds 640 × 640). The text says what differs: "its input is …",
// "it has no output \"cls_8\"", "its output \"bbox_16\" is [1, 1600, 5], not [1, 1600, 4]", …
std::expected<void, common::Error> check_interface(const std::vector<perception::TensorShape>& inputs,
                                                   const std::vector<perception::TensorShape>& outputs);
// Whether the file at `path` is a face model the detector can run: no larger than
// kMaxModelBytes, opened by the program's ONNX Runtime on the CPU, of the interface above. The
// text says why not ("it is not a model ONNX Runtime can open: …", the interface's text, or the
// runtime's load failure, `onnx` naming where it is loaded from).
std::expected<void, common::Error> check_model_file(const OnnxServices& onnx, const std::filesystem::path& path);

// A session for the model bytes with the face detector's messages ("Cannot initialize YuNet on
// CPU: …", …); the accelerated one after the provider checks of the runtime.
std::expected<perception::Session, common::Error> create_session(const OnnxServices& onnx, std::string_view model,
                                                                 SessionKind kind);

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
std::expected<std::vector<FaceDetection>, common::Error> detect_frame(OrtSession* session, const std::string& path);

// The frame time in whole milliseconds, half away from zero; 0 for negative times.
uint64_t source_time_ms(double time_sec);

}  // namespace perception::face_detection
