#pragma once
// The precision request of one clip: the clip's frames as images, then the prompt (game, clip
// bounds, frame times, requested fields, the clip's evidence without its earlier precision
// result, transcript words as a table when that saves more than the note costs), then the
// response schema as text. generate_precision_analysis sends it through the request policy
// with the precision validator (2 attempts at least, a one-object array accepted).
//
// Both take the run's language-model context (llm_context.hpp): its request services guard
// the frame caches, its provider answers the request.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "local_ai/llm/llm_provider.hpp"
#include "smart_clip/llm/llm_context.hpp"
#include "smart_clip/signal_types.hpp"

namespace smart_clip::precision {

inline constexpr double kPrecisionTemperature = 0.0;
inline constexpr uint64_t kPrecisionMaxOutputTokens = 4096;

// The request (label, system prompt, images and texts, schema, temperature, token limit) or
// the first error met (a frame that cannot be read).
// Without request services in `llm` the frames are written under services of their own.
std::expected<local_ai::llm::LlmRequest, common::Error> build_precision_analysis_request(
    const smart_clip::llm::LlmExecutionContext& llm, const std::string& label, const std::vector<TimedFrame>& frames,
    const std::string& game, const nlohmann::json& existing_evidence, const std::vector<std::string>& requested_fields);

// The validated answer (keys as the model wrote them) or the policy's error text, unchanged.
std::expected<nlohmann::ordered_json, common::Error> generate_precision_analysis(
    const smart_clip::llm::LlmExecutionContext& llm, const local_ai::llm::LlmRequest& request,
    const std::filesystem::path& invalid_response_path);

}  // namespace smart_clip::precision
