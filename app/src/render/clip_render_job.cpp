/*
 * Turns one clip of an analysed project, or the whole project, into an mp4 file. A clip first gets
 * its own JSON spec, derived from the project's spec, filled with captions and adjusted to the
 * intro title and output quality preferences; the renderer then works from that file. Specs live
 * on disk between steps, so helpers re-read and rewrite them, and both file content and
 * modification time decide what is remade or reused. Each render path checks that the source video
 * is still the analysed recording before it renders, and reports an attempt as started and then as
 * ended. Pauses are checked between steps, and failures travel back as Error values.
 */
#include "render/clip_render_job.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/files/file_identity.hpp"
#include "common/files/quiet_files.hpp"
#include "common/json/json_reader.hpp"
#include "common/files/atomic_file.hpp"
#include "common/log/logger.hpp"
#include "common/files/paths.hpp"
#include "common/files/storage_ids.hpp"
#include "common/text/utf8.hpp"
#include "media/caption_selection.hpp"
#include "media/kestrova_ffi.hpp"
#include "media/profanity_filter.hpp"
#include "render/single_clip_spec.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_runner.hpp"
#include "runtime/task_scope.hpp"

namespace render {
namespace {

namespace fs = std::filesystem;
using common::Error;

constexpr std::string_view kSpecMissing =
    "The project video spec is missing. Refresh the project results and try again.";
constexpr std::string_view kNoSegments = "Local video spec does not contain segments";
constexpr std::string_view kClipNotAvailable =
    "This clip is not available in the current project results. Refresh the project and try again.";

// A regular file of non-zero size.
using common::files::is_non_empty_file;

// Reads the whole file before parsing, so the two failures stay distinct: a file that cannot be
// opened carries the system's reason, while bad content says invalid JSON. An empty file opens but
// does not parse, which is why callers for whom a missing file is normal test is_non_empty_file
// first.
std::expected<Json, Error> read_json(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(Error::failed("Unable to read " + path.string() + ": " +
                                         std::error_code(errno, std::system_category()).message()));
  }
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto doc = common::json::parse_or_discarded<Json>(text);
  if (doc.is_discarded()) return std::unexpected(Error::failed("Invalid JSON in " + path.string()));
  return doc;
}

// No value means the file could not be opened, which is different from an empty string for an
// empty file.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Writes the spec in pretty form unless the file already holds exactly that text.
std::expected<void, Error> write_spec_if_changed(const fs::path& path, const Json& spec) {
  // Non-ASCII text is written as it is, and invalid UTF-8 is replaced instead of making dump
  // throw.
  const std::string text = spec.dump(2, ' ', false, Json::error_handler_t::replace);
  // A missing file yields no value, which never equals the text, so it gets written. Skipping an
  // identical write also keeps the file's modification time, which ensure_single_clip_video_spec
  // compares with that of the project's spec.
  if (read_text(path) == text) return {};
  if (auto ok = common::files::write_atomically(path, text); !ok) return std::unexpected(ok.error());
  return {};
}

// Modification time with its nanoseconds, or none when stat fails. Callers treat none as nothing
// to compare.
std::optional<struct timespec> modified(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

// Takes the first non-empty "highlights" array, asking the highlight script before the manifest. A
// path that is not set is skipped, and a document without highlights falls through to the next
// one, but a set path that cannot be read or parsed ends the search with an error. When neither
// document has highlights the result is an empty array, not a failure.
std::expected<Json, Error> project_highlights(const state::ClipTask& task) {
  std::vector<std::pair<std::optional<std::string>, const char*>> sources = {
      {task.highlightScriptPath, "highlight-script.json"}, {task.manifestPath, "manifest.json"}};
  for (const auto& [path, name] : sources) {
    if (!path) continue;
    auto doc = read_json(*path);
    if (!doc)
      return std::unexpected(Error::failed(std::string("Unable to read ") + name + ": " + doc.error().message()));
    if (doc->is_object() && doc->contains("highlights") && (*doc)["highlights"].is_array() &&
        !(*doc)["highlights"].empty()) {
      return (*doc)["highlights"];
    }
  }
  return Json::array();
}

// A JSON string literal of `text` (quoted, escaped).
std::string json_quoted(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "[\"a\", \"b\"]" of the first 20 texts.
std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  // The cap bounds the length of the log line: of 25 ids the first 20 are listed, while the count
  // logged beside the list still says 25.
  for (size_t i = 0; i < texts.size() && i < 20; ++i) out += (i ? ", " : "") + json_quoted(texts[i]);
  return out + "]";
}

// Derives the clip's spec from the project's spec and writes it to output. The segments are tried
// first, then the highlights as a second way to match the clip. On failure nothing is written to
// output, so a spec already there stays as it was.
std::expected<void, Error> create_single_clip_spec(const common::files::AppPaths& folders, const state::ClipTask& task,
                                                   const std::string& clip_id, const fs::path& output,
                                                   const common::log::LogSink& log) {
  // Keeps the logged reason apart from the returned error: when the project spec is not found, the
  // log gets the lookup's own message while the caller gets the advice to refresh the results.
  auto fail = [&](std::string reason, Error e) -> std::expected<void, Error> {
    log_single_clip_artifact_issue(folders, task, task.localId, clip_id, reason, log);
    return std::unexpected(std::move(e));
  };
  auto project_path = resolve_video_spec_path(folders, task);
  if (!project_path) return fail(project_path.error().message(), Error::not_found(std::string(kSpecMissing)));
  auto project = read_json(*project_path);
  if (!project) return fail(project.error().message(), project.error());
  if (!project->is_object() || !project->contains("segments") || !(*project)["segments"].is_array()) {
    return fail(std::string(kNoSegments), Error::invalid_input(std::string(kNoSegments)));
  }
  // Highlights are read only when no segment names the clip.
  Json highlights = Json::array();
  // Passing an empty highlight array asks whether the segments alone identify the clip. If they
  // do, an unreadable highlight script or manifest cannot stop the derivation.
  if (!single_clip_segment_index((*project)["segments"], Json::array(), clip_id)) {
    auto read = project_highlights(task);
    if (!read) return fail(read.error().message(), read.error());
    highlights = std::move(*read);
  }
  // There are three outcomes: an error, a success without a spec when the clip could not be
  // matched, and a spec. The middle case is handled separately below so that the ids that were
  // available reach the log.
  auto derived = derive_single_clip_spec(*project, highlights, clip_id, task.productionPreferences.introTitle);
  if (!derived) return fail(derived.error().message(), derived.error());
  if (!*derived) {
    std::vector<std::string> highlight_ids, segment_ids;
    for (size_t i = 0; i < highlights.size(); ++i) highlight_ids.push_back(single_clip_highlight_id(highlights[i], i));
    for (const auto& segment : (*project)["segments"]) {
      // The object test comes first because value() throws on any other JSON type. A segment
      // without a string id still adds an empty string, so positions in the logged list match
      // positions in the segments array.
      const Json id = segment.is_object() ? segment.value("id", Json()) : Json();
      segment_ids.push_back(id.is_string() ? id.get<std::string>() : "");
    }
    log_single_clip_artifact_issue(folders, task, task.localId, clip_id,
                                   "no unambiguous segment match highlight_count=" + std::to_string(highlights.size()) +
                                       " segment_count=" + std::to_string(segment_ids.size()) + " highlight_ids=" +
                                       quoted_list(highlight_ids) + " segment_ids=" + quoted_list(segment_ids),
                                   log);
    return std::unexpected(Error::not_found(std::string(kClipNotAvailable)));
  }
  return write_spec_if_changed(output, **derived);
}

// The clip's record in the project's single-clip understanding document: the first element
// of its "clips" whose "clip_id" is the clip; none when the document is not there or holds no
// such record.
std::expected<std::optional<Json>, Error> understanding_clip(const fs::path& work, const std::string& clip_id) {
  const fs::path path = work / "single-clip-understanding.json";
  // A missing or empty document means there is no record, which callers accept; a document with
  // content that does not parse is an error.
  if (!is_non_empty_file(path)) return std::nullopt;
  auto doc = read_json(path);
  if (!doc) return std::unexpected(doc.error());
  auto clips = doc->is_object() ? doc->find("clips") : doc->end();
  if (!doc->is_object() || clips == doc->end() || !clips->is_array()) return std::nullopt;
  for (auto& clip : *clips) {
    // An element with no "clip_id" compares as null and so does not match a string. Moving the
    // element out is fine because doc is local and is dropped on return.
    if (clip.is_object() && clip.value("clip_id", Json()) == clip_id) return std::move(clip);
  }
  return std::nullopt;
}

// What a render job holds for its whole run: the thread bound to the project, one live
// activity of it and the media work lock, taken in this order.
class RenderJobHold {
 public:
  // The constructor cannot return an error, so a failed lock is kept in media_ and surfaces when
  // task() is called. Call task() before doing any work under the hold.
  RenderJobHold(runtime::Runtime& rt, const std::string& local_id)
      : bound_(local_id), activity_(rt.activities.activity(local_id)), media_(rt.media.acquire_for_task(local_id)) {}

  // The project, once the lock is held and the project is not paused.
  std::expected<state::ClipTask, Error> task(ClipRenderServices& services, const std::string& local_id) const {
    if (!media_) return std::unexpected(media_.error());
    // The pause is looked up after the lock attempt, so one that arrived while the constructor was
    // acquiring the lock is still noticed. The project is read from the store after that as well,
    // which gives the job its state as of now and not as of the request.
    if (services.rt.pause.is_task_paused(local_id)) {
      return std::unexpected(Error::paused(std::string(runtime::kTaskPaused)));
    }
    auto task = services.store.task(local_id);
    if (!task) return std::unexpected(Error::not_found("Task not found"));
    return *task;
  }

 private:
  // Members are initialised in declaration order, whatever the initialiser list says, and
  // destroyed in reverse: the media lock goes first, then the activity, then the thread binding.
  // Reordering these fields changes both sequences.
  runtime::ContextGuard bound_;
  std::optional<runtime::ActivityGuard> activity_;
  std::expected<runtime::MediaWorkGuard, Error> media_;
};

}  // namespace

// The edited spec wins over the plain one, and the copy in the work directory is the last resort.
// A recorded path whose file is missing or empty does not fail the lookup but passes it on to the
// next candidate.
std::expected<fs::path, Error> resolve_video_spec_path(const common::files::AppPaths& folders,
                                                       const state::ClipTask& task) {
  for (const auto& path : {task.editedVideoSpecPath, task.videoSpecPath}) {
    if (path && is_non_empty_file(*path)) return fs::path(*path);
  }
  // A failure to find the work directory counts here as one more missing candidate, so the caller
  // gets the common not-found error.
  if (auto work = runtime::task_work_dir(folders, task.localId); work && is_non_empty_file(*work / "video-spec.json")) {
    return *work / "video-spec.json";
  }
  return std::unexpected(Error::not_found("video-spec.json not downloaded; refresh analysis results first"));
}

// The clip id passes through safe_storage_id before it becomes a directory name. Looking up a spec
// and creating one both go through this function, so they agree on the place.
std::expected<fs::path, Error> single_clip_edit_dir(const common::files::AppPaths& folders, const std::string& local_id,
                                                    const std::string& clip_id) {
  auto work = runtime::task_work_dir(folders, local_id);
  if (!work) return std::unexpected(work.error());
  return *work / "clips" / common::files::safe_storage_id(clip_id);
}

std::expected<fs::path, Error> resolve_single_clip_video_spec_path(const common::files::AppPaths& folders,
                                                                   const std::string& local_id,
                                                                   const std::string& clip_id) {
  auto dir = single_clip_edit_dir(folders, local_id, clip_id);
  if (!dir) return std::unexpected(dir.error());
  // The edited spec is tried first, so changes made to a clip take precedence over the spec
  // derived from the project.
  for (const char* name : {"edited-video-spec.json", "video-spec.json"}) {
    if (is_non_empty_file(*dir / name)) return *dir / name;
  }
  return std::unexpected(
      Error::not_found("Single-clip video spec for " + clip_id + " is not available; open the clip editor first"));
}

// Writes one error line with the reason and which input files are usable at the moment of logging.
// The flags use the same non-empty test as the lookups, so "false" covers a path that is not set,
// a missing file and an empty one.
void log_single_clip_artifact_issue(const common::files::AppPaths& folders, const state::ClipTask& task,
                                    const std::string& local_id, const std::string& clip_id, const std::string& reason,
                                    const common::log::LogSink& log) {
  auto flag = [](const std::optional<std::string>& path) {
    return path && is_non_empty_file(*path) ? "true" : "false";
  };
  auto work = runtime::task_work_dir(folders, local_id);
  const bool work_spec = work && is_non_empty_file(*work / "video-spec.json");
  log.write_line("error", "editor",
                 "single clip artifact resolution failed local_id=" + json_quoted(local_id) +
                     " clip_id=" + json_quoted(clip_id) + " manifest_ready=" + flag(task.manifestPath) +
                     " highlight_script_ready=" + flag(task.highlightScriptPath) + " video_spec_ready=" +
                     flag(task.videoSpecPath) + " edited_video_spec_ready=" + flag(task.editedVideoSpecPath) +
                     " work_video_spec_ready=" + (work_spec ? "true" : "false"),
                 reason);
}

// Renders are kept under the data directory, apart from the work directory that holds the specs.
// Both ids are made into storage names, and each clip has its own directory, which
// clip_render_preview_path relies on to put the preview beside the master.
std::expected<fs::path, Error> clip_render_output_path(const common::files::AppPaths& folders,
                                                       const std::string& local_id, const std::string& clip_id) {
  auto data = folders.data_dir();
  if (!data) return std::unexpected(data.error());
  return *data / "rendered-clips" / common::files::safe_storage_id(local_id) / common::files::safe_storage_id(clip_id) /
         "master.mp4";
}

// Applies the same test as render_clip_job, so the answer agrees with the preview_required that a
// render of this spec would return.
std::expected<bool, Error> clip_spec_requires_preview(const fs::path& spec_path) {
  auto spec = read_json(spec_path);
  if (!spec) return std::unexpected(spec.error());
  return media::has_clip_censor_windows(nlohmann::json(*spec));
}

std::expected<fs::path, Error> clip_render_preview_path(const common::files::AppPaths& folders,
                                                        const std::string& local_id, const std::string& clip_id) {
  auto master = clip_render_output_path(folders, local_id, clip_id);
  if (!master) return std::unexpected(master.error());
  return master->parent_path() / "preview.mp4";
}

// Returns a clip spec that is ready to render, in a fixed order: replace a damaged file, create or
// refresh the spec, add captions, apply the intro title, apply the output quality, and last
// restore the file time if it was rebuilt. Each step reads what the one before left on disk. A
// spec that is already up to date passes through without being rewritten, so its modification time
// survives repeated calls.
std::expected<fs::path, Error> ensure_single_clip_video_spec(const common::files::AppPaths& folders,
                                                             const state::ClipTask& task, const std::string& clip_id,
                                                             const common::log::LogSink& log) {
  auto dir = single_clip_edit_dir(folders, task.localId, clip_id);
  if (!dir) return std::unexpected(dir.error());
  const fs::path spec = *dir / "video-spec.json";
  // A damaged spec (a crash, a full disk, a hand that edited it) is set aside and made again from
  // the project's specification, as it was first made: a clip already rendered from it is then
  // found unchanged (its checkpoint names the spec's content) and not rendered again.
  bool rebuilt = false;
  if (is_non_empty_file(spec))
    if (auto readable = read_json(spec); !readable) {
      rebuilt = true;
      common::files::keep_corrupt_copy(spec);
      log.write_line("warn", "clip-render",
                     "single-clip spec damaged; kept as video-spec.json.corrupt and made again from the "
                     "project's specification clip=" +
                         clip_id + " error=" + readable.error().message());
      // Removing the file is what sends the next check into the creation branch. The error code is
      // not examined: if the damaged file is still there, the read in the other branch fails and
      // its error is returned.
      std::error_code ec;
      fs::remove(spec, ec);
    }
  if (!is_non_empty_file(spec)) {
    if (auto made = create_single_clip_spec(folders, task, clip_id, spec, log); !made)
      return std::unexpected(made.error());
  } else {
    // Either file marks the clip as edited by hand. Such a clip keeps its spec even when it is
    // outdated or older than the project's, because deriving it again would replace the base the
    // edits were made on.
    const bool edited =
        is_non_empty_file(*dir / "edit-project.json") || is_non_empty_file(*dir / "edited-video-spec.json");
    auto current = read_json(spec);
    if (!current) return std::unexpected(current.error());
    // Both markers must be exactly 1. A spec that lacks one compares null with 1 and counts as
    // outdated, so it is derived again.
    const bool outdated = !(current->value("singleClipSpecVersion", Json()) == 1 &&
                            current->value("singleClipCaptionTimingVersion", Json()) == 1);
    auto project = resolve_video_spec_path(folders, task);
    if (!edited && project) {
      // Seconds are compared first and nanoseconds only on a tie: 100 s + 5 ns is older than 100 s
      // + 9 ns. Equal times are not older, which is why a rebuilt spec given the project's time
      // below is not derived again on the next call. If either time is unknown, age alone does not
      // trigger a refresh.
      auto own = modified(spec), theirs = modified(*project);
      const bool older =
          own && theirs &&
          (own->tv_sec < theirs->tv_sec || (own->tv_sec == theirs->tv_sec && own->tv_nsec < theirs->tv_nsec));
      if (outdated || older) {
        if (auto made = create_single_clip_spec(folders, task, clip_id, spec, log); !made)
          return std::unexpected(made.error());
      }
    }
  }
  // Runs after each branch above, since a freshly derived spec may lack captions just as an
  // existing one may.
  if (auto ok = hydrate_single_clip_captions(folders, task.localId, clip_id, spec); !ok)
    return std::unexpected(ok.error());
  // Read again from disk because adding captions may just have rewritten the file; an earlier copy
  // would undo that when written back.
  auto now = read_json(spec);
  if (!now) return std::unexpected(now.error());
  if (normalize_intro_title_spec(*now, task.productionPreferences.introTitle)) {
    if (auto ok = write_spec_if_changed(spec, *now); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = normalize_video_spec_output_quality(task, spec); !ok) return std::unexpected(ok.error());
  // Made again, it is as new as the project's specification it comes from, as it was when first
  // made: never newer than the clips rendered from it.
  if (rebuilt)
    if (auto project = resolve_video_spec_path(folders, task))
      if (auto theirs = modified(*project)) {
        // The first entry leaves the access time alone and the second sets the modification time.
        // This has to follow the last write to the spec, as any later write would move the time
        // forward again.
        const timespec times[2] = {{0, UTIME_OMIT}, *theirs};
        ::utimensat(AT_FDCWD, spec.c_str(), times, 0);
      }
  return spec;
}

// Fills in captions only when no track has items yet, so existing ones are never overwritten. A
// clip without an understanding record, or whose record yields no caption items, is a success that
// leaves the file untouched.
std::expected<void, Error> hydrate_single_clip_captions(const common::files::AppPaths& folders,
                                                        const std::string& local_id, const std::string& clip_id,
                                                        const fs::path& spec_path) {
  auto spec = read_json(spec_path);
  if (!spec) return std::unexpected(spec.error());
  if (auto captions = spec->find("captions"); captions != spec->end() && captions->is_array()) {
    for (const auto& track : *captions) {
      // One track with at least one item is enough to stop; tracks that are present but empty do
      // not count as captions.
      if (track.is_object() && track.contains("items") && track["items"].is_array() && !track["items"].empty())
        return {};
    }
  }
  auto work = runtime::task_work_dir(folders, local_id);
  if (!work) return std::unexpected(work.error());
  auto record = understanding_clip(*work, clip_id);
  if (!record) return std::unexpected(record.error());
  if (!*record) return {};
  Json items = single_clip_caption_items(*spec, **record);
  if (items.empty()) return {};
  const nlohmann::json plain(**record);
  const std::string_view preset = media::select_preset({&plain});
  (*spec)["captions"] = Json::array({single_clip_caption_track(std::move(items), preset)});
  (*spec)["singleClipCaptionSourceStartMs"] = current_single_clip_source_start_ms(*spec);
  // The filter needs the captions already in the spec and runs before the single write, so
  // unfiltered captions never reach the file when filtering is on. Only a JSON true enables it. If
  // the word list cannot be loaded, the error is returned and nothing is written.
  if (auto filter = spec->find("contentFilter");
      filter != spec->end() && filter->is_object() && filter->value("profanity", Json()) == true) {
    auto list = media::load(*work / "profanity-list.json");
    if (!list) return std::unexpected(list.error());
    media::apply_to_video_spec(*spec, *list);
  }
  return write_spec_if_changed(spec_path, *spec);
}

// Works on the caller's spec in memory and does not write the file; saving is left to the caller.
// False with no error also covers a clip that has no understanding record.
std::expected<bool, Error> expand_single_clip_video_spec_for_editor(const common::files::AppPaths& folders,
                                                                    const std::string& local_id,
                                                                    const std::string& clip_id, Json& spec) {
  auto work = runtime::task_work_dir(folders, local_id);
  if (!work) return std::unexpected(work.error());
  auto record = understanding_clip(*work, clip_id);
  if (!record) return std::unexpected(record.error());
  if (!*record) return false;
  return expand_single_clip_spec_to_window(spec, **record);
}

// File version of apply_video_spec_output_quality: it loads the spec, applies the preference and
// writes only when something changed. Without a quality preference it returns before touching the
// spec or the source video.
std::expected<void, Error> normalize_video_spec_output_quality(const state::ClipTask& task, const fs::path& spec_path) {
  const auto& quality = task.productionPreferences.outputQuality;
  if (!quality) return {};
  if (!is_non_empty_file(task.sourceVideoPath)) {
    return std::unexpected(Error::not_found("Original video not found; cannot determine output resolution"));
  }
  auto spec = read_json(spec_path);
  if (!spec) return std::unexpected(spec.error());
  auto changed = apply_video_spec_output_quality(task, *spec);
  if (!changed) return std::unexpected(changed.error());
  if (*changed) return write_spec_if_changed(spec_path, *spec);
  return {};
}

// Returns whether the spec was changed. The target size depends on the real video, so the source
// is probed on each call and must exist, but only when a quality preference is set.
std::expected<bool, Error> apply_video_spec_output_quality(const state::ClipTask& task, Json& spec) {
  const auto& quality = task.productionPreferences.outputQuality;
  if (!quality) return false;
  if (!is_non_empty_file(task.sourceVideoPath)) {
    return std::unexpected(Error::not_found("Original video not found; cannot determine output resolution"));
  }
  auto info = media::probe_media(task.sourceVideoPath);
  if (!info) return std::unexpected(info.error());
  const auto shown = media::displayed_size(*info);
  return apply_output_resolution(spec, shown.width, shown.height, task.productionPreferences.reframe, *quality);
}

namespace {

// Clips are cut at the times the project's analysis found in its recording: a video put in its
// place since (another size, time or content) is another recording, and none of them is cut
// from it.
std::expected<void, Error> check_analysed_recording(const common::files::AppPaths& folders,
                                                    const state::ClipTask& task) {
  auto work = runtime::task_work_dir(folders, task.localId);
  if (!work) return std::unexpected(work.error());
  auto now = common::files::identity_of(task.sourceVideoPath);
  if (!now) return std::unexpected(Error::not_found("Original video cannot be read: " + now.error().message()));
  // Only a definite mismatch refuses the render; any other result of the comparison lets it go on.
  if (common::files::analysed_recording(*work, *now) == common::files::RecordingMatch::kOther)
    return std::unexpected(Error::invalid_input(
        "The video at " + task.sourceVideoPath +
        " is another recording than the one this project analysed; analyse the project again before rendering its "
        "clips"));
  return {};
}

// The render step of a clip job: the master unless it is reused, then the filtered preview
// when one is required and the master is new or the preview no longer matches.
std::expected<void, Error> render_master_and_preview(ClipRenderServices& services, const state::ClipTask& task,
                                                     const fs::path& spec, const fs::path& master,
                                                     const std::optional<fs::path>& preview,
                                                     const nlohmann::json& spec_json, bool master_reusable,
                                                     bool preview_reusable, std::optional<std::string>& report) {
  // The two reuse flags decide the work. A reusable master with a stale preview makes only the
  // preview, while a new master always brings a new preview when one is required, whatever the
  // preview flag says. The report is filled by the master render alone and stays empty when the
  // master is reused.
  runtime::Runtime& rt = services.rt;
  if (auto running = rt.pause.ensure_running(); !running) return std::unexpected(running.error());
  if (!master_reusable) {
    auto app = services.resolve_app();
    if (!app) return std::unexpected(app.error());
    if (auto rendered = render_video_spec_files(rt, services.activity, *app, spec, task.sourceVideoPath, master, report);
        !rendered) {
      return std::unexpected(rendered.error());
    }
    // A pause may have arrived during the long master render, so it is checked again before the
    // preview starts.
    if (auto running = rt.pause.ensure_task_running(task.localId); !running) return std::unexpected(running.error());
  }
  if (preview && (!master_reusable || !preview_reusable)) {
    // The registration ties this preview to the project's cancellation, and its word is what the
    // media call is given to watch. The handle must stay alive until that call returns.
    runtime::CancelWord cancel = rt.cancels.register_task(task.localId);
    if (auto made = media::create_rendered_clip_preview_proxy(master, *preview, spec_json, false, cancel->word,
                                                              rt.pause, task.localId);
        !made) {
      return std::unexpected(made.error());
    }
  }
  // A pause that arrives during the last step turns into an error here, so the job does not count
  // as finished.
  return rt.pause.ensure_running();
}

}  // namespace

// Renders one clip and returns the paths of its master and, when the spec has censor windows, its
// preview. It holds the project for the whole run, makes sure a spec exists, then compares both
// outputs with their inputs. If both still match it returns at once, without creating directories
// or reporting an attempt.
std::expected<CompletedClipRender, Error> render_clip_job(ClipRenderServices& services, const std::string& local_id,
                                                          const std::string& clip_id) {
  runtime::Runtime& rt = services.rt;
  const common::files::AppPaths& folders = rt.app_paths;
  RenderJobHold hold(rt, local_id);
  auto task = hold.task(services, local_id);
  if (!task) return std::unexpected(task.error());
  // A project still running is accepted only in a cloud mode; with any other mode the analysis
  // must have completed.
  if (!(task->status == "completed" ||
        (task->status == "running" && state::is_cloud(task->llmMode)))) {
    return std::unexpected(Error::invalid_input("Project analysis must finish before rendering clips"));
  }
  std::error_code ec;
  if (!fs::is_regular_file(task->sourceVideoPath, ec)) {
    return std::unexpected(Error::not_found("Original video not found; cannot render clip"));
  }
  if (auto same = check_analysed_recording(folders, *task); !same) return std::unexpected(same.error());
  fs::path spec;
  // An existing spec, edited or derived, is taken as found; the creation path runs only when the
  // clip has neither.
  if (auto found = resolve_single_clip_video_spec_path(folders, local_id, clip_id)) {
    spec = *found;
  } else {
    auto made = ensure_single_clip_video_spec(folders, *task, clip_id, services.rt.log_sink());
    if (!made) return std::unexpected(made.error());
    spec = *made;
  }
  // The quality step may rewrite the spec, so it has to come before the spec is loaded, compared
  // with the outputs and hashed. Otherwise those steps would describe a file that is no longer the
  // one being rendered.
  if (auto ok = normalize_video_spec_output_quality(*task, spec); !ok) {
    return std::unexpected(ok.error());
  }
  auto master = clip_render_output_path(folders, local_id, clip_id);
  if (!master) return std::unexpected(master.error());
  auto doc = read_json(spec);
  if (!doc) return std::unexpected(doc.error());
  const nlohmann::json plain(*doc);
  CompletedClipRender done{master->string(), media::has_clip_censor_windows(plain), std::nullopt};
  std::optional<fs::path> preview;
  if (done.preview_required) {
    auto path = clip_render_preview_path(folders, local_id, clip_id);
    if (!path) return std::unexpected(path.error());
    preview = *path;
    done.preview = path->string();
  }
  const bool master_reusable = render_output_is_reusable(spec, task->sourceVideoPath, *master, false);
  // The preview is made from the master, so the master stands in for the source.
  const bool preview_reusable = !preview || render_output_is_reusable(spec, *master, *preview, false);
  if (master_reusable && preview_reusable) return done;
  fs::create_directories(master->parent_path(), ec);
  if (ec) return std::unexpected(Error::failed(ec.message()));
  // The old master stays until a complete new one replaces it (the render writes a temporary
  // file); an old preview made from it no longer matches and goes.
  if (!master_reusable && preview) fs::remove(*preview, ec);
  auto attempt = begin_render_attempt(local_id, clip_id, clip_spec_hashes(folders, local_id, clip_id, spec));
  report_render_started(services.report, services.store, attempt);
  std::optional<std::string> report;
  auto rendered = render_master_and_preview(services, *task, spec, *master, preview, plain, master_reusable,
                                            preview_reusable, report);
  // Reported for success and failure alike, and before the error is returned, so an attempt that
  // was reported as started also gets its end.
  report_render_terminal(services.report, services.store, rt.pause, attempt, rendered.has_value(), report);
  if (!rendered) return std::unexpected(rendered.error());
  return done;
}

// A missing or blank id gives no value, which is not an error; an id that is too long or contains
// control characters is. Surrounding white space is removed before either check.
std::expected<std::optional<std::string>, Error> normalize_optional_clip_id(const std::optional<std::string>& clip_id) {
  if (!clip_id) return std::nullopt;
  std::string text(common::text::trim_white_space(*clip_id));
  if (text.empty()) return std::nullopt;
  // The limit counts bytes, not characters: 80 two-byte letters make 160 and pass, 81 make 162 and
  // are refused.
  if (text.size() > 160) return std::unexpected(Error::invalid_input("Invalid clip ID"));
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // C1 controls are U+0080..U+009F, encoded as 0xC2 0x80..0x9F.
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80;
    if (c < 0x20 || c == 0x7F || c1) return std::unexpected(Error::invalid_input("Invalid clip ID"));
  }
  return text;
}

// Builds a file name from the source video's stem and returns the first one not yet taken in the
// folder. ASCII characters other than letters, digits, dash, underscore and dot become
// underscores: "My talk (1).mov" gives the base "My_talk__1_". Bytes from 0x80 up are kept, so
// UTF-8 names stay readable.
fs::path unique_render_output_path(const fs::path& folder, const fs::path& name_source) {
  std::string base;
  for (char c : name_source.stem().string()) {
    const bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
                      static_cast<unsigned char>(c) >= 0x80;
    base += keep ? c : '_';
  }
  while (!base.empty() && (base.front() == '.' || base.front() == '_')) base.erase(base.begin());
  // Leading dots and underscores have been stripped by now, so the result is not a hidden file. A
  // stem made only of such characters, like "___", ends up empty and needs this fallback.
  if (base.empty()) base = "kestrova";
  base += "_kestrova_final";
  auto free = [](const fs::path& path) {
    std::error_code ec;
    return !fs::exists(path, ec);
  };
  if (fs::path first = folder / (base + ".mp4"); free(first)) return first;
  // Numbering starts at 2 because the plain name counts as the first: the next files end in
  // _002.mp4, _003.mp4 and so on up to _999.mp4. The longest suffix is eight characters plus the
  // terminator, which fits the buffer.
  for (int n = 2; n <= 999; ++n) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_%03d.mp4", n);
    if (fs::path numbered = folder / (base + suffix); free(numbered)) return numbered;
  }
  // With the plain name and all 998 numbers taken, the current time in whole seconds since the
  // epoch makes the name.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return folder / (base + "_" + std::to_string(now.count()) + ".mp4");
}

