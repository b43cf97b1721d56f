#pragma once
// Decodes the audio of a media file into 16-bit PCM at a requested rate, aligned to the
// source's video timeline: gaps become silence and overlaps are cut, so output sample n
// is always n / rate seconds after the start of the video. Whole-file WAV extractions
// leave a resume checkpoint "<output>.resume" every 8 MiB.
#include <cstdint>
#include <optional>
#include <string>

struct AVChannelLayout;

namespace kestrova {

// Returned when the resume point cannot be found on the source timeline.
constexpr int32_t kAudioResumeUnavailable = -40001;

struct AudioCheckpoint {
  uint64_t covered_bytes = 0;
  int64_t timeline_sample = 0;
};

int32_t extract_audio_impl(const char* source_path, const char* output_path, int32_t sample_rate, int32_t channels,
                           int64_t start_ms, int64_t end_ms, const int32_t* cancel, bool resume, bool wav,
                           const AVChannelLayout* layout);

// Mono WAV of the whole file, resumed from its checkpoint when it is still valid.
int32_t extract_audio_wav(const char* source_path, const char* output_path, int32_t sample_rate, const int32_t* cancel);

// Raw interleaved stereo PCM of [start_ms, end_ms).
int32_t extract_render_audio_pcm(const char* source_path, const char* output_path, int32_t sample_rate,
                                 int64_t start_ms, int64_t end_ms, const int32_t* cancel);

// As extract_render_audio_pcm with the given channel layout (its channel count is used).
int32_t extract_render_audio_pcm_with_layout(const char* source_path, const char* output_path, int32_t sample_rate,
                                             int64_t start_ms, int64_t end_ms, const int32_t* cancel,
                                             const AVChannelLayout* layout);

std::string audio_checkpoint_path(const std::string& output_path);

// The checkpoint of a WAV extraction when it still matches the source, the output and
// the rate; an output longer than the covered bytes is cut back to them.
std::optional<AudioCheckpoint> read_audio_checkpoint(const std::string& source_path, const std::string& output_path,
                                                     int32_t sample_rate);

// 44-byte PCM WAV header for data_bytes of data.
std::string wav_header(int32_t channels, int32_t sample_rate, uint32_t data_bytes);

}  // namespace kestrova
