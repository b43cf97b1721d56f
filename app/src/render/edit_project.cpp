/*
 * Loads and saves the person's edit of a whole project or of one of its clips. Loading finds the
 * generated spec, brings it to the task's output quality and bundles it with a saved edit, if
 * there is one, and a playback URL. Saving applies the same quality, checks the edited spec
 * against its own timeline and writes the files. Both paths choose their folder in the same way,
 * by whether a clip id was given, and a project's edit is also recorded in the task store.
 * Expected failures come back as errors, and a save checks its input before it writes.
 */
#include "render/edit_project.hpp"

#include <cmath>
#include <fstream>
#include <system_error>

#include "common/files/quiet_files.hpp"
#include "common/json/json_reader.hpp"
#include "common/files/atomic_file.hpp"
#include "common/json/json_record.hpp"
#include "common/text/utf8.hpp"
#include "render/clip_render_job.hpp"
#include "runtime/task_runner.hpp"
#include "state/task_store.hpp"

namespace common::json {

// Tells the JSON reader how to fill a save request. A request without "localId" or "project" is
// refused while it is read; "clipId" and "generatedSpec" may be left out.
template <>
struct RecordDef<render::SaveEditProjectRequest> {
  static const RecordDefinition<render::SaveEditProjectRequest>& get() {
    using S = render::SaveEditProjectRequest;
    // Built on the first call and shared afterwards; the language makes this initialisation safe
    // when several threads arrive at once.
    static const RecordDefinition<S> def = [] {
      RecordDefinition<S> d;
      d.name = "SaveEditProjectRequest";
      d.fields.push_back(field("localId", &S::localId, Presence::Required));
      d.fields.push_back(field("clipId", &S::clipId));
      d.fields.push_back(field("project", &S::project, Presence::Required));
      d.fields.push_back(field("generatedSpec", &S::generatedSpec));
      return d;
    }();
    return def;
  }
};

}  // namespace common::json

