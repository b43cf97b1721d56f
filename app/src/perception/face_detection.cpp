#include "perception/face_detection.hpp"

namespace local_face_detection {
std::shared_ptr<const FaceDetector> unavailable_detector() { return nullptr; }
}  // namespace local_face_detection
