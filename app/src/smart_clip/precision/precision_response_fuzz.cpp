// Fuzz target: a stored or fresh precision answer as the refinement reads it: the object
// contract and validator against the clip's schema, then, for an accepted answer, payload
// normalisation (with and without facecam samples) and application to a clip record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "smart_clip/precision/precision_payload.hpp"
#include "smart_clip/precision/precision_schema.hpp"
#include "smart_clip/precision/precision_validation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  const nlohmann::json schema(smart_clip::precision::precision_analysis_schema(1000, 5000));
  const nlohmann::json clip = {{"source_start_ms", 1000}, {"source_end_ms", 5000}};
  auto response = smart_clip::precision::normalize_precision_response(value, schema);
  // Whatever the validator thinks, the payload rules must hold on any object.
  nlohmann::json payload = response ? *response : (value.is_object() ? value : nlohmann::json::object());
  if (size % 2 == 1 && payload.contains("visual_layout")) payload["facecam_samples"] = payload["visual_layout"];
  smart_clip::precision::normalize_precision_payload(payload, clip);
  for (const auto& beat : payload["beats"]) {
    const uint64_t start = beat["source_start_ms"], end = beat["source_end_ms"];
    if (start < 1000 || end > 5000 || start >= end) __builtin_trap();  // clamped into the clip
  }
  payload["requested_fields"] = {"share_copy",      "key_moment", "beats",          "facecam",
                                 "gameplay_region", "target_roi", "motion_profile", "reaction_windows"};
  nlohmann::json record = clip;
  smart_clip::precision::apply_precision_result(record, payload);
  nlohmann::json twice = record;
  smart_clip::precision::apply_precision_result(twice, payload);
  if (twice != record) __builtin_trap();  // applying a result twice changes nothing more
  (void)smart_clip::precision::precision_evidence_gaps(record);
  return 0;
}
