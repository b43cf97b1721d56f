#include "render/render_diagnostics.hpp"
#include "media/local_input.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/json/json_reader.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "runtime/runtime.hpp"

namespace render {
namespace {

namespace fs = std::filesystem;
using common::Error;

constexpr size_t kSourceMetadataLimit = 4000;

std::string read_file(const fs::path& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  return ok ? std::string((std::istreambuf_iterator<char>(in)), {}) : std::string();
}

// The first `limit` code points of valid UTF-8 text (invalid bytes count as one each).
std::string first_code_points(const std::string& text, size_t limit, bool& cut) {
  size_t count = 0, i = 0;
  while (i < text.size() && count < limit) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    i += std::min(len, text.size() - i);
    ++count;
  }
  cut = i < text.size();
  return text.substr(0, i);
}

}  // namespace

std::string escaped_quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
          out += buffer;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::string local_render_diagnostics(runtime::Runtime& rt, const fs::path& app_dir, const fs::path& node,
                                     const fs::path& source, const std::optional<fs::path>& ffmpeg) {
  bool ok = false;
  auto package = common::json::parse_or_discarded<nlohmann::json>(read_file(app_dir / "package.json", ok));
  std::string runtime_version = "unknown", cli_version = "unknown";
  if (ok && package.is_object()) {
    if (auto v = package.find("version"); v != package.end() && v->is_string()) runtime_version = v->get<std::string>();
    if (auto d = package.find("dependencies"); d != package.end() && d->is_object()) {
      if (auto cli = d->find("@remotion/cli"); cli != d->end() && cli->is_string())
        cli_version = cli->get<std::string>();
    }
  }
  std::string node_version = "unknown";
  runtime::Command version{.program = node.string(), .args = {"--version"}};
  version.in = runtime::Stdio::Null;
  if (auto out = rt.workers.output(version);
      out && out->status.success() && !common::text::trimmed(out->stdout_bytes).empty()) {
    node_version = common::text::trimmed(out->stdout_bytes);
  }
  std::string metadata = "ffmpeg-unavailable";
  if (ffmpeg) {
    runtime::Command probe{.program = ffmpeg->string(), .args = {"-hide_banner"}};
    media::append_local_input(probe.args, "-i", source);
    probe.args.insert(probe.args.end(), {"-frames:v", "0", "-f", "null", "-"});
    probe.in = runtime::Stdio::Null;
    auto out = rt.workers.output(probe);
    if (!out) {
      metadata = "ffmpeg-probe-error=" + out.error().message();
    } else {
      bool cut = false;
      metadata = first_code_points(common::text::trimmed(out->stderr_bytes), kSourceMetadataLimit, cut);
      if (cut) metadata += "... [truncated]";
    }
  }
  return "profile=default concurrency=adaptive h264_encoder=libx264 runtime_version=" + runtime_version +
         " renderer_cli_version=" + cli_version + " node_version=" + node_version +
         " source_metadata=" + escaped_quoted(metadata) + " gpu=" + escaped_quoted("not-collected-on-this-platform");
}

std::expected<runtime::Output, Error> run_render_media_tool(runtime::Runtime& rt, const fs::path& tool,
                                                            const std::vector<std::string>& args,
                                                            const std::optional<fs::path>& input) {
  runtime::Command command{.program = tool.string(), .args = args};
  if (input) media::append_local_input(command.args, "", *input);
  command.in = runtime::Stdio::Null;
  auto out = rt.workers.output(command);
  if (!out) {
    return std::unexpected(Error(out.error().kind(), "Failed to run " + tool.string() + ": " + out.error().message()));
  }
  if (!out->status.success()) {
    return std::unexpected(Error::failed(
        tool.string() + " failed: " + common::text::trimmed(common::text::lossy_utf8(out->stderr_bytes))));
  }
  return out;
}

std::expected<int64_t, Error> find_render_keyframe(runtime::Runtime& rt, const fs::path& ffprobe,
                                                   const fs::path& source, int64_t at_ms) {
  if (at_ms < 1) return 0;
  char interval[64];
  std::snprintf(interval, sizeof interval, "%.3f%%+%.3f", static_cast<double>(at_ms - 30'000) / 1000.0, 31.0);
  auto out = run_render_media_tool(rt, ffprobe,
                                   {"-v", "error", "-select_streams", "v:0", "-skip_frame", "nokey", "-read_intervals",
                                    interval, "-show_entries", "frame=best_effort_timestamp_time", "-of", "csv=p=0"},
                                   source);
  if (!out) return std::unexpected(out.error());
  std::optional<int64_t> best;
  const std::string text = common::text::lossy_utf8(out->stdout_bytes);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string value = line.substr(0, line.find(','));
    if (value.empty()) continue;
    char* rest = nullptr;
    double seconds = std::strtod(value.c_str(), &rest);
    if (rest != value.c_str() + value.size() || !std::isfinite(seconds)) continue;
    const auto ms = static_cast<int64_t>(std::round(seconds * 1000.0));
    if (ms <= at_ms + 1 && (!best || ms > *best)) best = ms;
  }
  if (!best) return std::unexpected(Error::not_found("No keyframe found before " + std::to_string(at_ms) + "ms"));
  return *best;
}

}  // namespace render
