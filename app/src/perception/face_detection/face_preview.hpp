#pragma once
// The preview face: the first frame of a source video as an inline JPEG and the box of the
// largest face on it, so that the page can place a facecam region over its preview. The frame
// comes from the media core (time 0, long side 1280), the faces from the face detector; when
// detection fails the frame is still answered with no face, and a warning is logged to `log`.
//
//   auto preview = local_face_detection::detect_preview_face_blocking(video, *detector, temp_root, log);
//
// The frame and the worker files live in "kestrova-preview-face-<uuid>" below `temp_root` (the
// program's own temporary folder), removed before the call returns. Blocks: call it from the
// blocking pool.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"
#include "perception/face_detection/face_detection.hpp"

namespace perception::face_detection {

struct PreviewFaceDetection {
  std::optional<NormalizedBox> face;
  std::string frame_data_url;  // "data:image/jpeg;base64,…"
};

// The largest box of all faces (a later one wins a tie); none without faces.
std::optional<NormalizedBox> largest_face(const FaceDetectionOutput& output);

// Messages: "The preview video file does not exist", "Cannot create preview face detection
// directory: …", "Cannot extract the preview frame: …", "Cannot read the preview frame: …".
std::expected<PreviewFaceDetection, common::Error> detect_preview_face_blocking(const std::filesystem::path& video,
                                                                                const FaceDetector& detector,
                                                                                const std::filesystem::path& temp_root,
                                                                                const common::log::LogSink& log);

// {"face": {"x", "y", "width", "height"} or null, "frameDataUrl": …}
nlohmann::ordered_json to_json(const PreviewFaceDetection& preview);

}  // namespace perception::face_detection
