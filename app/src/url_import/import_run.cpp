// One import run: preparation, reuse of a finished file, the download along the source's path,
// validation with ffmpeg and the report of the imported video; and the direct MP4 download.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <system_error>

#include "common/files/quiet_files.hpp"
#include "media/local_input.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "runtime/runtime.hpp"
#include "url_import/hls_playlist.hpp"
#include "url_import/import_log.hpp"
#include "url_import/tool_output.hpp"
#include "url_import/url_import.hpp"

namespace url_import {
using common::text::is_ascii_space;
using common::text::is_blank;
using common::text::to_lower_ascii;
using common::text::trim;
namespace fs = std::filesystem;

namespace {

constexpr size_t kPiece = 131072;

using common::files::file_size_or_zero;

bool is_nonempty_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec)) && file_size_or_zero(p) > 0;
}

UrlImportError labelled(std::string code, std::string message, std::string_view type) {
  return UrlImportError::make(std::move(code), std::move(message), std::string(type));
}

int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

std::string host_of(const std::string& url) {
  auto parsed = parse_url(trim(url));
  return parsed && !parsed->host.empty() ? parsed->host : "unknown";
}

void report_completed(ImportServices& s, const ImportRun& run, std::chrono::steady_clock::time_point start) {
  report_url_import_telemetry(s, run.request, "url_import_completed", run.local_id, source_type_text(run.type), run.resume,
                              {{"durationMs", elapsed_ms(start)}, {"outputSizeBytes", file_size_or_zero(run.output_path)}});
}

bool is_retryable(const UrlImportError& e) {
  return e.code == "download_failed" || e.code == "m3u8_download_failed" || e.code == "m3u8_segment_download_failed";
}

// The total a response announces: the number after the last "/" of Content-Range, else the
// Content-Length (plus what is already on disk when continuing); 0 when unknown.
uint64_t announced_total(const ResponseHead& head, uint64_t existing, bool continuing) {
  if (const std::string* range = head.header("content-range")) {
    const size_t slash = range->rfind('/');
    if (slash != std::string::npos)
      if (auto total = parse_unsigned(trim(std::string_view(*range).substr(slash + 1)))) return *total;
  }
  if (const std::string* length = head.header("content-length"))
    if (auto n = parse_unsigned(trim(*length)); n && *n != 0) return *n + (continuing ? existing : 0);
  return 0;
}

// One attempt of the direct download into the partial file.
class DirectAttempt {
 public:
  DirectAttempt(ImportServices& s, const ImportRun& run, const fs::path& part)
      : s_(s), run_(run), part_(part), type_(source_type_text(run.type)) {}

  std::expected<void, UrlImportError> operator()() {
    if (s_.rt->pause.is_work_paused()) return std::unexpected(UrlImportError::paused());
    existing_ = file_size_or_zero(part_);
    std::vector<std::pair<std::string, std::string>> headers;
    if (existing_ > 0) headers.emplace_back("Range", "bytes=" + std::to_string(existing_) + "-");
    const ImportHttp http = import_http(s_, run_.request.proxyMode);
    BodySink sink{.on_head = [this](const ResponseHead& head) { return on_head(head); },
                  .on_piece = [this](std::string_view piece) { return on_piece(piece); },
                  .should_stop = [this] {
                    auto running = ensure_import_running(s_);
                    if (!running) failure_ = running.error();
                    return !running;
                  }};
    auto sent = send_import_get(s_, http, run_.request.url, headers, sink,
                                {"download_failed", "Unable to download the MP4: ", std::string(type_)});
    close_file();
    if (failure_) return std::unexpected(*failure_);
    if (!sent) return std::unexpected(sent.error());
    return finish();
  }

 private:
  bool fail(UrlImportError e) {
    failure_ = std::move(e);
    return false;
  }

