// Fuzz target: the video spec reader and the graph and caption builders fed from what it read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "render_graph.hpp"
#include "video_spec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto spec = kestrova::render::parse_video_spec(text);
  if (!spec) return 0;
  (void)kestrova::render::check_against_source(*spec, 60000);
  kestrova::render::SourceInfo source{1920, 1080, 0.0, 60000, true};
  kestrova::render::GraphPlan plan;
  plan.output = kestrova::render::output_size(*spec, source.width, source.height);
  plan.subtitles_path = "/tmp/overlay.ass";
  (void)kestrova::render::build_filter_graph(*spec, source, plan);
  (void)kestrova::render::build_subtitle_document(*spec, plan.output);
  (void)kestrova::render::build_subtitle_document(*spec, source, plan.output);
  return 0;
}