namespace render {
namespace {

namespace fs = std::filesystem;
using common::Error;
using Json = nlohmann::ordered_json;

// In English, the three messages say that the task does not exist, that the local task ID is
// missing, and that the edit project has no valid VideoSpec.
constexpr std::string_view kTaskMissing = "任务不存在";
constexpr std::string_view kLocalIdMissing = "缺少本机任务 ID";
constexpr std::string_view kSpecInvalid = "编辑工程缺少有效的 VideoSpec";

using common::files::is_non_empty_file;

// Gives separate errors for a file that can't be opened and for one that isn't JSON, both with its
// path. The parser marks bad text with a discarded value, which must be tested before the document
// is used.
std::expected<Json, Error> read_document(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(Error::failed("Unable to read " + path.string() + ": " +
                                         std::error_code(errno, std::system_category()).message()));
  }
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  auto doc = common::json::parse_or_discarded<Json>(text);
  if (doc.is_discarded()) return std::unexpected(Error::failed("Invalid JSON in " + path.string()));
  return doc;
}

std::expected<void, Error> write_document(const fs::path& path, const Json& doc) {
  if (auto written = common::files::write_atomically(path, common::json::dump_pretty(doc)); !written)
    return std::unexpected(written.error());
  return {};
}

// Nothing for a value that isn't an object, a missing key or a value that isn't a number, so
// callers can tell an absent time from 0.
std::optional<double> number(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Rounds to whole milliseconds for messages: 1499.6 reads "1500 ms".
std::string ms_text(double ms) { return std::to_string(static_cast<long long>(std::llround(ms))) + " ms"; }

// The clip's duration on its timeline: each segment's target duration, else its source span.
double timeline_duration_ms(const Json& segments) {
  double total = 0;
  for (const auto& segment : segments) {
    auto target = number(segment, "targetDurationMs");
    auto start = number(segment, "sourceStartMs"), end = number(segment, "sourceEndMs");
    // A segment with a target of 1000 and a source span of 0 to 3000 counts 1000; without the
    // target it counts 3000, and with neither it adds nothing.
    total += target ? *target : (start && end ? *end - *start : 0);
  }
  return total;
}

// Every segment needs a finite start at or after 0 and a later end. Within a single clip, segments
// must also follow one another in the source; a whole project may jump back or overlap. Messages
// count segments from 1.
std::expected<void, Error> check_segments(const Json& segments, bool clip_level) {
  double previous_end = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string name = "Segment " + std::to_string(i + 1);
    auto start = number(segments[i], "sourceStartMs"), end = number(segments[i], "sourceEndMs");
    // A NaN makes each comparison below false and would pass them all, so it has to be caught
    // here.
    if (!start || !end || !std::isfinite(*start) || !std::isfinite(*end))
      return std::unexpected(Error::invalid_input(name + " has no valid source start and end"));
    if (*start < 0) return std::unexpected(Error::invalid_input(name + " starts before the video"));
    if (*end <= *start)
      return std::unexpected(Error::invalid_input(name + " ends at " + ms_text(*end) + ", not after its start at " +
                                                  ms_text(*start)));
    // After a segment of 0 to 1000, a start at 900 is refused and one at 1000 is allowed.
    if (clip_level && i > 0 && *start < previous_end)
      return std::unexpected(Error::invalid_input(name + " starts at " + ms_text(*start) +
                                                  ", before the segment ahead of it ends at " + ms_text(previous_end)));
    previous_end = *end;
  }
  return {};
}

// Timed entries (captions, elements) must lie inside the clip.
// `what` and `where` name an entry: "Caption" 2 " of track main".
std::expected<void, Error> check_timed(const Json& entries, const std::string& what, const std::string& where,
                                       double duration) {
  // Something other than a list has no entries to check and is accepted.
  if (!entries.is_array()) return {};
  for (size_t i = 0; i < entries.size(); ++i) {
    auto start = number(entries[i], "startMs"), end = number(entries[i], "endMs");
    const std::string name = what + " " + std::to_string(i + 1) + where;
    // Either bound may be absent, and then only the other one is checked. Unlike a segment, an
    // entry may end where it starts.
    if (start && end && *end < *start)
      return std::unexpected(Error::invalid_input(name + " ends before it starts"));
    if ((start && *start < 0) || (end && *end < 0))
      return std::unexpected(Error::invalid_input(name + " starts before the clip"));
    // The clip's end itself still counts as inside: with a duration of 3000, an end of 3000 passes
    // and 3001 does not. The order was checked above, so when both bounds are there and the start
    // is too late, the end is too, and the message can name the end.
    if ((start && *start > duration) || (end && *end > duration))
      return std::unexpected(Error::invalid_input(name + " lies outside the clip (" +
                                                  ms_text(end ? *end : *start) + " of " + ms_text(duration) + ")"));
  }
  return {};
}

// The path recorded in the task belongs to the whole project, so it is ignored for a clip;
// otherwise a clip would open the project's edit.
fs::path edit_project_path(const state::ClipTask& task, const fs::path& folder, bool clip_level) {
  if (!clip_level && task.editProjectPath && !task.editProjectPath->empty()) return *task.editProjectPath;
  return folder / "edit-project.json";
}

std::expected<fs::path, Error> edit_folder(const common::files::AppPaths& folders, const std::string& id,
                                           const std::optional<std::string>& clip) {
  // Clip and project edits use the same file names, so the folder is what keeps them apart.
  if (clip) return single_clip_edit_dir(folders, id, *clip);
  auto work = runtime::task_work_dir(folders, id);
  if (!work) return std::unexpected(work.error());
  return *work;
}

}  // namespace

