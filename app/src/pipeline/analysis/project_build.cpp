/*
 * Gives fixed answers to the artifact-writing step and the picture-size queries of local analysis,
 * without reading a file or an argument. write_artifacts takes its output by rvalue reference but
 * moves nothing out of it and returns the error side, so a caller has to handle the text in
 * std::unexpected. The size queries answer with an empty optional or a value-initialised
 * PictureSize.
 */
#include "pipeline/analysis/project_build.hpp"

#include <nlohmann/json.hpp>

#include "smart_clip/clip_finding_result.hpp"

namespace local_analysis {

std::expected<ProjectBuildOutcome, std::string> write_artifacts(const std::filesystem::path&, const std::string&,
                                                                const std::string&, const std::filesystem::path&,
                                                                double, const pipeline_config::ProductionPreferences&,
                                                                const nlohmann::json&,
                                                                local_smart_clip::LocalSmartClipOutput&&,
                                                                const ProjectBuildTools&) {
  return std::unexpected("project build is not built yet");
}

std::string source_filename(const std::filesystem::path&) { return kFallbackSourceFilename; }
std::optional<PictureSize> png_picture_size(std::string_view) { return std::nullopt; }
PictureSize probe_picture_size(const std::filesystem::path&, const ProjectBuildTools&) { return {}; }

}  // namespace local_analysis
