/*
 * Creates, resumes, reanalyzes, copies and deletes local video projects, each held as one ClipTask
 * record in the store and worked on through PipelineJob entries in a queue. Starting, resuming,
 * reanalyzing and copying share one order: pass the pause gate, check the input, settle
 * configuration and folders, write the record, and only then queue the job. Deletion runs the
 * other way: stop the work, wait until it has ended, remove files, and drop the record last.
 * TaskServices carries the shared store, queue, cancel words and optional hooks, and expected
 * failures come back as common::Error values. Two batch functions requeue tasks left interrupted
 * or waiting for models, and one marks running tasks as interrupted before the application exits.
 */
#include "project/task_lifecycle.hpp"

#include <chrono>
#include <set>
#include <system_error>
#include <thread>

#include "common/files/quiet_files.hpp"
#include "common/log/logger.hpp"
#include "common/files/paths.hpp"
#include "common/files/storage_ids.hpp"
#include "common/text/text.hpp"
#include "common/time_util.hpp"
#include "common/text/utf8.hpp"
#include "common/crypto/uuid.hpp"
#include "pipeline/analysis/source_check.hpp"
#include "pipeline/documents/artifacts.hpp"
#include "project/task_progress.hpp"
#include "project/task_queue_front.hpp"
#include "project/task_recovery.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_pause.hpp"
#include "runtime/task_runner.hpp"
#include "service/config_commands.hpp"

