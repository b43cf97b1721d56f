#include "project/project_source.hpp"

#include <array>
#include <cmath>
#include <exception>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/json/json_reader.hpp"
#include "common/files/atomic_file.hpp"
#include "common/files/file_identity.hpp"
#include "common/log/logger.hpp"
#include "common/files/paths.hpp"
#include "common/text/utf8.hpp"
#include "media/kestrova_ffi.hpp"
#include "pipeline/documents/artifacts.hpp"
#include "project/task_pause_commands.hpp"
#include "project/task_services.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_pause_session.hpp"
#include "runtime/task_runner.hpp"

namespace project {

namespace fs = std::filesystem;
using state::ClipTask;

namespace {

constexpr std::string_view kNotFound = "The selected video could not be found.";
constexpr std::string_view kGenerated =
    "Choose the original video outside Kestrova's generated files. Rendered clips, previews, and temporary files "
    "cannot be used to restore a project's source.";
constexpr std::string_view kRootUnverified =
    "Could not verify the selected video's location. Choose an original video outside Kestrova's generated files.";
constexpr std::string_view kTempUnverified = "Could not verify the temporary video folder.";
constexpr std::string_view kNotVideo = "The selected file is not a readable video.";
constexpr std::string_view kInvalidPath = "The selected video's path is not valid UTF-8. Rename the file or its folder.";
constexpr std::string_view kPanicked = "Could not locate the original video. Try again.";

// Top-level folders of the temporary folders that rendering, previews and promo renders make.
constexpr std::array<std::string_view, 5> kWorkFolderPrefixes = {
    "kestrova-remotion-", "kestrova-render-audio-", "kestrova-preview-face-", "kestrova-promo-",
    "kestrova-rodavezezu-"};

std::string prefixed(std::string_view sentence) { return std::string(kPrefix) + std::string(sentence); }

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool has_work_folder_prefix(const std::string& name) {
  const std::string lower = ascii_lower(name);
  for (auto prefix : kWorkFolderPrefixes)
    if (lower.starts_with(prefix)) return true;
  return false;
}

// Refuses a file inside a top-level work folder of `temp` (a file directly in it is fine).
std::expected<void, common::Error> check_temp_work_folder(const fs::path& candidate, const fs::path& canonical_temp) {
  if (!canonical_path_is_within(candidate, canonical_temp)) return {};
  auto rel = candidate.lexically_relative(canonical_temp);
  std::vector<std::string> parts;
  for (const auto& part : rel) parts.push_back(part.native());
  if (parts.size() < 2) return {};
  if (has_work_folder_prefix(common::text::lossy_utf8(parts.front())))
    return std::unexpected(common::Error::invalid_input(prefixed(kGenerated)));
  return {};
}

std::expected<void, common::Error> check_temp_dirs(const fs::path& candidate, const std::vector<fs::path>& temps) {
  for (size_t i = 0; i < temps.size(); ++i) {
    std::error_code ec;
    auto canonical_temp = fs::canonical(temps[i], ec);
    if (ec) {
      if (i == 0) return std::unexpected(common::Error::failed(prefixed(kTempUnverified)));
      continue;  // the program's private temporary folder has not been made yet
    }
    if (auto ok = check_temp_work_folder(candidate, canonical_temp); !ok) return ok;
  }
  return {};
}

// A file under <data dir>/tasks may only be the same project's own copy in its "source" folder.
std::expected<void, common::Error> check_task_folders(const fs::path& candidate, const fs::path& data_dir,
                                                      const std::string& local_id) {
  auto in_tasks = source_is_within(candidate, data_dir / "tasks");
  if (!in_tasks) return std::unexpected(in_tasks.error());
  if (!*in_tasks) return {};
  // An id that is not one folder name cannot name the project's own folder.
  if (!common::files::is_single_component(local_id))
    return std::unexpected(common::Error::invalid_input(prefixed(kGenerated)));
  auto in_own = source_is_within(candidate, data_dir / "tasks" / local_id / "source");
  if (!in_own) return std::unexpected(in_own.error());
  if (!*in_own) return std::unexpected(common::Error::invalid_input(prefixed(kGenerated)));
  return {};
}

std::expected<void, common::Error> check_generated_roots(const fs::path& candidate, const Locations& where) {
  const std::array<fs::path, 4> roots = {where.data_dir / "rendered-clips", where.data_dir / "roda-vezezu",
                                         where.data_dir / "preview-renders", where.task_temp_root};
  for (const auto& root : roots) {
    auto within = source_is_within(candidate, root);
    if (!within) return std::unexpected(within.error());
    if (*within) return std::unexpected(common::Error::invalid_input(prefixed(kGenerated)));
  }
  return {};
}

bool is_positive_finite(double value) { return std::isfinite(value) && value > 0; }

std::optional<double> manifest_duration(const fs::path& manifest) {
  auto text = common::files::read_file(manifest);
  if (!text) return std::nullopt;
  return duration_in_manifest(*text);
}

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// The probed duration when the file is a readable video with a picture; none otherwise.
std::optional<double> probed_video_duration(const fs::path& video) {
  auto info = media::probe_media(video);
  if (!info) return std::nullopt;
  if (info->width <= 0 || info->height <= 0 || !is_positive_finite(info->duration_sec)) return std::nullopt;
  return info->duration_sec;
}

// A project's analysis of one recording does not serve another of the same length: its
// highlights would be cut at the old times. The analysis is marked for a new run (Continue
// analyses the located video afresh) and its documents are no longer offered.
void mark_for_another_recording(ClipTask& t, const std::string& new_path) {
  t.status = "interrupted";
  t.progress = 0;
  t.message = fs::path(new_path).filename().string() + std::string(kAnotherRecording);
  t.error.reset();
  t.manifestPath.reset();
  t.highlightScriptPath.reset();
  t.editingScriptPath.reset();
  t.videoSpecPath.reset();
  t.editProjectPath.reset();
  t.editedVideoSpecPath.reset();
}

// What the guarded step of the relink sees of the store, the queue, imports and renders.
class RelinkView : public runtime::PauseWorkView {
 public:
  RelinkView(const project::TaskServices& services, const project::PauseHooks& hooks, std::string new_path,
             common::files::FileIdentity identity)
      : s_(services), hooks_(hooks), new_path_(std::move(new_path)), identity_(std::move(identity)) {}

