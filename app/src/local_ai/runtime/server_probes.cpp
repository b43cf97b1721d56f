#include <chrono>

#include <nlohmann/json.hpp>

#include "common/json/json_reader.hpp"
#include "local_ai/runtime/local_ai_runtime.hpp"
#include "local_ai/runtime/loopback_http.hpp"

using namespace std::chrono_literals;

namespace local_ai::runtime {
namespace {

constexpr auto kHealthTimeout = 1s;
constexpr auto kPropsTimeout = 5s;
constexpr size_t kHealthBodyLimit = 64 * 1024;
constexpr size_t kPropsBodyLimit = 4 * 1024 * 1024;

}  // namespace

bool health_ready(const std::string& health_url) {
  auto response = local_ai::runtime::get(health_url, kHealthTimeout, kHealthBodyLimit);
  return response && response->status >= 200 && response->status <= 299;
}

std::optional<uint64_t> context_tokens_from_props(std::string_view body) {
  const auto props = common::json::parse_or_discarded<nlohmann::json>(body);
  if (props.is_discarded()) return std::nullopt;
  for (const char* pointer :
       {"/default_generation_settings/n_ctx", "/default_generation_settings/n_ctx_train", "/n_ctx"}) {
    try {
      const auto& value = props.at(nlohmann::json::json_pointer(pointer));
      if (value.is_number_unsigned()) return value.get<uint64_t>();
      if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
    } catch (const nlohmann::json::exception&) {
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> query_llama_context_tokens(const std::string& base) {
  auto response = local_ai::runtime::get(base + "/props", kPropsTimeout, kPropsBodyLimit);
  if (!response || response->status < 200 || response->status > 299) return std::nullopt;
  return context_tokens_from_props(response->body);
}

}  // namespace local_ai::runtime
