#include "pipeline/precision/facecam.hpp"

#include <nlohmann/json.hpp>

namespace local_smart_clip {
FrameExtractor native_frame_extractor() { return {}; }
std::expected<std::vector<double>, std::string> facecam_sample_times(std::string_view, double, double) {
  return std::unexpected(std::string("not built yet"));
}
std::string facecam_sample_file_name(uint64_t, double) { return {}; }
std::expected<std::vector<local_face_detection::TimedImage>, std::string> extract_facecam_sample_frames(
    const std::filesystem::path&, const std::filesystem::path&, std::string_view, double, double, const FrameExtractor&,
    const FacecamLog&) {
  return std::unexpected(std::string("not built yet"));
}
nlohmann::json yunet_facecam_samples(const std::vector<local_face_detection::TimedImage>&,
                                     const std::vector<local_face_detection::FrameFaceDetections>&) {
  return nlohmann::json::array();
}
std::optional<int64_t> frame_interval_ms(const std::vector<TimedFrame>&) { return std::nullopt; }
std::string safe_clip_id(std::string_view) { return "clip"; }
}  // namespace local_smart_clip
