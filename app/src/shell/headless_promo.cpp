#include "shell/headless_promo.hpp"

#include <algorithm>
#include <filesystem>

#include "pipeline/headless_pipeline.hpp"

namespace headless_promo {
namespace {

// The value after the first occurrence of `flag`; none when the flag is absent or last.
std::optional<std::string> value_of(const std::vector<std::string>& args, std::string_view flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

}  // namespace

std::expected<std::optional<HeadlessPromoRequest>, std::string> parse_request(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--headless-auto-promo") == args.end()) return std::nullopt;
  HeadlessPromoRequest request;
  auto input = value_of(args, "--input");
  if (!input) return std::unexpected(std::string("--headless-auto-promo requires --input <video>"));
  request.input = *input;
  auto report = value_of(args, "--report");
  if (!report) return std::unexpected(std::string("--headless-auto-promo requires --report <json>"));
  request.report_path = *report;
  if (auto count = value_of(args, "--clip-count")) {
    auto parsed = headless_pipeline::parse_whole_number(*count);
    if (!parsed) return std::unexpected("Invalid --clip-count: " + parsed.error());
    request.clip_count = static_cast<uint32_t>(std::clamp<uint64_t>(*parsed, 1, 3));
  }
  request.profanity_list_path = value_of(args, "--profanity-list");
  request.profanity_filter = request.profanity_list_path.has_value() ||
                             std::find(args.begin(), args.end(), "--profanity-filter") != args.end();
  return request;
}

std::expected<void, std::string> run(const desktop::AppHandle&, const HeadlessPromoRequest& request) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(request.input), ec);
  if (ec) return std::unexpected("Input video not found: " + request.input + " (" + ec.message() + ")");
  if (!fs::is_regular_file(canonical, ec)) return std::unexpected("Input is not a file: " + canonical.string());
  // The analysis and the clip renderer the promo drives are not part of this build.
  return std::unexpected(
      std::string("the promo needs local analysis and clip rendering, which this build of Kestrova does not include"));
}

}  // namespace headless_promo