namespace {

// Applies the change through the store and drops the updated task, since callers here only need to
// know whether it was saved.
std::expected<void, Error> record_task_change(ClipRenderServices& services, const std::string& local_id,
                                              const state::TaskStore::TaskChange& change) {
  auto updated = services.store.update_task(local_id, change);
  if (!updated) return std::unexpected(updated.error());
  return {};
}

// The spec an export renders: the clip's own when a clip is named, else the project's.
std::expected<fs::path, Error> export_spec_path(const common::files::AppPaths& folders, const std::string& local_id,
                                                const state::ClipTask& task, const std::optional<std::string>& clip) {
  // A clip's spec must already exist here; unlike render_clip_job, an export does not create one
  // and returns the lookup's error.
  if (clip) return resolve_single_clip_video_spec_path(folders, local_id, *clip);
  return resolve_video_spec_path(folders, task);
}

// The task after an export render: completed with the new video (and, for the whole project,
// the spec it was made from), or completed with the render's failure as its error.
std::expected<void, Error> record_export_outcome(ClipRenderServices& services, const std::string& local_id,
                                                 const std::expected<void, Error>& rendered, const fs::path& output,
                                                 const fs::path& spec, bool project_level) {
  if (rendered) {
    return record_task_change(services, local_id, [&](state::ClipTask& t) {
      t.status = "completed";
      t.progress = 1.0;
      t.message = "Local render complete";
      t.finalVideoPath = output.string();
      if (project_level) t.videoSpecPath = spec.string();
      t.error.reset();
    });
  }
  // The status goes back to "completed" because the analysis results are still valid and only the
  // render failed. The final video path is not touched, so one recorded by an earlier export
  // stays.
  return record_task_change(services, local_id, [&](state::ClipTask& t) {
    t.status = "completed";
    t.message = "Local render failed";
    t.error = rendered.error().message();
  });
}

}  // namespace

