#pragma once
// AAC audio of a clip's range, with a pulsed 960 Hz tone over the censor windows.
#include <cstdint>
#include <string>
#include <vector>

#include "kestrova_core.h"

struct AVChannelLayout;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;

namespace kestrova {

// The tone: 50 samples per period (960 Hz at 48 kHz), 0.82 of full scale, 65 ms on and
// 35 ms off in every 100 ms block, tied to the source timeline.
int16_t censor_tone_sample(int64_t source_sample);

int32_t encode_aac_audio_track(const std::string& source_path, const std::string& audio_output_path,
                               const std::string& scratch_pcm_path, double start_sec, double end_sec, int32_t bit_rate,
                               const std::vector<VideoAudioCensorWindow>& windows, const int32_t* cancel,
                               kt_progress_fn progress, void* context);

int32_t encode_pcm_audio(const std::string& pcm_path, const AVChannelLayout* layout, AVCodecContext* encoder,
                         AVFormatContext* output, int stream_index, double start_sec,
                         const std::vector<VideoAudioCensorWindow>& windows, const int32_t* cancel);

int write_audio_packets(AVCodecContext* encoder, AVFormatContext* output, int stream_index, AVFrame* frame);

}  // namespace kestrova
