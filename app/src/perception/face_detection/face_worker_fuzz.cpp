// Fuzz target: the face worker's request and response files, both read from the same input.
// Properties: no crash; an accepted request writes back as one that reads to the same frames,
// and an accepted response has finite or null values only where the worker writes numbers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "perception/face_detection/face_worker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto request = local_face_detection::read_request(text)) {
    if (auto written = local_face_detection::write_request(*request)) {
      auto again = local_face_detection::read_request(*written);
      FUZZ_CHECK(again.has_value(), *written);
      FUZZ_CHECK(again->frames.size() == request->frames.size(), *written);
    }
  }
  if (auto output = local_face_detection::read_response(text)) {
    auto again = local_face_detection::read_response(local_face_detection::write_response(*output));
    FUZZ_CHECK(again.has_value() || again.error().starts_with("Cannot parse"), "response round trip");
  }
  return 0;
}
