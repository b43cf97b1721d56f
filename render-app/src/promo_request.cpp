#include "promo_request.hpp"
#include "common/json/json_reader.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kestrova::render {

std::expected<PromoRequest, common::Error> parse_promo_request(std::string_view text) {
  nlohmann::json document = common::json::parse_or_discarded<nlohmann::json>(text);
  if (document.is_discarded() || !document.is_object())
    return std::unexpected(common::Error::invalid_input("Promo request is not a JSON object"));
  PromoRequest request;
  auto text_of = [&](const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  request.output = text_of(document, "output");
  if (request.output.empty()) return std::unexpected(common::Error::invalid_input("Promo request has no output path"));
  request.hook = text_of(document, "hook");
  auto highlights = document.find("highlights");
  if (highlights == document.end() || !highlights->is_array() || highlights->size() != 1 ||
      !(*highlights)[0].is_object())
    return std::unexpected(common::Error::invalid_input("Promo request must hold exactly one highlight"));
  request.video = text_of((*highlights)[0], "video");
  request.title = text_of((*highlights)[0], "title");
  if (request.video.empty())
    return std::unexpected(common::Error::invalid_input("Promo request's highlight has no video"));
  for (auto [key, slot] : {std::pair{"width", &request.width}, std::pair{"height", &request.height}}) {
    auto it = document.find(key);
    if (it == document.end() || !it->is_number_integer() || it->get<int64_t>() < 2 || it->get<int64_t>() > 8192)
      return std::unexpected(common::Error::invalid_input(std::string("Promo request has an invalid ") + key));
    *slot = static_cast<int>(it->get<int64_t>()) & ~1;
  }
  return request;
}

VideoSpec promo_spec(const PromoRequest& request, int64_t video_duration_ms) {
  VideoSpec spec;
  spec.width = request.width;
  spec.height = request.height;
  int64_t duration = std::max<int64_t>(video_duration_ms, 1);
  Segment segment;
  segment.id = "promo";
  segment.end_ms = duration;
  spec.segments.push_back(segment);
  int64_t hook_end = std::min<int64_t>(2500, duration);
  if (!request.hook.empty()) {
    IntroTitle hook;
    hook.text = request.hook;
    hook.end_ms = hook_end;
    hook.font_size = 64;
    spec.titles.push_back(hook);
  }
  if (!request.title.empty() && duration > hook_end) {
    CaptionTrack track;
    track.preset_id = "popular-01-hook-bubble";
    track.items.push_back({request.title, hook_end, duration});
    spec.captions.push_back(track);
  }
  return spec;
}

}  // namespace kestrova::render
