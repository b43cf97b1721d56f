#include "smart_clip/llm/llm_context.hpp"

#include <algorithm>
#include <thread>

#include "common/internal_error.hpp"
#include "common/log/logger.hpp"
#include "local_ai/llm/llm_provider.hpp"
#include "runtime/task_pause.hpp"

namespace smart_clip::llm {

bool LlmRequestServices::is_work_paused() const { return gate != nullptr && gate->is_work_paused(); }

std::expected<void, common::Error> LlmRequestServices::wait_for(std::chrono::milliseconds delay) const {
  if (wait) return wait(delay);
  if (gate != nullptr) return gate->wait(delay);
  std::this_thread::sleep_for(delay);
  return {};
}

void LlmRequestServices::write_line(std::string_view level, std::string_view category, std::string_view message,
                                    std::optional<std::string_view> detail) const {
  if (log) {
    log(level, category, message, detail);
    return;
  }
  common::log::LogSink().write_line(level, category, message, detail);
}

LlmExecutionContext LlmExecutionContext::make(std::shared_ptr<local_ai::llm::LlmProvider> provider,
                                              std::optional<std::string> task_id,
                                              std::shared_ptr<LlmRequestServices> services) {
  LlmExecutionContext context;
  context.task_id = task_id ? std::move(*task_id) : std::string("unknown");
  context.provider = std::move(provider);
  context.services = services ? std::move(services) : std::make_shared<LlmRequestServices>();
  return context;
}

const local_ai::llm::LlmProvider& provider_of(const LlmExecutionContext& context) {
  if (!context.provider) throw common::InternalError("LLM provider context must be installed");
  return *context.provider;
}

LlmRequestServices& services_of(const LlmExecutionContext& context) {
  if (!context.services) throw common::InternalError("LLM provider context must be installed");
  return *context.services;
}

uint64_t image_budget_for_context(uint64_t context_window_tokens) {
  return std::clamp<uint64_t>(context_window_tokens, 32768, 65536) * 15 / 32768;
}

uint64_t llm_image_budget(const local_ai::llm::LlmProvider& provider) {
  const auto capabilities = provider.capabilities();
  const uint64_t budget = image_budget_for_context(capabilities.context_window_tokens);
  return capabilities.max_images_per_request ? std::min(*capabilities.max_images_per_request, budget) : budget;
}

double llm_default_window_seconds(const local_ai::llm::LlmProvider& provider) {
  return static_cast<double>(2 * image_budget_for_context(provider.capabilities().context_window_tokens));
}

}  // namespace smart_clip::llm
