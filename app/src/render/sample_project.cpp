/*
 * Turns the fixture folder into a stored, completed task, or refreshes the sample task that is
 * already stored. Installer::install holds a lock while it searches the store and then takes one
 * of two paths: reuse, or a fresh installation that places the video, copies the documents,
 * corrects the cover index, places the rendered clip and stores the task. Both paths go through
 * install_bundled_render, so the clip's file and its queue record are renewed either way. Errors
 * travel up as values, and the first one ends the work.
 */
#include "render/sample_project.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/files/quiet_files.hpp"
#include "common/json/json_reader.hpp"
#include "common/files/atomic_file.hpp"
#include "common/log/logger.hpp"
#include "common/files/paths.hpp"
#include "common/text/utf8.hpp"
#include "common/crypto/uuid.hpp"
#include "render/clip_render_job.hpp"
#include "render/clip_render_queue.hpp"
#include "state/task_store.hpp"

namespace render {

namespace fs = std::filesystem;
using state::ClipTask;

namespace {

constexpr std::string_view kCategory = "sample-project";

using common::files::errno_text;

// Besides messages, the result goes into the stored task, where usable() turns it back into a
// path, and into the cover index, whose dump() throws on text that is not valid UTF-8.
std::string text_of(const fs::path& path) { return common::text::lossy_utf8(path.native()); }

using common::files::is_file;

// A folder that already exists is a success, so callers need not look first. `message` is a prefix
// that brings its own ": ", and the system's text follows it.
std::expected<void, common::Error> make_folder(const fs::path& folder, std::string_view message) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(common::Error::failed(std::string(message) + ec.message()));
  return {};
}

// The sample task as a fresh installation stores it.
ClipTask sample_task(const std::string& local_id, const fs::path& video, const fs::path& task_dir) {
  ClipTask t;
  t.localId = local_id;
  // Installer::install recognises a sample task by this origin and the version below. If either is
  // stored differently, the next request no longer finds the task and makes another.
  t.projectOrigin = "sample";
  t.sampleVersion = kSampleVersion;
  t.hidden = false;
  t.userId = "anonymous";
  t.serverUrl = "";
  t.candidateStrategy = "auto";
  t.llmMode = "local";
  t.productionPreferences = state::ProductionPreferences{};
  t.productionPreferences.profanityFilter = false;
  t.productionPreferences.autoRender = false;
  t.sourceVideoPath = text_of(video);
  t.previewVideoPath = t.sourceVideoPath;
  t.status = "completed";
  t.progress = 1.0;
  // A fixed text, not a count: it has to be changed along with the fixture's clips.
  t.message = "2 clips ready";
  t.manifestPath = text_of(task_dir / "manifest.json");
  t.highlightScriptPath = text_of(task_dir / "highlight-script.json");
  t.videoSpecPath = text_of(task_dir / "video-spec.json");
  t.createdAt = state::now_string();
  t.updatedAt = t.createdAt;
  return t;
}

// A task worth reusing: its video and its manifest copy are still there.
bool usable(const ClipTask& task) {
  // manifestPath is optional and is tested before it is read. The highlight script and video spec
  // are not looked at, so a task without them still counts as usable.
  return is_file(fs::path(task.sourceVideoPath)) && task.manifestPath &&
         is_file(fs::path(*task.manifestPath));
}

std::expected<ClipTask, common::Error> reuse(const common::files::AppPaths& folders, const fs::path& fixture,
                                             const ClipTask& task, state::TaskStore& store,
                                             render::ClipRenderQueue& queue) {
  // The clip comes before the record, so a failure here leaves the stored task as it was.
  if (auto placed = install_bundled_render(folders, fixture, task.localId, queue); !placed) {
    return std::unexpected(placed.error());
  }
  auto stored = store.upsert_task(task);
  if (!stored) return std::unexpected(stored.error());
  queue.log().log_event("info", kCategory, "existing sample project is ready");
  return std::move(*stored);
}

// The fixture's "path" of one cover entry, moved into `thumbnails`.
void point_into(nlohmann::json& entry, const fs::path& thumbnails) {
  // Entries of another shape are left as they are and do not fail the installation.
  if (!entry.is_object()) return;
  auto path = entry.find("path");
  if (path == entry.end() || !path->is_string()) return;
  // Only the last part of the path is kept, so "/a/b/cover.jpg" becomes "<thumbnails>/cover.jpg".
  // A path ending in a slash has an empty name, and "." or ".." would lead to a folder, so those
  // entries stay unchanged.
  const fs::path name = fs::path(path->get<std::string>()).filename();
  if (name.empty() || name == "." || name == "..") return;
  *path = text_of(thumbnails / name);
}

}  // namespace

