// Fuzz target: the promo's command line, one argument per line. A request is either refused
// with a message or has an input, a report and a clip count of 1 to 3; no flag the mode does
// not know is ever taken.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "shell/promo/headless_promo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  auto request = shell::promo::parse_request(args);
  if (!request) {
    FUZZ_CHECK(!request.error().message().empty(), text);
    return 0;
  }
  if (!*request) return 0;
  FUZZ_CHECK((*request)->clip_count >= 1 && (*request)->clip_count <= 3, text);
  for (size_t i = 0; i < args.size(); ++i) {
    static constexpr std::string_view kKnown[] = {"--headless-auto-promo", "--profanity-filter", "--input", "--report",
                                                  "--clip-count", "--profanity-list"};
    if (!args[i].starts_with("-")) continue;
    bool known = false;
    for (auto flag : kKnown) known = known || args[i] == flag;
    // An unknown flag is only ever the value of a flag before it.
    FUZZ_CHECK(known || (i > 0 && (args[i - 1] == "--input" || args[i - 1] == "--report" ||
                                   args[i - 1] == "--clip-count" || args[i - 1] == "--profanity-list")),
               text);
  }
  return 0;
}
