#pragma once
// The render audio override: when the renderer base's ffmpeg cannot decode one of the source's
// audio codecs, the stretch of the source's audio a render needs is extracted by the media core
// into raw PCM (s16le, 2 channels, 48 kHz) and handed to the render app in
// KESTROVA_RENDER_AUDIO_OVERRIDE. The file lives in a folder of its own, in the program's
// temporary folder, that the render removes.
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace runtime {
struct Runtime;
}

namespace render {

struct RenderAudioOverride {
  std::filesystem::path pcm;
  std::filesystem::path dir;
};

// The audio codecs of ffprobe's "-show_entries stream=codec_name -of json" answer, lower case,
// "unknown" for a stream without a name.
std::expected<std::vector<std::string>, common::Error> audio_codecs_from_probe(std::string_view probe_json);
// The audio decoders and codecs of "ffmpeg -decoders", lower case.
std::set<std::string> decodable_audio_codecs(std::string_view listing);

// None when the base's ffmpeg decodes every audio codec of the source (or it has none).
std::expected<std::optional<RenderAudioOverride>, common::Error> prepare_render_audio_override(
    runtime::Runtime& rt, const std::filesystem::path& base_dir, const std::filesystem::path& spec,
    const std::filesystem::path& source);
// The same with the base's two tools given.
std::expected<std::optional<RenderAudioOverride>, common::Error> prepare_render_audio_override(
    runtime::Runtime& rt, const std::filesystem::path& ffmpeg, const std::filesystem::path& ffprobe,
    const std::filesystem::path& spec, const std::filesystem::path& source);

}  // namespace render
