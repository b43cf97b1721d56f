#include "render/render_audio.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/json/json_reader.hpp"
#include "common/log/logger.hpp"
#include "common/text/text.hpp"
#include "common/text/text_lists.hpp"
#include "common/text/utf8.hpp"
#include "common/crypto/uuid.hpp"
#include "media/kestrova_ffi.hpp"
#include "render/render_diagnostics.hpp"
#include "render/renderer_base.hpp"
#include "render/single_clip_spec.hpp"
#include "runtime/runtime.hpp"

namespace render {
namespace {

namespace fs = std::filesystem;
using common::Error;

constexpr int64_t kAudioMarginMs = 5000;

using common::text::to_lower_ascii;

using common::text::join;

}  // namespace

std::expected<std::vector<std::string>, Error> audio_codecs_from_probe(std::string_view probe_json) {
  auto doc = common::json::parse_or_discarded<nlohmann::json>(probe_json);
  if (doc.is_discarded()) {
    return std::unexpected(Error::failed("Invalid renderer audio probe output: not a JSON document"));
  }
  std::vector<std::string> codecs;
  if (doc.is_object() && doc.contains("streams") && doc["streams"].is_array()) {
    for (const auto& stream : doc["streams"]) {
      auto name = stream.is_object() ? stream.find("codec_name") : stream.end();
      codecs.push_back(stream.is_object() && name != stream.end() && name->is_string()
                           ? to_lower_ascii(name->get<std::string>())
                           : "unknown");
    }
  }
  return codecs;
}

std::set<std::string> decodable_audio_codecs(std::string_view listing) {
  std::set<std::string> out;
  std::istringstream lines{std::string(listing)};
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string flags, name;
    if (!(words >> flags) || !flags.starts_with('A')) continue;
    if (words >> name && name != "=") out.insert(to_lower_ascii(name));
    if (size_t at = line.find("(codec "); at != std::string::npos) {
      size_t start = at + 7, end = line.find(')', start);
      out.insert(to_lower_ascii(line.substr(start, end == std::string::npos ? std::string::npos : end - start)));
    }
  }
  return out;
}

std::expected<std::optional<RenderAudioOverride>, Error> prepare_render_audio_override(runtime::Runtime& rt,
                                                                                       const fs::path& base_dir,
                                                                                       const fs::path& spec_path,
                                                                                       const fs::path& source) {
  auto ffmpeg = resolve_compositor_binary(base_dir, "ffmpeg");
  if (!ffmpeg) return std::unexpected(ffmpeg.error());
  auto ffprobe = resolve_compositor_binary(base_dir, "ffprobe");
  if (!ffprobe) return std::unexpected(ffprobe.error());
  return prepare_render_audio_override(rt, *ffmpeg, *ffprobe, spec_path, source);
}

std::expected<std::optional<RenderAudioOverride>, Error> prepare_render_audio_override(runtime::Runtime& rt,
                                                                                       const fs::path& ffmpeg,
                                                                                       const fs::path& ffprobe,
                                                                                       const fs::path& spec_path,
                                                                                       const fs::path& source) {
  auto probe = run_render_media_tool(
      rt, ffprobe, {"-v", "error", "-select_streams", "a", "-show_entries", "stream=codec_name", "-of", "json"},
      source);
  if (!probe) return std::unexpected(probe.error());
  auto codecs = audio_codecs_from_probe(probe->stdout_bytes);
  if (!codecs) return std::unexpected(codecs.error());
  if (codecs->empty()) return std::nullopt;
  auto listing = run_render_media_tool(rt, ffmpeg, {"-hide_banner", "-decoders"});
  if (!listing) return std::unexpected(listing.error());
  const auto decodable = decodable_audio_codecs(common::text::lossy_utf8(listing->stdout_bytes) + "\n" +
                                                common::text::lossy_utf8(listing->stderr_bytes));
  if (decodable.empty()) return std::unexpected(Error::failed("Renderer FFmpeg did not report any audio decoders"));
  std::vector<std::string> unsupported;
  for (const auto& codec : *codecs) {
    if (!decodable.contains(codec)) unsupported.push_back(codec);
  }
  if (unsupported.empty()) return std::nullopt;

  std::ifstream in(spec_path, std::ios::binary);
  if (!in) return std::unexpected(Error::failed("Failed to read video spec for audio preparation: cannot open file"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto spec = common::json::parse_or_discarded<Json>(text);
  if (spec.is_discarded()) {
    return std::unexpected(Error::failed("Invalid video spec for audio preparation: not a JSON document"));
  }
  auto range = render_source_range(spec);
  if (!range) return std::unexpected(range.error());
  auto origin = find_render_keyframe(rt, ffprobe, source, range->first - kAudioMarginMs);
  if (!origin) return std::unexpected(origin.error());
  int64_t end = range->second > std::numeric_limits<int64_t>::max() - kAudioMarginMs
                    ? std::numeric_limits<int64_t>::max()
                    : range->second + kAudioMarginMs;
  if (spec.contains("sourceMedia") && spec["sourceMedia"].is_array()) {
    for (const auto& media : spec["sourceMedia"]) {
      if (!media.is_object() || media.value("id", Json()) != "main") continue;
      auto d = media.find("durationMs");
      if (d == media.end() || !d->is_number()) break;
      const double v = d->get<double>();
      if (std::isfinite(v) && v >= 0 && v < 9.2233720368547758e18) {
        const auto duration = static_cast<int64_t>(std::ceil(v));
        if (duration > 0 && duration < end) end = duration;
      }
      break;
    }
  }
  if (*origin >= end) return std::unexpected(Error::failed("Invalid render audio preparation range"));
  // In the program's own temporary folder: another user of the machine can plant nothing in it.
  auto temp = rt.app_paths.temp_dir();
  if (!temp)
    return std::unexpected(Error::failed("Failed to create render audio directory: " + temp.error().message()));
  RenderAudioOverride prepared;
  prepared.dir = *temp / ("kestrova-render-audio-" + common::crypto::uuid_v4());
  prepared.pcm = prepared.dir / "render-audio.s16le";
  std::error_code ec;
  fs::create_directories(prepared.dir, ec);
  if (ec) return std::unexpected(Error::failed("Failed to create render audio directory: " + ec.message()));
  const media::CancelSource cancel{nullptr, &rt.cancels, &rt.pause.native_cancel};
  if (auto ok = media::extract_render_audio_pcm(source, prepared.pcm, *origin, end, cancel); !ok) {
    fs::remove_all(prepared.dir, ec);
    return std::unexpected(Error::failed("Failed to prepare render-compatible audio for " + join(unsupported, ", ") +
                                         ": " + ok.error().message()));
  }
  rt.log_sink().write_line("info", "clip-render",
                           "render audio override ready codecs=" + join(unsupported, ",") +
                               " origin_ms=" + std::to_string(*origin) + " end_ms=" + std::to_string(end) +
                               " path=" + prepared.pcm.string());
  return prepared;
}

}  // namespace render
