#pragma once
// Pointing a project at its original video again after the file was moved or deleted.
//
// The relink accepts the chosen file only when it is a readable video of the project's length,
// lies outside the folders whose contents the program generates itself (rendered clips, promo
// renders, previews, temporary work folders, other projects' folders), the project did not come
// from a URL import and nothing of the project runs or waits. The file is neither copied nor
// moved; only the task record changes. A video of the project's length that is another
// recording than the one analysed (another size, time or content) is taken too, but its
// project is marked for a new analysis: it becomes "interrupted", says so in its message, and
// no longer offers the old highlights, so that none is cut from the new video at their times.
//
// Lock order: the pause gate's operation lock, then the writer side of its admission lock
// (both tried without waiting); the task store's lock only inside its own calls. The probe,
// the slowest step, runs before either lock is taken. `relink_task_source` blocks: run it on
// the blocking pool.
//
//   auto task = project_source::relink_task_source(services, hooks, "3f2a...", "/videos/stream.mp4");
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/files/paths.hpp"
#include "state/task_store.hpp"

namespace project {
struct TaskServices;
struct PauseHooks;
}  // namespace project

namespace project {

// Every text this module makes itself starts with this prefix.
inline constexpr std::string_view kPrefix = "Source recovery: ";
inline constexpr std::string_view kUpdatedEvent = "project-source-updated";
// The task's message after a relink to a video of the project's length that is not the
// recording its analysis was made from, after the video's file name.
inline constexpr std::string_view kAnotherRecording =
    " is another recording than the one this project analysed: its highlights are found again when you continue "
    "the project, and no clip is cut from the old ones.";

// The folders the location rules look at.
struct Locations {
  std::filesystem::path data_dir;
  // The folder of the per-task temporary folders ("<temporary folder>/Kestrova").
  std::filesystem::path task_temp_root;
  // The temporary folders whose top-level folders with a work-folder prefix are refused; the
  // first is the system's own and must be resolvable, the others are skipped when absent.
  std::vector<std::filesystem::path> temp_dirs;
};

// The folders of this process: the data directory, the system temporary folder and the
// program's private one. Fails with the data directory's text when it cannot be resolved.
std::expected<Locations, common::Error> current_locations(const common::files::AppPaths& folders);

// Nothing when `chosen` may serve as a project's original video for `local_id`, else the error
// that refuses it (a generated folder: invalid input; a missing file: not found). Symbolic
// links are followed: a link that points into a generated folder is refused. The generated
// folders are those of `folders`.
std::expected<void, common::Error> ensure_recoverable_source_location(const common::files::AppPaths& folders,
                                                                      const std::filesystem::path& chosen,
                                                                      const std::string& local_id);
std::expected<void, common::Error> ensure_recoverable_source_location(const std::filesystem::path& chosen,
                                                                      const std::string& local_id,
                                                                      const Locations& where);

// Whether the canonical `candidate` lies within `root` (canonicalised here; a missing root
// holds nothing). Fails when the root cannot be resolved for another reason.
std::expected<bool, common::Error> source_is_within(const std::filesystem::path& candidate,
                                                    const std::filesystem::path& root);
// Component by component, byte for byte: "/a/tasks-old/x" is not within "/a/tasks".
bool canonical_path_is_within(const std::filesystem::path& candidate, const std::filesystem::path& root);

// The project's length: its positive `sourceDurationSec`, else the positive top-level
// "duration_sec" of its manifest; none when neither is known (nothing is reported).
std::optional<double> expected_duration(const state::ClipTask& task);
// The positive, finite top-level "duration_sec" of a manifest's text; none otherwise.
std::optional<double> duration_in_manifest(std::string_view text);

// The command: checks, records the new path (exactly as given) and the probed duration, logs
// one line and sends "project-source-updated" with the task. Answers the updated task or the
// one text that refused it.
std::expected<state::ClipTask, common::Error> relink_task_source(const std::shared_ptr<project::TaskServices>& services,
                                                                 const project::PauseHooks& hooks,
                                                                 const std::string& local_id,
                                                                 const std::string& source_video_path);

}  // namespace project
