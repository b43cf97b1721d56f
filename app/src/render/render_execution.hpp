#pragma once
// Rendering one video spec into one video file through the render app.
//
//   render::RenderApp app{.app_dir = ..., .base_dir = ..., .node = ...};
//   std::optional<std::string> report;
//   auto done = render::render_video_spec_files(rt, app, spec, source, "clips/master.mp4", report);
//
// The render app writes to a temporary of this render alone beside the target,
// "<target stem>.<run token>.rendering.tmp.mp4" (so a renderer left from a killed program never
// writes the file of a later render), and the temporaries of earlier runs go at the start; only
// a complete, non-empty file replaces the target, and a checkpoint "<target>.render.json" records the spec
// and source the video was made from. The child runs supervised (runtime/worker_process.hpp):
// pausing the bound task kills its whole process tree and the render returns the pause text;
// the child dies with the program (its launcher passes that on to the renderer).
//
// The render app may print one execution report line, "KESTROVA_RENDER_EXECUTION:" and a JSON
// object of at most 4,096 bytes, on either output stream; the last one printed wins (standard
// error is read after standard output).
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"

namespace runtime {
struct Runtime;
}

namespace render {

inline constexpr std::string_view kReportPrefix = "KESTROVA_RENDER_EXECUTION:";
inline constexpr size_t kReportJsonLimit = 4096;
inline constexpr std::string_view kIncompleteVideo = "The renderer did not produce a complete video";
inline constexpr std::string_view kSourceChanged =
    "The source video or the clip settings changed during the render. Render the clip again.";

// Where the render app and the renderer base are, as resolved for one render.
struct RenderApp {
  std::filesystem::path app_dir;                        // holds scripts/render-local-video-spec.mjs
  std::filesystem::path base_dir;                       // the renderer base (KESTROVA_RENDERER_BASE_ROOT)
  std::filesystem::path node;                           // the Node.js executable
  std::optional<std::filesystem::path> audio_override;  // KESTROVA_RENDER_AUDIO_OVERRIDE when set
  // The base's ffmpeg and ffprobe when they are not at their place in it (a renderer root
  // takes the system's); unset: "bin/ffmpeg" and "bin/ffprobe" of the base.
  std::optional<std::filesystem::path> ffmpeg, ffprobe;
};

// The base's "ffmpeg" or "ffprobe" of this render.
std::expected<std::filesystem::path, common::Error> render_base_tool(const RenderApp& app, std::string_view tool);

// The running renders per project and in total; read by pause and continue.
class RenderActivity {
 public:
  class Guard {
   public:
    Guard(RenderActivity& owner, std::optional<std::string> task) : owner_(&owner), task_(std::move(task)) {}
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), task_(std::move(o.task_)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    RenderActivity* owner_;
    std::optional<std::string> task_;
  };

  Guard enter(std::optional<std::string> task);
  bool has_active_for(const std::string& task) const;
  uint64_t total() const { return total_.load(); }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, uint64_t> projects_;
  std::atomic<uint64_t> total_{0};
};

// The execution report of the last report line in `text` as compact JSON with exactly the
// members schemaVersion, cpuFallback, cpuFallbackReasons, encoder and frameTransport; none when
// the last report line is too long, not JSON or outside the limits.
std::optional<std::string> parse_render_execution(std::string_view text);

// The lines of `text` without report lines, joined with line feeds.
std::string without_report_lines(std::string_view text);

// "<target without extension>.<extension>" ("master.mp4", "render.json" -> "master.render.json").
std::filesystem::path with_extension(const std::filesystem::path& target, std::string_view extension);

// The temporary of one render of `target`: "<target stem>.<random token>.rendering.tmp.mp4".
std::filesystem::path run_temporary_path(const std::filesystem::path& target);

// Removes the temporaries that earlier renders of `target` left beside it (this program runs
// one render of a target at a time): "<stem>.rendering.tmp.mp4", "<stem>.<token>.rendering.tmp.mp4"
// and the renderer's ".partial" of each; each removal is noted in `log`.
void remove_run_temporaries(const std::filesystem::path& target, const common::log::LogSink& log);

// The checkpoint of the spec and source as they are now, compact JSON in key order.
std::expected<std::string, common::Error> render_checkpoint(const std::filesystem::path& spec,
                                                            const std::filesystem::path& source);

// Whether `output` may be kept for this spec and source; never an error.
bool render_output_is_reusable(const std::filesystem::path& spec, const std::filesystem::path& source,
                               const std::filesystem::path& output, bool allow_newer_spec);

// Renders `spec` with `source` as media "main" into `output`. `report` is cleared first and
// holds the execution report whenever the render app printed a valid one, failed or not.
std::expected<void, common::Error> render_video_spec_files(runtime::Runtime& rt, RenderActivity& activity,
                                                           const RenderApp& app, const std::filesystem::path& spec,
                                                           const std::filesystem::path& source,
                                                           const std::filesystem::path& output,
                                                           std::optional<std::string>& report);

}  // namespace render
