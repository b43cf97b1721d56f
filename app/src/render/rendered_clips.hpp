#pragma once
// A project's rendered clips handed over: a copy of a master into a folder the user chose,
// the master made current for publishing (rendered first when it is missing or out of date),
// and the file the webview plays for a rendered clip.
#include <expected>
#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "common/files/paths.hpp"
#include "render/clip_render_job.hpp"
#include "render/promo_render.hpp"

namespace render {

struct ExportRenderedClipRequest {
  std::string localId;
  std::string clipId;
  std::string outputDir;
  std::string fileName;  // blank: named after the clip
};

// Copies the clip's master, byte for byte, to a name not taken yet in the folder; the copy's path.
std::expected<std::string, common::Error> export_rendered_clip(const common::files::AppPaths& folders,
                                                               const ExportRenderedClipRequest& request);

// The clip's master for publishing: reused when it still matches its spec and source, kept
// when the source is gone, else rendered under the media work lock.
std::expected<PreparedRender, common::Error> prepare_project_publishing_clip(ClipRenderServices& services,
                                                                             const std::string& local_id,
                                                                             const std::string& clip_id);

// What plays for a rendered clip: its master, or its filtered preview when its spec censors
// words (a promo clip always plays its master).
std::expected<std::filesystem::path, common::Error> rendered_clip_playback_path(const common::files::AppPaths& folders,
                                                                                state::TaskStore& store,
                                                                                const std::string& local_id,
                                                                                const std::string& clip_id);

}  // namespace render
