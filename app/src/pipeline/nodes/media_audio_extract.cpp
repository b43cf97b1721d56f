#include "pipeline/nodes/media_audio_extract.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "media/kestrova_ffi.hpp"
#include "pipeline/graph/node_parameters.hpp"

using common::json::field_default;
using pipeline::nodes::MediaAudioExtractParameters;

template <>
struct common::json::RecordDef<MediaAudioExtractParameters> {
  static const RecordDefinition<MediaAudioExtractParameters>& get() {
    static const RecordDefinition<MediaAudioExtractParameters> def{
        "MediaAudioExtractParameters",
        {field_default("sampleRate", &MediaAudioExtractParameters::sampleRate, uint32_t{16000})}};
    return def;
  }
};

namespace pipeline::nodes {

bool usable_audio_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  auto size = std::filesystem::file_size(path, ec);
  return !ec && size >= 1024;
}

}  // namespace pipeline::nodes

namespace pipeline::nodes {

using pipeline::graph::NodeResult;

namespace {

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_u16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

std::expected<void, common::Error> write_plain(const std::filesystem::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(common::Error::failed(std::string(std::strerror(errno))));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(common::Error::failed(std::string(std::strerror(e))));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(common::Error::failed(std::string(std::strerror(errno))));
  return {};
}

}  // namespace

std::string placeholder_wav(uint32_t sample_rate) {
  std::string out = "RIFF";
  put_u32(out, 36);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 1);  // mono
  put_u32(out, sample_rate);
  put_u32(out, sample_rate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, 0);
  return out;
}

std::expected<NodeResult, common::Error> MediaAudioExtractNode::execute(
    const pipeline::graph::NodeExecutionContext& ctx, const MediaAudioExtractServices& services) const {
  if (services.cancelled()) return std::unexpected(common::Error::cancelled());
  if (auto r = services.report_progress("Extracting 16 kHz mono audio from source video", 0.0); !r)
    return std::unexpected(r.error());
  auto params = ctx.parameters_as<MediaAudioExtractParameters>();
  if (!params) return std::unexpected(params.error());
  uint32_t rate = std::clamp<uint32_t>(params->sampleRate, 8000, 48000);

  auto has_audio = media::extract_audio_wav_if_present(services.source_video_path, services.audio_path,
                                                       static_cast<int32_t>(rate), services.cancel);
  if (!has_audio) return std::unexpected(std::move(has_audio.error()));
  bool usable = *has_audio && pipeline::nodes::usable_audio_file(services.audio_path);

  nlohmann::json availability = {{"channels", 1}, {"has_audio", usable}, {"sample_rate", rate}};
  if (auto r = pipeline::graph::write_json_artifact(services.availability_path, availability); !r)
    return std::unexpected(r.error());
  if (!usable)
    if (auto r = write_plain(services.audio_path, placeholder_wav(rate)); !r) return std::unexpected(r.error());
  nlohmann::ordered_json metadata = {{"hasAudio", usable}};
  return NodeResult{{services.audio_path, services.availability_path}}.with_metadata(common::json::Value(metadata));
}

}  // namespace pipeline::nodes
