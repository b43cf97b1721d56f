// The preview of a link: classified, then played directly, proxied through the playback
// server, or resolved by the downloader tool into a stream or file address.
#include "url_import/url_preview.hpp"

#include <limits>

#include "common/threads/async_runtime.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "runtime/bounded_output.hpp"
#include "runtime/runtime.hpp"
#include "url_import/hls_playlist.hpp"
#include "url_import/import_log.hpp"
#include "url_import/request_fields.hpp"
#include "url_import/user_downloader.hpp"

namespace url_import {
using common::text::trim;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kProbeFormat = "bv*[ext=mp4]+ba[ext=m4a]/b[ext=mp4]/bv*+ba/b";
constexpr const char* kHlsFormat = "bestvideo[protocol*=m3u8][vcodec^=avc1]/bestvideo[protocol*=m3u8]";
constexpr const char* kDirectFormat = "b[ext=mp4]/b";
constexpr const char* kResolverMissing = "Kestrova could not prepare the video preview resolver.";

std::optional<uint32_t> positive_u32(std::string_view text) {
  auto n = parse_unsigned(text);
  if (!n || *n == 0 || *n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && common::text::is_ascii_space(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !common::text::is_ascii_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// "RESOLUTION=1920x1080" among the attributes of a variant line.
std::optional<UrlSourceResolution> stream_inf_resolution(std::string_view attributes) {
  size_t start = 0;
  for (;;) {
    const size_t comma = attributes.find(',', start);
    const std::string_view piece =
        trim(attributes.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (piece.starts_with("RESOLUTION=")) {
      const std::string_view value = piece.substr(11);
      const size_t x = value.find('x');
      if (x == std::string_view::npos) return std::nullopt;
      auto w = positive_u32(value.substr(0, x));
      auto h = positive_u32(value.substr(x + 1));
      if (!w || !h) return std::nullopt;
      return UrlSourceResolution{*w, *h};
    }
    if (comma == std::string_view::npos) return std::nullopt;
    start = comma + 1;
  }
}

// What a preview of one link does; one per request, on the calling thread.
class Preview {
 public:
  Preview(ImportServices& s, const UrlPreviewRequest& request, const RemoteStreamProxy& proxy, std::string url,
          UrlSourceType type)
      : s_(s), request_(request), proxy_(proxy), url_(std::move(url)), type_(type), label_(source_type_text(type)) {}

  std::expected<UrlPreview, UrlImportError> run() {
    switch (type_) {
      case UrlSourceType::kDirectMp4: return UrlPreview{type_, url_, std::nullopt};
      case UrlSourceType::kM3u8: return playlist();
      case UrlSourceType::kYoutube:
      case UrlSourceType::kTwitch: return video_page();
    }
    return std::unexpected(err("invalid_url", "Enter a valid HTTPS video URL."));
  }

 private:
  UrlImportError err(std::string code, std::string message) const {
    return UrlImportError::make(std::move(code), std::move(message), label_);
  }

  NetworkOptions network() const { return import_http(s_, request_.proxyMode).options(); }

  std::expected<UrlPreview, UrlImportError> playlist() {
    auto resolution = probe_playlist();
    auto address = proxied(url_);
    if (!address) return std::unexpected(address.error());
    return UrlPreview{type_, *address, resolution};
  }

  // The playlist's text, fetched once within the probe's time; none on any failure.
  std::optional<UrlSourceResolution> probe_playlist() {
    NetworkOptions options = network();
    options.total_timeout_seconds = s_.tuning.preview_probe_timeout_seconds;
    const ImportHttp http(options);
    std::string body;
    bool usable = true;
    BodySink sink{
        .on_head = [&](const ResponseHead& head) { return usable = head.status >= 200 && head.status <= 299; },
        .on_piece =
            [&](std::string_view piece) {
              if (body.size() + piece.size() > s_.tuning.max_playlist_bytes) return usable = false;
              body.append(piece);
              return true;
            }};
    common::threads::JobContext ctx;  // this blocking thread's own transfer
    auto fetched = http.get(ctx, url_, {}, sink);
    if (!fetched || fetched->stopped || !usable) return std::nullopt;
    return resolution_from_playlist(common::text::lossy_utf8(body), url_);
  }

  std::expected<std::string, UrlImportError> proxied(const std::string& remote) {
    if (!proxy_)
      return std::unexpected(
          err("preview_proxy_failed", "Unable to prepare the HLS preview: the playback server is not running"));
    auto address = proxy_(remote, network());
    if (!address)
      return std::unexpected(
          err("preview_proxy_failed", "Unable to prepare the HLS preview: " + address.error().message()));
    return *address;
  }

  std::expected<UrlPreview, UrlImportError> video_page() {
    if (auto tool = ensure_tool(); !tool) return std::unexpected(tool.error());
    std::optional<UrlSourceResolution> resolution;
    if (auto probe = downloader(kProbeFormat, "%(width)s %(height)s"); probe && probe->status.success())
      resolution = resolution_from_tool_output(probe->stdout_bytes);

    auto hls = downloader(kHlsFormat, "%(manifest_url)s");
    if (!hls) return std::unexpected(hls.error());
    if (hls->status.success())
      if (auto manifest = first_https_line(hls->stdout_bytes)) {
        auto address = proxied(*manifest);
        if (!address) return std::unexpected(address.error());
        return UrlPreview{type_, *address, resolution};
      }

    auto direct = downloader(kDirectFormat, "%(url)s");
    if (!direct) return std::unexpected(direct.error());
    if (!direct->status.success()) {
      log_failure(*hls, *direct);
      return std::unexpected(
          err("yt_dlp_extract_failed", "Kestrova could not resolve a playable preview for this video."));
    }
    auto address = first_https_line(direct->stdout_bytes);
    if (!address)
      return std::unexpected(err("yt_dlp_extract_failed", "The provider did not return a playable preview URL."));
    if (common::text::to_lower_ascii(*address).find(".m3u8") == std::string::npos)
      return UrlPreview{type_, *address, resolution};
    auto proxy_address = proxied(*address);
    if (!proxy_address) return std::unexpected(proxy_address.error());
    return UrlPreview{type_, *proxy_address, resolution};
  }

  std::expected<void, UrlImportError> ensure_tool() {
    if (!s_.ensure_tool) return std::unexpected(err("yt_dlp_missing", kResolverMissing));
    auto tool = s_.ensure_tool({request_.serverUrl, request_.installId, request_.proxyMode}, true);
    if (!tool) return std::unexpected(tool.error());
    if (!tool->yt_dlp || (tool->origin == "runtime" && !tool->deno))
      return std::unexpected(err("yt_dlp_missing", kResolverMissing));
    yt_dlp_ = *tool->yt_dlp;
    deno_ = tool->deno;
    return {};
  }

  // One run of the downloader, within the probe's time (a run that does not end in it answers
  // as a failed one).
  std::expected<runtime::Output, UrlImportError> downloader(const char* format, const char* print) {
    std::vector<std::string> args = downloader_base_args(deno_);
    args.insert(args.end(), {"--no-playlist", "--no-warnings", "--socket-timeout", "30", "--skip-download", "-f",
                             format, "--print", print, url_});
    runtime::Command command{.program = yt_dlp_.string(), .args = std::move(args), .dies_with_starter = true};
    std::optional<runtime::Ruleset> sandbox;
    prepare_downloader(s_, command, {}, sandbox);
    auto out = runtime::output_within(s_.rt->workers, std::move(command),
                                      {.within = s_.tuning.tool_probe_within, .max_bytes = 1 << 20});
    if (!out)
      return std::unexpected(
          err("yt_dlp_extract_failed", "Unable to resolve the video preview: " + out.error().message()));
    if (out->timed_out) out->output.status = runtime::ExitStatus{.raw = 9};  // as if killed
    return std::move(out->output);
  }

  void log_failure(const runtime::Output& hls, const runtime::Output& direct) const {
    const auto status = [](const runtime::Output& o) { return std::to_string(o.status.code().value_or(-1)); };
    const auto stderr_text = [](const runtime::Output& o) {
      return truncate_log_value(trim(common::text::lossy_utf8(o.stderr_bytes)), kPreviewLogLimit);
    };
    s_.log.write_line("warn", kCategory,
                      "url_import_preview_resolve_failed sourceType=" + label_ + " hlsStatus=" + status(hls) +
                          " directStatus=" + status(direct) + " hlsStderr=" + stderr_text(hls) +
                          " directStderr=" + stderr_text(direct));
  }

  ImportServices& s_;
  const UrlPreviewRequest& request_;
  const RemoteStreamProxy& proxy_;
  std::string url_;
  UrlSourceType type_;
  std::string label_;
  fs::path yt_dlp_;
  std::optional<fs::path> deno_;
};

}  // namespace

std::expected<UrlPreviewRequest, common::Error> read_preview_request(const ordered_json& value) {
  using common::Error;
  if (!value.is_object())
    return std::unexpected(Error::invalid_input("invalid type: expected struct UrlPreviewRequest"));
  UrlPreviewRequest r;
  for (const auto& [key, target] : {std::pair{"url", &r.url}, std::pair{"serverUrl", &r.serverUrl}}) {
    auto text = required_text_field(value, key);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }
  auto install = optional_text_field(value, "installId");
  if (!install) return std::unexpected(install.error());
  auto proxy = optional_text_field(value, "proxyMode");
  if (!proxy) return std::unexpected(proxy.error());
  r.installId = *install;
  r.proxyMode = *proxy;
  return r;
}

ordered_json preview_to_value(const UrlPreview& preview) {
  ordered_json out = ordered_json::object();
  out["sourceType"] = source_type_text(preview.source_type);
  out["playbackUrl"] = preview.playback_url;
  out["sourceResolution"] = nullptr;
  if (preview.resolution)
    out["sourceResolution"] =
        ordered_json{{"width", preview.resolution->width}, {"height", preview.resolution->height}};
  return out;
}

std::expected<UrlPreview, UrlImportError> resolve_url_preview_blocking(ImportServices& s,
                                                                       const UrlPreviewRequest& request,
                                                                       const RemoteStreamProxy& proxy) {
  const std::string url(common::text::trim_white_space(request.url));
  auto type = classify_url(url);
  if (!type) return std::unexpected(type.error());
  return Preview(s, request, proxy, url, *type).run();
}

std::optional<UrlSourceResolution> resolution_from_tool_output(std::string_view output) {
  const std::string decoded = common::text::lossy_utf8(output);
  for (std::string_view line : split_lines(decoded)) {
    const auto parts = fields(line);
    if (parts.size() < 2) continue;
    auto w = positive_u32(parts[0]);
    auto h = positive_u32(parts[1]);
    if (w && h) return UrlSourceResolution{*w, *h};
  }
  return std::nullopt;
}

std::optional<UrlSourceResolution> resolution_from_playlist(std::string_view text, const std::string& playlist_url) {
  if (!parse_url(playlist_url)) return std::nullopt;
  const auto chosen = select_variant_url(text, playlist_url);
  if (!chosen) return std::nullopt;
  std::optional<UrlSourceResolution> pending;
  for (std::string_view raw : split_lines(text)) {
    const std::string_view line = trim(raw);
    if (line.starts_with("#EXT-X-STREAM-INF:")) {
      pending = stream_inf_resolution(line.substr(18));
      continue;
    }
    if (line.empty() || line.starts_with("#")) continue;
    auto resolved = resolve_url(playlist_url, line);
    if (resolved && resolved->text == *chosen) return pending;
    pending.reset();
  }
  return std::nullopt;
}

}  // namespace url_import