  std::optional<TaskFacts> task(const std::string& id) override {
    auto t = s_.store->task(id);
    if (!t) return std::nullopt;
    return facts(*t);
  }
  std::vector<TaskFacts> tasks() override {
    std::vector<TaskFacts> out;
    for (const auto& t : s_.store->tasks()) out.push_back(facts(t));
    return out;
  }
  std::vector<std::string> queue_ordered_task_ids() override { return s_.queue->ordered_task_ids(); }
  bool queue_active_or_pending(const std::string& id) override { return s_.queue->is_active_or_pending(id); }
  std::optional<state::ClipTask> queue_copy_source(const std::string& id) override {
    auto sources = s_.queue->copy_sources();
    auto it = sources.find(id);
    if (it == sources.end()) return std::nullopt;
    return it->second;
  }
  bool import_running(const std::string& id) override { return hooks_.import_running && hooks_.import_running(id); }
  bool import_waiting_handover(const std::string&) override { return false; }
  bool render_items_pending(const std::string& id) override {
    return hooks_.render_items_pending && hooks_.render_items_pending(id);
  }
  bool render_active(const std::string& id) override { return hooks_.render_running && hooks_.render_running(id); }
  std::optional<double> expected_duration(const std::string& id) override {
    auto t = s_.store->task(id);
    if (!t) return std::nullopt;
    return project::expected_duration(*t);
  }
  std::expected<void, common::Error> ensure_recoverable_source_location(const fs::path& video,
                                                                        const std::string& id) override {
    auto recoverable = project::ensure_recoverable_source_location(s_.rt->app_paths, video, id);
    if (!recoverable) return std::unexpected(recoverable.error());
    return {};
  }
  std::expected<std::optional<std::string>, common::Error> relink_source(const std::string& id, const fs::path&,
                                                                         double duration_sec) override {
    auto work = runtime::task_work_dir(s_.rt->app_paths, id);
    if (!work) return std::unexpected(work.error());
    another_recording_ = common::files::analysed_recording(*work, identity_) == common::files::RecordingMatch::kOther;
    // Marked before the task changes: a crash between the two still analyses afresh.
    if (another_recording_)
      if (auto marked = pipeline::documents::request_reanalysis(*work); !marked) return std::unexpected(marked.error());
    auto updated = s_.store->update_task(id, [&](ClipTask& t) {
      if (t.previewVideoPath == t.sourceVideoPath || !is_regular_file(t.previewVideoPath))
        t.previewVideoPath = new_path_;
      t.sourceVideoPath = new_path_;
      t.sourceDurationSec = duration_sec;
      if (another_recording_) mark_for_another_recording(t, new_path_);
    });
    if (!updated) return std::unexpected(updated.error());
    if (!*updated) return std::optional<std::string>{};
    updated_ = **updated;
    return state::write_task(**updated, false);
  }