// The same version number names the video's folder in the data folder and marks the task, so
// raising kSampleVersion moves all three together.
fs::path fixture_dir(const fs::path& resource_dir) {
  return resource_dir / "sample-project" / ("v" + std::to_string(kSampleVersion));
}

std::expected<ClipTask, common::Error> Installer::install(const common::files::AppPaths& folders,
                                                          const fs::path& fixture, state::TaskStore& store,
                                                          render::ClipRenderQueue& queue) {
  // Held until the task is stored, so a waiting request then finds that task and reuses it. The
  // lock belongs to this object: callers have to share one Installer to be kept apart.
  std::lock_guard lock(mu_);
  queue.log().log_event("info", kCategory, "installation requested fixture=" + text_of(fixture));
  // Only the newest sample task of this version counts; an older intact one further down the
  // list is not looked at, and a broken newest one stays as it is.
  for (const ClipTask& task : store.tasks()) {
    // The first match ends the search, which relies on the store listing its newest tasks first.
    if (task.projectOrigin != "sample" || task.sampleVersion != kSampleVersion) continue;
    // An error from reuse() goes straight to the caller; it does not lead to a fresh installation.
    if (usable(task)) return reuse(folders, fixture, task, store, queue);
    break;
  }
  auto installed = install_sample_project_from_fixture(folders, fixture, store, queue);
  if (!installed) {
    queue.log().log_error(kCategory, "installation failed", installed.error().message());
  } else {
    queue.log().log_event("info", kCategory, "installation completed local_id=" + installed->localId);
  }
  return installed;
}

std::expected<ClipTask, common::Error> install_sample_project_from_fixture(const common::files::AppPaths& folders,
                                                                           const fs::path& fixture,
                                                                           state::TaskStore& store,
                                                                           render::ClipRenderQueue& queue) {
  if (!is_file(fixture / kFixtureVideo) || !is_file(fixture / "artifacts" / "manifest.json")) {
    return std::unexpected(common::Error::failed("Sample Project resources are incomplete at " + text_of(fixture)));
  }
  // The id names the task folder, so documents of an earlier installation are neither mixed in nor
  // overwritten.
  const std::string local_id = common::crypto::uuid_v4();
  auto data = folders.data_dir();
  if (!data) return std::unexpected(data.error());
  // The video's folder depends on the version and not on the id, so repeated installations share
  // one video file.
  const fs::path media = *data / "sample-project" / ("v" + std::to_string(kSampleVersion));
  if (auto made = make_folder(media, "Unable to create Sample Project media directory: "); !made) {
    return std::unexpected(made.error());
  }
  const fs::path video = media / kInstalledVideo;
  if (auto placed = install_file_if_needed(fixture / kFixtureVideo, video, kVideoLabel); !placed) {
    return std::unexpected(placed.error());
  }
  const fs::path task_dir = *data / "tasks" / local_id;
  if (auto copied = copy_directory(fixture / "artifacts", task_dir); !copied) return std::unexpected(copied.error());
  // Must follow the copy: the index is changed in the task folder, and the fixture keeps its own.
  if (auto rewritten = rewrite_thumbnail_index(task_dir); !rewritten) return std::unexpected(rewritten.error());
  if (auto placed = install_bundled_render(folders, fixture, local_id, queue); !placed)
    return std::unexpected(placed.error());
  auto stored = store.upsert_task(sample_task(local_id, video, task_dir));
  if (!stored) return std::unexpected(stored.error());
  return std::move(*stored);
}

std::expected<void, common::Error> install_bundled_render(const common::files::AppPaths& folders,
                                                          const fs::path& fixture, const std::string& local_id,
                                                          render::ClipRenderQueue& queue) {
  const fs::path source = fixture / "rendered" / kBundledClip / "master.mp4";
  // A fixture without a rendered clip is a success, and the queue then gets no record of one.
  if (!is_file(source)) return {};
  auto master = render::clip_render_output_path(folders, local_id, std::string(kBundledClip));
  if (!master) return std::unexpected(master.error());
  if (auto made = make_folder(master->parent_path(), "Unable to create Sample Project render directory: "); !made) {
    return std::unexpected(made.error());
  }
  // A file that was already in place also returns success here, so the queue entry below is
  // written again on every request.
  if (auto placed = install_file_if_needed(source, *master, kRenderLabel); !placed) {
    return std::unexpected(placed.error());
  }
  (void)queue.finish(local_id, std::string(kBundledClip), "ready", 1.0, text_of(*master), render::PreviewPair{},
                     std::nullopt);
  return {};
}

