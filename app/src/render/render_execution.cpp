#include "render/render_execution.hpp"

#include <sys/stat.h>

#include <fstream>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/json_reader.hpp"
#include "common/files/atomic_file.hpp"
#include "common/files/output_file.hpp"
#include "common/text/utf8.hpp"
#include "common/json/json_value.hpp"
#include "common/log/logger.hpp"
#include "common/crypto/sha256.hpp"
#include "common/crypto/uuid.hpp"
#include "common/text/text.hpp"
#include "render/render_audio.hpp"
#include "render/render_diagnostics.hpp"
#include "render/renderer_base.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_scope.hpp"

namespace render {
namespace {

namespace fs = std::filesystem;
using common::Error;

constexpr size_t kReportFieldLimit = 64;
constexpr size_t kReasonLimit = 16;
constexpr std::string_view kRunTemporarySuffix = ".rendering.tmp.mp4";

// The lines of `text`, split at line feeds, each without a trailing carriage return.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == text.size()) break;
    start = end + 1;
  }
  return lines;
}

bool short_string_or_null(const nlohmann::json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().size() <= kReportFieldLimit);
}

std::optional<std::string> read_report(std::string_view json_text) {
  auto doc = common::json::parse_or_discarded<nlohmann::json>(json_text);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto schema = doc.find("schemaVersion");
  if (schema == doc.end() || !schema->is_number_unsigned() || schema->get<uint64_t>() != 1) return std::nullopt;
  auto fallback = doc.find("cpuFallback");
  if (fallback == doc.end() || !fallback->is_boolean()) return std::nullopt;
  auto reasons = doc.find("cpuFallbackReasons");
  if (reasons == doc.end() || !reasons->is_array() || reasons->size() > kReasonLimit) return std::nullopt;
  for (const auto& reason : *reasons) {
    if (!reason.is_string() || reason.get_ref<const std::string&>().size() > kReportFieldLimit) return std::nullopt;
  }
  nlohmann::ordered_json out;
  out["schemaVersion"] = 1;
  out["cpuFallback"] = fallback->get<bool>();
  out["cpuFallbackReasons"] = *reasons;
  for (const char* key : {"encoder", "frameTransport"}) {
    auto it = doc.find(key);
    nlohmann::json value = it == doc.end() ? nlohmann::json() : *it;
    if (!short_string_or_null(value)) return std::nullopt;
    out[key] = value;
  }
  return out.dump();
}

// SHA-256 of the JSON document with the keys of every object sorted; empty when the file cannot be
// read or is no JSON.
std::string sorted_json_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto doc = common::json::parse_or_discarded<nlohmann::ordered_json>(text);
  if (doc.is_discarded()) return {};
  return common::crypto::sha256_hex(common::json::sorted_keys(doc).dump());
}

