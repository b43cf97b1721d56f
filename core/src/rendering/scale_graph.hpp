#pragma once
// The one home of the software scale of the re-encoders: the size of a short-side proxy,
// the filter chain that scales to a size, and the filter graph that runs a chain between
// a buffer source and a buffer sink. The segment encoder and the checkpointed pipeline
// both build their graphs here.
//
//   GraphPtr graph;
//   AVFilterContext *source = nullptr, *sink = nullptr;
//   int rc = build_scale_graph(graph, &source, &sink, width, height, format, time_base,
//                              aspect, scale_filter_chain(640, 360));
#include <cstdint>
#include <string>

#include "ffmpeg_util.hpp"

namespace kestrova {

struct ScaleDimensions {
  int32_t width = 0;
  int32_t height = 0;
  bool portrait = false;
};

// The output size of a short-side proxy: the short side becomes short_side and the long
// side keeps the aspect, rounded to the nearest even number upwards. A square stays
// square; a size or target of 0 or less is kept as it is.
ScaleDimensions compute_scale_dimensions(int32_t width, int32_t height, int32_t short_side);

// "scale=<width>:<height>:flags=fast_bilinear,format=yuv420p": every software scale to a size.
std::string scale_filter_chain(int32_t width, int32_t height);

// "format=yuv420p": the chain of an output that keeps the source size.
std::string keep_size_filter_chain();

// The scale filter of a short-side proxy: exactly the size compute_scale_dimensions gives
// the encoder, so that filter and encoder never round the long side differently.
std::string short_side_scale_filter(const ScaleDimensions& dims);

// Builds and configures "in" (a buffer source of frames of the size, pixel format, time
// base and pixel aspect; an invalid aspect counts as 1:1) -> filters -> "out" (a buffer
// sink). On success graph owns it and source and sink point into it; FFmpeg's code
// otherwise (graph then holds whatever part was built, released with it).
int build_scale_graph(internal::GraphPtr& graph, AVFilterContext** source, AVFilterContext** sink, int width,
                      int height, AVPixelFormat format, AVRational time_base, AVRational aspect,
                      const std::string& filters);

}  // namespace kestrova