  const std::optional<ClipTask>& updated() const { return updated_; }
  // The located video is not the recording the project's analysis was made from.
  bool another_recording() const { return another_recording_; }

 private:
  static TaskFacts facts(const ClipTask& t) {
    return {t.localId, t.status, t.llmMode, t.createdAt, t.sourceVideoPath, t.urlImport.has_value()};
  }

  const project::TaskServices& s_;
  const project::PauseHooks& hooks_;
  // The path exactly as the page sent it (not canonicalised).
  std::string new_path_;
  common::files::FileIdentity identity_;  // of the located video, read before the locks
  std::optional<ClipTask> updated_;
  bool another_recording_ = false;
};

// The checks that need no lock: the file, its location and the probe. The probed duration.
std::expected<double, common::Error> check_chosen_file(const common::files::AppPaths& folders, const std::string& path,
                                                       const std::string& local_id) {
  if (!common::text::is_valid_utf8(path)) return std::unexpected(common::Error::invalid_input(prefixed(kInvalidPath)));
  if (!is_regular_file(path)) return std::unexpected(common::Error::not_found(prefixed(kNotFound)));
  if (auto ok = ensure_recoverable_source_location(folders, path, local_id); !ok) return std::unexpected(ok.error());
  auto duration = probed_video_duration(path);
  if (!duration) return std::unexpected(common::Error::invalid_input(prefixed(kNotVideo)));
  return *duration;
}

std::expected<ClipTask, common::Error> relink_body(const project::TaskServices& s, const project::PauseHooks& hooks,
                                                   const std::string& local_id, const std::string& path) {
  auto duration = check_chosen_file(s.rt->app_paths, path, local_id);
  if (!duration) return std::unexpected(duration.error());
  auto identity = common::files::identity_of(path);
  if (!identity) return std::unexpected(common::Error::invalid_input(prefixed(kNotVideo)));
  auto operation = s.rt->pause.lock_operation();
  if (!operation) return std::unexpected(operation.error());
  RelinkView view(s, hooks, path, std::move(*identity));
  auto relinked = runtime::with_exclusive_admission(s.rt->pause, view, *s.running, local_id, *duration, path);
  if (!relinked) return std::unexpected(relinked.error());
  if (!view.updated()) return std::unexpected(common::Error::not_found(prefixed("This project no longer exists.")));
  s.log().log_event("info", "project-source", "original video located local_id=" + local_id);
  if (view.another_recording())
    s.log().log_event("warn", "project-source",
                      "the located video is another recording than the one analysed; its analysis runs again "
                      "local_id=" +
                          local_id);
  if (s.emit) s.emit(std::string(kUpdatedEvent), state::task_to_value(*view.updated()));
  return *view.updated();
}

}  // namespace

std::expected<Locations, common::Error> current_locations(const common::files::AppPaths& folders) {
  auto data = folders.data_dir();
  if (!data) return std::unexpected(data.error());
  Locations where{*data, {}, {}};
  // Any valid id names the layout: <temporary folder>/Kestrova/tasks/<id>.
  if (auto task_temp = runtime::task_temp_dir(folders, "x")) {
    where.task_temp_root = task_temp->parent_path().parent_path();
    where.temp_dirs.push_back(where.task_temp_root.parent_path());
  }
  // The system's temporary folder as the process reports it; when it reports none, the
  // empty path fails the check with "Could not verify the temporary video folder."
  std::error_code ec;
  auto system_temp = fs::temp_directory_path(ec);
  where.temp_dirs.insert(where.temp_dirs.begin(), ec ? fs::path() : system_temp);
  return where;
}

std::expected<void, common::Error> ensure_recoverable_source_location(const common::files::AppPaths& folders,
                                                                      const fs::path& chosen,
                                                                      const std::string& local_id) {
  std::error_code ec;
  auto candidate = fs::canonical(chosen, ec);
  if (ec) return std::unexpected(common::Error::not_found(prefixed(kNotFound)));
  auto where = current_locations(folders);
  if (!where) return std::unexpected(where.error());
  return ensure_recoverable_source_location(candidate, local_id, *where);
}

std::expected<void, common::Error> ensure_recoverable_source_location(const fs::path& chosen,
                                                                      const std::string& local_id,
                                                                      const Locations& where) {
  std::error_code ec;
  auto candidate = fs::canonical(chosen, ec);
  if (ec) return std::unexpected(common::Error::not_found(prefixed(kNotFound)));
  if (auto ok = check_generated_roots(candidate, where); !ok) return ok;
  if (auto ok = check_task_folders(candidate, where.data_dir, local_id); !ok) return ok;
  return check_temp_dirs(candidate, where.temp_dirs);
}

std::expected<bool, common::Error> source_is_within(const fs::path& candidate, const fs::path& root) {
  if (root.empty()) return false;
  std::error_code ec;
  auto canonical_root = fs::canonical(root, ec);
  if (ec == std::errc::no_such_file_or_directory) return false;
  if (ec) return std::unexpected(common::Error::failed(prefixed(kRootUnverified)));
  return canonical_path_is_within(candidate, canonical_root);
}

bool canonical_path_is_within(const fs::path& candidate, const fs::path& root) {
  auto c = candidate.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (c == candidate.end() || c->native() != r->native()) return false;
  }
  return true;
}

std::optional<double> expected_duration(const ClipTask& task) {
  if (task.sourceDurationSec && is_positive_finite(*task.sourceDurationSec)) return task.sourceDurationSec;
  if (task.manifestPath) return manifest_duration(*task.manifestPath);
  return std::nullopt;
}

std::optional<double> duration_in_manifest(std::string_view text) {
  auto doc = common::json::parse_or_discarded<nlohmann::json>(text);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("duration_sec");
  if (it == doc.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  if (!is_positive_finite(value)) return std::nullopt;
  return value;
}

std::expected<ClipTask, common::Error> relink_task_source(const std::shared_ptr<project::TaskServices>& services,
                                                          const project::PauseHooks& hooks, const std::string& local_id,
                                                          const std::string& source_video_path) {
  try {
    return relink_body(*services, hooks, local_id, source_video_path);
  } catch (const std::exception&) {
    return std::unexpected(common::Error::failed(prefixed(kPanicked)));
  }
}

}  // namespace project
