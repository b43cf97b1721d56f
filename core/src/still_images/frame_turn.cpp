#include "still_images/frame_turn.hpp"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace kestrova {
namespace {

using namespace internal;

// Planar 8-bit YUV whose chroma is subsampled alike in both directions turns plane by plane.
bool turns_in_place(const AVFrame* frame) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  if (!desc || !(desc->flags & AV_PIX_FMT_FLAG_PLANAR) || (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_HWACCEL)))
    return false;
  if (desc->nb_components != 3 || desc->log2_chroma_w != desc->log2_chroma_h) return false;
  for (int c = 0; c < 3; ++c)
    if (desc->comp[c].depth != 8 || desc->comp[c].step != 1) return false;
  return true;
}

// The frame in YUV 4:4:4, which any rotation keeps.
FramePtr as_yuv444(const AVFrame* frame) {
  FramePtr out(av_frame_alloc());
  if (!out) return nullptr;
  out->format = AV_PIX_FMT_YUV444P;
  out->width = frame->width;
  out->height = frame->height;
  if (av_frame_get_buffer(out.get(), 32) < 0) return nullptr;
  SwsPtr scaler(sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), frame->width,
                               frame->height, AV_PIX_FMT_YUV444P, SWS_POINT, nullptr, nullptr, nullptr));
  if (!scaler) return nullptr;
  if (sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, out->data, out->linesize) <= 0)
    return nullptr;
  av_frame_copy_props(out.get(), frame);
  return out;
}

// Copies one plane of w x h samples turned clockwise by rotation degrees.
void turn_plane(const uint8_t* src, int src_stride, int w, int h, uint8_t* dst, int dst_stride, int rotation) {
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = src + static_cast<ptrdiff_t>(y) * src_stride;
    for (int x = 0; x < w; ++x) {
      int dx = x, dy = y;
      if (rotation == 90) {
        dx = h - 1 - y;
        dy = x;
      } else if (rotation == 180) {
        dx = w - 1 - x;
        dy = h - 1 - y;
      } else if (rotation == 270) {
        dx = y;
        dy = w - 1 - x;
      }
      dst[static_cast<ptrdiff_t>(dy) * dst_stride + dx] = row[x];
    }
  }
}

}  // namespace

FramePtr turn_frame(const AVFrame* frame, int rotation) {
  if (rotation != 90 && rotation != 180 && rotation != 270) return nullptr;
  FramePtr converted;
  if (!turns_in_place(frame)) {
    converted = as_yuv444(frame);
    if (!converted) return nullptr;
    frame = converted.get();
  }
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  const bool sideways = rotation != 180;
  FramePtr out(av_frame_alloc());
  if (!out) return nullptr;
  out->format = frame->format;
  out->width = sideways ? frame->height : frame->width;
  out->height = sideways ? frame->width : frame->height;
  if (av_frame_get_buffer(out.get(), 32) < 0) return nullptr;
  av_frame_copy_props(out.get(), frame);
  for (int plane = 0; plane < 3; ++plane) {
    const int shift_w = plane == 0 ? 0 : desc->log2_chroma_w;
    const int shift_h = plane == 0 ? 0 : desc->log2_chroma_h;
    const int w = AV_CEIL_RSHIFT(frame->width, shift_w);
    const int h = AV_CEIL_RSHIFT(frame->height, shift_h);
    turn_plane(frame->data[plane], frame->linesize[plane], w, h, out->data[plane], out->linesize[plane], rotation);
  }
  return out;
}

}  // namespace kestrova
