#include "testing/llm_stage_fixture.hpp"

#include <nlohmann/json.hpp>

#include "pipeline/graph/node.hpp"

namespace testing_support {

LlmStageFixture::LlmStageFixture() : services(std::make_shared<smart_clip::llm::LlmRequestServices>()) {
  services->gate = &rt.pause;
  services->activities = &rt.activities;
  services->log = [this](std::string_view, std::string_view category, std::string_view message,
                         std::optional<std::string_view> detail) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::string(category) + " " + std::string(message) +
                     (detail ? " | " + std::string(*detail) : std::string()));
  };
  services->wait = [](std::chrono::milliseconds) -> std::expected<void, common::Error> { return {}; };
}

std::shared_ptr<local_ai::llm::LlmProvider> LlmStageFixture::provider(uint64_t context_tokens, uint32_t max_concurrency,
                                                                      uint32_t retry_count) {
  auto config = stand_in_config(server.base_url());
  config.capabilities.context_window_tokens = context_tokens;
  config.capabilities.retry_count = retry_count;
  config.capabilities.max_concurrency = max_concurrency;
  config.api_key = api_key;
  return std::make_shared<local_ai::llm::OpenAiCompatibleLlmProvider>(rt.pause, config);
}

smart_clip::llm::LlmExecutionContext LlmStageFixture::context(uint64_t context_tokens, uint32_t retry_count) {
  return smart_clip::llm::LlmExecutionContext::make(provider(context_tokens, 4, retry_count), "task-7", services);
}

smart_clip::understanding::JsonDocumentWriter LlmStageFixture::artifact_writer() {
  return [](const std::filesystem::path& path, const nlohmann::json& value) -> std::expected<void, common::Error> {
    return pipeline::graph::write_json_artifact(path, value);
  };
}

std::vector<std::string> LlmStageFixture::lines_with(std::string_view phrase) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> found;
  for (const auto& line : lines_)
    if (line.find(phrase) != std::string::npos) found.push_back(line);
  return found;
}

namespace {
const nlohmann::json* user_content(const nlohmann::json& body) {
  for (const auto& message : body["messages"])
    if (message["role"] == "user" && message["content"].is_array()) return &message["content"];
  return nullptr;
}
}  // namespace

std::vector<std::string> LlmStageFixture::sent_texts(const RecordedRequest& request) {
  std::vector<std::string> texts;
  const auto body = nlohmann::json::parse(request.body);
  if (const auto* content = user_content(body))
    for (const auto& part : *content)
      if (part.value("type", "") == "text") texts.push_back(part["text"]);
  return texts;
}

size_t LlmStageFixture::sent_images(const RecordedRequest& request) {
  size_t images = 0;
  const auto body = nlohmann::json::parse(request.body);
  if (const auto* content = user_content(body))
    for (const auto& part : *content)
      if (part.value("type", "") == "image_url") ++images;
  return images;
}

std::string LlmStageFixture::system_prompt(const RecordedRequest& request) {
  const auto body = nlohmann::json::parse(request.body);
  for (const auto& message : body["messages"])
    if (message["role"] == "system") return message["content"].is_string() ? message["content"].get<std::string>() : "";
  return "";
}

bool LlmStageFixture::has_system_prompt(const nlohmann::json& body, std::string_view prompt) {
  if (!body.is_object() || !body.contains("messages")) return false;
  for (const auto& message : body["messages"])
    if (message.value("role", "") == "system" && message["content"].is_string() &&
        message["content"].get<std::string>().starts_with(prompt))
      return true;
  return false;
}

}  // namespace testing_support