  bool on_head(const ResponseHead& head) {
    const long status = head.status;
    if (status == 401 || status == 403) return fail(labelled("http_forbidden", "The video URL denied access.", type_));
    if (status == 404) return fail(labelled("http_not_found", "The video URL was not found.", type_));
    const bool ranged = existing_ > 0;
    continuing_ = ranged && status == 206;
    if (ranged && status == 200)
      log(s_.log, "info",
          "url_import_download_restart_no_range importJobId=" + run_.local_id + " sourceType=" + std::string(type_));
    if (ranged && status == 416) {
      std::error_code ec;
      fs::remove(part_, ec);
      return fail(labelled("download_failed", "The partial download could not be resumed.", type_));
    }
    if (status < 200 || status > 299)
      return fail(labelled("download_failed", "The video download failed with HTTP " + std::to_string(status) +
                                                  (head.reason.empty() ? "" : " " + head.reason) + ".",
                           type_));
    total_ = announced_total(head, existing_, continuing_);
    if (total_ > s_.tuning.max_video_bytes)
      return fail(labelled("download_too_large", "This video is larger than the supported import limit.", type_));
    return open_file();
  }

  bool open_file() {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (continuing_ ? O_APPEND : O_TRUNC);
    fd_ = ::open(part_.c_str(), flags, 0666);
    if (fd_ < 0) return fail(labelled("storage_unavailable", "Unable to create imported video: " + errno_text(), type_));
    received_ = continuing_ ? existing_ : 0;
    return true;
  }

  bool on_piece(std::string_view piece) {
    if (auto running = ensure_import_running(s_); !running) return fail(running.error());
    while (!piece.empty()) {
      const std::string_view chunk = piece.substr(0, kPiece);
      if (!write_all(chunk)) return fail(labelled("storage_unavailable", "Unable to save imported video: " + errno_text(), type_));
      received_ += chunk.size();
      piece.remove_prefix(chunk.size());
      // A body longer than it announced is not the file it claims to be.
      if (total_ > 0 && received_ > total_)
        return fail(labelled("download_failed", "The server sent more data than the video it announced.", type_));
      if (received_ > s_.tuning.max_video_bytes)
        return fail(labelled("download_too_large", "This video is larger than the supported import limit.", type_));
      if (total_ > 0)
        emit_import_event(s_, run_.local_id,
                          {.status = "downloading", .source_type = std::string(type_),
                           .progress = 0.1 + 0.75 * std::min(double(received_) / double(total_), 1.0),
                           .message = "Downloading MP4..."});
    }
    return true;
  }

  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::expected<void, UrlImportError> finish() {
    if (received_ == 0) return std::unexpected(labelled("download_failed", "The downloaded video file is empty.", type_));
    if (total_ > 0 && received_ < total_)
      return std::unexpected(labelled(
          "download_failed", "The network connection was interrupted before the MP4 finished downloading.", type_));
    std::error_code ec;
    fs::rename(part_, run_.output_path, ec);
    if (ec) return std::unexpected(labelled("storage_unavailable", "Unable to finalize imported video: " + ec.message(), type_));
    return {};
  }

  static std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

  ImportServices& s_;
  const ImportRun& run_;
  const fs::path& part_;
  std::string_view type_;
  uint64_t existing_ = 0, total_ = 0, received_ = 0;
  bool continuing_ = false;
  int fd_ = -1;
  std::optional<UrlImportError> failure_;
};

std::expected<void, UrlImportError> download_by_type(ImportServices& s, const ImportRun& run) {
  const std::string type(source_type_text(run.type));
  switch (run.type) {
    case UrlSourceType::kDirectMp4: return download_direct_mp4(s, run);
    case UrlSourceType::kM3u8: return convert_m3u8_with_ffmpeg(s, run);
    case UrlSourceType::kYoutube:
    case UrlSourceType::kTwitch: break;
  }
  if (!s.ensure_tool)
    return std::unexpected(labelled("yt_dlp_missing", "Kestrova could not prepare the video downloader.", type));
  auto tool = s.ensure_tool({run.request.serverUrl, run.request.installId, run.request.proxyMode}, true);
  if (!tool) return std::unexpected(tool.error());
  if (!tool->yt_dlp)
    return std::unexpected(labelled("yt_dlp_missing", "Kestrova could not prepare the video downloader.", type));
  // The signed runtime comes with its script runtime; the user's own yt-dlp finds its own.
  if (tool->origin == "runtime" && !tool->deno)
    return std::unexpected(labelled("yt_dlp_missing", "Kestrova could not prepare the web video runtime.", type));
  return download_with_yt_dlp(s, run, *tool->yt_dlp, tool->deno);
}

