#pragma once
// Reading what the downloader tool writes: its progress lines, its duration answer and the
// failure its error output describes. Pure functions and one small state object, so that the
// lines can be fed anything.
//
//   url_import::ToolProgress progress(start);
//   if (auto report = progress.line("[download]  42.3% of 10MiB", now)) emit(report->progress, report->message);
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace url_import {

inline constexpr double kToolProgressStart = 0.14;
inline constexpr double kToolProgressSpan = 0.7;
inline constexpr double kToolProgressEnd = 0.84;
inline constexpr double kToolProgressStep = 0.01;
inline constexpr double kToolFinishedFraction = 0.999;
inline constexpr std::chrono::seconds kToolQuietReport{2};

// One event the tool's output asks for.
struct ToolReport {
  std::string status;  // "downloading" or "converting"
  double progress = 0;
  std::string message;
};

// The thinning of the tool's percentages into progress events. One per download; used by one
// thread.
class ToolProgress {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ToolProgress(Clock::time_point start) : last_time_(start) {}

  // The event a line of standard output or standard error asks for, if any.
  std::optional<ToolReport> line(std::string_view text, Clock::time_point now);
  double last_progress() const { return last_progress_; }

 private:
  double last_progress_ = kToolProgressStart;
  Clock::time_point last_time_;
};

// The percentage of a "[download]" line: the number before its first "%"; none for any other.
std::optional<double> download_percent(std::string_view line);
// "Downloading video... 42%": the fraction in whole percent, rounded half away from zero.
std::string download_message(double fraction);

// The first line of the duration probe's output that reads as a finite number above zero.
std::optional<double> probe_duration(std::string_view output);

// Whether the probe's output names the video a live stream (a line "is_live", "is_upcoming" or
// "post_live": one that is on air, announced, or still being processed after its broadcast).
bool probe_says_live(std::string_view output);

// Whether a line of the tool says it refused the file for its size ("File is larger than
// max-filesize").
bool is_size_refusal(std::string_view line);

// The failure the tool's error output describes: its code and message.
struct ToolFailure {
  std::string code;
  std::string message;
};
ToolFailure classify_tool_failure(std::string_view error_text);

// The duration of an `ffmpeg -i` report ("Duration: 00:01:02.50,"); none when it has none.
std::optional<double> ffmpeg_reported_duration(std::string_view output);

}  // namespace url_import
