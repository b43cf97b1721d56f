#pragma once
// Facecam sampling of one clip: five seeded frames spread over the clip are extracted from
// the source (reused while they still decode), and one face that stays in place across at
// least three of them becomes a shared crop region for every sample that shows it. The times
// depend only on the clip id and range, so a rerun finds the same files.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "perception/face_detection/face_detection.hpp"
#include "smart_clip/signal_types.hpp"

namespace pipeline::precision {

inline constexpr uint64_t kFacecamSampleCount = 5;
inline constexpr const char* kFacecamEvidence = "stable YuNet face-centered crop across five clip frames";

// Writes the frame at `time_sec` of `source` to `output` as a JPEG (kestrova_ffi's thumbnail).
using FrameExtractor = std::function<std::expected<void, common::Error>(
    const std::filesystem::path& source, const std::filesystem::path& output, double time_sec)>;
FrameExtractor native_frame_extractor();
// (level, category, message) of the warnings; empty: the application log.
using FacecamLog = std::function<void(std::string_view level, std::string_view category, std::string_view message)>;

// The five sample times of a clip, ascending; "Unable to select 5 facecam frames for clip {id}"
// for a range that is not finite or not increasing.
std::expected<std::vector<double>, common::Error> facecam_sample_times(std::string_view clip_id, double start,
                                                                       double end);
// "facecam-01-00000012.346.jpg" for sample 1 at 12.3456 s.
std::string facecam_sample_file_name(uint64_t number, double time_sec);

std::expected<std::vector<perception::face_detection::TimedImage>, common::Error> extract_facecam_sample_frames(
    const std::filesystem::path& source, const std::filesystem::path& folder, std::string_view clip_id, double start,
    double end, const FrameExtractor& extract = native_frame_extractor(), const FacecamLog& log = {});

// One {source_time_ms, facecam (region or null)} per sample, in order.
nlohmann::json yunet_facecam_samples(const std::vector<perception::face_detection::TimedImage>& samples,
                                     const std::vector<perception::face_detection::FrameFaceDetections>& detections);

// Where a face moves during the clip, the face step looks again between the samples on either
// side of the move: this many frames, evenly spaced between each neighbouring pair of samples of
// which one shows the stable face and the other does not, so that the clip's stretches end
// close to where the face moved rather than halfway between two samples.
inline constexpr uint64_t kFacecamEdgeFrames = 4;

// The times of those frames, ascending; none when the samples show the stable face throughout,
// or nowhere.
std::vector<double> facecam_edge_times(const nlohmann::json& samples);
// "facecam-edge-01-00000012.346.jpg" for edge frame 1 at 12.3456 s.
std::string facecam_edge_file_name(uint64_t number, double time_sec);
// The edge frames that exist on disk (extracted, or reused while they still decode), as
// extract_facecam_sample_frames takes its samples.
std::vector<perception::face_detection::TimedImage> extract_facecam_edge_frames(
    const std::filesystem::path& source, const std::filesystem::path& folder, const std::vector<double>& times,
    const FrameExtractor& extract = native_frame_extractor());
// The edge frames tagged as yunet_facecam_samples tags the samples: {source_time_ms, facecam}, the
// samples' region where a frame shows the samples' stable face (found in `sample_detections`),
// else null.
nlohmann::json yunet_facecam_edge_samples(
    const nlohmann::json& samples,
    const std::vector<perception::face_detection::FrameFaceDetections>& sample_detections,
    const std::vector<perception::face_detection::TimedImage>& edge_frames,
    const std::vector<perception::face_detection::FrameFaceDetections>& edge_detections);

// The median spacing of neighbouring frames in whole milliseconds; none for fewer than two.
std::optional<int64_t> frame_interval_ms(const std::vector<smart_clip::TimedFrame>& frames);

// A 32-bit float (a detector's number) as the JSON number of its shortest decimal form.
double f32_number(float v);

// ASCII letters, digits, ".", "-" and "_" kept, other runs made one "-", "." and "-" trimmed
// at both ends, "clip" when nothing is left.
std::string safe_clip_id(std::string_view clip_id);

}  // namespace pipeline::precision
