#pragma once
// The video editor's files: the bundle it opens (the spec to start from, the saved editor
// project, the source's playback address) and the save of the user's work ("edit-project.json",
// "edited-video-spec.json" and "generated-video-spec.json", in the clip folder for a clip, in
// the work folder for the whole project). Rendering uses the edited spec from then on.
//
// A save is checked before anything is written: its spec must be an object whose segments
// each start before they end and, for a clip, follow one another in the source; captions and
// elements must lie inside the clip's duration.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/files/paths.hpp"

namespace state {
class TaskStore;
}

namespace render {

// The loopback address for a local file, once the file is allowed to the webview.
using PlaybackUrlFor = std::function<std::expected<std::string, common::Error>(const std::filesystem::path&)>;

std::expected<nlohmann::ordered_json, common::Error> load_edit_project_blocking(
    const common::files::AppPaths& folders, state::TaskStore& store, const PlaybackUrlFor& playback,
    const std::string& local_id, const std::optional<std::string>& clip_id);

struct SaveEditProjectRequest {
  std::string localId;
  std::optional<std::string> clipId;
  nlohmann::ordered_json project;
  std::optional<nlohmann::ordered_json> generatedSpec;
};
std::expected<SaveEditProjectRequest, common::Error> read_save_edit_project_request(const nlohmann::json& value);

struct SavedEditProject {
  std::string path;                   // of "edit-project.json"
  std::optional<std::string> clipId;  // the cleaned clip identifier
};
std::expected<SavedEditProject, common::Error> save_edit_project_blocking(const common::files::AppPaths& folders,
                                                                          state::TaskStore& store,
                                                                          const SaveEditProjectRequest& request);

// Refuses a spec whose times cannot be rendered as the editor shows them; `clip_level` adds
// the rule that segments follow one another.
std::expected<void, common::Error> validate_edited_spec(const nlohmann::ordered_json& spec, bool clip_level);

}  // namespace render