std::optional<int64_t> modified_nanos(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

bool same_path(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (common::files::same_file(a, b)) return true;
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

// Deletes the temporary output when the render ends, published or not.
struct TemporaryOutput {
  fs::path path;
  ~TemporaryOutput() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

// The first line of standard output, then of the filtered error text, that names the encoder.
std::string encoder_line(std::string_view out, std::string_view err) {
  for (std::string_view text : {out, err}) {
    for (auto line : split_lines(text)) {
      if (line.find("encoder_strategy=") != std::string_view::npos || line.find("Encoder:") != std::string_view::npos ||
          line.find("hardware accelerated") != std::string_view::npos) {
        return common::text::trimmed(line);
      }
    }
  }
  return "encoder details not reported";
}

}  // namespace

RenderActivity::Guard::~Guard() {
  if (!owner_) return;
  if (task_) {
    std::lock_guard lock(owner_->mutex_);
    auto it = owner_->projects_.find(*task_);
    if (it != owner_->projects_.end() && --it->second == 0) owner_->projects_.erase(it);
  }
  owner_->total_.fetch_sub(1);
}

RenderActivity::Guard RenderActivity::enter(std::optional<std::string> task) {
  if (task) {
    std::lock_guard lock(mutex_);
    ++projects_[*task];
  }
  total_.fetch_add(1);
  return Guard(*this, std::move(task));
}

bool RenderActivity::has_active_for(const std::string& task) const {
  std::lock_guard lock(mutex_);
  return projects_.contains(task);
}

std::optional<std::string> parse_render_execution(std::string_view text) {
  auto lines = split_lines(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->empty() || !it->starts_with(kReportPrefix)) continue;
    // Only the last report line counts, also when it is unusable.
    if (it->size() > kReportPrefix.size() + kReportJsonLimit) return std::nullopt;
    return read_report(it->substr(kReportPrefix.size()));
  }
  return std::nullopt;
}

std::string without_report_lines(std::string_view text) {
  std::string out;
  bool first = true;
  for (auto line : split_lines(text)) {
    if (line.starts_with(kReportPrefix)) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

fs::path with_extension(const fs::path& target, std::string_view extension) {
  fs::path out = target;
  out.replace_extension(std::string(extension));
  return out;
}

fs::path run_temporary_path(const fs::path& target) {
  std::string token = common::crypto::uuid_v4();
  std::erase(token, '-');
  return with_extension(target, token.substr(0, 16) + std::string(kRunTemporarySuffix));
}

void remove_run_temporaries(const fs::path& target, const common::log::LogSink& log) {
  const std::string stem = target.stem().string() + ".";
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool temporary =
        name.ends_with(kRunTemporarySuffix) || name.ends_with(std::string(kRunTemporarySuffix) + ".partial");
    if (!name.starts_with(stem) || !temporary) continue;
    std::error_code removed;
    fs::remove(it->path(), removed);
    if (!removed) log.write_line("info", "clip-render", "removed an earlier render's temporary " + name);
  }
}

std::expected<std::string, Error> render_checkpoint(const fs::path& spec, const fs::path& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    return std::unexpected(Error::failed(std::error_code(errno, std::system_category()).message()));
  }
  std::string digest = sorted_json_sha256(spec);
  if (digest.empty()) return std::unexpected(Error::failed("Failed to read rendered clip settings"));
  nlohmann::ordered_json checkpoint;
  checkpoint["sourceBytes"] = static_cast<uint64_t>(st.st_size);
  checkpoint["sourceModifiedNanos"] =
      std::to_string(static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
  checkpoint["sourcePath"] = source.string();
  checkpoint["specSha256"] = digest;
  return checkpoint.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool render_output_is_reusable(const fs::path& spec, const fs::path& source, const fs::path& output,
                               bool allow_newer_spec) {
  std::error_code ec;
  if (!fs::is_regular_file(output, ec)) return false;
  fs::path checkpoint_path = with_extension(output, "render.json");
  if (fs::exists(checkpoint_path, ec)) {
    std::ifstream in(checkpoint_path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto stored = common::json::parse_or_discarded<nlohmann::json>(text);
    auto now = render_checkpoint(spec, source);
    if (stored.is_discarded() || !now || stored != common::json::parse_or_discarded<nlohmann::json>(*now)) return false;
  }
  auto out_t = modified_nanos(output), spec_t = modified_nanos(spec), source_t = modified_nanos(source);
  if (!out_t || !spec_t || !source_t) return false;
  return *out_t >= *source_t && (allow_newer_spec || *out_t >= *spec_t);
}

std::expected<fs::path, Error> render_base_tool(const RenderApp& app, std::string_view tool) {
  const auto& chosen = tool == "ffmpeg" ? app.ffmpeg : tool == "ffprobe" ? app.ffprobe : std::nullopt;
  if (chosen) return *chosen;
  return resolve_compositor_binary(app.base_dir, tool);
}

namespace {

// The prepared audio belongs to one render alone and goes with it, however it ends.
struct OverrideCleanup {
  std::optional<fs::path> dir;
  common::log::LogSink log;
  ~OverrideCleanup() {
    if (!dir) return;
    std::error_code ec;
    fs::remove_all(*dir, ec);
    if (ec) {
      log.write_line("warn", "clip-render",
                     "failed to remove render audio override path=" + dir->string() + " error=" + ec.message());
    }
  }
};

// The render app's script rendering `spec` from `source` into `temporary`, with the renderer
// base and the prepared audio (if any) named in its environment.
runtime::Command renderer_command(const RenderApp& app, const fs::path& spec, const fs::path& source,
                                  const fs::path& temporary, const std::optional<RenderAudioOverride>& audio) {
  runtime::Command command;
  command.program = app.node.string();
  command.args = {(app.app_dir / "scripts" / "render-local-video-spec.mjs").string(),
                  "--spec",
                  spec.string(),
                  "--source",
                  "main=" + source.string(),
                  "--output",
                  temporary.string()};
  command.cwd = app.app_dir.string();
  command.in = runtime::Stdio::Null;
  command.dies_with_starter = true;  // this thread waits for the render's end
  command.env["KESTROVA_RENDERER_BASE_ROOT"] = app.base_dir.string();
  command.env["KESTROVA_RENDER_AUDIO_OVERRIDE"] = audio ? std::optional(audio->pcm.string()) : std::nullopt;
  return command;
}

// A renderer that ended unsuccessfully: a pause or cancellation that came meanwhile as what it
// is, else the failure logged with both streams and reported with the first that says anything.
// The renderer's own words, naming the clip it was making: the temporary it wrote is called by
// the output's name, which is added where the words name no file.
std::string failure_detail(std::string detail, const fs::path& temporary, const fs::path& output) {
  const std::string from = temporary.string(), to = output.string();
  for (size_t at = 0; !from.empty() && (at = detail.find(from, at)) != std::string::npos; at += to.size())
    detail.replace(at, from.size(), to);
  if (detail.find(to) == std::string::npos) detail += " (rendering " + to + ")";
  return detail;
}

Error renderer_failure(runtime::Runtime& rt, const std::optional<std::string>& task, const runtime::Output& ran,
                       const std::string& out_text, const std::string& err_text, const std::string& diagnostics,
                       const fs::path& temporary, const fs::path& output) {
  auto running = rt.pause.ensure_running();
  if (running && task) running = rt.pause.ensure_task_running(*task);
  if (!running) return running.error();
  // Stopped by a signal while its project's work is cancelled (the project is being deleted):
  // a cancellation, not a failure of the renderer.
  if (task && ran.status.signal() && rt.cancels.is_cancelled(*task)) return Error::cancelled();
  auto code = ran.status.code();
  std::string status = code ? std::to_string(*code) : "signal " + std::to_string(ran.status.signal().value_or(0));
  rt.log_sink().log_error("clip-render", "local renderer failed",
                          "status=" + status + " " + diagnostics + "\nrenderer_stdout:\n" +
                              common::text::trimmed(out_text) + "\nrenderer_stderr:\n" +
                              common::text::trimmed(err_text));
  std::string detail = common::text::trimmed(err_text);
  if (detail.empty()) detail = common::text::trimmed(out_text);
  return Error::failed("Local Remotion Renderer failed: " + failure_detail(detail, temporary, output));
}

// The finished temporary moved over `output` with its checkpoint, when it is a whole video of
// the source as it was when the render started.
std::expected<void, Error> publish_rendered_video(const fs::path& spec, const fs::path& source,
                                                  const fs::path& temporary, const fs::path& output,
                                                  const std::string& checkpoint) {
  std::error_code ec;
  if (!fs::is_regular_file(temporary, ec) || fs::file_size(temporary, ec) == 0 || ec) {
    return std::unexpected(Error::failed(std::string(kIncompleteVideo)));
  }
  // A video made from a source that changed underneath it matches neither the old source nor
  // the new one; it is not published.
  if (auto after = render_checkpoint(spec, source); !after || *after != checkpoint) {
    return std::unexpected(Error::failed(std::string(kSourceChanged)));
  }
  // The new video replaces the old one in one rename, so a reader sees the old or the new file.
  fs::rename(temporary, output, ec);
  if (ec)
    return std::unexpected(Error::failed("Cannot put the rendered clip at " + output.string() + ": " + ec.message()));
  // Whole or not at all: a torn checkpoint would make the next start render the clip again.
  if (auto saved = common::files::write_atomically(with_extension(output, "render.json"), checkpoint); !saved)
    return std::unexpected(Error::failed("Failed to save rendered clip checkpoint: " + saved.error().message()));
  return {};
}

// The output rule of every writer: not the source (however spelled or linked), not a folder,
// in a folder that can be written.
std::expected<void, Error> different_files(const fs::path& source, const fs::path& output) {
  if (same_path(source, output))
    return std::unexpected(Error::invalid_input("The source video and the rendered output must be different files"));
  const fs::path inputs[] = {source};
  if (auto checked = common::files::check_output(output, inputs); !checked) {
    if (checked.error().kind == common::files::RefusalKind::SameAsInput)
      return std::unexpected(Error::invalid_input("The source video and the rendered output must be different files"));
    return std::unexpected(Error::invalid_input(checked.error().message));
  }
  return {};
}

}  // namespace

std::expected<void, Error> render_video_spec_files(runtime::Runtime& rt, RenderActivity& activity, const RenderApp& app,
                                                   const fs::path& spec, const fs::path& source, const fs::path& output,
                                                   std::optional<std::string>& report) {
  report.reset();
  // Admission gates only the start: once registered, a pause finds the render in the registry.
  std::optional<std::string> task = runtime::current_task_id();
  std::optional<RenderActivity::Guard> registered;
  {
    auto admitted = task ? rt.pause.admit_task(*task) : rt.pause.admit();
    if (!admitted) return std::unexpected(admitted.error());
    registered.emplace(activity.enter(task));
  }
  if (auto checked = different_files(source, output); !checked) return checked;
  auto checkpoint = render_checkpoint(spec, source);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  TemporaryOutput temporary{run_temporary_path(output)};
  if (auto checked = different_files(source, temporary.path); !checked) return checked;
  remove_run_temporaries(output, rt.log_sink());
  const std::string diagnostics =
      local_render_diagnostics(rt, app.app_dir, app.node, source, rt.ffmpeg.find_ffmpeg_executable());
  auto ffmpeg = render_base_tool(app, "ffmpeg");
  auto ffprobe = render_base_tool(app, "ffprobe");
  if (!ffmpeg) return std::unexpected(ffmpeg.error());
  if (!ffprobe) return std::unexpected(ffprobe.error());
  auto audio = prepare_render_audio_override(rt, *ffmpeg, *ffprobe, spec, source);
  if (!audio) return std::unexpected(audio.error());
  const OverrideCleanup override_cleanup{*audio ? std::optional((*audio)->dir) : std::nullopt, rt.log_sink()};

  rt.log_sink().write_line("info", "clip-render", "local renderer starting " + diagnostics);
  auto ran = rt.workers.output(renderer_command(app, spec, source, temporary.path, *audio));
  if (!ran) {
    if (runtime::interruption_reason(ran.error(), &rt.pause)) return std::unexpected(ran.error());
    return std::unexpected(Error::failed("Failed to start built-in Remotion Renderer: " + ran.error().message()));
  }
  // Either stream may carry the report; standard error is read last, so its line wins.
  report = parse_render_execution(ran->stdout_bytes + "\n" + ran->stderr_bytes);
  const std::string out_text = without_report_lines(ran->stdout_bytes);
  const std::string err_text = without_report_lines(ran->stderr_bytes);
  if (!ran->status.success())
    return std::unexpected(renderer_failure(rt, task, *ran, out_text, err_text, diagnostics, temporary.path, output));

  // What the renderer changed to get the clip done (characters no font draws, ...).
  if (std::string notes = common::text::trimmed(err_text); !notes.empty())
    rt.log_sink().write_line("warn", "clip-render", "local renderer notes " + diagnostics + "\n" + notes);
  if (auto published = publish_rendered_video(spec, source, temporary.path, output, *checkpoint); !published)
    return published;
  rt.log_sink().write_line(
      "info", "clip-render",
      "local renderer completed status=0 encoder=\"" + encoder_line(out_text, err_text) + "\" " + diagnostics);
  return {};
}

}  // namespace render
