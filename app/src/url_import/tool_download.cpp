// Downloads through the downloader tool: a duration probe, then the download itself, its
// output lines turned into progress events and its error output into the failure's kind.
//
// The tool works in a folder of its own beside the output ("<name>.yt-dlp-tmp", its working
// folder too), so that whatever it writes besides the video (partial files, the separate
// streams before they are merged, anything it drops in its working folder) stays there; only
// the finished video, a regular file, is moved to the output path. After a failure the folder
// goes; after a pause it stays for the resume (`--continue`). The tool runs in a write sandbox
// that lets it write only in that folder. The probe is bounded in time and refuses a live
// stream before anything is downloaded; the download is bounded in bytes (the tool is told the
// cap, and the folder is measured against it), in time as a whole, and by the bytes that reach
// the folder: one that brings too few for the stall time is stopped, whatever the tool prints.
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "runtime/bounded_output.hpp"
#include "runtime/runtime.hpp"
#include "url_import/import_log.hpp"
#include "url_import/tool_output.hpp"
#include "url_import/url_import.hpp"
#include "url_import/user_downloader.hpp"

namespace url_import {
using common::text::is_ascii_space;
using common::text::is_blank;
using common::text::to_lower_ascii;
using common::text::trim;
namespace fs = std::filesystem;

namespace {

constexpr auto kLineWait = std::chrono::milliseconds(200);
constexpr size_t kReadBuffer = 8192;
// A line longer than this is handed on in parts, so that a tool that never ends a line cannot
// grow one without bound.
constexpr size_t kMaxLine = 1 << 16;


struct Line {
  std::string text;
  bool from_stderr = false;
};

// The line channel of the two output readers; the import thread is its only consumer.
class LineChannel {
 public:
  void send(Line line) {
    std::lock_guard lk(mutex_);
    lines_.push_back(std::move(line));
    cv_.notify_one();
  }
  std::optional<Line> receive(std::chrono::milliseconds wait) {
    std::unique_lock lk(mutex_);
    cv_.wait_for(lk, wait, [&] { return !lines_.empty(); });
    if (lines_.empty()) return std::nullopt;
    Line line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Line> lines_;
};

void read_lines(runtime::Fd fd, bool from_stderr, LineChannel& channel) {
  std::string pending;
  char buffer[kReadBuffer];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = pending.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      channel.send({common::text::lossy_utf8(line), from_stderr});
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLine) {
      channel.send({common::text::lossy_utf8(pending), from_stderr});
      pending.clear();
    }
  }
  if (!pending.empty()) channel.send({common::text::lossy_utf8(pending), from_stderr});
}

// The bytes of the files below `folder` (what the tool has downloaded so far).
uint64_t bytes_below(const fs::path& folder) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) {
      const uintmax_t size = it->file_size(size_ec);
      if (!size_ec) total += size;
    }
  }
  return total;
}

// The finished video in the tool's folder: a regular file of its own (no link).
bool is_own_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec)) && !ec;
}

class ToolDownload {
 public:
  ToolDownload(ImportServices& s, const ImportRun& run, fs::path yt_dlp, std::optional<fs::path> deno)
      : s_(s), run_(run), yt_dlp_(std::move(yt_dlp)), deno_(std::move(deno)), type_(source_type_text(run.type)),
        folder_(fs::path(run.output_path).replace_extension("yt-dlp-tmp")),
        staged_(folder_ / run.output_path.filename()), progress_(ToolProgress::Clock::now()) {}

  std::expected<void, UrlImportError> operator()() {
    auto done = download();
    if (!done && !done.error().is_paused() && done.error().code != kImportStopped) {
      std::error_code ec;
      fs::remove_all(folder_, ec);
    }
    return done;
  }