// The source is examined first, so an unreadable source leaves the target untouched. Content is
// not compared: a target cut short by one byte is replaced, while one of equal size with other
// bytes is kept.
std::expected<void, common::Error> install_file_if_needed(const fs::path& source, const fs::path& target,
                                                          std::string_view label) {
  const std::string name(label);
  struct stat from {};
  if (::stat(source.c_str(), &from) != 0)
    return std::unexpected(common::Error::failed("Unable to read " + name + ": " + errno_text(errno)));
  struct stat there {};
  // stat follows links, so a link to a regular file of the right size counts as in place, and a
  // link to nothing counts as absent.
  const bool present = ::stat(target.c_str(), &there) == 0;
  if (present && S_ISREG(there.st_mode) && there.st_size == from.st_size) return {};
  // Something else stands there (of another size, or a link to nothing): it goes. A folder
  // cannot be removed as a file and ends the installation.
  struct stat link {};
  // lstat sees the link itself and so catches one that leads nowhere. Left there, it would make
  // the hard link below fail because the name is taken.
  if (present || ::lstat(target.c_str(), &link) == 0) {
    // Removing the name instead of writing over the file matters when the old target is a hard
    // link: overwriting would change the data under its other name too.
    if (::unlink(target.c_str()) != 0)
      return std::unexpected(common::Error::failed("Unable to replace " + name + ": " + errno_text(errno)));
  }
  // A failure for any reason, such as two different file systems, leads to the copy, and only the
  // copy's error is reported. A linked target shares its data with the fixture, so neither may be
  // edited in place.
  if (::link(source.c_str(), target.c_str()) == 0) return {};
  std::error_code ec;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(common::Error::failed("Unable to install " + name + ": " + ec.message()));
  return {};
}

// Creates the target before reading the source, then works entry by entry and calls itself for
// folders. A source that cannot be read therefore still leaves an empty target folder.
std::expected<void, common::Error> copy_directory(const fs::path& source, const fs::path& target) {
  if (auto made = make_folder(target, "Unable to create " + text_of(target) + ": "); !made) {
    return std::unexpected(made.error());
  }
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(common::Error::failed("Unable to read " + text_of(source) + ": " + ec.message()));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(common::Error::failed(ec.message()));
    const fs::path from = it->path();
    const fs::path to = target / from.filename();
    std::error_code kind;
    // `kind` is separate so that the loop's own error is not overwritten. If the type cannot be
    // read, the entry is treated as a file and copy_file reports the problem.
    if (fs::is_directory(from, kind)) {
      if (auto copied = copy_directory(from, to); !copied) return copied;
      continue;
    }
    std::error_code copy;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, copy);
    if (copy)
      return std::unexpected(
          common::Error::failed("Unable to copy " + text_of(from) + " to " + text_of(to) + ": " + copy.message()));
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so its error
  // has to be picked up here; otherwise a partial copy would pass as complete.
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  return {};
}

std::expected<void, common::Error> rewrite_thumbnail_index(const fs::path& task_dir) {
  const fs::path thumbnails = task_dir / "thumbnails";
  const fs::path index = thumbnails / "project-cover.json";
  auto text = common::files::read_file(index);
  // An index that cannot be read is treated like one that is not there. Only text that was read
  // but is not a JSON array is an error.
  if (!text) return {};
  auto parsed = common::json::parse(*text);
  if (!parsed)
    return std::unexpected(
        common::Error::failed("Unable to read Sample Project cover index: " + parsed.error().message()));
  nlohmann::json& covers = *parsed;
  if (!covers.is_array()) {
    return std::unexpected(
        common::Error::failed("Unable to read Sample Project cover index: the index is not a JSON array"));
  }
  // Changes the parsed document in place. The images are not checked for, so an entry may name a
  // file that the fixture did not bring.
  for (auto& entry : covers) point_into(entry, thumbnails);
  // Written whole through a temporary: a crash leaves the old index or the new one.
  if (auto written = common::files::write_atomically(index, covers.dump()); !written) {
    return std::unexpected(
        common::Error::failed("Unable to update Sample Project cover index: " + written.error().message()));
  }
  return {};
}

}  // namespace render
