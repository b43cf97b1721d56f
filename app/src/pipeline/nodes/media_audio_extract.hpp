#pragma once
// "media.audio_extract": the analysis audio of the source video as mono WAV through the media
// core, and the availability record that tells later nodes whether it holds any audio. A
// source without usable audio gets a header-only placeholder WAV, so "audio.wav" always exists.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "media/kestrova_ffi.hpp"
#include "pipeline/graph/node.hpp"

namespace pipeline::nodes {

struct MediaAudioExtractParameters {
  uint32_t sampleRate = 16000;
};

struct MediaAudioExtractServices : pipeline::graph::NodeServiceAccess {
  std::filesystem::path source_video_path;
  std::filesystem::path audio_path;
  std::filesystem::path availability_path;
  // The words the media core polls (the runtime's, when the run may be cancelled).
  media::CancelSource cancel;
};

struct MediaAudioExtractNode {
  static std::string_view node_type() { return "media.audio_extract"; }
  std::expected<pipeline::graph::NodeResult, common::Error> execute(const pipeline::graph::NodeExecutionContext& ctx,
                                                                    const MediaAudioExtractServices& services) const;
};

// The 44-byte RIFF/WAVE header of 16-bit mono PCM at `sample_rate` with no samples.
std::string placeholder_wav(uint32_t sample_rate);

}  // namespace pipeline::nodes

namespace pipeline::nodes {

// A regular file (links followed) of at least 1024 bytes.
bool usable_audio_file(const std::filesystem::path& path);

}  // namespace pipeline::nodes