std::expected<void, UrlImportError> prepare(ImportServices& s, const ImportRun& run, const fs::path& folder) {
  const std::string type(source_type_text(run.type));
  if (folder.empty())
    return std::unexpected(labelled("storage_unavailable", "Unable to choose an import folder.", type));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(labelled("storage_unavailable", "Unable to create import folder: " + ec.message(), type));
  emit_import_event(s, run.local_id,
                    {.status = "checking", .source_type = type, .progress = 0.04,
                     .message = "Preparing built-in media components...", .output_dir = folder});
  log(s.log, "info", "url_import_media_runtime_preparing importJobId=" + run.local_id);
  if (!s.find_ffmpeg || !s.find_ffmpeg()) return std::unexpected(labelled("ffmpeg_missing", kInstallFfmpeg, type));
  log(s.log, "info", "url_import_media_runtime_ready importJobId=" + run.local_id);
  return {};
}

void send_downloaded(ImportServices& s, const ImportRun& run, const fs::path& folder) {
  emit_import_event(s, run.local_id,
                    {.status = "downloaded", .source_type = std::string(source_type_text(run.type)), .progress = 1,
                     .message = "Video imported.", .output_path = run.output_path, .output_dir = folder,
                     .persist = true});
}

// A complete file from an earlier run: validated (true), or removed for a new download.
std::expected<bool, UrlImportError> reuse_existing(ImportServices& s, const ImportRun& run, const fs::path& folder) {
  if (!is_nonempty_regular(run.output_path)) return false;
  const std::string type(source_type_text(run.type));
  emit_import_event(s, run.local_id,
                    {.status = "validating", .source_type = type, .progress = 0.86,
                     .message = "Validating imported video...", .output_dir = folder});
  auto valid = validate_video(s, run.output_path, type);
  if (valid) return true;
  if (auto running = ensure_import_running(s); !running) return std::unexpected(running.error());
  log(s.log, "warn",
      "url_import_existing_file_invalid importJobId=" + run.local_id + " errorCode=" + valid.error().code +
          " error=" + valid.error().message);
  std::error_code ec;
  fs::remove(run.output_path, ec);
  return false;
}

}  // namespace

std::expected<void, UrlImportError> run_url_import(ImportServices& s, const ImportRun& run) {
  if (auto running = ensure_import_running(s); !running) return std::unexpected(running.error());
  const auto start = std::chrono::steady_clock::now();
  const std::string type(source_type_text(run.type));
  log(s.log, "info",
      "url_import_url_classified importJobId=" + run.local_id + " sourceType=" + type +
          " host=" + host_of(run.request.url) + " urlHash=" + short_hash(run.request.url));
  emit_import_event(s, run.local_id,
                    {.status = "checking", .source_type = type, .progress = 0.02, .message = "Preparing video import..."});
  const fs::path folder = run.output_path.parent_path();
  if (auto prepared = prepare(s, run, folder); !prepared) return prepared;
  auto reused = reuse_existing(s, run, folder);
  if (!reused) return std::unexpected(reused.error());
  if (*reused) {
    // A reused file is reported before its "downloaded" event, which hands it to analysis.
    report_completed(s, run, start);
    send_downloaded(s, run, folder);
    return {};
  }
  if (auto downloaded = download_by_type(s, run); !downloaded) return downloaded;
  if (auto running = ensure_import_running(s); !running) return std::unexpected(running.error());
  if (auto valid = validate_video(s, run.output_path, type); !valid) {
    // What was downloaded is not a video (a web page, an error document): it is not kept as
    // the project's source.
    std::error_code ec;
    if (valid.error().code == "video_validation_failed") fs::remove(run.output_path, ec);
    return valid;
  }
  if (auto running = ensure_import_running(s); !running) return std::unexpected(running.error());
  log(s.log, "info",
      "url_import_completed importJobId=" + run.local_id + " sourceType=" + type + " elapsedMs=" +
          std::to_string(elapsed_ms(start)) + " outputSizeBytes=" + std::to_string(file_size_or_zero(run.output_path)));
  send_downloaded(s, run, folder);
  report_completed(s, run, start);
  return {};
}

