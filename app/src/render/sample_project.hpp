#pragma once
// The sample project: a finished project a new user can look at without running an analysis.
// The fixture in the resource folder ("sample-project/v1": the recording, its analysis
// documents and one rendered clip) becomes an ordinary completed task of the task store, with
// its work folder, its source video and its rendered clip in the data folder.
//
//   sample_project::Installer installer;
//   auto task = installer.install(rt.app_paths, sample_project::fixture_dir(rt.app_paths.resource), store,
//   queue); if (!task) show(task.error());          // the texts below, unchanged
//
// The installer only places files and records: no analysis, no decoding, no network. The two
// large files (the video and the rendered master) are hard links where the data folder and the
// resources share a file system, copies otherwise; whether one is in place is decided by its
// type and size alone. A usable sample task (its video and manifest copy present) is reused
// instead of making a second. Nothing is undone on failure, and no task record is stored then:
// the record is the last step, so a later request starts again under a new id.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/files/paths.hpp"

namespace state {
class TaskStore;
struct ClipTask;
}  // namespace state

namespace render {
class ClipRenderQueue;
}

namespace render {

inline constexpr uint32_t kSampleVersion = 1;
inline constexpr std::string_view kVideoLabel = "Sample Project video";
inline constexpr std::string_view kRenderLabel = "Sample Project render";
inline constexpr std::string_view kFixtureVideo = "kestrova-sample-fortnite.mp4";
inline constexpr std::string_view kInstalledVideo = "Kestrova Sample - Fortnite.mp4";
inline constexpr std::string_view kBundledClip = "clip-002";

// "<resource folder>/sample-project/v1".
std::filesystem::path fixture_dir(const std::filesystem::path& resource_dir);

// The command's work: reuse the newest sample task of this version when its video and manifest
// are there (its rendered clip placed and recorded again), else a fresh installation. One
// request at a time: overlapping requests would each make a task.
class Installer {
 public:
  std::expected<state::ClipTask, common::Error> install(const common::files::AppPaths& folders,
                                                        const std::filesystem::path& fixture, state::TaskStore& store,
                                                        render::ClipRenderQueue& queue);

 private:
  std::mutex mu_;
};

// A fresh installation under a new id: the fixture's video and manifest must be there before
// anything is written ("Sample Project resources are incomplete at <fixture>").
std::expected<state::ClipTask, common::Error> install_sample_project_from_fixture(
    const common::files::AppPaths& folders, const std::filesystem::path& fixture, state::TaskStore& store,
    render::ClipRenderQueue& queue);

// Places the fixture's "rendered/clip-002/master.mp4" as that clip's master of `local_id` and
// records it as rendered; nothing when the fixture has none.
std::expected<void, common::Error> install_bundled_render(const common::files::AppPaths& folders,
                                                          const std::filesystem::path& fixture,
                                                          const std::string& local_id, render::ClipRenderQueue& queue);

// Places one large file: kept when a regular file of the source's size is there, else whatever
// is there is removed and the target made a hard link (else a copy). `label` names the file in
// the error texts.
std::expected<void, common::Error> install_file_if_needed(const std::filesystem::path& source,
                                                          const std::filesystem::path& target, std::string_view label);

// Recursive copy; files already at the target are replaced, nothing there is removed. The
// first error ends the copy, what was copied stays.
std::expected<void, common::Error> copy_directory(const std::filesystem::path& source,
                                                  const std::filesystem::path& target);

// Points each "path" of "<task folder>/thumbnails/project-cover.json" at the copy of its image
// in that folder; nothing when there is no index.
std::expected<void, common::Error> rewrite_thumbnail_index(const std::filesystem::path& task_dir);

}  // namespace render
