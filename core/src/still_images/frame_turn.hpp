#pragma once
// Turning a decoded picture as its stream's display matrix asks, so that thumbnails and
// analysis frames show a portrait phone video upright.
#include "ffmpeg_util.hpp"

namespace kestrova {

// The frame turned clockwise by rotation degrees (90, 180 or 270), in a planar 8-bit YUV
// format; null for a rotation of 0, or when the frame cannot be turned (no memory, or a
// format the converter does not take): the caller then keeps the frame as it is.
internal::FramePtr turn_frame(const AVFrame* frame, int rotation);

}  // namespace kestrova
