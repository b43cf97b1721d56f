#include "pipeline/analysis/caption_refinement.hpp"

#include <nlohmann/json.hpp>

#include "pipeline/graph/node.hpp"
#include "speech/asr.hpp"

namespace local_analysis {

std::expected<void, std::string> refine_final_clip_captions(AsrProvider&, const std::optional<std::string>&,
                                                            const std::filesystem::path&, const std::filesystem::path&,
                                                            nlohmann::json&, const std::function<bool()>&,
                                                            const pipeline_graph::NodeServices&,
                                                            const TranscriptSanitizer&) {
  return std::unexpected("caption refinement is not built yet");
}

std::string clip_caption_text(std::string_view text, double, double) { return std::string(text); }
std::string normalize_caption_text(std::string_view text) { return std::string(text); }
std::string clip_folder_name(const nlohmann::json&, size_t position) { return "clip-" + std::to_string(position); }
double round4(double value) { return value; }

}  // namespace local_analysis
