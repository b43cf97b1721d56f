// Fuzz target: a highlight script as a language model's stage may leave it (any JSON) through
// the normalisation, the stable identifiers, the order, and its `candidates` and `pool` through
// the highlights of the video's moments. A clean highlight always lies inside the video, lasts at
// least a second and has scores in 0..1; a moment's clip lies inside the picture, and no two of
// them share more than the allowed seconds.
#include <algorithm>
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
  std::vector<nlohmann::json> pool;
  if (script.is_object() && script.contains("pool") && script["pool"].is_array())
    for (const auto& c : script["pool"]) pool.push_back(c);
  const double picture = size % 2 ? 90.0 : duration;
  const auto activity = smart_clip::highlights::ActivityCurve::from_pool(pool);
  auto clips = smart_clip::highlights::moment_highlights({candidates, pool, activity},
                                                         {.target_sec = target.value_or(30.0), .picture_end_sec = picture},
                                                         std::nullopt);
  for (size_t i = 0; i < clips.size(); ++i) {
    const double start = clips[i]["start_sec"].get<double>(), end = clips[i]["end_sec"].get<double>();
    if (!(start >= 0 && end <= picture + 1e-9 && end > start)) __builtin_trap();
    const double score = clips[i]["score"].get<double>();
    if (!(score >= 0 && score <= 1)) __builtin_trap();
    for (size_t j = 0; j < i; ++j) {
      const double shared = std::min(end, clips[j]["end_sec"].get<double>()) -
                            std::max(start, clips[j]["start_sec"].get<double>());
      if (shared > 2.0 + 1e-6) __builtin_trap();
    }
  }
  return 0;
}