namespace project {

namespace fs = std::filesystem;
using project::PipelineJob;
using project::PipelineJobKind;
using state::ClipTask;

namespace {

using Services = std::shared_ptr<TaskServices>;
template <class T>
using Result = std::expected<T, common::Error>;

// Time between two looks at running work while a deletion waits. It also sets how often the stop
// request to the project's renders is repeated.
constexpr auto kDeletePoll = std::chrono::milliseconds(50);

using common::unix_seconds_text;

using common::files::is_file;

// Gives -1 for a character that is no hex digit, on which uuid_digits rejects the whole text; 'b'
// and 'B' both give 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 32 hex digits of a UUID in one of its standard spellings, lowercased; none otherwise.
std::optional<std::string> uuid_digits(std::string_view text) {
  // The prefix has 9 characters and matches in any letter case. The rest goes through the length
  // checks below, so a 45-character URN ends up as the 36-character form.
  if (text.size() >= 9 && common::text::to_lower_ascii(text.substr(0, 9)) == "urn:uuid:") text.remove_prefix(9);
  // Braces are taken only around the hyphenated form (36 + 2 = 38). 32 bare digits in braces make
  // 34 characters and are rejected further down.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string digits;
  if (text.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Rejects in both directions: a missing dash at 8, 13, 18 or 23, and a dash anywhere else.
      // What passes leaves 36 - 4 = 32 characters.
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = std::string(text);
  } else {
    return std::nullopt;
  }
  // Both branches deliver 32 characters that may still be anything. Checking and lowercasing them
  // here makes differently written forms of one UUID end as the same ID.
  for (char& c : digits) {
    const int v = hex_value(c);
    if (v < 0) return std::nullopt;
    c = "0123456789abcdef"[v];
  }
  return digits;
}

// Expects the 32 digits from uuid_digits and groups them 8-4-4-4-12. A string shorter than 20
// characters would make substr throw.
std::string hyphenated(const std::string& d) {
  return d.substr(0, 8) + "-" + d.substr(8, 4) + "-" + d.substr(12, 4) + "-" + d.substr(16, 4) + "-" + d.substr(20);
}

// Takes the path still wrapped in its result, so a failed path lookup passes through with its own
// error. A folder that already exists counts as success, and missing parents are created too.
Result<fs::path> make_folder(const std::expected<fs::path, common::Error>& folder) {
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  return *folder;
}

// The task's work folder, created.
Result<fs::path> work_folder(const common::files::AppPaths& folders, const std::string& id) {
  return make_folder(runtime::task_work_dir(folders, id));
}

// Counts waiting jobs as well as active ones, so a task already in the queue is not queued a
// second time. The check of the same name in delete_body leaves waiting jobs out.
bool busy(const TaskServices& s, const std::string& id) {
  return s.running->is_running(id) || s.queue->is_active_or_pending(id);
}

// `source` is the record of the project being copied and is given for Copy jobs; the other kinds
// leave copy_source empty.
PipelineJob make_job(const ClipTask& task, state::AppConfig config, const fs::path& work_dir, PipelineJobKind kind,
                     std::optional<ClipTask> source = std::nullopt) {
  PipelineJob job;
  job.task = task;
  job.config = std::move(config);
  job.copy_source = std::move(source);
  job.task_id = task.localId;
  job.work_dir = work_dir.string();
  job.kind = kind;
  return job;
}

// An empty callback means there is nothing to apply and counts as success. Otherwise the callback
// changes `config` in place, so call this before the configuration is handed to a job.
Result<void> apply(const ApplyCredentials& apply_credentials, state::AppConfig& config) {
  if (!apply_credentials) return {};
  if (auto applied = apply_credentials(config); !applied) return std::unexpected(applied.error());
  return {};
}

using common::files::extension_text;

using common::files::file_size_or_zero;

// The folders of a new task and its preview path; the webview may read the source.
Result<fs::path> prepare_new_task_folders(const TaskServices& s, const std::string& id, const fs::path& source,
                                          fs::path& work_dir) {
  const common::files::AppPaths& folders = s.rt->app_paths;
  auto work = work_folder(folders, id);
  if (!work) return std::unexpected(work.error());
  work_dir = *work;
  // Without the hook the step is skipped. A refusal ends the call after the work folder was made
  // but before the caller stores a record.
  if (s.allow_asset)
    if (auto allowed = s.allow_asset(source); !allowed) return std::unexpected(allowed.error());
  auto temp = make_folder(runtime::task_temp_dir(folders, id));
  if (!temp) return std::unexpected(temp.error());
  // Only the path is settled here; the preview file itself is not created.
  return *temp / "preview.mp4";
}

// A fresh project record in "queued" with "Task created", its settings from `config`.
ClipTask new_queued_task(const std::string& id, const state::AppConfig& config, const std::string& source,
                         const fs::path& preview) {
  ClipTask task;
  task.localId = id;
  task.userId = config.userId;
  task.serverUrl = config.serverUrl;
  task.candidateStrategy = config.candidateStrategy;
  task.llmMode = config.recognitionMode;
  task.sourceVideoPath = source;
  task.previewVideoPath = preview.string();
  task.status = "queued";
  task.progress = 0;
  task.message = "Task created";
  task.createdAt = unix_seconds_text();
  // Taken from createdAt instead of reading the clock again, so a fresh record has two equal
  // stamps even if a second passes in between.
  task.updatedAt = task.createdAt;
  return task;
}

// Reads the record back because the queued job may already have changed it. If it has gone from
// the store meanwhile, the caller still gets the record as it was built.
ClipTask stored_or(const TaskServices& s, const ClipTask& built) {
  return s.store->task(built.localId).value_or(built);
}

// Start and copy call this once the record is stored and before its job is queued. Resume and
// reanalysis do not report a submission.
void report_submitted(const TaskServices& s, const state::AppConfig& config, const ClipTask& task,
                      const std::string& token) {
  if (s.life) s.life->submitted(config, task, token);
}

// Requeue's shared checks and effective configuration (resume steps 6 to 8).
Result<state::AppConfig> requeue_config(const TaskServices& s, const ClipTask& task,
                                        const ApplyCredentials& apply_credentials) {
  // Comes before any change to the record, so a refused request leaves the task as it was.
  if (busy(s, task.localId)) return std::unexpected(common::Error::busy("Task is already running"));
  auto config = task_runtime_config(s.store->config_or_defaults(), task);
  if (!config) return config;
  // Credentials go on after the task's own configuration is worked out, so that step cannot
  // overwrite them.
  if (auto applied = apply(apply_credentials, *config); !applied) return std::unexpected(applied.error());
  return config;
}

// A field the caller left empty keeps the value already in the record; it does not clear it.
void apply_extras(ClipTask& t, const RequeueExtras& extras) {
  if (extras.usageReservationKey) t.usageReservationKey = extras.usageReservationKey;
  if (extras.sourceDurationSec) t.sourceDurationSec = extras.sourceDurationSec;
}

// Whether two paths name one file: canonical paths when both resolve, else as given.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  auto ca = fs::canonical(a, ea);
  auto cb = fs::canonical(b, eb);
  // canonical fails for a path that does not exist. The fallback then compares spelling only:
  // "a/../b.mp4" equals "b.mp4", but links are not followed.
  if (!ea && !eb) return ca == cb;
  return a.lexically_normal() == b.lexically_normal();
}

// Whether `path` resolves to a place strictly inside `root`.
bool inside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  // weakly_canonical also accepts a path whose last parts do not exist, so a missing file can
  // still be placed.
  auto canonical_root = fs::weakly_canonical(root, ec);
  if (ec) return false;
  auto canonical = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto rel = canonical.lexically_relative(canonical_root);
  // With root /data, the path /data/x/a.mp4 gives "x/a.mp4" and passes; /other/a.mp4 gives
  // "../other/a.mp4" and /data itself gives ".", which both fail. An empty result means no
  // relative path exists, as between two drives.
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// A path as a key for comparing files by name: its folder resolved, its last component kept
// (so a link is the link, not what it points to).
fs::path name_key(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec).lexically_normal();
  if (ec) return path.lexically_normal();
  // If /data/link points to /videos, then /data/link/a.mp4 becomes /videos/a.mp4. Were a.mp4
  // itself a link, its name would stay as it is.
  fs::path folder = fs::weakly_canonical(absolute.parent_path(), ec);
  return ec ? absolute : folder / absolute.filename();
}

// The videos other stored projects name as their source or final video: deleting a project
// never removes them, wherever they lie.
struct KeptFiles {
  struct Entry {
    // Built by name_key. A path looked up against it needs its folder resolved the same way, or
    // equal files would not match.
    fs::path key;
    std::string owner;  // the project that names it
  };
  std::vector<Entry> entries;
  common::log::LogSink log;  // where a kept file is noted

