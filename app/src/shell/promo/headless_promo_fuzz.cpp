// Fuzz target: a highlight script as the promo ranks it (a stored project's script may have
// been edited by hand). Every element becomes one ranked highlight with an id and a title,
// times within 0 <= start <= end, ordered by score.
#include <cmath>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "shell/promo/headless_promo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto script = nlohmann::json::parse(text, nullptr, false);
  if (script.is_discarded() || !script.is_object() || !script.contains("highlights")) return 0;
  const auto& highlights = script["highlights"];
  const auto ranked = shell::promo::rank_highlights(highlights);
  FUZZ_CHECK(ranked.size() == (highlights.is_array() ? highlights.size() : 0), text);
  for (size_t i = 0; i < ranked.size(); ++i) {
    const auto& h = ranked[i];
    FUZZ_CHECK(!h.id.empty() && !h.title.empty(), text);
    FUZZ_CHECK(h.start >= 0 && h.end >= h.start, text);
    FUZZ_CHECK(h.position < ranked.size(), text);
    if (i > 0) FUZZ_CHECK(std::strong_order(ranked[i - 1].score, h.score) != std::strong_ordering::less, text);
  }
  return 0;
}
