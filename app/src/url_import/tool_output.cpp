/*
 * Turns the text written by yt-dlp and ffmpeg into numbers, events and failure codes. During a
 * download each output line goes through ToolProgress::line, which remembers the last reported
 * progress and its time, so lines must arrive in order with a clock that does not run back. The
 * other functions keep no state: the probe readers scan the same output separately, and the
 * failure classifier takes the whole collected error text once the tool has ended. Numbers share
 * one strict parser, so unreadable text gives no value rather than zero.
 */
#include "url_import/tool_output.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "common/text/text.hpp"
#include "common/text/text_lists.hpp"
#include "common/text/utf8.hpp"

namespace url_import {
using common::text::is_ascii_space;
using common::text::is_blank;
using common::text::to_lower_ascii;
using common::text::trim;

namespace {

// A decimal floating-point number filling the whole text.
std::optional<double> parse_decimal(std::string_view text) {
  // std::from_chars accepts a leading minus but not a plus, so one plus is dropped first.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters reject the text: "12s" gives none. "inf" and "nan" do parse, which is why
  // callers test the result with isfinite.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

using common::text::contains_any;

}  // namespace

std::optional<double> download_percent(std::string_view line) {
  while (!line.empty() && is_ascii_space(line.front())) line.remove_prefix(1);
  if (!line.starts_with("[download]")) return std::nullopt;
  line.remove_prefix(10);
  const size_t percent = line.find('%');
  if (percent == std::string_view::npos) return std::nullopt;
  // For "[download]  42.3% of 10MiB" this parses "42.3". Where words stand before the percent
  // sign, as in a file name, parsing fails and the line gives none.
  auto value = parse_decimal(trim(line.substr(0, percent)));
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::string download_message(double fraction) {
  return "Downloading video... " + std::to_string(static_cast<long long>(std::round(fraction * 100))) + "%";
}

std::optional<ToolReport> ToolProgress::line(std::string_view text, Clock::time_point now) {
  std::string_view stripped = text;
  while (!stripped.empty() && is_ascii_space(stripped.front())) stripped.remove_prefix(1);
  if (stripped.starts_with("[download]")) {
    auto percent = download_percent(stripped);
    if (!percent) return std::nullopt;
    const double fraction = std::clamp(*percent / 100, 0.0, 1.0);
    // Maps the download onto its share of the whole import: 42.3% gives 0.14 + 0.7 * 0.423 =
    // 0.4361.
    const double progress = std::clamp(kToolProgressStart + kToolProgressSpan * fraction, kToolProgressStart, kToolProgressEnd);
    const bool quiet = std::chrono::duration_cast<std::chrono::seconds>(now - last_time_) >= kToolQuietReport;
    // A step of 0.01 is about 1.43 points of the tool's percentage. If the percentage falls back,
    // the difference is negative, so the lower value is held until two seconds have passed since
    // the last report; from 99.9% on, every line is reported.
    if (progress - last_progress_ < kToolProgressStep && fraction < kToolFinishedFraction && !quiet) return std::nullopt;
    last_progress_ = progress;
    last_time_ = now;
    return ToolReport{"downloading", progress, download_message(fraction)};
  }
  if (text.starts_with("[Merger]") || text.starts_with("[Fixup"))
    return ToolReport{"converting", kToolProgressEnd, "Finalizing video..."};
  return std::nullopt;
}

std::optional<double> probe_duration(std::string_view output) {
  const std::string text = common::text::lossy_utf8(output);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    auto value = parse_decimal(trim(std::string_view(text).substr(start, nl - start)));
    // Lines that are not numbers, such as the live status printed by the same probe, are skipped,
    // as are zero and negative values.
    if (value && std::isfinite(*value) && *value > 0) return value;
    start = nl + 1;
  }
  return std::nullopt;
}

bool probe_says_live(std::string_view output) {
  const std::string text = common::text::lossy_utf8(output);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    const std::string_view word = trim(std::string_view(text).substr(start, nl - start));
    // The whole trimmed line must match, so "was_live" or "not_live" does not count as live.
    if (word == "is_live" || word == "is_upcoming" || word == "post_live") return true;
    start = nl + 1;
  }
  return false;
}

bool is_size_refusal(std::string_view line) { return line.find("larger than max-filesize") != std::string_view::npos; }

ToolFailure classify_tool_failure(std::string_view error_text) {
  const std::string lower = to_lower_ascii(error_text);
  // The first matching group wins, so order matters: "not available in your country" must meet the
  // region test before the unavailable one, which it would also match.
  if (contains_any(lower, {"login", "private", "cookies"}))
    return {"yt_dlp_login_required", "This video requires login or private access."};
  if (contains_any(lower, {"geo", "country", "region"}))
    return {"yt_dlp_geo_blocked", "This video is not available in this region."};
  if (contains_any(lower, {"unavailable", "not available", "removed", "not found", "http error 404"}))
    return {"yt_dlp_video_unavailable", "This video is unavailable or has been removed."};
  // What the downloader says when this computer cannot reach the site, or the site turns it
  // away: the message says which, in the person's words (the log keeps the downloader's own).
  if (contains_any(lower, {"name or service not known", "temporary failure in name resolution", "network is unreachable",
                           "no route to host", "connection refused", "connection reset", "timed out",
                           "getaddrinfo failed", "failed to resolve"}))
    return {"yt_dlp_extract_failed",
            "Kestrova could not reach the video site. Check that this computer is connected to the internet, then try "
            "again."};
  if (contains_any(lower, {"http error 403", "forbidden", "http error 429", "too many requests", "http error 401"}))
    return {"yt_dlp_extract_failed", "The video site refused the download. Try again later."};
  // Also the answer for empty error text.
  return {"yt_dlp_extract_failed", "Kestrova could not download this video."};
}

std::optional<double> ffmpeg_reported_duration(std::string_view output) {
  const size_t at = output.find("Duration:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(at + 9);
  while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
  rest = trim(rest.substr(0, rest.find(',')));
  std::vector<double> parts;
  size_t start = 0;
  // Reading up to four parts lets the count check below reject "1:00:01:02" instead of ignoring
  // its last part.
  while (start <= rest.size() && parts.size() < 4) {
    size_t colon = rest.find(':', start);
    if (colon == std::string_view::npos) colon = rest.size();
    auto value = parse_decimal(rest.substr(start, colon - start));
    if (!value) return std::nullopt;
    parts.push_back(*value);
    if (colon == rest.size()) break;
    start = colon + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  // "00:01:02.50" gives 0 * 3600 + 1 * 60 + 2.5 = 62.5 seconds.
  const double seconds = parts[0] * 3600 + parts[1] * 60 + parts[2];
  if (!std::isfinite(seconds) || seconds <= 0) return std::nullopt;
  return seconds;
}

}  // namespace url_import