  static KeptFiles of_others(const ClipTask& task, const Tasks& stored, const common::log::LogSink& log) {
    KeptFiles kept;
    kept.log = log;
    for (const auto& other : stored) {
      // The project being deleted must not protect its own files. Hidden projects do count, as
      // only the ID is compared.
      if (other.localId == task.localId) continue;
      for (const auto& path : {std::optional<std::string>(other.sourceVideoPath), other.finalVideoPath}) {
        // The final video is optional, and a blank entry names no file; turned into a key it could
        // match a folder by accident.
        if (!path || common::text::is_blank(*path)) continue;
        kept.entries.push_back({name_key(common::text::trimmed(*path)), other.localId});
      }
    }
    return kept;
  }
  // The project that names the file at `key`.
  std::optional<std::string> owner_of(const fs::path& key) const {
    // The first match is enough: one project naming the file keeps it, even when several do.
    for (const auto& e : entries)
      if (e.key == key) return e.owner;
    return std::nullopt;
  }
  // Whether a kept file lies inside the folder `key`.
  bool any_inside(const fs::path& key) const {
    for (const auto& e : entries) {
      // The same test as in `inside`, but on keys that are already resolved, so no file system
      // access is needed. A key equal to the folder gives "." and does not count.
      auto rel = e.key.lexically_relative(key);
      if (!rel.empty() && *rel.begin() != ".." && rel != ".") return true;
    }
    return false;
  }
};

void log_kept(const KeptFiles& kept, const ClipTask& task, const fs::path& path, const std::string& owner) {
  kept.log.log_event("info", "task",
                     "delete local project local_id=" + task.localId + " kept " + path.string() +
                         ": project local_id=" + owner + " uses it");
}

Result<void> removal_failed(const fs::path& path, const std::error_code& ec) {
  return std::unexpected(
      common::Error::failed("Failed to remove project artifacts at " + path.string() + ": " + ec.message()));
}

// Removes the folder's content except the kept files and the folders that lead to them.
Result<void> prune_folder(const ClipTask& task, const fs::path& folder, const KeptFiles& kept) {
  std::error_code ec;
  // The entries are collected before any is removed, so that deleting does not disturb the
  // directory listing while it is being read.
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(folder, ec)) entries.push_back(entry.path());
  if (ec) return removal_failed(folder, ec);
  for (const auto& entry : entries) {
    // `folder` arrives resolved from remove_folder, so adding the plain file name gives the same
    // form as the stored keys.
    const fs::path key = folder / entry.filename();
    if (auto owner = kept.owner_of(key)) {
      log_kept(kept, task, entry, *owner);
      continue;
    }
    // symlink_status does not follow links, so a linked folder is not entered. It falls through to
    // remove_all, which removes the link and leaves its target alone.
    if (fs::is_directory(fs::symlink_status(entry, ec)) && kept.any_inside(key)) {
      if (auto pruned = prune_folder(task, key, kept); !pruned) return pruned;
      // The folder itself has to stay, because a kept file lies somewhere below it.
      continue;
    }
    fs::remove_all(entry, ec);
    if (ec) return removal_failed(entry, ec);
  }
  return {};
}

// Removes a project folder with all its content, but for the files other projects name.
Result<void> remove_folder(const ClipTask& task, const fs::path& folder, const KeptFiles& kept) {
  std::error_code ec;
  // A folder that does not exist, or a link standing in its place, counts as nothing to remove, so
  // a deletion can be repeated after it stopped halfway.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return {};
  const fs::path key = fs::canonical(folder, ec);
  // The resolved path is needed for the comparison: with a link higher up, the path as spelled
  // would not match the kept keys. Folders without a kept file take the short way and go as a
  // whole.
  if (!ec && kept.any_inside(key)) return prune_folder(task, key, kept);
  fs::remove_all(folder, ec);
  if (ec) return removal_failed(folder, ec);
  return {};
}

