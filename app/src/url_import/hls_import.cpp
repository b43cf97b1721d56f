// HLS import: ffmpeg reads the playlist itself; when it cannot, the segments are fetched here
// one by one into a folder beside the output (kept for a later run) and joined by ffmpeg.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <system_error>

#include "common/logger.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "runtime/runtime.hpp"
#include "url_import/hls_playlist.hpp"
#include "url_import/import_log.hpp"
#include "url_import/url_import.hpp"

namespace url_import {
using text::is_ascii_space;
using text::is_blank;
using text::to_lower_ascii;
using text::trim;
namespace fs = std::filesystem;

namespace {

fs::path with_extension(const fs::path& output, const char* extension) {
  fs::path p = output;
  p.replace_extension(extension);
  return p;
}

std::string status_text(const ResponseHead& head) {
  return std::to_string(head.status) + (head.reason.empty() ? "" : " " + head.reason);
}

// Quoted for ffmpeg's concat list: "\" becomes "/", "'" becomes '\''.
std::string concat_quoted(const fs::path& path) {
  std::string out;
  for (char c : path.string()) {
    if (c == '\\')
      out += '/';
    else if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out;
}

std::string segment_name(size_t index, const std::string& url) {
  char number[32];
  std::snprintf(number, sizeof number, "%05zu", index);
  return "segment_" + std::string(number) + "_" + short_hash(url) + ".ts";
}

class SegmentDownload {
 public:
  SegmentDownload(ImportServices& s, const ImportRun& run, fs::path ffmpeg)
      : s_(s), run_(run), ffmpeg_(std::move(ffmpeg)), type_(source_type_text(run.type)),
        http_(import_http(s, run.request.proxyMode)), folder_(with_extension(run.output_path, "hls-tmp")) {}

  std::expected<void, UrlImportError> operator()() {
    log("info", "url_import_m3u8_segment_download_started importJobId=" + run_.local_id);
    event("downloading", 0.18, "Downloading M3U8 segments...");
    auto segments = collect_segments();
    if (!segments) return std::unexpected(segments.error());
    if (segments->size() > s_.tuning.max_segments)
      return std::unexpected(err("m3u8_too_many_segments", "This M3U8 playlist contains too many segments to import."));
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) return std::unexpected(err("storage_unavailable", "Unable to create M3U8 import folder: " + ec.message()));
    std::string list;
    for (size_t i = 0; i < segments->size(); ++i) {
      if (auto running = ensure_import_running(s_); !running) return running;
      const fs::path file = folder_ / segment_name(i, (*segments)[i]);
      if (!has_bytes(file))
        if (auto got = with_retries("segment", [&] { return fetch_segment((*segments)[i], file); }); !got)
          return got;
      list += "file '" + concat_quoted(file) + "'\n";
      event("downloading", 0.18 + 0.62 * double(i + 1) / double(segments->size()), "Downloading M3U8 segments...");
    }
    return join(list);
  }

 private:
  UrlImportError err(std::string code, std::string message) const {
    return UrlImportError::make(std::move(code), std::move(message), std::string(type_));
  }
  void event(const char* status, double progress, const char* message) {
    emit_import_event(s_, run_.local_id, {.status = status, .source_type = std::string(type_), .progress = progress, .message = message});
  }
  static bool has_bytes(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(p, ec)) && fs::file_size(p, ec) > 0 && !ec;
  }

  template <class F>
  std::expected<void, UrlImportError> with_retries(const char* what, F attempt) {
    for (int n = 1;; ++n) {
      auto result = attempt();
      if (result) return result;
      const UrlImportError& e = result.error();
      const bool retryable = e.code == "m3u8_download_failed" || e.code == "m3u8_segment_download_failed" ||
                             e.code == "download_failed";
      if (!retryable || n >= s_.tuning.attempts) return result;
      log("warn", std::string("url_import_m3u8_") + what + "_retry attempt=" + std::to_string(n) + "/" +
                      std::to_string(s_.tuning.attempts) + " errorCode=" + e.code + " error=" + e.message);
      if (auto waited = s_.rt->pause.wait(s_.tuning.backoff_unit * (1 << (n - 1))); !waited)
        return std::unexpected(UrlImportError::paused(waited.error().message()));
    }
  }

  // Runs one GET on the asynchronous runtime; a pause aborts it.
  std::expected<TransferResult, UrlImportError> get(const std::string& url, BodySink& sink, const char* code,
                                                    const char* prefix) {
    auto sent = s_.rt->pause.run_async<TransferResult>(
        [&](async_runtime::JobContext& ctx) -> std::expected<TransferResult, error::Error> {
          auto result = http_.get(ctx, url, {}, sink);
          if (!result && result.error().refused_address)
            return std::unexpected(error::Error::invalid_input(result.error().message));
          if (!result) return std::unexpected(error::Error::failed(result.error().message));
          return *result;
        });
    if (!sent) {
      if (sent.error().is_paused() || sent.error().is_cancelled())
        return std::unexpected(UrlImportError::paused(sent.error().message()));
      if (sent.error().is_invalid_input()) return std::unexpected(err(kAddressBlocked, kAddressBlockedMessage));
      return std::unexpected(err(code, prefix + sent.error().message()));
    }
    return *sent;
  }