// Exports the project, or one clip of it, into a folder the caller chose, and does not return
// until the render ends. All input checks come before the task is marked "rendering", so a bad
// folder, clip id or missing spec leaves the stored task as it was. Each export picks an unused
// file name, so earlier exports are not replaced and no reuse check is made.
std::expected<std::string, Error> render_video_spec_blocking(ClipRenderServices& services, const std::string& raw_id,
                                                             const fs::path& output_dir,
                                                             const std::optional<std::string>& raw_clip) {
  runtime::Runtime& rt = services.rt;
  const common::files::AppPaths& folders = rt.app_paths;
  // Trimmed before the hold is taken, because the thread binding, activity, lock and store lookup
  // all use this exact id.
  const std::string local_id(common::text::trim_white_space(raw_id));
  RenderJobHold hold(rt, local_id);
  auto task = hold.task(services, local_id);
  if (!task) return std::unexpected(task.error());
  std::error_code ec;
  if (!fs::exists(task->sourceVideoPath, ec)) {
    return std::unexpected(Error::not_found("Original video not found; cannot render locally"));
  }
  if (auto same = check_analysed_recording(folders, *task); !same) return std::unexpected(same.error());
  if (!fs::is_directory(output_dir, ec)) return std::unexpected(Error::invalid_input("Invalid export directory"));
  auto clip = normalize_optional_clip_id(raw_clip);
  if (!clip) return std::unexpected(clip.error());
  auto found = export_spec_path(services.rt.app_paths, local_id, *task, *clip);
  if (!found) return std::unexpected(found.error());
  const fs::path spec = *found;
  const fs::path output = unique_render_output_path(output_dir, task->sourceVideoPath);
  if (auto ok = normalize_video_spec_output_quality(*task, spec); !ok) return std::unexpected(ok.error());
  // Admission is obtained before the task is saved as "rendering", so a refused start does not
  // leave that status behind.
  auto admitted = rt.pause.admit_task(local_id);
  if (!admitted) return std::unexpected(admitted.error());
  if (auto ok = record_task_change(services, local_id,
                                   [](state::ClipTask& t) {
                                     t.status = "rendering";
                                     t.progress = 0.92;
                                     t.message = "Local render in progress";
                                     t.error.reset();
                                   });
      !ok) {
    return std::unexpected(ok.error());
  }
  // A whole-project export has no clip id, so it is reported under the fixed name "project" with
  // only the hash of the spec it renders.
  auto attempt = *clip ? begin_render_attempt(local_id, **clip, clip_spec_hashes(folders, local_id, **clip, spec))
                       : begin_render_attempt(local_id, "project", {std::nullopt, json_content_sha256(spec)});
  report_render_started(services.report, services.store, attempt);
  auto app = services.resolve_app();
  // An app that cannot be resolved is carried as a failed render instead of returning here. The
  // task is already stored as "rendering", and this way the failure still reaches the end report
  // and the recorded outcome.
  std::expected<void, Error> rendered = app ? std::expected<void, Error>() : std::unexpected(app.error());
  std::optional<std::string> report;
  if (app) {
    // The admission only gates the start; the render registers itself before it gives it back.
    admitted = std::unexpected(Error::failed(""));
    rendered = render_video_spec_files(rt, services.activity, *app, spec, task->sourceVideoPath, output, report);
  }
  // A render stopped by a pause leaves the project "rendering"; start-up completes it again.
  if (auto again = rt.pause.admit_task(local_id); !again) return std::unexpected(again.error());
  report_render_terminal(services.report, services.store, rt.pause, attempt, rendered.has_value(), report);
  // The outcome is saved before the render's own error is returned. If saving fails, that error is
  // returned instead, even when the render succeeded.
  if (auto ok = record_export_outcome(services, local_id, rendered, output, spec, !*clip); !ok)
    return std::unexpected(ok.error());
  if (!rendered) return std::unexpected(rendered.error());
  return output.string();
}

