#include "render/rendered_clips.hpp"

#include <system_error>

#include "common/files/output_file.hpp"
#include "common/files/quiet_files.hpp"
#include "common/text/utf8.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_scope.hpp"
#include "state/task_store.hpp"

namespace render {
namespace {

namespace fs = std::filesystem;
using common::Error;

using common::files::is_file;

std::expected<std::string, Error> required_clip(const std::string& raw) {
  auto clip = normalize_optional_clip_id(raw);
  if (!clip) return std::unexpected(clip.error());
  if (!*clip) return std::unexpected(Error::invalid_input("Clip ID is required"));
  return std::move(**clip);
}

std::expected<PreparedRender, Error> answer(const fs::path& master, std::string_view read_error) {
  std::error_code ec;
  const auto size = fs::file_size(master, ec);
  if (ec) return std::unexpected(Error::failed(std::string(read_error) + ec.message()));
  return PreparedRender{common::text::lossy_utf8(master.string()), size};
}

// Renders the clip's master unless another job made it current meanwhile (checked under the lock).
std::expected<void, Error> render_publishing_master(ClipRenderServices& s, const state::ClipTask& task,
                                                    const std::string& clip, const fs::path& spec,
                                                    const fs::path& master) {
  const common::files::AppPaths& folders = s.rt.app_paths;
  auto media = s.rt.media.acquire_for_task(task.localId);
  if (!media) return std::unexpected(media.error());
  if (render_output_is_reusable(spec, task.sourceVideoPath, master, false)) return {};
  auto attempt = begin_render_attempt(task.localId, clip, clip_spec_hashes(folders, task.localId, clip, spec));
  report_render_started(s.report, s.store, attempt);
  auto app = s.resolve_app();
  std::optional<std::string> report;
  std::expected<void, Error> rendered =
      app ? render_video_spec_files(s.rt, s.activity, *app, spec, task.sourceVideoPath, master, report)
          : std::unexpected(app.error());
  report_render_terminal(s.report, s.store, s.rt.pause, attempt, rendered.has_value(), report);
  return rendered;
}

}  // namespace

std::expected<std::string, Error> export_rendered_clip(const common::files::AppPaths& folders,
                                                       const ExportRenderedClipRequest& request) {
  auto clip = required_clip(request.clipId);
  if (!clip) return std::unexpected(clip.error());
  auto master = clip_render_output_path(folders, std::string(common::text::trim_white_space(request.localId)), *clip);
  if (!master) return std::unexpected(master.error());
  if (!is_file(*master)) return std::unexpected(Error::not_found("Rendered master not found; render the clip first"));
  std::error_code ec;
  if (!fs::is_directory(request.outputDir, ec)) return std::unexpected(Error::invalid_input("Invalid export directory"));
  const std::string name(common::text::trim_white_space(request.fileName));
  const fs::path target = unique_render_output_path(request.outputDir, name.empty() ? *clip : name);
  // Copied beside its name and put in place only while the name is free: a failed copy (a full
  // disk) leaves nothing in the folder, and what stands at the name is never written through.
  if (auto copied = common::files::copy_output(*master, target, common::files::Placement::NewName); !copied)
    return std::unexpected(copied.error());
  return common::text::lossy_utf8(target.string());
}

std::expected<PreparedRender, Error> prepare_project_publishing_clip(ClipRenderServices& s, const std::string& raw_id,
                                                                     const std::string& raw_clip) {
  const common::files::AppPaths& folders = s.rt.app_paths;
  const std::string id(common::text::trim_white_space(raw_id));
  runtime::ContextGuard bound(id);
  auto activity = s.rt.activities.activity(id);
  if (s.rt.pause.is_task_paused(id)) return std::unexpected(Error::paused(std::string(runtime::kTaskPaused)));
  auto clip = required_clip(raw_clip);
  if (!clip) return std::unexpected(clip.error());
  auto task = s.store.task(id);
  if (!task) return std::unexpected(Error::not_found("Task not found"));
  auto master = clip_render_output_path(folders, id, *clip);
  if (!master) return std::unexpected(master.error());
  const bool has_master = is_file(*master);
  if (clip->starts_with(kPromoClipPrefix) && has_master) return answer(*master, "Failed to read RodaVezezu master: ");
  const bool has_source = is_file(task->sourceVideoPath);
  if (has_master && !has_source) return answer(*master, "Failed to read rendered clip: ");
  if (!has_source) return std::unexpected(Error::not_found("Original video not found; cannot prepare publishing clip"));
  if (auto made = ensure_single_clip_video_spec(folders, *task, *clip); !made) return std::unexpected(made.error());
  auto spec = resolve_single_clip_video_spec_path(folders, id, *clip);
  if (!spec) return std::unexpected(spec.error());
  if (auto sized = normalize_video_spec_output_quality(*task, *spec); !sized) return std::unexpected(sized.error());
  std::error_code ec;
  fs::create_directories(master->parent_path(), ec);
  if (ec) return std::unexpected(Error::failed(ec.message()));
  if (!render_output_is_reusable(*spec, task->sourceVideoPath, *master, false)) {
    if (auto rendered = render_publishing_master(s, *task, *clip, *spec, *master); !rendered)
      return std::unexpected(rendered.error());
  }
  if (auto running = s.rt.pause.ensure_task_running(id); !running) return std::unexpected(running.error());
  return answer(*master, "Failed to read rendered clip: ");
}

std::expected<fs::path, Error> rendered_clip_playback_path(const common::files::AppPaths& folders,
                                                           state::TaskStore& store, const std::string& raw_id,
                                                           const std::string& raw_clip) {
  const std::string id(common::text::trim_white_space(raw_id));
  auto clip = required_clip(raw_clip);
  if (!clip) return std::unexpected(clip.error());
  auto master = clip_render_output_path(folders, id, *clip);
  if (!master) return std::unexpected(master.error());
  if (!is_file(*master)) return std::unexpected(Error::not_found("Rendered master not found; render the clip first"));
  if (clip->size() > kPromoClipPrefix.size() - 1 && clip->starts_with(kPromoClipPrefix)) return *master;
  auto task = store.task(id);
  if (!task) return std::unexpected(Error::not_found("Task not found"));
  auto spec = ensure_single_clip_video_spec(folders, *task, *clip);
  if (!spec) return std::unexpected(spec.error());
  auto censored = clip_spec_requires_preview(*spec);
  if (!censored) return std::unexpected(censored.error());
  if (!*censored) return *master;
  auto preview = clip_render_preview_path(folders, id, *clip);
  if (!preview) return std::unexpected(preview.error());
  if (!is_file(*preview))
    return std::unexpected(Error::not_found("Filtered preview is not ready; render the clip again"));
  return *preview;
}

}  // namespace render
