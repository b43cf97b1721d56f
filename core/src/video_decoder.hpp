#pragma once
// Choosing and describing the video decoder of a stream, and opening a source for
// decoding its main video stream.
#include <cstdint>
#include <string>

#include "ffmpeg_util.hpp"

namespace kestrova {

// "codec=<name> decoder=<name or unavailable> hardware_active=<1|0>".
std::string decoder_detail(const AVStream* stream, const AVCodec* decoder, bool hardware_active);

// "libdav1d" for AV1 without hardware decoding; otherwise the decoder FFmpeg suggested,
// else the codec's default decoder. Null when there is none.
const AVCodec* preferred_video_decoder(const AVStream* stream, const AVCodec* suggested,
                                       bool hardware);

// A source opened for its best video stream, with a decoder context allocated and set up
// from the stream's parameters (the caller tunes and opens it).
struct VideoSource {
  internal::InputPtr input;
  int index = -1;
  AVStream* stream = nullptr;
  const AVCodec* codec = nullptr;
  internal::CodecContextPtr decoder;
};

// Opens the source and prepares its video decoder. Failures are reported under operation:
// -4 the source cannot be opened or inspected, -5 no video stream, -6 no usable decoder.
int32_t open_video_source(const char* operation, const char* path, bool hardware, VideoSource& source);

}  // namespace kestrova