 private:
  std::expected<void, UrlImportError> download() {
    log(s_.log, "info",
        "url_import_download_started importJobId=" + run_.local_id + " sourceType=" + type_ + " toolName=yt-dlp");
    event({"downloading", kToolProgressStart, "Downloading video..."});
    const Probe probed = probe();
    if (s_.rt->pause.is_work_paused()) return std::unexpected(UrlImportError::paused());
    if (probed.live) {
      log(s_.log, "warn", "url_import_live_stream_refused importJobId=" + run_.local_id + " sourceType=" + type_);
      return std::unexpected(err(kLiveStream, kLiveStreamRefused));
    }
    const std::optional<double> expected = probed.duration;
    auto ffmpeg = s_.find_ffmpeg ? s_.find_ffmpeg() : std::nullopt;
    if (!ffmpeg) return std::unexpected(err("ffmpeg_missing", kInstallFfmpeg));
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) return std::unexpected(err("storage_unavailable", "Unable to create import folder: " + ec.message()));
    runtime::Command command = download_command(*ffmpeg);
    std::optional<runtime::Ruleset> sandbox;
    prepare_downloader(s_, command, {folder_}, sandbox);
    auto child = s_.rt->workers.spawn(command);
    if (!child) return std::unexpected(err("yt_dlp_extract_failed", "Unable to run yt-dlp: " + child.error().message()));
    auto status = supervise(*child);
    if (!status) return std::unexpected(status.error());
    if (s_.rt->pause.is_work_paused()) return std::unexpected(UrlImportError::paused());
    if (!status->success() || !is_own_regular_file(staged_)) return std::unexpected(classify(*status));
    if (auto checked = verify_downloaded_duration(s_, staged_, expected, type_); !checked) return checked;
    fs::rename(staged_, run_.output_path, ec);
    if (ec) return std::unexpected(err("storage_unavailable", "Unable to finalize imported video: " + ec.message()));
    fs::remove_all(folder_, ec);
    event({"validating", 0.86, "Validating imported video..."});
    return {};
  }

  UrlImportError err(std::string code, std::string message) const {
    return UrlImportError::make(std::move(code), std::move(message), type_);
  }
  void event(const ToolReport& r) {
    emit_import_event(s_, run_.local_id, {.status = r.status, .source_type = type_, .progress = r.progress, .message = r.message});
  }

  // What the probe tells of the video: its duration, and whether it is a live stream.
  struct Probe {
    std::optional<double> duration;
    bool live = false;
  };

  // The duration the tool reports and whether the video is live, within the probe's time;
  // nothing known on any failure.
  Probe probe() {
    std::vector<std::string> args = downloader_base_args(deno_);
    args.insert(args.end(), {"--skip-download", "--no-playlist", "--print", "%(duration)s", "--print",
                             "%(live_status)s", run_.request.url});
    runtime::Command command{.program = yt_dlp_.string(), .args = args, .dies_with_starter = true};
    std::optional<runtime::Ruleset> sandbox;
    prepare_downloader(s_, command, {}, sandbox);
    auto out = runtime::output_within(s_.rt->workers, std::move(command),
                                      {.within = s_.tuning.tool_probe_within, .max_bytes = 64 * 1024});
    if (!out || out->timed_out) return {};
    if (!out->output.status.success()) {
      log(s_.log, "warn",
          "url_import_source_duration_failed sourceType=" + type_ +
              " status=" + std::to_string(out->output.status.code().value_or(-1)));
      return {};
    }
    return {.duration = probe_duration(out->output.stdout_bytes), .live = probe_says_live(out->output.stdout_bytes)};
  }

  // The download's command line. Beyond the options of its kind: a socket time-out (a silent
  // server is given up at the tool's own retries) and no cache, the tool writing nothing
  // outside its folder.
  runtime::Command download_command(const fs::path& ffmpeg) const {
    std::vector<std::string> args = downloader_base_args(deno_);
    args.insert(args.end(), {"--no-playlist",
                             "--newline",
                             "--continue",
                             "--retries",
                             "10",
                             "--fragment-retries",
                             "10",
                             "--file-access-retries",
                             "5",
                             "--extractor-retries",
                             "3",
                             "--retry-sleep",
                             "linear=2::10",
                             "--socket-timeout",
                             "30",
                             "--max-filesize",
                             std::to_string(s_.tuning.max_video_bytes),
                             "--no-cache-dir",
                             "--ffmpeg-location",
                             ffmpeg.string(),
                             "-f",
                             "bv*[ext=mp4]+ba[ext=m4a]/b[ext=mp4]/bv*+ba/b",
                             "--merge-output-format",
                             "mp4",
                             "-o",
                             common::text::lossy_utf8(staged_.string()),
                             run_.request.url});
    return {.program = yt_dlp_.string(),
            .args = args,
            .cwd = folder_.string(),
            .in = runtime::Stdio::Null,
            .out = runtime::Stdio::Pipe,
            .err = runtime::Stdio::Pipe,
            .dies_with_starter = true};
  }

  void handle(const Line& line) {
    if (line.from_stderr) error_text_ += line.text + "\n";
    if (is_size_refusal(line.text)) too_large_ = true;
    if (line.text.starts_with("[Merger]") || line.text.starts_with("[Fixup")) merging_ = true;
    if (auto report = progress_.line(line.text, ToolProgress::Clock::now())) event(*report);
  }

  // Measures the bytes in the tool's folder: the stall clock starts again each time at least
  // tool_stall_bytes more have arrived (a stream removed after its merge lowers the mark).
  void measure(ToolProgress::Clock::time_point now) {
    folder_bytes_ = bytes_below(folder_);
    if (folder_bytes_ < mark_bytes_) mark_bytes_ = folder_bytes_;
    if (folder_bytes_ >= mark_bytes_ + s_.tuning.tool_stall_bytes) {
      mark_bytes_ = folder_bytes_;
      mark_time_ = now;
    }
  }

  // Why the download must stop now, if it must: it brought too few bytes for the stall time
  // before the streams were being merged, it grew past the cap, or it ran out of time.
  std::optional<UrlImportError> bound_reached(ToolProgress::Clock::time_point now) const {
    if (folder_bytes_ > s_.tuning.max_video_bytes) {
      log(s_.log, "warn",
          "url_import_yt_dlp_too_large importJobId=" + run_.local_id + " sourceType=" + type_ +
              " bytes=" + std::to_string(folder_bytes_));
      return err("download_too_large", "This video is larger than the supported import limit.");
    }
    if (!merging_ && now - mark_time_ >= s_.tuning.tool_stall_timeout) {
      log(s_.log, "warn",
          "url_import_yt_dlp_stalled importJobId=" + run_.local_id + " sourceType=" + type_ +
              " bytes=" + std::to_string(folder_bytes_));
      return err("yt_dlp_extract_failed", kDownloadStalled);
    }
    if (now - started_ >= s_.tuning.tool_download_within) {
      log(s_.log, "warn", "url_import_yt_dlp_out_of_time importJobId=" + run_.local_id + " sourceType=" + type_);
      const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(s_.tuning.tool_download_within).count();
      return err(kImportTimedOut, "The video download took longer than " + std::to_string(std::max<long>(minutes, 1)) +
                                      " minutes and was stopped. Try importing it again later.");
    }
    return std::nullopt;
  }

  std::expected<runtime::ExitStatus, UrlImportError> supervise(runtime::ManagedChild& child) {
    LineChannel channel;
    std::vector<std::thread> readers;
    if (auto out = child.take_stdout()) readers.emplace_back(read_lines, std::move(*out), false, std::ref(channel));
    if (auto err_fd = child.take_stderr()) readers.emplace_back(read_lines, std::move(*err_fd), true, std::ref(channel));
    std::optional<runtime::ExitStatus> status;
    std::optional<UrlImportError> failure;
    started_ = mark_time_ = ToolProgress::Clock::now();
    while (!status && !failure) {
      if (s_.rt->pause.is_task_paused(run_.local_id)) child.kill_and_wait();
      const auto now = ToolProgress::Clock::now();
      measure(now);
      if ((failure = bound_reached(now))) break;
      if (auto line = channel.receive(kLineWait)) handle(*line);
      auto exited = child.try_wait();
      if (!exited)
        failure = err("yt_dlp_extract_failed", "Unable to wait for yt-dlp: " + exited.error().message());
      else
        status = *exited;
    }
    if (failure) child.kill_and_wait();
    while (auto line = channel.receive(std::chrono::milliseconds(0))) handle(*line);
    for (auto& reader : readers) reader.join();
    while (auto line = channel.receive(std::chrono::milliseconds(0))) handle(*line);
    if (failure) return std::unexpected(*failure);
    return *status;
  }

  UrlImportError classify(const runtime::ExitStatus& status) const {
    // The tool refused the file for its announced size (it then ends without a file).
    if (too_large_) return err("download_too_large", "This video is larger than the supported import limit.");
    const std::string trimmed(trim(error_text_));
    log(s_.log, "warn",
        "url_import_yt_dlp_failed importJobId=" + run_.local_id + " sourceType=" + type_ +
            " status=" + std::to_string(status.code().value_or(-1)) + " stderr=" + truncate_log_value(trimmed, 1000));
    const ToolFailure failure = classify_tool_failure(error_text_);
    return err(failure.code, failure.message);
  }

  ImportServices& s_;
  const ImportRun& run_;
  fs::path yt_dlp_;
  std::optional<fs::path> deno_;
  std::string type_;
  fs::path folder_, staged_;
  ToolProgress progress_;
  std::string error_text_;
  ToolProgress::Clock::time_point started_, mark_time_;
  uint64_t folder_bytes_ = 0, mark_bytes_ = 0;
  bool merging_ = false;
  bool too_large_ = false;
};

}  // namespace

std::expected<void, UrlImportError> download_with_yt_dlp(ImportServices& s, const ImportRun& run, const fs::path& yt_dlp,
                                                         const std::optional<fs::path>& deno) {
  return ToolDownload(s, run, yt_dlp, deno)();
}

}  // namespace url_import
