// Fuzz target: the reader of transcription answers. A body is read as the client reads it,
// checked as the chunked transcription checks it, and an accepted answer's segments moved by
// an offset must keep finite, non-negative times that do not go backwards; job status
// classification never fails on any JSON value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "speech/chunked_transcription.hpp"
#include "speech/transcription_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto answer = speech::read_asr_answer(bytes, "application/json", "Invalid ASR response: ");
  if (!answer) {
    FUZZ_CHECK(answer.error().message().starts_with("Invalid ASR response: "), answer.error().message());
    return 0;
  }
  (void)speech::completed_asr_job_result(*answer);
  if (!speech::check_asr_answer(*answer)) return 0;
  auto segments = answer->find("segments");
  if (segments == answer->end() || !segments->is_array()) return 0;
  constexpr double kOffset = 2.5;
  double previous = 0;
  for (const nlohmann::json& segment : *segments) {
    nlohmann::json moved = speech::offset_segment(segment, kOffset);
    FUZZ_CHECK(moved["offset_sec"] == kOffset, moved.dump());
    if (!moved.contains("start") || !moved["start"].is_number()) continue;
    double start = moved["start"].get<double>();
    FUZZ_CHECK(std::isfinite(start) && start >= kOffset && start >= previous, moved.dump());
    previous = start;
  }
  return 0;
}
