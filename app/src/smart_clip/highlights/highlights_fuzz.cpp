// Fuzz target: a highlight script as a language model's stage may leave it (any JSON) through
// the normalisation, the stable identifiers, the order and the candidate-only conversion. A
// clean highlight always lies inside the video, lasts at least a second and has scores in 0..1.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "smart_clip/highlights/highlights.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json script = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (script.is_discarded()) return 0;
  const double duration = 600.0;
  std::vector<nlohmann::json> sessions = {nlohmann::json{{"start_sec", 0.0}, {"end_sec", 300.0}},
                                          nlohmann::json{{"start_sec", 300.0}, {"end_sec", 600.0}}};
  std::optional<double> target;
  if (size % 3 == 1) target = 30.0;
  if (size % 3 == 2) target = 900.0;
  auto highlights = smart_clip::highlights::normalize_highlights(script, sessions, target, duration);
  for (const auto& h : highlights) {
    const double start = h["start_sec"].get<double>(), end = h["end_sec"].get<double>();
    if (!(start >= 0 && end <= duration && end - start >= 1.0 - 1e-9)) __builtin_trap();
    for (const char* key : {"score", "highlight_score", "confidence"}) {
      const double v = h[key].get<double>();
      if (!(v >= 0 && v <= 1)) __builtin_trap();
    }
    if (h["session_index"].get<uint64_t>() >= sessions.size()) __builtin_trap();
  }
  std::vector<nlohmann::json> candidates;
  if (script.is_object() && script.contains("candidates") && script["candidates"].is_array())
    for (const auto& c : script["candidates"]) candidates.push_back(c);
  smart_clip::highlights::assign_stable_highlight_ids(highlights, candidates);
  smart_clip::highlights::sort_highlights_by_score(highlights);
  for (const auto& h : smart_clip::highlights::candidate_only_highlights(candidates, target))
    if (!h["start_sec"].is_number() || !h["end_sec"].is_number()) __builtin_trap();
  return 0;
}