// A copy gets its own name of a source that lies in a project's folders (the original's work
// folder, a rendered clip), so that deleting that project leaves the copy whole: a hard link
// in "<copy's work folder>/source/", or a copy of the file where no link can be made.
Result<fs::path> own_source_video(const common::files::AppPaths& folders, const fs::path& source,
                                  const std::string& copy_id, const fs::path& work_dir,
                                  const common::log::LogSink& log) {
  const auto owner = runtime::task_folder_owner(folders, source);
  // A source outside the project folders, or already in the copy's own folder, is used where it
  // lies; no deletion of another project takes it away with its folders.
  if (!owner || *owner == copy_id) return source;
  const fs::path own = work_dir / "source" / source.filename();
  std::error_code ec;
  fs::create_directories(own.parent_path(), ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  // A file left from an earlier copy under the same ID would make create_hard_link fail. That
  // there is usually none is fine, since remove does not treat a missing file as an error.
  fs::remove(own, ec);
  fs::create_hard_link(source, own, ec);
  // Hard links work only within one file system and not on every kind of it. The copy costs time
  // and disk space but gives the same independence.
  if (ec) {
    log.log_event("info", "task", "copy task source cannot be linked, copying it: " + ec.message());
    fs::copy_file(source, own, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(common::Error::failed(ec.message()));
  }
  return own;
}

// A hook that is not set counts as no activity, so the wait in delete_body does not depend on it.
bool project_active(const TaskServices& s, const std::string& id) {
  return (s.project_renders_active && s.project_renders_active(id)) || (s.import_active && s.import_active(id));
}

// The deletion body: stops the project's renders, waits for its work to end, then removes what
// belongs to it. From the start until the record is gone the project is marked as being
// removed, so exports, thumbnails and covers of it refuse to start, and the ones already running
// are waited for; none of its clip renders starts, and its running render is cancelled (also
// one that started as the deletion began: the wait cancels until no render of it is left).
Result<Tasks> delete_body(const Services& s, const ClipTask& task, bool was_running) {
  const common::files::AppPaths& folders = s->rt->app_paths;
  const std::string& id = task.localId;
  auto removal = s->rt->activities.begin_removal(id);
  // Kept in a local so that the hold lasts until the function returns, on the error paths as well.
  // Without the hook it is null.
  const std::shared_ptr<void> renders_held = s->hold_project_renders ? s->hold_project_renders(id) : nullptr;
  // Jobs still waiting in the queue are not looked at, because delete_local_project has taken the
  // task's pending job out before this runs.
  auto busy = [&] {
    return s->running->is_running(id) || s->queue->is_active(id) || project_active(*s, id) ||
           s->rt->activities.active_count(id) != 0;
  };
  (void)was_running;  // a stopped job still shows in `busy` until its thread has ended
  // The cancel word tells a render stopped here from a failed one (it is recorded as interrupted).
  s->rt->cancels.request_cancel(id, true);
  // No file may go while something can still read or write it, so the loop ends only when runner,
  // queue, renders, import and registered activities all report nothing for this project.
  while (busy()) {
    if (project_active(*s, id)) (void)s->rt->workers.terminate_owned(id);
    std::this_thread::sleep_for(kDeletePoll);
  }
  // Cleared after the wait; clearing it earlier could let work that is still running miss the
  // request.
  s->rt->cancels.clear(id);
  // Renders go first, then files, then the record. A step that fails returns with the record still
  // stored, so the project stays listed and can be deleted again.
  if (s->remove_project_renders)
    if (auto removed = s->remove_project_renders(id); !removed) return std::unexpected(removed.error());
  if (auto removed = delete_project_artifacts(folders, task, s->store->tasks(), s->log()); !removed)
    return std::unexpected(removed.error());
  if (auto removed = s->store->remove_task(id); !removed) return std::unexpected(removed.error());
  s->log().log_event(
      "info", "task",
      "deleted local project local_id=" + id +
          (task.projectOrigin == "url_import" ? "; downloaded source removed" : "; source video preserved"));
  return s->store->tasks();
}

}  // namespace

// Allows logging through services that have no runtime set, where using `rt` directly would
// dereference null.
common::log::LogSink TaskServices::log() const { return rt ? rt->log_sink() : common::log::LogSink(); }

// A missing or blank ID gets a new random one. A given ID must be a UUID and comes back lowercase
// with hyphens, so a client sending 32 uppercase digits reaches the same record as one sending the
// hyphenated form.
std::expected<std::string, common::Error> settle_task_id(const std::optional<std::string>& given) {
  const std::string id = given ? common::text::trimmed(*given) : "";
  if (id.empty()) return common::crypto::uuid_v4();
  auto digits = uuid_digits(id);
  if (!digits) return std::unexpected(common::Error::invalid_input("Invalid local task ID"));
  return hyphenated(*digits);
}

Result<ClipTask> start_task(const Services& s, const StartTask& request, const ApplyCredentials& apply_credentials,
                            const std::string& access_token) {
  // Held until the function returns, so the admission spans the checks, the stored record and the
  // queueing.
  auto admission = s->rt->pause.admit();
  if (!admission) return std::unexpected(admission.error());
  state::AppConfig config = s->store->config_or_defaults();
  // Changes this call's configuration only; the settings in the store are not written.
  if (request.recognitionMode) config.recognitionMode = service::normalize_recognition_mode(*request.recognitionMode);
  if (auto applied = apply(apply_credentials, config); !applied) return std::unexpected(applied.error());
  const fs::path source = request.sourceVideoPath;
  if (!is_file(source)) return std::unexpected(common::Error::invalid_input("Select a valid video file"));
  // Only a video becomes a project (and is then served to the page).
  if (auto video = pipeline::analysis::probe_source_video(source, s->log()); !video)
    return std::unexpected(video.error());
  auto id = settle_task_id(request.localId);
  if (!id) return std::unexpected(id.error());
  // The admission above is general. Whether this one task is paused can be asked only now that its
  // ID is settled.
  if (s->rt->pause.is_task_paused(*id))
    return std::unexpected(common::Error::paused(std::string(runtime::kTaskPaused)));
  // An import attempt must still be valid for this ID, and without a validator it counts as
  // inactive. The check stands before the folders and the record, so a stale attempt creates
  // neither.
  if (request.urlImportAttemptId) {
    if (!s->validate_import_handoff)
      return std::unexpected(
          common::Error::failed("This imported video's automatic analysis attempt is no longer active."));
    if (auto valid = s->validate_import_handoff(*id, *request.urlImportAttemptId); !valid)
      return std::unexpected(valid.error());
  }
  s->log().log_event("info", "task",
                     "start task local_id=" + *id + " user_id=" + config.userId +
                         " mode=" + config.recognitionMode.text() + " source_ext=" + extension_text(source) +
                         " source_size_bytes=" + std::to_string(file_size_or_zero(source)));
  // Read before the upsert, because the new record takes its place and the origin and creation
  // time would be lost.
  auto existing = s->store->task(*id);
  fs::path work_dir;
  auto preview = prepare_new_task_folders(*s, *id, source, work_dir);
  if (!preview) return std::unexpected(preview.error());
  ClipTask task = new_queued_task(*id, config, request.sourceVideoPath, *preview);
  task.usageReservationKey = request.usageReservationKey;
  task.sourceDurationSec = request.sourceDurationSec;
  task.productionPreferences = request.productionPreferences;
  // Starting with a known ID restarts that project. Its origin, sample version and creation time
  // carry over, while status, progress and the rest begin anew.
  if (existing) {
    task.projectOrigin = existing->projectOrigin;
    task.sampleVersion = existing->sampleVersion;
    task.createdAt = existing->createdAt;
  }
  // The record has to exist before the job is queued, since a job may start at once and its
  // updates look the task up by ID.
  auto stored = s->store->upsert_task(task);
  if (!stored) return std::unexpected(stored.error());
  report_submitted(*s, config, task, access_token);
  (void)enqueue_pipeline_job(s, make_job(task, config, work_dir, PipelineJobKind::Analysis));
  // Done last, so the error returns above leave the handoff as it was. The result is ignored
  // because the task is already stored.
  if (s->clear_import_handoff) (void)s->clear_import_handoff(*id);
  return stored_or(*s, task);
}

Result<ClipTask> resume_task(const Services& s, const std::string& local_id, const ApplyCredentials& apply_credentials,
                             const RequeueExtras& extras) {
  const common::files::AppPaths& folders = s->rt->app_paths;
  const std::string id = common::text::trimmed(local_id);
  // Asks by task ID, which start_task cannot do at this point because its ID is not settled yet.
  auto admission = s->rt->pause.admit_task(id);
  if (!admission) return std::unexpected(admission.error());
  auto task = s->store->task(id);
  if (!task) return std::unexpected(common::Error::not_found("Task not found"));
  // Tested separately from the general state check so that the caller gets a specific message.
  if (task->status == "completed") return std::unexpected(common::Error::failed("Task already completed"));
  if (!runtime::can_manual_resume(task->status))
    return std::unexpected(common::Error::failed("Task cannot continue in its current state"));
  if (!is_file(task->sourceVideoPath))
    return std::unexpected(common::Error::not_found("Source video file not found; cannot resume task"));
  // Runs before the record is touched: a busy task or an unusable configuration must not leave it
  // "queued" with no new job behind it.
  auto config = requeue_config(*s, *task, apply_credentials);
  if (!config) return std::unexpected(config.error());
  auto work_dir = runtime::task_work_dir(folders, id);
  if (!work_dir) return std::unexpected(work_dir.error());
  s->log().log_event("info", "task", "resume task local_id=" + id);
  if (auto made = make_folder(work_dir); !made) return std::unexpected(made.error());
  // Progress is left as it stands, unlike in reanalyze_task, which sets it back to 0. The old
  // error is cleared so it does not show beside the new status.
  auto updated = s->store->update_task(id, [&](ClipTask& t) {
    t.status = "queued";
    t.message = "Preparing to resume task";
    t.error.reset();
    apply_extras(t, extras);
    t.updatedAt = unix_seconds_text();
  });
  if (!updated) return std::unexpected(updated.error());
  // The outer result reports a store failure; the inner one is empty when no record has this ID,
  // for example because it was deleted after the read above.
  if (!*updated) return std::unexpected(common::Error::not_found("Task not found"));
  (void)enqueue_pipeline_job(s, make_job(**updated, *config, *work_dir, PipelineJobKind::Analysis));
  return stored_or(*s, **updated);
}

Result<ClipTask> reanalyze_task(const Services& s, const std::string& job_id, const ApplyCredentials& apply_credentials,
                                const RequeueExtras& extras) {
  const common::files::AppPaths& folders = s->rt->app_paths;
  const std::string job = common::text::trimmed(job_id);
  if (job.empty()) return std::unexpected(common::Error::invalid_input("Missing job_id"));
  std::optional<ClipTask> found;
  // The caller knows the project by its server job ID, so the records are searched and the first
  // match is taken. From here on the local ID is used for folders, queue and store.
  for (const auto& t : s->store->tasks())
    if (t.serverJobId == job) {
      found = t;
      break;
    }
  if (!found) return std::unexpected(common::Error::not_found("No local record for this task; cannot reanalyze"));
  const std::string id = found->localId;
  auto admission = s->rt->pause.admit_task(id);
  if (!admission) return std::unexpected(admission.error());
  // Checked here so that a running task is refused before its folder is touched; requeue_config
  // checks again after the folder is made.
  if (busy(*s, id)) return std::unexpected(common::Error::busy("Task is already running"));
  auto work_dir = runtime::task_work_dir(folders, id);
  if (!work_dir) return std::unexpected(work_dir.error());
  s->log().log_event("info", "task", "reanalyze task local_id=" + id + " job_id=" + job);
  if (auto made = make_folder(work_dir); !made) return std::unexpected(made.error());
  auto config = requeue_config(*s, *found, apply_credentials);
  if (!config) return std::unexpected(config.error());
  // Written after the configuration checks, so a refused request leaves none behind, and before
  // the job is queued, so it is in place when the job starts.
  if (auto marked = pipeline::documents::request_reanalysis(*work_dir); !marked) return std::unexpected(marked.error());
  auto updated = s->store->update_task(id, [&](ClipTask& t) {
    t.status = "queued";
    t.progress = 0;
    t.message = "Preparing to reanalyze";
    t.error.reset();
    apply_extras(t, extras);
    t.updatedAt = unix_seconds_text();
  });
  if (!updated) return std::unexpected(updated.error());
  // The job gets the record as it now stands. This read also catches an update that found no
  // record, which resume_task sees from the inner optional.
  auto task = s->store->task(id);
  if (!task) return std::unexpected(common::Error::not_found("Task not found"));
  (void)enqueue_pipeline_job(s, make_job(*task, *config, *work_dir, PipelineJobKind::Reanalysis));
  return stored_or(*s, *task);
}

Result<ClipTask> copy_task_with_strategy(const Services& s, const CopyTask& request,
                                         const ApplyCredentials& apply_credentials, const std::string& access_token) {
  const common::files::AppPaths& folders = s->rt->app_paths;
  auto admission = s->rt->pause.admit();
  if (!admission) return std::unexpected(admission.error());
  const std::string source_id = common::text::trimmed(request.sourceLocalId);
  if (source_id.empty()) return std::unexpected(common::Error::invalid_input("Missing source task ID"));
  // Read once: this record supplies the video path and the preferences, and it travels with the
  // job as its copy source.
  auto source = s->store->task(source_id);
  if (!source) return std::unexpected(common::Error::not_found("Source task not found"));
  const std::string job_label = source->serverJobId.value_or(source->localId);
  if (!is_file(source->sourceVideoPath))
    return std::unexpected(common::Error::not_found("Source video file not found"));
  state::AppConfig config = s->store->config_or_defaults();
  if (auto applied = apply(apply_credentials, config); !applied) return std::unexpected(applied.error());
  const std::string strategy = service::normalize_candidate_strategy(request.candidateStrategy);
  auto id = settle_task_id(request.localId);
  if (!id) return std::unexpected(id.error());
  if (s->rt->pause.is_task_paused(*id))
    return std::unexpected(common::Error::paused(std::string(runtime::kTaskPaused)));
  s->log().log_event("info", "task",
                     "copy task source_local_id=" + source_id + " source_job_id=" + job_label + " new_local_id=" + *id +
                         " candidate_strategy=" + strategy);
  fs::path work_dir;
  auto preview = prepare_new_task_folders(*s, *id, source->sourceVideoPath, work_dir);
  if (!preview) return std::unexpected(preview.error());
  // From here on the new project refers to `video`, not to the source project's path, which may
  // disappear with that project.
  auto video = own_source_video(folders, source->sourceVideoPath, *id, work_dir, s->log());
  if (!video) return std::unexpected(video.error());
  // The permission given while preparing the folders was for the original path. A link or copy in
  // the new work folder is another path and needs its own.
  if (*video != fs::path(source->sourceVideoPath) && s->allow_asset)
    if (auto allowed = s->allow_asset(*video); !allowed) return std::unexpected(allowed.error());
  ClipTask task = new_queued_task(*id, config, video->string(), *preview);
  task.productionPreferences = source->productionPreferences;
  // Replaces the value new_queued_task took from the settings; the strategy is what the request
  // asks for.
  task.candidateStrategy = strategy;
  // Reservation key and duration belong to this request and are not inherited, whereas the
  // production preferences come from the source project.
  task.usageReservationKey = request.usageReservationKey;
  task.sourceDurationSec = request.sourceDurationSec;
  if (auto stored = s->store->upsert_task(task); !stored) return std::unexpected(stored.error());
  report_submitted(*s, config, task, access_token);
  (void)enqueue_pipeline_job(s, make_job(task, config, work_dir, PipelineJobKind::Copy, *source));
  return stored_or(*s, task);
}

Result<Tasks> delete_local_project(const Services& s, const std::string& local_id) {
  const std::string id = common::text::trimmed(local_id);
  // The ID must equal its storage-safe form, because that form names the rendered-clips folder. An
  // ID that had to be altered could end up at another project's folder.
  if (id.empty() || common::files::safe_storage_id(id) != id)
    return std::unexpected(common::Error::invalid_input("Invalid project ID"));
  auto task = s->store->task(id);
  if (!task) return std::unexpected(common::Error::not_found("Project not found"));
  if (s->clear_import_handoff) (void)s->clear_import_handoff(id);
  // A sample is only marked hidden: its files and record stay, and the function returns before
  // anything is cancelled.
  if (task->projectOrigin == "sample") {
    auto hidden = s->store->update_task(id, [](ClipTask& t) {
      t.hidden = true;
      t.updatedAt = unix_seconds_text();
    });
    if (!hidden) return std::unexpected(hidden.error());
    s->log().log_event("info", "sample-project", "hid sample project local_id=" + id);
    return s->store->tasks();
  }
  // Taken out of the queue before looking at what is running, so that the waiting job cannot start
  // in the middle of the deletion.
  const bool removed = s->queue->remove_pending(id);
  const bool importing = s->import_active && s->import_active(id);
  const bool running = s->running->is_running(id) || s->queue->is_active(id) || importing;
  if (importing) {
    // The import's transfers see the cancel word; its ffmpeg or downloader child is stopped.
    s->rt->cancels.request_cancel(id, true);
    (void)s->rt->workers.terminate_owned(id);
  }
  if (!running) {
    // The job was still waiting, so nothing of it is left to cancel. The queue is set going again
    // for the jobs behind it.
    if (removed) {
      s->rt->cancels.clear(id);
      dispatch_pipeline_queue(s);
    }
  } else {
    s->rt->cancels.request_cancel(id, true);
    if (s->local_ai) s->local_ai->stop();
    (void)s->store->update_task(id, [](ClipTask& t) {
      // This is what the user sees while delete_body waits. A failed update is ignored, as the
      // record is about to be removed anyway.
      t.message = "Stopping task before deletion";
      t.updatedAt = unix_seconds_text();
    });
  }
  // Some file system and path operations throw instead of filling an error code; here they become
  // an ordinary error result.
  try {
    return delete_body(s, *task, running);
  } catch (const std::exception& e) {
    return std::unexpected(common::Error::failed("Delete project task failed: " + std::string(e.what())));
  }
}

std::expected<void, common::Error> delete_project_artifacts(const common::files::AppPaths& folders,
                                                            const ClipTask& task, const Tasks& stored,
                                                            const common::log::LogSink& log) {
  // Built before anything is removed, while links in the named paths can still be resolved.
  const KeptFiles kept = KeptFiles::of_others(task, stored, log);
  auto work = runtime::task_work_dir(folders, task.localId);
  if (!work) return std::unexpected(work.error());
  auto temp = runtime::task_temp_dir(folders, task.localId);
  auto data = folders.data_dir();
  if (!data) return std::unexpected(data.error());
  const fs::path rendered = *data / "rendered-clips" / common::files::safe_storage_id(task.localId);
  // A temp folder that cannot be determined is passed over, whereas a missing work or data path
  // has already ended the function with an error.
  for (const auto& folder : {std::optional<fs::path>(*work), temp ? std::optional<fs::path>(*temp) : std::nullopt,
                             std::optional<fs::path>(rendered)}) {
    if (!folder) continue;
    if (auto removed = remove_folder(task, *folder, kept); !removed) return removed;
  }
  if (!task.finalVideoPath || common::text::is_blank(*task.finalVideoPath)) return {};
  const fs::path final_video = common::text::trimmed(*task.finalVideoPath);
  // A project may name its source as its final video; that file is the source and is not removed
  // here.
  if (same_file(final_video, task.sourceVideoPath)) return {};
  // name_key gives the path the same form as the stored keys, so another spelling of the same
  // location is still recognized.
  if (auto owner = kept.owner_of(name_key(final_video))) {
    log_kept(kept, task, final_video, *owner);
    return {};
  }
  // A final video in another project's folders belongs to that project.
  if (auto owner = runtime::task_folder_owner(folders, final_video); owner && *owner != task.localId) {
    log_kept(kept, task, final_video, *owner);
    return {};
  }
  // A final video the user exported elsewhere is the user's file: only the program's own
  // copies inside the data folder are removed.
  if (!inside(final_video, *data)) return {};
  std::error_code ec;
  // The file may already have gone with the folders above, which counts as success. A link or a
  // folder at this path is left in place, since symlink_status does not report either as a regular
  // file.
  if (!fs::is_regular_file(fs::symlink_status(final_video, ec))) return {};
  // remove returns false without an error when the file has just vanished; only a real error is
  // reported.
  if (!fs::remove(final_video, ec) && ec)
    return std::unexpected(
        common::Error::failed("Failed to remove final project video at " + final_video.string() + ": " + ec.message()));
  return {};
}

Result<uint64_t> resume_interrupted_tasks(const Services& s, const ApplyCredentials& apply_credentials) {
  const common::files::AppPaths& folders = s->rt->app_paths;
  uint64_t accepted = 0;
  // Read once for the whole loop. If the settings cannot be read, each task is configured from the
  // defaults instead.
  const auto stored = s->store->config();
  for (const auto& task : s->store->tasks()) {
    if (task.status != "interrupted" && !runtime::can_auto_resume(task.status)) continue;
    // Skipped without changing the record, so the task can be picked up by a later call, for
    // instance when its drive is connected again.
    if (busy(*s, task.localId) || !is_file(task.sourceVideoPath)) continue;
    auto config = task_runtime_config(stored.value_or(state::AppConfig::defaults(s->store->data_dir())), task);
    if (!config) {
      s->log().log_event("warn", "task",
                         "automatic resume skipped local_id=" + task.localId + ": " + config.error().message());
      // A configuration that cannot be built concerns this one task, so the loop goes on. Failing
      // credentials or folders end the call with an error instead, while jobs queued before that
      // stay queued.
      continue;
    }
    if (auto applied = apply(apply_credentials, *config); !applied) return std::unexpected(applied.error());
    auto work_dir = work_folder(folders, task.localId);
    if (!work_dir) return std::unexpected(work_dir.error());
    // The record is not rewritten here. Only jobs the queue accepted are counted: with three tasks
    // found and one refused, the result is 2.
    if (enqueue_pipeline_job(s, make_job(task, *config, *work_dir, PipelineJobKind::Analysis))) ++accepted;
  }
  return accepted;
}

Result<Tasks> resume_model_waiting_tasks(const Services& s, bool retry_failed, const std::vector<std::string>& ids) {
  const common::files::AppPaths& folders = s->rt->app_paths;
  const std::set<std::string> wanted(ids.begin(), ids.end());
  // An empty list selects no task; it does not mean all of them.
  if (wanted.empty()) return s->store->tasks();
  const auto stored = s->store->config();
  const std::string unavailable = "The original video is unavailable. Reconnect it before continuing.";
  for (const auto& task : s->store->tasks()) {
    const bool waiting = task.status == "waiting_models" || (retry_failed && task.status == "model_setup_failed");
    // Naming a task is not enough: it must also be visible, in a waiting state and set to a local
    // AI mode. IDs that fail this are passed over without an error.
    if (!wanted.count(task.localId) || task.hidden || !waiting || !is_local_ai_mode(task.llmMode)) continue;
    if (busy(*s, task.localId)) continue;
    // Unlike resume_interrupted_tasks, which skips such a task silently, this marks it failed, so
    // the user learns why it does not continue.
    if (!is_file(task.sourceVideoPath)) {
      auto failed = s->store->update_task(task.localId, [&](ClipTask& t) {
        t.status = "failed";
        t.message = unavailable;
        t.error = unavailable;
        t.updatedAt = unix_seconds_text();
      });
      if (!failed) return std::unexpected(failed.error());
      // Sent only after the store has accepted the change, so listeners do not hear of a state
      // that was not saved. Progress keeps its last value.
      emit_progress(*s, task.localId, "failed", unavailable, task.serverJobId, task.progress, unavailable);
      continue;
    }
    auto config = task_runtime_config(stored.value_or(state::AppConfig::defaults(s->store->data_dir())), task);
    if (!config) {
      s->log().log_event("warn", "task",
                         "model-waiting resume skipped local_id=" + task.localId + ": " + config.error().message());
      continue;
    }
    auto work_dir = work_folder(folders, task.localId);
    if (!work_dir) return std::unexpected(work_dir.error());
    (void)enqueue_pipeline_job(s, make_job(task, *config, *work_dir, PipelineJobKind::Analysis));
  }
  // Read again so that the returned list includes the tasks marked failed in the loop.
  return s->store->tasks();
}

Result<Tasks> pause_local_tasks_for_exit(const Services& s) {
  const common::files::AppPaths& folders = s->rt->app_paths;
  // Must come before the running tasks are listed; otherwise a waiting job could start after the
  // listing and be neither cancelled nor marked.
  s->queue->pause();
  const auto running = s->running->running_ids();
  for (const auto& id : running) s->rt->cancels.request_cancel(id, false);
  // The result is dropped: a failed stop does not hold up the exit.
  if (s->local_ai) (void)s->local_ai->stop_checked();
  // Works from the list taken above, so a task that ends after its cancel request is still handed
  // to the store, which returns the records it changed.
  auto changed = s->store->mark_local_pipeline_interrupted_for(running);
  // If the marking fails, the exit preparation is given up: the queue is opened and dispatched
  // again so that waiting jobs do not stay stuck behind the pause.
  if (!changed) {
    s->queue->resume();
    dispatch_pipeline_queue(s);
    return std::unexpected(changed.error());
  }
  // Uses the records the store really changed, not the running list, so the node graphs follow the
  // saved state.
  mark_node_graphs_interrupted(folders, *changed, s->log());
  s->log().log_event("info", "task",
                     "prepared local tasks for application exit running_count=" + std::to_string(running.size()) +
                         " interrupted_count=" + std::to_string(changed->size()));
  return s->store->tasks();
}

}  // namespace project
