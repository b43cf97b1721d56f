#include "smart_clip/precision_validation.hpp"

#include <nlohmann/json.hpp>

namespace local_smart_clip {
std::expected<void, std::string> validate_precision_response(const nlohmann::json&, const nlohmann::json&) {
  return std::unexpected(std::string("not built yet"));
}
std::expected<nlohmann::json, std::string> precision_field(const nlohmann::json&, std::string_view, std::string_view) {
  return std::unexpected(std::string("not built yet"));
}
std::expected<std::pair<uint64_t, uint64_t>, std::string> precision_window(const nlohmann::json&, uint64_t, uint64_t) {
  return std::unexpected(std::string("not built yet"));
}
std::expected<void, std::string> precision_string_array(const nlohmann::json&, std::string_view) {
  return std::unexpected(std::string("not built yet"));
}
std::expected<void, std::string> validate_precision_region(const nlohmann::json&) {
  return std::unexpected(std::string("not built yet"));
}
std::expected<nlohmann::json, std::string> normalize_precision_response(const nlohmann::json&, const nlohmann::json&) {
  return std::unexpected(std::string("not built yet"));
}
}  // namespace local_smart_clip
