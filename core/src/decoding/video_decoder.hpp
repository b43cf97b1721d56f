#pragma once
// Choosing and describing the video decoder of a stream, and opening a source for
// decoding its main video stream.
#include <cstdint>
#include <optional>
#include <string>

#include "ffmpeg_util.hpp"

namespace kestrova {

// "codec=<name> decoder=<name or unavailable> hardware_active=<1|0>".
std::string decoder_detail(const AVStream* stream, const AVCodec* decoder, bool hardware_active);

// The one rule for choosing a video decoder: an AV1 stream decoded in software gets
// "libdav1d" when this build has it; otherwise the decoder FFmpeg suggested (may be null),
// else the codec's default decoder. Null when there is none. A caller that asked with
// hardware and then got no hardware device asks again without it; a caller that picks its
// decoder before any device is attached asks without hardware, so AV1 decodes in software.
const AVCodec* preferred_video_decoder(const AVStream* stream, const AVCodec* suggested, bool hardware);

// A source opened for its best video stream, with a decoder context allocated and set up
// from the stream's parameters (the caller tunes and opens it).
struct VideoSource {
  internal::InputPtr input;
  int index = -1;
  AVStream* stream = nullptr;
  const AVCodec* codec = nullptr;
  internal::CodecContextPtr decoder;
};

// Seeks so that reading starts at a key frame of the stream at or before target (the stream's
// time base, its start time included). Demuxers that index every packet as a seek point
// (MPEG-TS) may land inside a group of pictures: the seek then steps back, doubling the step,
// until the stream's first packet read is a key frame, else goes to the stream's start.
// False when no seek worked.
bool seek_to_key_frame(AVFormatContext* input, int index, int64_t target);

// Where the stream's data ends when it ends before end_sec (seconds from the stream's start
// time), as a capture cut short by a crash leaves it: the end of its last packet. Nothing
// when the stream has a packet within 0.1 s of end_sec or later. Reads from the key frame
// about a second before end_sec; the reading position is left wherever that ends.
std::optional<double> data_ends_before(AVFormatContext* input, int index, double end_sec);

// Seeks the video stream backwards to start + target (the stream's time base), else to
// start, and flushes the decoder. When neither seek works (a stream without time stamps,
// such as a raw ".h264" file) reading goes back to the first byte, so that it starts at the
// beginning instead of wherever the failed seeks left it.
void seek_video_source(AVFormatContext* input, int index, int64_t start, int64_t target, AVCodecContext* decoder);

// Times of the frames of a stream without any time stamps (no start time, frames without
// best-effort time stamps, as in a raw ".h264" file): the n-th decoded frame lies at n / the
// stream's frame rate. In a stream with time stamps, or without a known frame rate, a frame
// without a time stamp keeps the caller's own rule (time_of answers the fallback).
class UntimedClock {
 public:
  explicit UntimedClock(const AVStream* stream);
  // Call once per decoded frame, in decoding order.
  double time_of(const AVFrame* frame, double fallback);

 private:
  double rate_ = 0;
  int64_t frames_ = 0;
};

// The source's duration in seconds (container, else stream); 0 when unknown.
double video_source_duration(const AVFormatContext* input, const AVStream* stream);

// Opens the source and prepares its video decoder. Failures are reported under operation:
// KT_FRAME_ERR_OPEN, KT_FRAME_ERR_NO_VIDEO or KT_FRAME_ERR_DECODER.
int32_t open_video_source(const char* operation, const char* path, bool hardware, VideoSource& source);

}  // namespace kestrova
