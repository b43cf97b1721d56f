#include "speech/asr.hpp"

#include <array>
#include <system_error>

#include "common/text/utf8.hpp"

namespace speech {

void AsrSession::end() {
  if (!provider_) return;
  provider_->shutdown();
  provider_.reset();
}

void AsrPluginRegistry::register_plugin(std::shared_ptr<AsrPlugin> plugin) {
  std::string id = plugin->id();
  plugins_[std::move(id)] = std::move(plugin);
}

std::expected<std::shared_ptr<AsrPlugin>, common::Error> AsrPluginRegistry::resolve(const std::string& id) const {
  auto found = plugins_.find(id);
  if (found == plugins_.end()) return std::unexpected(common::Error::not_found("ASR plugin is not registered: " + id));
  return found->second;
}

namespace {

std::expected<CloudSettings, common::Error> cloud_config(std::string_view base_url, std::string_view api_key,
                                                         std::string_view model, const char* missing) {
  std::string_view url = common::text::trim_white_space(base_url);
  while (url.ends_with('/')) url.remove_suffix(1);
  std::string_view key = common::text::trim_white_space(api_key);
  std::string_view name = common::text::trim_white_space(model);
  if (url.empty() || key.empty() || name.empty()) return std::unexpected(common::Error::invalid_input(missing));
  return CloudSettings{std::string(url), std::string(key), std::string(name)};
}

}  // namespace

std::expected<CloudSettings, common::Error> orvane_cloud_asr_config(std::string_view base_url, std::string_view api_key,
                                                                    std::string_view model) {
  return cloud_config(base_url, api_key, model, "Orvane Cloud ASR credentials are missing");
}

std::expected<CloudSettings, common::Error> orvane_cloud_llm_config(std::string_view base_url, std::string_view api_key,
                                                                    std::string_view model) {
  return cloud_config(base_url, api_key, model, "Orvane Cloud LLM credentials are missing");
}

std::optional<std::string> normalize_asr_language(std::string_view preference) {
  static constexpr std::array<std::string_view, 8> kCodes = {"en", "zh", "ja", "ko", "es", "pt", "fr", "de"};
  std::string_view text = common::text::trim_white_space(preference);
  if (text == "zh-CN" || text == "zh-TW") return "zh";
  for (std::string_view code : kCodes) {
    if (text == code) return std::string(code);
  }
  return std::nullopt;
}

std::optional<double> wav_duration_sec(const std::filesystem::path& path) {
  std::error_code ec;
  uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size <= 44) return std::nullopt;
  return static_cast<double>(size - 44) / 32000.0;
}

}  // namespace speech
