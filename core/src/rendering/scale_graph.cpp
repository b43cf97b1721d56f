#include "rendering/scale_graph.hpp"

#include <cmath>
#include <cstdio>

extern "C" {
#include <libavutil/mem.h>
}

namespace kestrova {

ScaleDimensions compute_scale_dimensions(int32_t w, int32_t h, int32_t s) {
  if (w <= 0 || h <= 0 || s <= 0) return {w, h, h >= w};
  if (w == h) return {s, s, false};
  auto even_up = [](int64_t m) { return static_cast<int32_t>(m % 2 ? m + 1 : m); };
  if (h > w) return {s, even_up(static_cast<int64_t>(std::floor(s * static_cast<double>(h) / w + 0.5))), true};
  return {even_up(static_cast<int64_t>(std::floor(s * static_cast<double>(w) / h + 0.5))), s, false};
}

std::string scale_filter_chain(int32_t width, int32_t height) {
  char filter[128];
  std::snprintf(filter, sizeof filter, "scale=%d:%d:flags=fast_bilinear,format=yuv420p", width, height);
  return filter;
}

std::string keep_size_filter_chain() { return "format=yuv420p"; }

std::string short_side_scale_filter(const ScaleDimensions& dims) { return scale_filter_chain(dims.width, dims.height); }

int build_scale_graph(internal::GraphPtr& graph, AVFilterContext** source, AVFilterContext** sink, int width,
                      int height, AVPixelFormat format, AVRational time_base, AVRational aspect,
                      const std::string& filters) {
  const internal::FilterLibrary* filter = internal::filter_library();
  if (!filter) return AVERROR(ENOSYS);
  graph.reset(filter->graph_alloc());
  if (!graph) return AVERROR(ENOMEM);
  char args[512];
  if (aspect.num <= 0 || aspect.den <= 0) aspect = AVRational{1, 1};
  std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", width, height,
                static_cast<int>(format), time_base.num, time_base.den, aspect.num, aspect.den);
  int rc = filter->graph_create_filter(source, filter->get_by_name("buffer"), "in", args, nullptr, graph.get());
  if (rc < 0) return rc;
  rc = filter->graph_create_filter(sink, filter->get_by_name("buffersink"), "out", nullptr, nullptr, graph.get());
  if (rc < 0) return rc;
  AVFilterInOut* outputs = filter->inout_alloc();
  AVFilterInOut* inputs = filter->inout_alloc();
  if (!outputs || !inputs) {
    filter->inout_free(&outputs);
    filter->inout_free(&inputs);
    return AVERROR(ENOMEM);
  }
  outputs->name = av_strdup("in");
  outputs->filter_ctx = *source;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = *sink;
  rc = filter->graph_parse_ptr(graph.get(), filters.c_str(), &inputs, &outputs, nullptr);
  filter->inout_free(&outputs);
  filter->inout_free(&inputs);
  if (rc < 0) return rc;
  return filter->graph_config(graph.get(), nullptr);
}

}  // namespace kestrova
