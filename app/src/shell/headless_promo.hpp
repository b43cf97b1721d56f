#pragma once
// `app --headless-auto-promo --input <video> --report <json> [...]`: turns one video into a few
// rendered promo clips and a JSON report, without a window. The request is read before any
// window or log session exists; the promo itself runs on a thread of the started application.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell.hpp"

namespace headless_promo {

struct HeadlessPromoRequest {
  std::string input;        // the video as given
  std::string report_path;  // where the report goes
  std::optional<std::string> profanity_list_path;
  uint32_t clip_count = 3;  // 1 to 3
  bool profanity_filter = false;
};

// None when no argument is "--headless-auto-promo"; the request, or the text that says what is
// wrong with it ("--headless-auto-promo requires --input <video>", ...). `args` are the
// process's arguments without the program path.
std::expected<std::optional<HeadlessPromoRequest>, std::string> parse_request(const std::vector<std::string>& args);

// Runs the promo on the calling thread; the error text when it fails.
std::expected<void, std::string> run(const desktop::AppHandle& app, const HeadlessPromoRequest& request);

}  // namespace headless_promo
