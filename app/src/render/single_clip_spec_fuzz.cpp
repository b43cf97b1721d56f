// Fuzz target: a project's video spec file as the clip spec derivation and the render
// preparation read it (the clip identifier and highlights come from the same input), and the
// records of a single-clip understanding document ("clips" of the same input) as the caption
// filling and the editor's widening read them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "render/single_clip_spec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = render::Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return 0;
  const render::Json highlights = doc.is_object() && doc.contains("highlights") ? doc["highlights"] : render::Json();
  for (const char* clip : {"clip-001", "c2", "seg-1"}) {
    for (bool intro : {false, true}) {
      auto derived = render::derive_single_clip_spec(doc, highlights, clip, intro);
      if (derived && *derived) {
        FUZZ_CHECK((**derived)["segments"].size() == 1, std::string(text));
        FUZZ_CHECK((**derived)["singleClipSpecVersion"] == 1, std::string(text));
      }
    }
  }
  if (doc.is_object() && doc.contains("clips") && doc["clips"].is_array()) {
    for (const auto& record : doc["clips"]) {
      const render::Json items = render::single_clip_caption_items(doc, record);
      for (const auto& item : items) {
        FUZZ_CHECK(item["startMs"].get<uint64_t>() < item["endMs"].get<uint64_t>(), std::string(text));
      }
      (void)render::single_clip_caption_track(items, "popular-01-hook-bubble");
      render::Json widened = doc;
      (void)render::expand_single_clip_spec_to_window(widened, record);
    }
  }
  render::Json copy = doc;
  (void)render::normalize_intro_title_spec(copy, true);
  (void)render::render_source_range(doc);
  (void)render::apply_output_resolution(copy, 1920, 1080, "9:16", "1080p");
  return 0;
}