std::expected<void, Error> validate_edited_spec(const Json& spec, bool clip_level) {
  if (!spec.is_object()) return std::unexpected(Error::invalid_input(std::string(kSpecInvalid)));
  auto segments = spec.find("segments");
  if (segments == spec.end() || !segments->is_array()) return {};
  // Comes before the duration is added up: once each segment is known to have a positive span, the
  // total can serve as the limit for captions and elements.
  if (auto ok = check_segments(*segments, clip_level); !ok) return ok;
  const double duration = timeline_duration_ms(*segments);
  if (auto captions = spec.find("captions"); captions != spec.end() && captions->is_array()) {
    for (const auto& track : *captions) {
      if (!track.is_object() || !track.contains("items")) continue;
      // The track is named in the message only when its id is text, as in "Caption 2 of track
      // main".
      const Json id = track.value("id", Json());
      const std::string where = id.is_string() ? " of track " + id.get<std::string>() : std::string();
      if (auto ok = check_timed(track["items"], "Caption", where, duration); !ok) return ok;
    }
  }
  if (auto elements = spec.find("elements"); elements != spec.end())
    if (auto ok = check_timed(*elements, "Element", "", duration); !ok) return ok;
  return {};
}

std::expected<Json, Error> load_edit_project_blocking(const common::files::AppPaths& folders, state::TaskStore& store,
                                                      const PlaybackUrlFor& playback, const std::string& raw_id,
                                                      const std::optional<std::string>& raw_clip) {
  const std::string id(common::text::trim_white_space(raw_id));
  auto task = store.task(id);
  if (!task) return std::unexpected(Error::not_found(std::string(kTaskMissing)));
  if (!is_non_empty_file(task->sourceVideoPath))
    return std::unexpected(Error::not_found("Source video file not found"));
  // The source and its URL are settled before the steps that can write spec files, so a missing
  // video ends the load with nothing changed.
  auto url = playback(task->sourceVideoPath);
  if (!url) return std::unexpected(url.error());
  auto clip = normalize_optional_clip_id(raw_clip);
  if (!clip) return std::unexpected(clip.error());
  // The result holds an optional: *clip says whether one clip is meant, and **clip is its id.
  auto spec_path =
      *clip ? ensure_single_clip_video_spec(folders, *task, **clip) : resolve_video_spec_path(folders, *task);
  if (!spec_path) return std::unexpected(spec_path.error());
  // Works on the file, not on a loaded document, so it has to run before the spec is read; the
  // bundle would otherwise carry the old quality.
  if (auto sized = normalize_video_spec_output_quality(*task, *spec_path); !sized)
    return std::unexpected(sized.error());
  auto spec = read_document(*spec_path);
  if (!spec) return std::unexpected(spec.error());
  auto folder = edit_folder(folders, id, *clip);
  if (!folder) return std::unexpected(folder.error());
  const fs::path project_path = edit_project_path(*task, *folder, clip->has_value());
  Json edit_project = nullptr;
  // A missing or empty file means that nothing was saved yet, and "editProject" stays null. A file
  // with content that can't be read ends the load with an error, so a damaged edit isn't mistaken
  // for none.
  if (is_non_empty_file(project_path)) {
    auto saved = read_document(project_path);
    if (!saved) return std::unexpected(saved.error());
    edit_project = std::move(*saved);
    // Changes the loaded copy alone; the saved file keeps its quality until the next save.
    if (edit_project.is_object() && edit_project.contains("spec") && edit_project["spec"].is_object())
      if (auto sized = apply_video_spec_output_quality(*task, edit_project["spec"]); !sized)
        return std::unexpected(sized.error());
  } else if (*clip) {
    // Done only while the clip has no saved edit. When the spec was changed, it is written back,
    // so the file agrees with what the editor receives.
    auto widened = expand_single_clip_video_spec_for_editor(folders, id, **clip, *spec);
    if (!widened) return std::unexpected(widened.error());
    if (*widened)
      if (auto written = write_document(*spec_path, *spec); !written) return std::unexpected(written.error());
  }
  Json bundle = Json::object();
  bundle["clipId"] = *clip ? Json(**clip) : Json(nullptr);
  bundle["videoSpec"] = std::move(*spec);
  bundle["editProject"] = std::move(edit_project);
  // Paths may hold bytes that aren't UTF-8, which the JSON library refuses to write out by
  // default.
  bundle["sourceVideoPath"] = common::text::lossy_utf8(task->sourceVideoPath);
  bundle["playbackVideoUrl"] = *url;
  bundle["playbackAudioPreprocessed"] = false;
  bundle["editProjectPath"] = common::text::lossy_utf8(project_path.string());
  return bundle;
}