// Renders the listed clips one after another and returns their master paths in the same order, one
// for each entry, so an id listed twice appears twice. The first failure or pause ends the run
// with an error and no list; masters finished by then stay on disk and can be reused by a later
// run.
std::expected<std::vector<std::string>, Error> render_headless_promo_clips(ClipRenderServices& services,
                                                                           const state::ClipTask& task,
                                                                           const std::vector<std::string>& clip_ids,
                                                                           std::ostream& progress) {
  runtime::Runtime& rt = services.rt;
  const common::files::AppPaths& folders = rt.app_paths;
  runtime::ContextGuard bound(task.localId);
  auto activity = rt.activities.activity(task.localId);
  std::error_code ec;
  if (!fs::is_regular_file(task.sourceVideoPath, ec)) {
    return std::unexpected(Error::not_found("Original video not found; cannot render promo clips"));
  }
  if (auto same = check_analysed_recording(folders, task); !same) return std::unexpected(same.error());
  std::vector<std::string> outputs;
  for (const auto& raw : clip_ids) {
    // Checked before each clip, so a pause during a long list takes effect at the next clip even
    // if the remaining ones would only be reused.
    if (rt.pause.is_task_paused(task.localId)) {
      return std::unexpected(Error::paused(std::string(runtime::kTaskPaused)));
    }
    auto cleaned = normalize_optional_clip_id(raw);
    if (!cleaned) return std::unexpected(cleaned.error());
    // A blank id is an error here, whereas render_video_spec_blocking takes it to mean the whole
    // project.
    if (!*cleaned) return std::unexpected(Error::invalid_input("Clip ID is required"));
    const std::string& clip_id = **cleaned;
    // Called for each clip whether or not a spec exists, so a spec older than the project's is
    // refreshed before the reuse test below compares it with the master.
    auto spec = ensure_single_clip_video_spec(folders, task, clip_id, services.rt.log_sink());
    if (!spec) return std::unexpected(spec.error());
    auto master = clip_render_output_path(folders, task.localId, clip_id);
    if (!master) return std::unexpected(master.error());
    if (render_output_is_reusable(*spec, task.sourceVideoPath, *master, false)) {
      progress << "Reusing rendered clip " << clip_id << "\n";
    } else {
      fs::create_directories(master->parent_path(), ec);
      if (ec) return std::unexpected(Error::failed(ec.message()));
      // Flushed at once so the message is visible while the render is still running.
      progress << "Rendering selected clip " << clip_id << "\n" << std::flush;
      auto attempt =
          begin_render_attempt(task.localId, clip_id, clip_spec_hashes(folders, task.localId, clip_id, *spec));
      report_render_started(services.report, services.store, attempt);
      // Resolved only when a clip really needs rendering, so a run that reuses every master does
      // not depend on it. A failure to resolve becomes the render's result and is reported as the
      // end of the attempt.
      auto app = services.resolve_app();
      std::optional<std::string> report;
      std::expected<void, Error> rendered =
          app ? render_video_spec_files(rt, services.activity, *app, *spec, task.sourceVideoPath, *master, report)
              : std::unexpected(app.error());
      report_render_terminal(services.report, services.store, rt.pause, attempt, rendered.has_value(), report);
      if (!rendered) return std::unexpected(rendered.error());
    }
    outputs.push_back(master->string());
  }
  return outputs;
}

}  // namespace render
