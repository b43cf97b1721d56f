#include "perception/face_detection/face_detection.hpp"

#include "common/crypto/sha256.hpp"

namespace perception::face_detection {

namespace {

class UnavailableDetector final : public FaceDetector {
 public:
  std::expected<FaceDetectionOutput, common::Error> detect(const std::vector<TimedImage>& frames,
                                                           const std::filesystem::path&) const override {
    if (frames.empty())
      return std::unexpected(common::Error::failed("No frames are available for YuNet face detection"));
    return std::unexpected(common::Error::unavailable("YuNet face detection model is not available"));
  }
  // No model bytes are loaded: the digest of no bytes.
  std::string model_sha256() const override { return common::crypto::sha256_hex(""); }
  bool model_chosen() const override { return false; }
};

}  // namespace

std::shared_ptr<const FaceDetector> unavailable_detector() {
  static const auto detector = std::make_shared<const UnavailableDetector>();
  return detector;
}

}  // namespace perception::face_detection