std::expected<SaveEditProjectRequest, common::Error> read_save_edit_project_request(const nlohmann::json& value) {
  auto read = common::json::read_value<SaveEditProjectRequest>(common::json::Json(value));
  if (!read) return std::unexpected(common::Error::invalid_input(read.error().message));
  return std::move(*read);
}

std::expected<SavedEditProject, Error> save_edit_project_blocking(const common::files::AppPaths& folders,
                                                                  state::TaskStore& store,
                                                                  const SaveEditProjectRequest& request) {
  const std::string id(common::text::trim_white_space(request.localId));
  if (id.empty()) return std::unexpected(Error::invalid_input(std::string(kLocalIdMissing)));
  auto task = store.task(id);
  if (!task) return std::unexpected(Error::not_found(std::string(kTaskMissing)));
  auto clip = normalize_optional_clip_id(request.clipId);
  if (!clip) return std::unexpected(clip.error());
  // Copies, because the request is const and the output quality is written into both specs below.
  Json project = request.project;
  std::optional<Json> generated = request.generatedSpec;
  const bool has_spec = project.is_object() && project.contains("spec") && project["spec"].is_object();
  if (has_spec)
    if (auto sized = apply_video_spec_output_quality(*task, project["spec"]); !sized)
      return std::unexpected(sized.error());
  if (generated && generated->is_object())
    if (auto sized = apply_video_spec_output_quality(*task, *generated); !sized)
      return std::unexpected(sized.error());
  if (!has_spec) return std::unexpected(Error::invalid_input(std::string(kSpecInvalid)));
  // The last check of the input: up to here nothing was written, so a refused edit leaves the
  // previously saved one in place.
  if (auto valid = validate_edited_spec(project["spec"], clip->has_value()); !valid)
    return std::unexpected(valid.error());
  auto folder = edit_folder(folders, id, *clip);
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  // A folder that already exists is no error, so saving again takes the same path as the first
  // save.
  fs::create_directories(*folder, ec);
  if (ec) return std::unexpected(Error::failed(ec.message()));
  const fs::path spec_path = *folder / "edited-video-spec.json";
  const fs::path project_path = *folder / "edit-project.json";
  if (auto written = write_document(spec_path, project["spec"]); !written) return std::unexpected(written.error());
  // The project still contains its spec, so the edited spec is stored twice: alone for readers
  // that want just a spec, and here for reopening the editor.
  if (auto written = write_document(project_path, project); !written) return std::unexpected(written.error());
  if (generated && generated->is_object())
    if (auto written = write_document(*folder / "generated-video-spec.json", *generated); !written)
      return std::unexpected(written.error());
  // Runs after the files are written, so the task doesn't point at a save that failed. A clip's
  // edit needs no record, since loading finds it from the ids.
  if (!*clip) {
    // Sets three fields on the store's current task and doesn't write back the copy read at the
    // start, which may be out of date by now.
    auto updated = store.update_task(id, [&](state::ClipTask& t) {
      t.editProjectPath = project_path.string();
      t.editedVideoSpecPath = spec_path.string();
      t.updatedAt = state::now_string();
    });
    if (!updated) return std::unexpected(updated.error());
  }
  return SavedEditProject{common::text::lossy_utf8(project_path.string()), *clip};
}

}  // namespace render
