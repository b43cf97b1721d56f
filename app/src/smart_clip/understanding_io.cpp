#include "smart_clip/understanding_io.hpp"

#include <nlohmann/json.hpp>

namespace local_smart_clip {

ThumbnailExtractor media_thumbnail_extractor() { return {}; }
std::string answer_fingerprint(const nlohmann::json&) { return {}; }
std::filesystem::path fingerprint_path(const std::filesystem::path& answer_file) { return answer_file; }
std::optional<nlohmann::json> load_matching_answer(const std::filesystem::path&, std::string_view) {
  return std::nullopt;
}
std::expected<void, std::string> store_answer(const JsonDocumentWriter&, const std::filesystem::path&,
                                              const nlohmann::json&, std::string_view) {
  return std::unexpected("not built yet");
}
std::string item_number(size_t) { return {}; }

}  // namespace local_smart_clip
