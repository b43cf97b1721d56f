// Fuzz target: the downloader tool's output lines, its duration answer and its error text, and
// ffmpeg's duration report.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "url_import/tool_output.hpp"

// Runs one arbitrary input through the parsers of downloader and ffmpeg output. The input is cut
// at newlines and fed line by line to a single ToolProgress, then handed whole to the duration,
// failure, live and size parsers. Reported progress must stay within its bounds and a returned
// duration must be positive.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto t0 = url_import::ToolProgress::Clock::now();
  url_import::ToolProgress progress(t0);
  size_t start = 0;
  // n also serves as the clock, one second per line. With `<=`, "a\n" yields "a" and then an empty
  // line, and empty input still yields one.
  for (int n = 0; start <= text.size(); ++n) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    if (auto report = progress.line(text.substr(start, nl - start), t0 + std::chrono::seconds(n))) {
      FUZZ_CHECK(report->progress >= url_import::kToolProgressStart && report->progress <= url_import::kToolProgressEnd,
                 std::string(text));
    }
    start = nl + 1;
  }
  if (auto d = url_import::probe_duration(text)) FUZZ_CHECK(*d > 0, std::string(text));
  if (auto d = url_import::ffmpeg_reported_duration(text)) FUZZ_CHECK(*d > 0, std::string(text));
  (void)url_import::classify_tool_failure(text);
  (void)url_import::probe_says_live(text);
  (void)url_import::is_size_refusal(text);
  return 0;
}
