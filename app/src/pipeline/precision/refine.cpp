#include "pipeline/precision/refine.hpp"

#include <nlohmann/json.hpp>

namespace local_smart_clip {

std::expected<void, std::string> refine_single_clip_understanding(
    std::shared_ptr<llm_provider::LlmProvider>, const PrecisionRefinementInputs&, const std::filesystem::path&,
    nlohmann::json&, const std::string&, const pipeline_graph::NodeServices&, const std::function<bool()>&) {
  return std::unexpected(std::string("not built yet"));
}

}  // namespace local_smart_clip