  std::expected<std::string, UrlImportError> fetch_playlist(const std::string& url) {
    std::string text;
    std::optional<UrlImportError> failure;
    BodySink sink{.on_head = [&](const ResponseHead& head) {
                    if (head.status >= 200 && head.status <= 299) return true;
                    failure = err("m3u8_download_failed", "The M3U8 playlist download failed with HTTP " + status_text(head) + ".");
                    return false;
                  },
                  .on_piece = [&](std::string_view piece) {
                    if (text.size() + piece.size() > s_.tuning.max_playlist_bytes) {
                      failure = err("m3u8_download_failed", "Unable to read the M3U8 playlist: the playlist is too large");
                      return false;
                    }
                    text.append(piece);
                    return true;
                  }};
    auto got = get(url, sink, "m3u8_download_failed", "Unable to download the M3U8 playlist: ");
    if (failure) return std::unexpected(*failure);
    if (!got) return std::unexpected(got.error());
    return utf8::lossy(text);
  }

  std::expected<std::vector<std::string>, UrlImportError> collect_segments() {
    auto first = parse_url(trim(run_.request.url));
    if (!first) return std::unexpected(err("invalid_url", "Enter a valid HTTPS video URL."));
    std::string address = first->text;
    for (int fetched = 0; fetched < s_.tuning.max_playlists; ++fetched) {
      std::string text;
      auto got = with_retries("playlist", [&]() -> std::expected<void, UrlImportError> {
        auto t = fetch_playlist(address);
        if (!t) return std::unexpected(t.error());
        text = std::move(*t);
        return {};
      });
      if (!got) return std::unexpected(got.error());
      if (hls::is_encrypted(text)) return std::unexpected(err("m3u8_encrypted", "Encrypted M3U8 playlists are not supported."));
      auto segments = hls::segment_urls(text, address);
      if (!segments) return std::unexpected(err("m3u8_invalid_segment", "The M3U8 playlist contains an invalid segment URL."));
      if (!segments->empty()) return std::move(*segments);
      auto variant = hls::select_variant_url(text, address);
      if (!variant) break;
      address = *variant;
    }
    return std::unexpected(err("m3u8_no_segments", "This M3U8 playlist does not contain downloadable video segments."));
  }

  std::expected<void, UrlImportError> fetch_segment(const std::string& url, const fs::path& file) {
    const fs::path part = file.string() + ".part";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
      return std::unexpected(err("storage_unavailable", "Unable to save an M3U8 segment: " + std::error_code(errno, std::generic_category()).message()));
    std::optional<UrlImportError> failure;
    uint64_t written = 0;
    BodySink sink{.on_head = [&](const ResponseHead& head) {
                    if (head.status >= 200 && head.status <= 299) return true;
                    failure = err("m3u8_segment_download_failed", "An M3U8 segment download failed with HTTP " + status_text(head) + ".");
                    return false;
                  },
                  .on_piece = [&](std::string_view piece) {
                    if (auto running = ensure_import_running(s_); !running) {
                      failure = running.error();
                      return false;
                    }
                    written += piece.size();
                    if (written > s_.tuning.max_segment_bytes) {
                      failure = err("m3u8_segment_download_failed", "Unable to download an M3U8 segment: the segment is too large");
                      return false;
                    }
                    while (!piece.empty()) {
                      const ssize_t n = ::write(fd, piece.data(), std::min<size_t>(piece.size(), 8192));
                      if (n < 0 && errno == EINTR) continue;
                      if (n <= 0) {
                        failure = err("storage_unavailable", "Unable to write an M3U8 segment: " +
                                                                 std::error_code(errno, std::generic_category()).message());
                        return false;
                      }
                      piece.remove_prefix(static_cast<size_t>(n));
                    }
                    return true;
                  },
                  .should_stop = [&] {
                    auto running = ensure_import_running(s_);
                    if (!running) failure = running.error();
                    return !running;
                  }};
    auto got = get(url, sink, "m3u8_segment_download_failed", "Unable to download an M3U8 segment: ");
    ::close(fd);
    if (failure) return std::unexpected(*failure);
    if (!got) return std::unexpected(got.error());
    if (s_.rt->pause.is_work_paused()) return std::unexpected(UrlImportError::paused());
    std::error_code ec;
    fs::rename(part, file, ec);
    if (ec) return std::unexpected(err("storage_unavailable", ec.message()));
    return {};
  }

