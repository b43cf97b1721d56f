// Fuzz target: the face worker's request and response files, both read from the same input.
// Properties: no crash; an accepted request writes back as one that reads to the same frames,
// and an accepted response holds at most 20 faces a frame, each box inside the frame and each
// confidence from 0 to 1, and reads again after it is written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "perception/face_detection/face_worker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto request = perception::face_detection::read_request(text)) {
    if (auto written = perception::face_detection::write_request(*request)) {
      auto again = perception::face_detection::read_request(*written);
      FUZZ_CHECK(again.has_value(), *written);
      FUZZ_CHECK(again->frames.size() == request->frames.size(), *written);
    }
  }
  if (auto output = perception::face_detection::read_response(text)) {
    for (const auto& frame : output->frames) {
      FUZZ_CHECK(frame.faces.size() <= perception::face_detection::kMaxFaces, "too many faces");
      for (const auto& face : frame.faces) {
        const auto& b = face.bbox;
        FUZZ_CHECK(b.x >= 0 && b.y >= 0 && b.width >= 0 && b.height >= 0, "a negative box value");
        FUZZ_CHECK(b.x + b.width <= 1.0001f && b.y + b.height <= 1.0001f, "a box past the frame");
        FUZZ_CHECK(face.confidence >= 0 && face.confidence <= 1, "a confidence out of range");
      }
    }
    auto again = perception::face_detection::read_response(perception::face_detection::write_response(*output));
    FUZZ_CHECK(again.has_value(), again.error().message());
  }
  return 0;
}
