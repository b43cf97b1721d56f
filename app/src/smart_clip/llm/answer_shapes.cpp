#include "smart_clip/llm/answer_shapes.hpp"

#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "smart_clip/llm/llm_request.hpp"

namespace smart_clip::llm {

namespace {

using nlohmann::ordered_json;

// The first of `keys` that the response holds as an array, or null.
const ordered_json* list_member(const ordered_json& response, std::initializer_list<std::string_view> keys) {
  if (!response.is_object()) return nullptr;
  for (std::string_view key : keys) {
    auto found = response.find(key);
    if (found != response.end() && found->is_array()) return &*found;
  }
  return nullptr;
}

std::expected<void, common::Error> objects_only(const ordered_json& list, std::string_view key) {
  for (size_t i = 0; i < list.size(); ++i)
    if (!list[i].is_object())
      return std::unexpected(common::Error::invalid_input(std::string(key) + "[" + std::to_string(i) +
                                                          "] must be an object, received " + json_shape(list[i])));
  return {};
}

}  // namespace

std::expected<void, common::Error> validate_event_localization_answer(const ordered_json& response,
                                                                      const ordered_json&) {
  const ordered_json* events = list_member(response, {"events"});
  if (!events)
    return std::unexpected(
        common::Error::invalid_input("response must hold an events array, received " + json_shape(response)));
  return objects_only(*events, "events");
}

std::expected<void, common::Error> validate_highlight_scoring_answer(const ordered_json& response,
                                                                     const ordered_json&) {
  const ordered_json* highlights = list_member(response, {"highlights", "highlighted_candidates"});
  if (!highlights)
    return std::unexpected(
        common::Error::invalid_input("response must hold a highlights array, received " + json_shape(response)));
  return objects_only(*highlights, "highlights");
}

}  // namespace smart_clip::llm
