#pragma once
// The project build: turns the result of clip finding into the seven documents the rest of
// the program works from (the manifest, the highlight script, the base render specification,
// the gameplay sessions, the single-clip understanding, the candidates and the event
// timeline), written in that order into the output folder. The node "project.build" runs it
// once per pass (the task's work folder in the aggregate pass, "clip-production-priority" in
// the priority pass).
//
//   pipeline_documents::ProjectBuildTools tools{.find_ffmpeg = ..., .workers = &rt.workers,
//                                          .choose_preset = caption_selection::select_preset};
//   auto built = pipeline_documents::write_artifacts(folder, ctx.job_id, execution_id, source,
//                                                std::max(duration, 1.0), prefs, asr, std::move(found),
//                                                tools);
//
// The picture size is probed with ffmpeg (one supervised child, the first frame as PNG); any
// probe failure falls back to 1920x1080 with one warning line. The first document that
// cannot be written ends the call with its error; the ones before it stay.
#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"
#include "pipeline/documents/video_spec_base.hpp"
#include "state/pipeline_config.hpp"

namespace smart_clip::highlights {
struct LocalSmartClipOutput;
}

namespace runtime {
class Supervisor;
}

namespace pipeline::graph {
class ArtifactFileSystem;
}

namespace pipeline::documents {

inline constexpr const char* kManifestFile = "manifest.json";
inline constexpr const char* kHighlightScriptFile = "highlight-script.json";
inline constexpr const char* kBaseVideoSpecFile = "video-spec.base.json";
inline constexpr const char* kSessionsFile = "sessions.json";
inline constexpr const char* kUnderstandingFile = "single-clip-understanding.json";
inline constexpr const char* kCandidatesFile = "highlight-candidates.json";
inline constexpr const char* kEventTimelineFile = "event-timeline.json";

// The seven documents in the order they are written.
inline constexpr std::array<const char*, 7> kProjectDocuments = {
    kManifestFile,      kHighlightScriptFile, kBaseVideoSpecFile, kSessionsFile,
    kUnderstandingFile, kCandidatesFile,      kEventTimelineFile};
// The order in which the node reports them as outputs.
inline constexpr std::array<const char*, 7> kProjectOutputs = {
    kManifestFile, kHighlightScriptFile, kBaseVideoSpecFile, kUnderstandingFile,
    kSessionsFile, kCandidatesFile,      kEventTimelineFile};

inline constexpr const char* kFallbackSourceFilename = "source-video.mp4";

// What the project build receives from the program besides its documents.
struct ProjectBuildTools {
  // Where the ffmpeg program is; null or none: the probe falls back.
  std::function<std::optional<std::filesystem::path>()> find_ffmpeg;
  // Runs the probe child; null: the probe falls back.
  runtime::Supervisor* workers = nullptr;
  // The caption preset of the selected clips; null: the default preset.
  CaptionPresetChooser choose_preset;
  // How the documents are published; null: the real file system (tests make it fail).
  pipeline::graph::ArtifactFileSystem* files = nullptr;
  // Where the build writes its lines; empty: the installed session.
  common::log::LogSink log;
};

struct ProjectBuildOutcome {
  std::string execution_id;
  std::filesystem::path manifest_path;
  std::filesystem::path highlight_script_path;
  std::filesystem::path video_spec_path;
  std::string analysis_status;
  std::optional<std::string> reason;
};

std::expected<ProjectBuildOutcome, common::Error> write_artifacts(
    const std::filesystem::path& output_dir, const std::string& job_id, const std::string& execution_id,
    const std::filesystem::path& source_path, double duration_sec, const state::ProductionPreferences& preferences,
    const nlohmann::json& transcript, smart_clip::highlights::LocalSmartClipOutput&& output,
    const ProjectBuildTools& tools = {});

// The final component of the path when it is valid UTF-8, else "source-video.mp4".
std::string source_filename(const std::filesystem::path& source_path);

// The width and height of a PNG picture from its header; none when it is not one or a side is 0.
std::optional<PictureSize> png_picture_size(std::string_view bytes);

// The source's picture size through ffmpeg, or 1920x1080 with one warning line.
PictureSize probe_picture_size(const std::filesystem::path& source_path, const ProjectBuildTools& tools);

}  // namespace pipeline::documents
