#include "pipeline/nodes/media_frame_extract.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/files/file_identity.hpp"
#include "common/files/quiet_files.hpp"
#include "common/json/json_reader.hpp"
#include "common/text/utf8.hpp"
#include "media/kestrova_ffi.hpp"
#include "pipeline/nodes/frame_index.hpp"
#include "pipeline/graph/node_parameters.hpp"

using common::json::field_default;
using pipeline::nodes::MediaFrameExtractParameters;

template <>
struct common::json::RecordDef<MediaFrameExtractParameters> {
  static const RecordDefinition<MediaFrameExtractParameters>& get() {
    static const RecordDefinition<MediaFrameExtractParameters> def{
        "MediaFrameExtractParameters",
        {field_default("framesPerSecond", &MediaFrameExtractParameters::framesPerSecond, 1.0),
         field_default("frameHeight", &MediaFrameExtractParameters::frameHeight, uint32_t{360}),
         field_default("enableHardwareDecode", &MediaFrameExtractParameters::enableHardwareDecode, false)}};
    return def;
  }
};

namespace pipeline::nodes {

void analysis_frame_progress_callback(double fraction, const char*, void* context) {
  auto* progress = static_cast<AnalysisFrameProgress*>(context);
  if (!progress || !progress->node) return;
  std::lock_guard lock(progress->mutex);
  if (progress->error) return;
  double f = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  char message[64];
  std::snprintf(message, sizeof message, "Extracting 1 FPS 360p frames (%.0f%%)", f * 100.0);
  try {
    if (auto r = progress->node->progress(message, f); !r) progress->error = r.error().message();
  } catch (const std::exception& e) {
    progress->error = e.what();
  } catch (...) {
    progress->error = "progress report failed";
  }
}

}  // namespace pipeline::nodes

namespace pipeline::nodes {

namespace fs = std::filesystem;
using nlohmann::json;
using pipeline::graph::NodeResult;

namespace {

using common::files::path_text;

// The source's identity as the checkpoint records it (what it holds, not where it lies, so
// that a moved video keeps its frames), or the system's error text.
std::expected<json, common::Error> source_identity(const fs::path& source) {
  auto identity = common::files::identity_of(source);
  if (!identity) return std::unexpected(identity.error());
  const uint64_t modified_ms = identity->modified_ns < 0 ? 0 : static_cast<uint64_t>(identity->modified_ns / 1000000);
  return json{{"contentSha256", identity->content_sha256}, {"modifiedMs", modified_ms}, {"size", identity->size}};
}

bool checkpoint_matches(const fs::path& file, const json& expected) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (!in) return false;
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
  std::fclose(in);
  json stored = common::json::parse_or_discarded<json>(text);
  return !stored.is_discarded() && stored == expected;
}

}  // namespace

std::expected<NodeResult, common::Error> MediaFrameExtractNode::execute(
    const pipeline::graph::NodeExecutionContext& ctx, const MediaFrameExtractServices& services) const {
  if (services.cancelled()) return std::unexpected(common::Error::cancelled());
  if (auto r = services.report_progress("Extracting 1 FPS 360p frames from source video", 0.0); !r)
    return std::unexpected(r.error());
  auto params = ctx.parameters_as<MediaFrameExtractParameters>();
  if (!params) return std::unexpected(params.error());
  for (const fs::path* path :
       {&services.source_video_path, &services.frames_dir, &services.audio_path, &services.asr_path})
    if (!common::text::is_valid_utf8_path(*path))
      return std::unexpected(common::Error::failed("Path is not valid UTF-8: " + path_text(*path)));
  double fps = std::isnan(params->framesPerSecond) ? 0.1 : std::clamp(params->framesPerSecond, 0.1, 10.0);
  uint32_t height = std::clamp<uint32_t>(params->frameHeight, 120, 2160);
  bool hardware = params->enableHardwareDecode;

  auto source = source_identity(services.source_video_path);
  if (!source) return std::unexpected(source.error());
  json expected = {{"enableHardwareDecode", hardware}, {"extractorVersion", 2}, {"frameHeight", height},
                   {"framesPerSecond", fps},           {"schemaVersion", 1},    {"source", *source}};

  std::error_code ec;
  fs::path checkpoint = services.frames_dir / pipeline::nodes::kFrameCheckpointName;
  if (!checkpoint_matches(checkpoint, expected) && fs::exists(fs::symlink_status(services.frames_dir, ec))) {
    fs::remove_all(services.frames_dir, ec);
    if (ec) return std::unexpected(common::Error::failed(ec.message()));
  }
  fs::create_directories(services.frames_dir, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  if (auto r = pipeline::graph::write_json_artifact(checkpoint, expected); !r) return std::unexpected(r.error());

  pipeline::nodes::AnalysisFrameProgress progress;
  progress.node = &services.node;
  auto extracted = media::extract_analysis_frames(
      services.source_video_path, services.frames_dir, static_cast<int32_t>(height), hardware, services.cancel,
      pipeline::nodes::analysis_frame_progress_callback, &progress, 1.0 / fps);
  if (!extracted) return std::unexpected(std::move(extracted.error()));
  if (progress.error) return std::unexpected(common::Error::failed(*progress.error));

  auto frames = pipeline::nodes::load_extracted_frames(services.frames_dir);
  if (!frames) return std::unexpected(frames.error());
  auto sampled = pipeline::nodes::sample_vision_frames(*frames);
  json index = pipeline::nodes::frame_index_document(*frames, sampled, path_text(services.audio_path),
                                                     path_text(services.asr_path), services.duration_sec, fps, height);
  if (auto r = pipeline::graph::write_json_artifact(services.frame_index_path, index); !r)
    return std::unexpected(r.error());
  return NodeResult{{services.frame_index_path, services.frames_dir}};
}

}  // namespace pipeline::nodes