std::expected<void, UrlImportError> download_direct_mp4(ImportServices& s, const ImportRun& run) {
  const std::string type(source_type_text(run.type));
  log(s.log, "info", "url_import_download_started importJobId=" + run.local_id + " sourceType=" + type);
  emit_import_event(s, run.local_id,
                    {.status = "downloading", .source_type = type, .progress = 0.08, .message = "Downloading MP4..."});
  const std::string name = run.output_path.filename().empty() ? "imported-video.mp4" : run.output_path.filename().string();
  const fs::path part = run.output_path.parent_path() / (name + ".part");
  for (int n = 1;; ++n) {
    auto attempt = DirectAttempt(s, run, part)();
    if (attempt) return {};
    const UrlImportError& e = attempt.error();
    if (!is_retryable(e) || n >= s.tuning.attempts) return attempt;
    log(s.log, "warn",
        "url_import_download_retry importJobId=" + run.local_id + " sourceType=" + type +
            " attempt=" + std::to_string(n) + "/" + std::to_string(s.tuning.attempts) + " errorCode=" + e.code +
            " error=" + e.message);
    if (auto waited = s.rt->pause.wait(s.tuning.backoff_unit * (1 << (n - 1))); !waited)
      return std::unexpected(UrlImportError::paused(waited.error().message()));
  }
}

std::expected<void, UrlImportError> validate_video(ImportServices& s, const fs::path& path, std::string_view type) {
  const uint64_t size = file_size_or_zero(path);
  log(s.log, "info",
      "url_import_validation_started sourceType=" + std::string(type) + " outputSizeBytes=" + std::to_string(size));
  if (!is_nonempty_regular(path))
    return std::unexpected(labelled("video_validation_failed", "The imported video file is empty.", type));
  auto ffmpeg = s.find_ffmpeg ? s.find_ffmpeg() : std::nullopt;
  if (!ffmpeg) return std::unexpected(labelled("ffmpeg_missing", "ffmpeg was not found.", type));
  runtime::Command command{.program = ffmpeg->string(), .args = {"-hide_banner", "-v", "error", "-nostdin"}};
  media::append_local_input(command.args, "-i", path);
  command.args.insert(command.args.end(), {"-c", "copy", "-f", "null", "/dev/null"});
  auto out = s.rt->workers.output(command);
  if (!out) return std::unexpected(labelled("video_validation_failed", "Unable to validate video: " + out.error().message(), type));
  if (out->status.success()) {
    log(s.log, "info", "url_import_validation_completed sourceType=" + std::string(type));
    return {};
  }
  const std::string err(trim(common::text::lossy_utf8(out->stderr_bytes)));
  log(s.log, "warn",
      "url_import_validation_failed sourceType=" + std::string(type) +
          " status=" + std::to_string(out->status.code().value_or(-1)) + " stderr=" + truncate_log_value(err, 1000));
  if (err.find("Library not loaded:") != std::string::npos || err.find("dyld:") != std::string::npos)
    return std::unexpected(labelled("ffmpeg_runtime_failed", "Kestrova's bundled FFmpeg could not start.", type));
  return std::unexpected(labelled("video_validation_failed", "The imported file is not a valid video.", type));
}

std::expected<void, UrlImportError> verify_downloaded_duration(ImportServices& s, const fs::path& path,
                                                               std::optional<double> expected, std::string_view type) {
  if (!expected || *expected < 600) return {};
  auto ffmpeg = s.find_ffmpeg ? s.find_ffmpeg() : std::nullopt;
  if (!ffmpeg) return {};
  runtime::Command probe{.program = ffmpeg->string(), .args = {"-hide_banner", "-nostdin"}};
  media::append_local_input(probe.args, "-i", path);
  auto out = s.rt->workers.output(probe);
  if (!out) return {};
  auto actual = ffmpeg_reported_duration(common::text::lossy_utf8(out->stdout_bytes + out->stderr_bytes));
  if (!actual) return {};
  if (*actual < 0.9 * *expected && *expected - *actual > 300) {
    log(s.log, "warn",
        "url_import_duration_mismatch sourceType=" + std::string(type) +
            " expectedDurationSec=" + std::to_string(*expected) + " actualDurationSec=" + std::to_string(*actual));
    return std::unexpected(
        labelled("yt_dlp_incomplete_download", "The downloaded video is incomplete. Try importing it again later.", type));
  }
  return {};
}

}  // namespace url_import
