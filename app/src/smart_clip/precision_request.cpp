#include "smart_clip/precision_request.hpp"

#include <nlohmann/json.hpp>

namespace local_smart_clip {

std::expected<llm_provider::LlmRequest, std::string> build_precision_analysis_request(const std::string&,
                                                                                      const std::vector<TimedFrame>&,
                                                                                      const std::string&,
                                                                                      const nlohmann::json&,
                                                                                      const std::vector<std::string>&) {
  return std::unexpected(std::string("not built yet"));
}
std::expected<nlohmann::ordered_json, std::string> generate_precision_analysis(const llm_provider::LlmRequest&,
                                                                               const std::filesystem::path&) {
  return std::unexpected(std::string("not built yet"));
}

}  // namespace local_smart_clip
