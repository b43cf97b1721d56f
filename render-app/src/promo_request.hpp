#pragma once
// The promo render's request file: one rendered highlight, a hook line and the frame size. The
// promo is the highlight fitted to the frame, the hook as its opening title and the highlight's
// title as a caption after it.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "video_spec.hpp"

namespace kestrova::render {

struct PromoRequest {
  std::string video;   // the rendered highlight
  std::string output;  // where the promo goes
  std::string hook;
  std::string title;
  int width = 0;
  int height = 0;
};

std::expected<PromoRequest, common::Error> parse_promo_request(std::string_view text);

// The spec of the promo for a highlight of the given length.
VideoSpec promo_spec(const PromoRequest& request, int64_t video_duration_ms);

}  // namespace kestrova::render
