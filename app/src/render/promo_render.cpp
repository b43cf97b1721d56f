/*
 * Produces the promotional video for one rendered highlight, or hands back the existing one when
 * nothing that shaped it has changed. The entry function checks the request, queues a record in
 * the promo store and passes control to PromoRenderSteps, which derives the frame, the paths and
 * the checkpoint text before choosing between reuse and a new render. A new render drops the old
 * master and checkpoint first, runs an external script into a temporary file, checks its size in
 * pixels, renames it to the master and writes the checkpoint last. A run stopped midway is
 * therefore rendered again, not reused.
 */
#include "render/promo_render.hpp"

#include <sys/stat.h>

#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/files/atomic_file.hpp"
#include "common/json/json_record.hpp"
#include "common/files/output_file.hpp"
#include "common/files/paths.hpp"
#include "common/files/storage_ids.hpp"
#include "common/text/utf8.hpp"
#include "media/kestrova_ffi.hpp"
#include "render/clip_render_job.hpp"
#include "render/single_clip_spec.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_scope.hpp"
#include "state/task_store.hpp"

namespace common::json {

// The definition is a function-local static, built once on the first call and shared by later
// ones. The strings are the JSON keys, so renaming a C++ member leaves the accepted input
// unchanged, while changing a string breaks callers.
template <>
struct RecordDef<render::RodaVezezuHighlightRequest> {
  static const RecordDefinition<render::RodaVezezuHighlightRequest>& get() {
    using S = render::RodaVezezuHighlightRequest;
    static const RecordDefinition<S> def = [] {
      RecordDefinition<S> d;
      d.name = "RodaVezezuHighlightRequest";
      d.fields.push_back(field("video", &S::video, Presence::Required));
      d.fields.push_back(field("sourceStartSec", &S::sourceStartSec, Presence::Required));
      d.fields.push_back(field("sourceEndSec", &S::sourceEndSec, Presence::Required));
      d.fields.push_back(field("title", &S::title, Presence::Required));
      return d;
    }();
    return def;
  }
};

// Only the hook lacks the required mark. When it is left out it stays nullopt, which render_promo
// turns into the default text and the checkpoint records as null.
template <>
struct RecordDef<render::RenderRodaVezezuPromoRequest> {
  static const RecordDefinition<render::RenderRodaVezezuPromoRequest>& get() {
    using S = render::RenderRodaVezezuPromoRequest;
    static const RecordDefinition<S> def = [] {
      RecordDefinition<S> d;
      d.name = "RenderRodaVezezuPromoRequest";
      d.fields.push_back(field("localId", &S::localId, Presence::Required));
      d.fields.push_back(field("sourceClipId", &S::sourceClipId, Presence::Required));
      d.fields.push_back(field("highlights", &S::highlights, Presence::Required));
      d.fields.push_back(field("hook", &S::hook));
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
using SortedJson = nlohmann::json;  // keys in byte order, as the request file and checkpoint want them

// The size goes to the script and is later compared with the file it produced. The layout word is
// only passed on to the script.
struct Frame {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string layout;
};

std::string system_text(const std::error_code& ec) { return ec.message(); }

// The frame of the project's promo.
std::expected<Frame, Error> promo_frame(const state::ClipTask& task) {
  const auto& prefs = task.productionPreferences;
  const std::string reframe(common::text::trim_white_space(prefs.reframe));
  // With no chosen quality the source is not probed and the frame is one of two fixed sizes. For
  // example " 4:5 " is trimmed to "4:5" and gives 1080x1920, while an empty or unlisted value
  // gives 1920x1080.
  if (!prefs.outputQuality) {
    if (reframe == "9:16" || reframe == "4:5" || reframe == "1:1") return Frame{1080, 1920, "portrait"};
    return Frame{1920, 1080, "landscape"};
  }
  auto info = media::probe_media(task.sourceVideoPath);
  if (!info) return std::unexpected(info.error());
  const auto shown = media::displayed_size(*info);
  auto size = output_dimensions(shown.width, shown.height, prefs.reframe, *prefs.outputQuality);
  if (!size) return std::unexpected(size.error());
  // Only a frame wider than it is high counts as landscape, so a square 1080x1080 is "portrait".
  return Frame{size->first, size->second, size->first > size->second ? "landscape" : "portrait"};
}

// The source, or a highlight, must not be one of the promo's own files.
std::expected<void, Error> ensure_distinct(const fs::path& input, const fs::path& output) {
  std::error_code ec;
  // Resolving both paths removes symbolic links and ".." parts, so two spellings of one file
  // compare equal. It needs the file to exist, which is why absence is handled apart from other
  // errors.
  const fs::path a = fs::canonical(input, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};  // a missing input is refused by name later
  if (ec) return std::unexpected(Error::not_found("Cannot access source video: " + system_text(ec)));
  const fs::path b = fs::canonical(output, ec);
  if (ec) {
    // An output that does not exist yet, as on a first render, cannot be the same file as an
    // existing input.
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(Error::failed("Cannot access render output: " + system_text(ec)));
  }
  // Two resolved paths can still differ and name one file, as hard links do, so the file identity
  // is compared as well.
  if (a == b || common::files::same_file(a, b))
    return std::unexpected(Error::invalid_input(
        "The source video is also a render output. Locate the original video before rendering."));
  return {};
}

// Used for both the script's request file and the checkpoint, so a field added here reaches the
// script and also makes earlier checkpoints stop matching.
SortedJson highlight_json(const RodaVezezuHighlightRequest& h) {
  return {{"sourceEndSec", h.sourceEndSec}, {"sourceStartSec", h.sourceStartSec}, {"title", h.title}, {"video", h.video}};
}

// Describes an input by path, size and modification time without reading its content. Touching a
// file is therefore enough to cause a new render.
std::expected<SortedJson, Error> input_json(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(Error::not_found(std::error_code(errno, std::system_category()).message()));
  // Seconds and nanoseconds become one number: 1700000000 s and 5 ns give 1700000000000000005. It
  // is stored as text because 19 digits do not fit exactly in a JSON reader that holds numbers as
  // doubles.
  const __int128 nanos = static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return SortedJson{{"bytes", static_cast<uint64_t>(st.st_size)},
              {"modifiedNanos", std::to_string(static_cast<long long>(nanos))},
              {"path", path.string()}};
}

// Runs the render app's promo script into `temporary`; the size it wrote.
std::expected<uint64_t, Error> render_promo(PromoRenderServices& s, const state::ClipTask& task,
                                            const std::string& source_clip, const RenderRodaVezezuPromoRequest& request,
                                            const Frame& frame, const fs::path& temporary) {
  runtime::Runtime& rt = s.rt;
  const common::files::AppPaths& folders = rt.app_paths;
  if (auto running = rt.pause.ensure_running(); !running) return std::unexpected(running.error());
  auto app = s.resolve_app();
  if (!app) return std::unexpected(app.error());
  // The promo script runs the ffmpeg the program's other media steps run.
  auto ffmpeg = rt.ffmpeg.find_ffmpeg_executable();
  // Checked before any folder or request file is created, as are the script and the music below,
  // so a missing part leaves nothing behind.
  if (!ffmpeg) return std::unexpected(Error::not_found(std::string(kPromoFfmpegMissing)));
  const fs::path promo_dir = app->app_dir / "rodavezezu";
  const fs::path script = promo_dir / "scripts" / "render-project.mjs";
  const fs::path music = promo_dir / "assets" / "demo-beat.wav";
  std::error_code ec;
  if (!fs::is_regular_file(script, ec))
    return std::unexpected(Error::not_found("RodaVezezu renderer is missing from this installation: " + script.string()));
  if (!fs::is_regular_file(music, ec))
    return std::unexpected(Error::not_found("RodaVezezu background music is missing: " + music.string()));
  auto data = folders.data_dir();
  if (!data) return std::unexpected(data.error());
  // The folder depends on the project alone and the request file's name is fixed, so promos of two
  // clips in one project share that path and must not run at the same time.
  const fs::path work = *data / "roda-vezezu" / common::files::safe_storage_id(task.localId);
  fs::create_directories(work, ec);
  if (ec) return std::unexpected(Error::failed(system_text(ec)));
  SortedJson highlights = SortedJson::array();
  for (const auto& h : request.highlights) highlights.push_back(highlight_json(h));
  // The output is the temporary file, never the master. The default hook replaces only an absent
  // one; an empty hook is passed on as given. Project "p1" with clip "c7" gives the projectId
  // "p1-c7".
  const SortedJson file = {{"ffmpeg", ffmpeg->string()},
                           {"height", frame.height},
                           {"highlights", std::move(highlights)},
                           {"hook", request.hook.value_or(std::string(kDefaultPromoHook))},
                           {"layout", frame.layout},
                           {"music", music.string()},
                           {"output", temporary.string()},
                           {"projectId", task.localId + "-" + source_clip},
                           {"sourceVideo", task.sourceVideoPath},
                           {"width", frame.width}};
  const fs::path request_file = work / "render-request.json";
  // The file must be complete before the process starts, since the script learns its inputs and
  // output only from it.
  if (auto written = common::files::write_atomically(request_file, common::json::dump_pretty(common::json::Json(file)));
      !written)
    return std::unexpected(written.error());
  runtime::Command command;
  command.program = app->node.string();
  command.args = {script.string(), "--request", request_file.string()};
  command.env["KESTROVA_RENDERER_BASE_ROOT"] = app->base_dir.string();
  command.cwd = promo_dir.string();
  command.in = runtime::Stdio::Null;
  command.dies_with_starter = true;  // this thread waits for the render's end
  command.out = runtime::Stdio::Pipe;
  command.err = runtime::Stdio::Pipe;
  // Blocks until the script has ended. Both output streams are piped, and the error stream
  // supplies the failure message below.
  auto ran = rt.workers.output(command);
  if (!ran) {
    // An interruption is returned unchanged so that callers can still recognise it; other errors
    // are reworded as a failed start.
    if (runtime::interruption_reason(ran.error(), &rt.pause)) return std::unexpected(ran.error());
    return std::unexpected(Error::failed("Failed to start RodaVezezu renderer: " + ran.error().message()));
  }
  if (!ran->status.success()) {
    // A pause may be the reason the script ended badly, so its error takes precedence over
    // whatever the script printed.
    if (auto running = rt.pause.ensure_running(); !running) return std::unexpected(running.error());
    const std::string text(common::text::trim_white_space(common::text::lossy_utf8(ran->stderr_bytes)));
    return std::unexpected(Error::failed(text.empty() ? std::string("RodaVezezu rendering failed") : text));
  }
  // Reached only after success. After a failure the request file stays on disk until the next run
  // overwrites it.
  fs::remove(request_file, ec);
  // A successful exit does not prove that a file was written, so reading the size doubles as the
  // check that the output exists.
  const auto size = fs::file_size(temporary, ec);
  if (ec) return std::unexpected(Error::failed("RodaVezezu output was not created: " + system_text(ec)));
  return size;
}

std::expected<PreparedRender, Error> prepared_output(const fs::path& master) {
  std::error_code ec;
  const auto size = fs::file_size(master, ec);
  if (ec) return std::unexpected(Error::failed(system_text(ec)));
  return PreparedRender{common::text::lossy_utf8(master.string()), size};
}

// The callback is optional, and calling an empty std::function would throw.
void emit(PromoRenderServices& s, const RodaVezezuRenderState& state) {
  if (s.emit) s.emit(state);
}

// The render steps of the promo job, once its record is queued.
class PromoRenderSteps {
 public:
  // The services, task and request are kept by reference and must outlive the object; the two clip
  // identifiers are owned.
  PromoRenderSteps(PromoRenderServices& s, const state::ClipTask& task, const RenderRodaVezezuPromoRequest& r,
                   std::string source_clip, std::string promo_clip)
      : s_(s), task_(task), request_(r), source_clip_(std::move(source_clip)), promo_clip_(std::move(promo_clip)) {}

  // The media slot is held in a local until the function returns, so it covers probing, reuse and
  // the whole render. The pause is asked again after the slot is obtained, because one may have
  // been set in the meantime.
  std::expected<PreparedRender, Error> run() {
    auto media = s_.rt.media.acquire_for_task(task_.localId);
    if (!media) return std::unexpected(media.error());
    if (auto running = s_.rt.pause.ensure_running(); !running) return std::unexpected(running.error());
    auto frame = promo_frame(task_);
    if (!frame) return std::unexpected(frame.error());
    auto master = promo_output_path(s_.rt.app_paths, task_.localId, promo_clip_);
    if (!master) return std::unexpected(master.error());
    master_ = *master;
    checkpoint_file_ = with_extension(master_, "rodavezezu.json");
    temporary_ = run_temporary_path(master_);
    // Must come before render_afresh, which deletes the master and the checkpoint: an input that
    // was one of those files would be lost.
    if (auto distinct = check_inputs(); !distinct) return std::unexpected(distinct.error());
    // Taken before the render starts. If an input changes while the script runs, the stored text
    // holds the old size and time, so the next request renders again.
    auto checkpoint = promo_render_checkpoint(task_.sourceVideoPath, request_, frame->width, frame->height);
    if (!checkpoint) return std::unexpected(checkpoint.error());
    if (reusable(*checkpoint, *frame)) return reuse();
    return render_afresh(*frame, *checkpoint);
  }

 private:
  // Compares the source and each highlight with all three output paths; one highlight makes two
  // inputs and six comparisons.
  std::expected<void, Error> check_inputs() const {
    std::vector<fs::path> inputs{task_.sourceVideoPath};
    for (const auto& h : request_.highlights) inputs.emplace_back(h.video);
    for (const auto& input : inputs)
      for (const auto& output : {master_, temporary_, checkpoint_file_})
        if (auto ok = ensure_distinct(input, output); !ok) return ok;
    return {};
  }

  // The stored text must match byte for byte, so a change in key order or number formatting also
  // ends reuse. The probe comes last because it is the costly test, and a missing checkpoint
  // simply means no reuse.
  bool reusable(const std::string& checkpoint, const Frame& frame) const {
    std::ifstream in(checkpoint_file_, std::ios::binary);
    if (!in) return false;
    const std::string stored((std::istreambuf_iterator<char>(in)), {});
    std::error_code ec;
    return stored == checkpoint && fs::is_regular_file(master_, ec) &&
           output_matches_dimensions(master_, frame.width, frame.height);
  }

  std::expected<PreparedRender, Error> reuse() {
    auto state = s_.promos.state_for(task_.localId, promo_clip_);
    // The video can be finished while its record says otherwise, for instance just after being
    // queued, so the record is brought to "ready" and announced only when it is not there already.
    if (!state || state->status != "ready")
      emit(s_, s_.promos.finish(task_.localId, promo_clip_, "ready", 1.0, common::text::lossy_utf8(master_.string()),
                                std::nullopt));
    // Asked after the record is settled: a paused task gets the interruption as its result, but
    // the finished video and its checkpoint remain for the next request.
    if (auto running = s_.rt.pause.ensure_task_running(task_.localId); !running)
      return std::unexpected(running.error());
    return prepared_output(master_);
  }

  std::expected<PreparedRender, Error> render_afresh(const Frame& frame, const std::string& checkpoint) {
    std::error_code ec;
    // A missing master is fine; one that exists and cannot be removed stops the job before the
    // script runs.
    if (fs::exists(master_, ec) && !fs::remove(master_, ec))
      return std::unexpected(Error::failed("Failed to replace interrupted RodaVezezu output: " + system_text(ec)));
    fs::remove(checkpoint_file_, ec);
    // The highlights are looked at again because they may have disappeared since the checkpoint
    // read their sizes. This happens before the record is marked as rendering.
    for (const auto& h : request_.highlights)
      if (!fs::is_regular_file(h.video, ec)) return std::unexpected(Error::not_found("Rendered highlight not found: " + h.video));
    fs::create_directories(master_.parent_path(), ec);
    if (ec) return std::unexpected(Error::failed(system_text(ec)));
    auto rendering = s_.promos.mark_rendering(task_.localId, promo_clip_, common::text::lossy_utf8(master_.string()));
    if (!rendering) return std::unexpected(rendering.error());
    emit(s_, *rendering);
    // Leftovers of earlier runs are cleared before the script starts, so this run's own temporary
    // file is not yet there to be swept away.
    remove_run_temporaries(master_, s_.rt.log_sink());
    auto size = render_and_verify(frame, checkpoint);
    // Covers failures of the script, the size check, the rename and the checkpoint. If only the
    // checkpoint failed, the temporary has already become the master and this removal does
    // nothing; the next request then renders again.
    if (!size) {
      fs::remove(temporary_, ec);
      return std::unexpected(size.error());
    }
    emit(s_, s_.promos.finish(task_.localId, promo_clip_, "ready", 1.0, common::text::lossy_utf8(master_.string()),
                              std::nullopt));
    if (auto running = s_.rt.pause.ensure_task_running(task_.localId); !running)
      return std::unexpected(running.error());
    return PreparedRender{common::text::lossy_utf8(master_.string()), *size};
  }

  std::expected<uint64_t, Error> render_and_verify(const Frame& frame, const std::string& checkpoint) {
    auto size = render_promo(s_, task_, source_clip_, request_, frame, temporary_);
    if (!size) return size;
    // Checked on the temporary file, so a video of the wrong size never takes the master's name.
    if (!output_matches_dimensions(temporary_, frame.width, frame.height))
      return std::unexpected(Error::failed("RodaVezezu output resolution does not match the selected quality"));
    std::error_code ec;
    fs::rename(temporary_, master_, ec);
    if (ec) return std::unexpected(Error::failed(system_text(ec)));
    // Written last because reusable() takes a matching checkpoint as proof that the master belongs
    // to it.
    if (auto written = common::files::write_atomically(checkpoint_file_, checkpoint); !written)
      return std::unexpected(Error::failed("Failed to save RodaVezezu template version: " + written.error().message()));
    return size;
  }

  PromoRenderServices& s_;
  const state::ClipTask& task_;
  const RenderRodaVezezuPromoRequest& request_;
  std::string source_clip_, promo_clip_;
  // Empty until run() has derived them from the project and promo clip; the other methods rely on
  // that.
  fs::path master_, checkpoint_file_, temporary_;
};

}  // namespace

nlohmann::ordered_json prepared_render_json(const PreparedRender& prepared) {
  return {{"sourceVideoPath", prepared.sourceVideoPath}, {"sizeBytes", prepared.sizeBytes}};
}

std::expected<RenderRodaVezezuPromoRequest, common::Error> read_promo_request(const nlohmann::json& value) {
  auto read = common::json::read_value<RenderRodaVezezuPromoRequest>(common::json::Json(value));
  if (!read) return std::unexpected(common::Error::invalid_input(read.error().message));
  return std::move(*read);
}

std::expected<std::string, Error> normalize_promo_source_clip_id(std::string_view clip_id) {
  auto cleaned = normalize_optional_clip_id(std::string(clip_id));
  // There are two layers: the outer one is a failed check, the inner one an absent identifier.
  // Both give the same error here, because a promo cannot do without its clip.
  if (!cleaned || !*cleaned) return std::unexpected(Error::invalid_input("Invalid source clip ID"));
  return std::move(**cleaned);
}

std::expected<fs::path, Error> promo_output_path(const common::files::AppPaths& folders, const std::string& project,
                                                 const std::string& promo_clip) {
  auto data = folders.data_dir();
  if (!data) return std::unexpected(data.error());
  // Both identifiers pass through safe_storage_id before they become folder names, and the file
  // name is the same for each promo, so the promo clip's folder keeps masters apart.
  return *data / "rendered-clips" / common::files::safe_storage_id(project) /
         common::files::safe_storage_id(promo_clip) / "master.mp4";
}

std::expected<std::string, Error> promo_render_checkpoint(const fs::path& source,
                                                          const RenderRodaVezezuPromoRequest& request, uint32_t width,
                                                          uint32_t height) {
  SortedJson inputs = SortedJson::array();
  std::vector<fs::path> files{source};
  for (const auto& h : request.highlights) files.emplace_back(h.video);
  for (size_t i = 0; i < files.size(); ++i) {
    auto input = input_json(files[i]);
    // Index 0 is the source and later ones are highlights, so only a highlight's failure is
    // reworded to name the file.
    if (!input && i > 0) return std::unexpected(Error::not_found("Rendered highlight not found: " + files[i].string()));
    if (!input) return std::unexpected(input.error());
    inputs.push_back(std::move(*input));
  }
  SortedJson highlights = SortedJson::array();
  for (const auto& h : request.highlights) highlights.push_back(highlight_json(h));
  // The request is recorded as received, before trimming or defaults. An absent hook is stored as
  // null, so sending the default text explicitly counts as a different request.
  const SortedJson received = {{"highlights", std::move(highlights)},
                         {"hook", request.hook ? SortedJson(*request.hook) : SortedJson(nullptr)},
                         {"localId", request.localId},
                         {"sourceClipId", request.sourceClipId}};
  // Whatever affects the picture belongs in here. Raising the template version makes existing
  // checkpoints differ, so those promos are rendered again on their next request.
  const SortedJson checkpoint = {{"height", height},
                           {"inputs", std::move(inputs)},
                           {"request", received},
                           {"templateVersion", std::string(kPromoTemplateVersion)},
                           {"width", width}};
  return common::json::dump_compact(common::json::Json(checkpoint));
}

// A file that cannot be probed counts as not matching: the reuse test then leads to a new render,
// and the check after rendering to an error.
bool output_matches_dimensions(const fs::path& video, uint32_t width, uint32_t height) {
  auto info = media::probe_media(video);
  return info && info->width == static_cast<int>(width) && info->height == static_cast<int>(height);
}

std::expected<PreparedRender, Error> render_roda_vezezu_promo(PromoRenderServices& s,
                                                              const RenderRodaVezezuPromoRequest& request) {
  const std::string id(common::text::trim_white_space(request.localId));
  runtime::ContextGuard bound(id);
  auto activity = s.rt.activities.activity(id);
  // The guard lives to the end of the function, so it spans validation, the record changes and the
  // render.
  auto guard = s.promos.begin_work(id);
  if (!guard) return std::unexpected(guard.error());
  auto task = s.store.task(id);
  if (!task) return std::unexpected(Error::not_found("Project not found"));
  if (task->productionPreferences.resultMode != state::ResultKind::PromoVideo)
    return std::unexpected(Error::invalid_input("This project is not configured for an RodaVezezu promotional result"));
  if (request.highlights.size() != 1)
    return std::unexpected(Error::invalid_input("Each RodaVezezu promotional version requires one rendered highlight"));
  auto source_clip = normalize_promo_source_clip_id(request.sourceClipId);
  if (!source_clip) return std::unexpected(source_clip.error());
  // The prefix gives the promo its own identifier, apart from the clip it is made from, for both
  // its record and its output folder.
  const std::string promo_clip = std::string(kPromoClipPrefix) + *source_clip;
  auto queued = s.promos.mark_queued(id, promo_clip);
  if (!queued) return std::unexpected(queued.error());
  // The store may return no record, in which case there is nothing to announce.
  if (*queued) emit(s, **queued);
  auto done = PromoRenderSteps(s, *task, request, *source_clip, promo_clip).run();
  // Any error from the steps, an interruption included, goes to the store and is also returned.
  // Errors before the queueing above return without touching a record.
  if (!done) emit(s, s.promos.mark_failed(id, promo_clip, done.error()));
  return done;
}

}  // namespace render
