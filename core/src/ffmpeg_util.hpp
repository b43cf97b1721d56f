#pragma once
// The one home of the RAII owners of FFmpeg objects (inputs, outputs, codec contexts,
// packets, frames, scalers, resamplers, buffers, filter graphs, bitstream filters) and of
// small FFmpeg helpers, shared by the media operations.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "filter_library.hpp"
#include "path_io.hpp"

namespace kestrova::internal {

// FFmpeg's text for an error code, cut to max_chars characters.
inline std::string ffmpeg_error_text(int code, size_t max_chars = 255) {
  char buffer[256] = {0};
  if (max_chars > 255) max_chars = 255;
  av_strerror(code, buffer, max_chars + 1);
  return buffer;
}

// The stream choice of the operations that take the container's order (the stream-copy
// and re-encode paths): the index of the first stream of the type, or -1 when there is
// none. The decoding operations ask FFmpeg for the best stream instead
// (av_find_best_stream), which may prefer a later one; the sound of a source is taken from
// the track decoding/audio_choice.hpp chooses.
inline int first_stream_of_type(const AVFormatContext* context, AVMediaType type) {
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    if (context->streams[i]->codecpar->codec_type == type) return static_cast<int>(i);
  }
  return -1;
}
// The same stream itself, or null.
inline AVStream* first_stream_of(const AVFormatContext* context, AVMediaType type) {
  int index = first_stream_of_type(context, type);
  return index < 0 ? nullptr : context->streams[index];
}

// The clockwise turn (0, 90, 180 or 270 degrees) a stream's display matrix asks for, to the
// nearest quarter; 0 without a matrix.
inline int display_rotation(const AVStream* stream) {
  size_t size = 0;
  const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!matrix || size < 9 * sizeof(int32_t)) return 0;
  double counter_clockwise = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
  if (!std::isfinite(counter_clockwise)) return 0;
  long quarters = std::lround(-counter_clockwise / 90.0);
  return static_cast<int>(((quarters % 4) + 4) % 4) * 90;
}

// Gives the output stream the input stream's display matrix (a phone video's rotation flag),
// so that a copy or a re-encode of the stored picture plays turned as the source does. False
// when the copy could not be allocated.
inline bool copy_display_matrix(const AVStream* in, AVStream* out) {
  size_t size = 0;
  const uint8_t* matrix = av_stream_get_side_data(in, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!matrix || size == 0) return true;
  uint8_t* copy = av_stream_new_side_data(out, AV_PKT_DATA_DISPLAYMATRIX, size);
  if (!copy) return false;
  std::memcpy(copy, matrix, size);
  return true;
}

struct InputCloser {
  void operator()(AVFormatContext* context) const {
    if (context) ffmpeg_close_input(&context);
  }
};
struct CodecContextFree {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct SwsFree {
  void operator()(SwsContext* context) const { sws_freeContext(context); }
};
struct SwrFree {
  void operator()(SwrContext* context) const { swr_free(&context); }
};
struct BufferUnref {
  void operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
};
struct GraphFree {
  // A graph is only ever made through the loaded filter library (filter_library.hpp).
  void operator()(AVFilterGraph* graph) const {
    if (graph) loaded_filter_library().graph_free(&graph);
  }
};
struct BsfFree {
  void operator()(AVBSFContext* context) const { av_bsf_free(&context); }
};

// An input opened with ffmpeg_open_input; released through ffmpeg_close_input.
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;
using BufferRefPtr = std::unique_ptr<AVBufferRef, BufferUnref>;
using GraphPtr = std::unique_ptr<AVFilterGraph, GraphFree>;
using BsfPtr = std::unique_ptr<AVBSFContext, BsfFree>;

// An output format context whose custom I/O (if any) is released before the context.
struct OutputFree {
  void operator()(AVFormatContext* context) const {
    if (!context) return;
    ffmpeg_close_output(context);
    avformat_free_context(context);
  }
};
using OutputPtr = std::unique_ptr<AVFormatContext, OutputFree>;

}  // namespace kestrova::internal
