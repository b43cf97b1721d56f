#pragma once
// The renderer's owners of the FFmpeg objects it makes (codec contexts, packets, frames, filter
// graphs) and the two small FFmpeg readings it needs: an error code's text and a stream's turn.
// The renderer reaches the media core only through its C interface (kestrova_core.h); these
// are plain FFmpeg and its own.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace kestrova::render {

// FFmpeg's text for an error code.
inline std::string ffmpeg_error_text(int code) {
  char buffer[256] = {0};
  av_strerror(code, buffer, sizeof buffer);
  return buffer;
}

// The clockwise turn (0, 90, 180 or 270 degrees) a stream's display matrix asks for, to the
// nearest quarter; 0 without a matrix.
inline int display_rotation(const AVStream* stream) {
  size_t size = 0;
  const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!matrix || size < 9 * sizeof(int32_t)) return 0;
  const double counter_clockwise = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
  if (!std::isfinite(counter_clockwise)) return 0;
  const long quarters = std::lround(-counter_clockwise / 90.0);
  return static_cast<int>(((quarters % 4) + 4) % 4) * 90;
}

struct CodecContextFree {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct GraphFree {
  void operator()(AVFilterGraph* graph) const { avfilter_graph_free(&graph); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using GraphPtr = std::unique_ptr<AVFilterGraph, GraphFree>;

}  // namespace kestrova::render
