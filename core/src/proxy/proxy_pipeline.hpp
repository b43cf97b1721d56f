#pragma once
// What the sources of the proxy transcode share (not part of the media core's interface): the
// single pipeline and its two ways of sampling frames (frame_sampling.cpp), and the copy of
// the source's audio (audio_copy.cpp); transcode_video.cpp runs them.
#include <cstdint>

#include "kestrova_core.h"
#include "transfers/transfer_state.hpp"

struct AVCodecContext;
struct AVFilterContext;
struct AVFormatContext;
struct AVStream;

namespace kestrova {

// The operation's name in the log and in its failures.
inline constexpr const char* kTranscodeVideoOp = "transcode_video";
// Pictures or data that end more than this before the stated length are said to end early.
inline constexpr double kCutShortSec = 0.25;

struct Pipeline {
  AVFormatContext* input;
  int video_index;
  AVCodecContext* decoder;
  AVFilterContext* source;
  AVFilterContext* sink;
  AVCodecContext* encoder;
  AVFormatContext* output;
  double rate;
  const char* state_path;
  TranscodeState* state;
  const int32_t* cancel;
  kt_progress_fn progress;
  void* context;
};

// Fills the output's frame slots in one forward pass over the source, up to `duration`
// seconds (see ForwardSampler in frame_sampling.cpp).
int sample_forward(Pipeline& p, double duration);
// Encodes the first frame at or after each slot, stepping through the source by timestamps.
int transcode_by_pts_skip(Pipeline& p);

// A new output stream for the source's audio stream `audio_index`: its index, or an FFmpeg error.
int add_audio_output_stream(AVStream* const* streams, int audio_index, AVFormatContext* output);
// Copies the source's audio packets into the output stream from the start (see
// AudioStreamCopy in audio_copy.cpp).
int copy_audio_stream(AVFormatContext* input, int audio_index, AVFormatContext* output, int output_index);

}  // namespace kestrova
