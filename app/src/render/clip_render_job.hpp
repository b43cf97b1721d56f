#pragma once
// One clip of a finished project rendered into its master, and the headless promo mode's
// renders of a list of clips.
//
//   render::ClipRenderServices services{rt, activity, *store, [&] { return resolve_render_app(); }};
//   auto done = render::render_clip_job(services, local_id, clip_id);
//
// Files: the clip's own spec in "<work>/clips/<clip>/video-spec.json" (the user's edit,
// "edited-video-spec.json", wins when present), the master in
// "<data>/rendered-clips/<task>/<clip>/master.mp4" beside its checkpoint.
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/files/paths.hpp"
#include "common/log/log_sink.hpp"
#include "render/render_execution.hpp"
#include "render/render_telemetry.hpp"
#include "render/single_clip_spec.hpp"
#include "state/task_store.hpp"

namespace runtime {
struct Runtime;
}

namespace render {

struct ClipRenderServices {
  runtime::Runtime& rt;
  RenderActivity& activity;
  state::TaskStore& store;
  // The render app and renderer base of this render (resolved on use, so a missing base
  // fails only the renders that need it).
  std::function<std::expected<RenderApp, common::Error>()> resolve_app;
  // Render telemetry around each render the job runs; none: nothing is sent.
  RenderEventSender report = {};
};

struct CompletedClipRender {
  std::string master;
  bool preview_required = false;       // the clip's spec censors words
  std::optional<std::string> preview;  // the filtered preview, exactly when one is required
};

// Paths of a clip's files.
std::expected<std::filesystem::path, common::Error> single_clip_edit_dir(const common::files::AppPaths& folders,
                                                                         const std::string& local_id,
                                                                         const std::string& clip_id);
std::expected<std::filesystem::path, common::Error> clip_render_output_path(const common::files::AppPaths& folders,
                                                                            const std::string& local_id,
                                                                            const std::string& clip_id);
// The spec a render of the clip uses: its "edited-video-spec.json", else its "video-spec.json"
// (each only when a non-empty file); "Single-clip video spec for <clip> is not available; open
// the clip editor first" otherwise.
std::expected<std::filesystem::path, common::Error> resolve_single_clip_video_spec_path(
    const common::files::AppPaths& folders, const std::string& local_id, const std::string& clip_id);
// The error line of the "editor" log when a clip's spec cannot be derived: the clip, which
// project files are there, and `reason` as the line's detail; written to `log` (empty: the
// installed session).
void log_single_clip_artifact_issue(const common::files::AppPaths& folders, const state::ClipTask& task,
                                    const std::string& local_id, const std::string& clip_id, const std::string& reason,
                                    const common::log::LogSink& log = {});
// Whether the spec at `spec_path` still holds a valid censor window once its windows are
// merged, so that its clip needs a filtered preview.
std::expected<bool, common::Error> clip_spec_requires_preview(const std::filesystem::path& spec_path);
// "preview.mp4" beside the master: the clip with a tone over its censor windows.
std::expected<std::filesystem::path, common::Error> clip_render_preview_path(const common::files::AppPaths& folders,
                                                                             const std::string& local_id,
                                                                             const std::string& clip_id);

// Makes sure the clip's generated spec exists and is current; its path. What it finds damaged
// or missing is logged in `log` (empty: the installed session).
std::expected<std::filesystem::path, common::Error> ensure_single_clip_video_spec(
    const common::files::AppPaths& folders, const state::ClipTask& task, const std::string& clip_id,
    const common::log::LogSink& log = {});
// Fills in the captions of a clip spec that has none from the clip's record in the project's
// "single-clip-understanding.json" (one track, the preset chosen for the record), applying the
// project's "profanity-list.json" when the spec's content filter asks for it; nothing changes
// when the spec already has caption items, the document is missing or gives no item.
std::expected<void, common::Error> hydrate_single_clip_captions(const common::files::AppPaths& folders,
                                                                const std::string& local_id, const std::string& clip_id,
                                                                const std::filesystem::path& spec_path);
// Widens a one-segment clip spec to the clip's window in "single-clip-understanding.json" for
// the editor; whether it changed. A missing document or clip record is no error (false).
std::expected<bool, common::Error> expand_single_clip_video_spec_for_editor(const common::files::AppPaths& folders,
                                                                            const std::string& local_id,
                                                                            const std::string& clip_id, Json& spec);
// The project's own spec: its edited spec, else its spec, else "video-spec.json" in its work
// folder (each only when a non-empty file).
std::expected<std::filesystem::path, common::Error> resolve_video_spec_path(const common::files::AppPaths& folders,
                                                                            const state::ClipTask& task);
// Sets a spec's output size for the project's output quality; whether it changed (never
// without a quality).
std::expected<bool, common::Error> apply_video_spec_output_quality(const state::ClipTask& task, Json& spec);
// Sets the spec file's output size for the project's output quality (nothing without one).
std::expected<void, common::Error> normalize_video_spec_output_quality(const state::ClipTask& task,
                                                                       const std::filesystem::path& spec_path);

// Renders the clip's master unless the one on disk is still good.
std::expected<CompletedClipRender, common::Error> render_clip_job(ClipRenderServices& services,
                                                                  const std::string& local_id,
                                                                  const std::string& clip_id);

// A caller's clip identifier: none when absent or blank, the trimmed text, or "Invalid clip ID"
// (over 160 bytes, or a control character).
std::expected<std::optional<std::string>, common::Error> normalize_optional_clip_id(
    const std::optional<std::string>& clip_id);
// A path in `folder` that does not exist yet, named after `name_source`'s stem:
// "<stem>_kestrova_final.mp4", then "_002" .. "_999", then the UNIX time in seconds.
std::filesystem::path unique_render_output_path(const std::filesystem::path& folder,
                                                const std::filesystem::path& name_source);
// Renders the project's spec, or one clip's spec, into a folder the user chose, recording the
// outcome on the project; the output path.
std::expected<std::string, common::Error> render_video_spec_blocking(ClipRenderServices& services,
                                                                     const std::string& local_id,
                                                                     const std::filesystem::path& output_dir,
                                                                     const std::optional<std::string>& clip_id);

// The headless promo mode: each clip's generated spec rendered (or reused) in order; progress
// lines go to `progress`. The master paths in the order of the clips.
std::expected<std::vector<std::string>, common::Error> render_headless_promo_clips(
    ClipRenderServices& services, const state::ClipTask& task, const std::vector<std::string>& clip_ids,
    std::ostream& progress);

}  // namespace render
