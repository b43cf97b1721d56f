/*
 * Turns a video into one still image and at most one face box. The work happens in a fresh
 * temporary folder: the frame is extracted to a file there, read back into memory and given to the
 * detector by path, and the detections are then reduced to a single box. A missing video or a
 * failed folder, extraction or read ends the call with an error, while a failed detection only
 * leaves the box empty.
 */
#include "perception/face_detection/face_preview.hpp"

#include <nlohmann/json.hpp>

#include <compare>

#include "common/crypto/ed25519.hpp"
#include "common/crypto/uuid.hpp"
#include "media/kestrova_ffi.hpp"
#include "perception/file_io.hpp"

namespace fs = std::filesystem;

namespace perception::face_detection {

namespace {

constexpr int32_t kLongSide = 1280;

// Removes the folder with everything in it when the call ends.
struct TempFolder {
  fs::path path;
  // The error_code form keeps a failed removal from throwing out of the destructor, which would
  // end the program. A folder that was never created is no error.
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

std::optional<NormalizedBox> largest_face(const FaceDetectionOutput& output) {
  std::optional<NormalizedBox> best;
  for (const auto& frame : output.frames)
    for (const auto& face : frame.faces) {
      const float area = face.bbox.width * face.bbox.height;
      // "Not less" lets an equal area replace the earlier box. strong_order ranks floats totally,
      // so the comparison has an answer even for NaN.
      if (!best || std::strong_order(area, best->width * best->height) != std::strong_ordering::less) best = face.bbox;
    }
  return best;
}

std::expected<PreviewFaceDetection, common::Error> detect_preview_face_blocking(const fs::path& video,
                                                                                const FaceDetector& detector,
                                                                                const fs::path& temp_root,
                                                                                const common::log::LogSink& log) {
  std::error_code ec;
  if (!fs::is_regular_file(video, ec))
    return std::unexpected(common::Error::not_found("The preview video file does not exist"));
  // The guard exists before the folder does, so a creation that fails halfway is cleaned up too.
  TempFolder folder{temp_root / ("kestrova-preview-face-" + common::crypto::uuid_v4())};
  fs::create_directories(folder.path, ec);
  if (ec)
    return std::unexpected(common::Error::failed("Cannot create preview face detection directory: " + ec.message()));
  const fs::path frame = folder.path / "first-frame.jpg";
  if (auto extracted = media::extract_thumbnail(video, frame, 0.0, kLongSide); !extracted)
    return std::unexpected(common::Error::failed("Cannot extract the preview frame: " + extracted.error().message()));
  auto bytes = perception::read_file(frame);
  if (!bytes)
    return std::unexpected(common::Error::failed("Cannot read the preview frame: " + bytes.error().message()));
  PreviewFaceDetection preview;
  // The detector works in the same folder, so whatever it leaves there goes with the guard.
  auto detected = detector.detect({{0.0, frame}}, folder.path);
  if (detected) {
    preview.face = largest_face(*detected);
  } else {
    log.write_line("warn", "face-detection",
                   "Preview face detection failed; using fallback region: " + detected.error().message());
  }
  preview.frame_data_url = "data:image/jpeg;base64," + common::crypto::base64_encode(*bytes);
  return preview;
}

nlohmann::ordered_json to_json(const PreviewFaceDetection& preview) {
  nlohmann::ordered_json out;
  if (preview.face) {
    out["face"] = {{"x", preview.face->x}, {"y", preview.face->y}, {"width", preview.face->width},
                   {"height", preview.face->height}};
  } else {
    // The key is written even without a face, so a reader finds null rather than a missing key.
    out["face"] = nullptr;
  }
  out["frameDataUrl"] = preview.frame_data_url;
  return out;
}

}  // namespace perception::face_detection