  std::expected<void, UrlImportError> join(const std::string& list) {
    const fs::path list_file = folder_ / "segments.txt";
    {
      std::ofstream out(list_file, std::ios::binary | std::ios::trunc);
      out << list;
      if (!out.flush())
        return std::unexpected(err("storage_unavailable", "Unable to prepare M3U8 segment list: write failed"));
    }
    event("converting", 0.82, "Converting M3U8 to MP4...");
    const fs::path converting = with_extension(run_.output_path, "converting.mp4");
    auto out = s_.rt->workers.output(
        {.program = ffmpeg_.string(),
         .args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "concat", "-safe", "0", "-i",
                  list_file.string(), "-c", "copy", "-movflags", "+faststart", converting.string()}});
    if (!out)
      return std::unexpected(err("m3u8_conversion_failed", "Unable to run ffmpeg on downloaded M3U8 segments: " + out.error().message()));
    if (auto running = ensure_import_running(s_); !running) return running;
    std::error_code ec;
    if (!out->status.success() || !fs::is_regular_file(converting, ec)) {
      log("error", "url_import_m3u8_local_ffmpeg_failed importJobId=" + run_.local_id + " status=" +
                       std::to_string(out->status.code().value_or(-1)) + " stderr=" +
                       truncate_log_value(trim(utf8::lossy(out->stderr_bytes)), 1000));
      return std::unexpected(err("m3u8_conversion_failed", "M3U8 conversion failed."));
    }
    fs::rename(converting, run_.output_path, ec);
    if (ec) return std::unexpected(err("storage_unavailable", ec.message()));
    fs::remove_all(folder_, ec);
    return {};
  }

  ImportServices& s_;
  const ImportRun& run_;
  fs::path ffmpeg_;
  std::string_view type_;
  ImportHttp http_;
  fs::path folder_;
};

// Whether every address the host resolves to is public (the transfers check each connection;
// ffmpeg, which reads the playlist itself, cannot be asked to).
bool resolves_to_public_only(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (getaddrinfo(bare.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  bool ok = true;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* where = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (inet_ntop(a->ai_family, where, text, sizeof text) == nullptr || is_non_public_address(text)) ok = false;
  }
  freeaddrinfo(found);
  return ok;
}

// ffmpeg reading the playlist itself: https only (no file, data or plain http segments), the
// certificate checked.
std::optional<std::vector<std::string>> remote_ffmpeg_args(const ImportServices& s, const ImportRun& run,
                                                           const fs::path& converting) {
  auto url = parse_url(trim(run.request.url));
  if (!url) return std::nullopt;
  if (!s.network.allow_private_addresses && !resolves_to_public_only(url->host)) return std::nullopt;
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                   "-protocol_whitelist", "https,tls,tcp", "-tls_verify", "1"};
  if (s.network.ca_file) {
    args.push_back("-ca_file");
    args.push_back(s.network.ca_file->string());
  }
  for (std::string a : {std::string("-i"), url->text, std::string("-c"), std::string("copy"), std::string("-movflags"),
                        std::string("+faststart"), converting.string()})
    args.push_back(std::move(a));
  return args;
}

}  // namespace

std::expected<void, UrlImportError> convert_m3u8_with_ffmpeg(ImportServices& s, const ImportRun& run) {
  const std::string type(source_type_text(run.type));
  log("info", "url_import_m3u8_convert_started importJobId=" + run.local_id + " sourceType=" + type);
  emit_import_event(s, run.local_id, {.status = "converting", .source_type = type, .progress = 0.12, .message = "Converting M3U8 to MP4..."});
  auto ffmpeg = s.find_ffmpeg ? s.find_ffmpeg() : std::nullopt;
  if (!ffmpeg) return std::unexpected(UrlImportError::make("ffmpeg_missing", "ffmpeg was not found.", type));
  if (s.rt->pause.is_work_paused()) return std::unexpected(UrlImportError::paused());
  std::error_code ec;
  if (fs::is_directory(with_extension(run.output_path, "hls-tmp"), ec)) return SegmentDownload(s, run, *ffmpeg)();
  const fs::path converting = with_extension(run.output_path, "converting.mp4");
  auto args = remote_ffmpeg_args(s, run, converting);
  if (!args) return SegmentDownload(s, run, *ffmpeg)();
  auto out = s.rt->workers.output({.program = ffmpeg->string(), .args = *args});
  if (!out) return std::unexpected(UrlImportError::make("m3u8_conversion_failed", "Unable to run ffmpeg: " + out.error().message(), type));
  if (s.rt->pause.is_work_paused()) return std::unexpected(UrlImportError::paused());
  auto validating = [&] {
    emit_import_event(s, run.local_id, {.status = "validating", .source_type = type, .progress = 0.86, .message = "Validating imported video..."});
  };
  if (out->status.success() && fs::is_regular_file(converting, ec)) {
    fs::rename(converting, run.output_path, ec);
    if (ec) return std::unexpected(UrlImportError::make("storage_unavailable", ec.message(), type));
    validating();
    return {};
  }
  log("warn", "url_import_m3u8_remote_ffmpeg_failed importJobId=" + run.local_id + " status=" +
                  std::to_string(out->status.code().value_or(-1)) + " stderr=" +
                  truncate_log_value(trim(utf8::lossy(out->stderr_bytes)), 1000));
  auto joined = SegmentDownload(s, run, *ffmpeg)();
  if (!joined) return joined;
  validating();
  return {};
}

}  // namespace url_import
