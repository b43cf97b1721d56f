/*
 * Runs clip production as a chain of stored nodes: production input, captions, precision, project
 * build and content filter, once for priority clips and once for the aggregate. The fingerprints
 * are chained, so a change in an early input reaches the later steps, and the steps up to the
 * project build look for a stored result of their fingerprint before running a node. Pass holds
 * these fingerprints and works on the caller's clip-finding output, part of which is replaced
 * along the way, so its steps must be called in order. The executor's methods choose which steps
 * run or are skipped, then read the result back from the manifest on disk.
 */
#include "pipeline/graphs/clip_production.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

#include "pipeline/documents/artifacts.hpp"
#include "pipeline/graph/artifact.hpp"
#include "pipeline/graphs/content_filter.hpp"
#include "pipeline/nodes/caption_refine.hpp"
#include "pipeline/nodes/clip_production_input.hpp"
#include "pipeline/nodes/frame_index.hpp"
#include "pipeline/nodes/precision_visual.hpp"
#include "pipeline/nodes/project_build.hpp"
#include "smart_clip/highlights/clip_finding_result.hpp"
#include "speech/asr.hpp"
#include "state/pipeline_config.hpp"

namespace pipeline::graphs {
namespace fs = std::filesystem;
using pipeline::graph::artifact_fingerprint;
using smart_clip::highlights::LocalSmartClipOutput;

namespace {

// Part of the aggregate project fingerprint: raising it makes stored aggregate projects count as
// out of date, while priority projects are unaffected.
constexpr int64_t kPrimarySpeakerCaptionContractVersion = 1;
// These texts are recorded in the run store as the reason for a skipped node.
constexpr const char* kAudioUnavailable = "Source audio is unavailable";
constexpr const char* kNoClips = "No highlight clips were selected";
constexpr const char* kNoSpeech = "Speech recognition is unavailable";
// The candidate-render analysis prepares no language model: its clips keep their understanding
// (and, with a face model chosen, get their facecam from the face step alone).
constexpr const char* kNoLanguageModel = "No language model is prepared for this analysis";

// The node ids and checkpoint files of one pass.
struct PassNames {
  const char* input_node;
  const char* input_file;
  const char* caption_node;
  const char* caption_file;
  const char* precision_binding;
  const char* precision_node;
  const char* precision_file;
  const char* project_node;
  const char* filter_node;
};
// Both passes keep their input, caption and precision files in the same work folder and use the
// same run store, so file names and node ids must differ between kPriority and kAggregate.
constexpr PassNames kPriority{"clip.production_input.priority",
                              "clip-production-input.priority.json",
                              "caption.refine.priority",
                              "single-clip-caption-refinement.priority.json",
                              "precision.visual.priority",
                              "precision.visual.priority/complete",
                              "single-clip-precision.priority.json",
                              "project.build.priority",
                              "content.profanity_filter.priority"};
constexpr PassNames kAggregate{
    "clip.production_input.aggregate",     "clip-production-input.json", "caption.refine.aggregate",
    "single-clip-caption-refinement.json", "precision.visual.aggregate", "precision.visual.aggregate/complete",
    "single-clip-precision.json",          "project.build.aggregate",    "content.profanity_filter.aggregate"};

// nlohmann::json keeps object members sorted by key, so the member order of the ordered value is
// not preserved.
nlohmann::json to_json(const nlohmann::ordered_json& value) { return nlohmann::json(value); }

// A document without a "clips" array counts as having no failed clip, so precision_step() adopts
// it instead of running again.
bool has_failed_clip(const nlohmann::json& document) {
  if (!document.is_object() || !document.contains("clips") || !document["clips"].is_array()) return false;
  for (const nlohmann::json& clip : document["clips"]) {
    // The pointer form of contains() is false when "precision" or "status" is absent, which guards
    // the lookup that follows: operator[] on a const value does not create missing members.
    const nlohmann::json::json_pointer status("/precision/status");
    if (clip.is_object() && clip.contains(status) && clip[status] == "failed") return true;
  }
  return false;
}

bool has_clips(const nlohmann::json& document) {
  return document.is_object() && document.contains("clips") && document["clips"].is_array() &&
         !document["clips"].empty();
}

// The failures of the run store and the file system, which report them as text.
std::unexpected<common::Error> failure(std::string message) {
  return std::unexpected(common::Error::failed(std::move(message)));
}

// One pass over one clip-finding output: the executor's fields, the pass's names and the
// caller's progress sink and cancellation check.
class Pass {
 public:
  // Everything is held by reference, so the executor, the output, the sink and the cancellation
  // check must outlive the pass. The output is the caller's own object, and the steps change it in
  // place.
  Pass(const ClipProductionExecutor& ex, const PassNames& names, LocalSmartClipOutput& output,
       const pipeline::graph::ProgressSink& progress, const std::function<bool()>& is_cancelled)
      : ex_(ex), names_(names), output_(output), progress_(progress), is_cancelled_(is_cancelled) {}

  // Empty until input_step() has run.
  const std::string& input_fingerprint() const { return input_fp_; }
  // Empty until compute_precision_fingerprint() has run.
  const std::string& precision_fingerprint() const { return precision_fp_; }
  const pipeline::graph::RunStore& store() const { return ex_.graph_run.store(); }

  pipeline::graph::NodeServices node_services(const fs::path& folder) const {
    return {.work_dir = folder, .progress_sink = progress_, .is_cancelled = is_cancelled_};
  }

  // Has to come first: the fingerprint covers the whole output as the caller passed it, before
  // captions or precision replace its clip understanding, and caption_fingerprint() builds on it.
  std::expected<void, common::Error> input_step() {
    input_fp_ =
        artifact_fingerprint(nlohmann::json{{"analysis", ex_.analysis_fingerprint}, {"pipeline", output_.serialize()}});
    const fs::path file = ex_.work_dir / names_.input_file;
    // The node is left alone when the store has it as completed for this fingerprint, with the
    // input file given as its artifact.
    if (store().is_completed_for_input(names_.input_node, input_fp_, {file})) return {};
    auto node = node_services(ex_.work_dir);
    pipeline::nodes::ClipProductionInputServices services{{node}, output_.single_clip_understanding, file};
    if (auto r = ex_.graph_run.execute_node(names_.input_node, input_fp_, pipeline::nodes::ClipProductionInputNode{},
                                            services);
        !r)
      return std::unexpected(r.error());
    return {};
  }

  // Sets the fingerprint that the caption calls and compute_precision_fingerprint() read, so it is
  // called even when captions are then skipped. A missing speech provider enters as null; adding
  // one later changes the fingerprint, and captions are no longer taken from the earlier state.
  std::string caption_fingerprint() {
    caption_fp_ = artifact_fingerprint(
        nlohmann::json{{"production_input", input_fp_},
                       {"asr", ex_.speech_provider ? ex_.speech_provider->fingerprint() : nlohmann::json(nullptr)}});
    return caption_fp_;
  }

  // The stored caption document of this fingerprint, if the run store has it.
  std::optional<nlohmann::json> stored_captions() const {
    auto stored = store().load_completed_json(names_.caption_node, caption_fp_, ex_.work_dir / names_.caption_file);
    if (!stored) return std::nullopt;
    return to_json(*stored);
  }

  // Does not look for a stored result itself; the callers do that first.
  std::expected<void, common::Error> run_caption_node() {
    auto node = node_services(ex_.work_dir);
    pipeline::nodes::CaptionRefineServices services{{node},
                                                    ex_.speech_provider,
                                                    ex_.audio_path,
                                                    output_.single_clip_understanding,
                                                    ex_.work_dir / names_.caption_file,
                                                    is_cancelled_};
    if (auto r = ex_.graph_run.execute_node(names_.caption_node, caption_fp_, pipeline::nodes::CaptionRefineNode{},
                                            services);
        !r)
      return std::unexpected(r.error());
    return {};
  }

  std::expected<void, common::Error> skip(const char* node_id, const std::string& fingerprint, const char* reason) {
    // The fingerprint goes with the mark, tying the skip to this input.
    if (auto r = store().mark_skipped(node_id, fingerprint, reason); !r) return std::unexpected(r.error());
    return {};
  }

  // Does nothing when the executor was given no speech object.
  void end_speech() const {
    if (ex_.speech) ex_.speech->end();
  }
  void end_language_model() const {
    if (ex_.language_model) ex_.language_model->release();
  }

  // The face step alone: the candidate-render analysis has no language model, but a face model
  // the user chose still finds the clips' facecams, so that their layouts can show them.
  bool facecam_only() const {
    // The pointer test must stay before the call to model_chosen(), as the tools may come without
    // a face detector.
    const auto& detector = ex_.precision_tools.face_detector;
    return !ex_.language_model_provider && ex_.preferences.analysisMode == state::AnalysisKind::CandidateRender && detector &&
           detector->model_chosen();
  }

  // Hashes the clips as they stand, so it must be called after the caption stage and before
  // precision_step(). The project fingerprint needs the value even when the precision step is
  // skipped.
  std::string compute_precision_fingerprint() {
    nlohmann::json input{{"caption", caption_fp_},
                         {"contract_version", pipeline::precision::kPrecisionContractVersion},
                         {"clips", output_.single_clip_understanding}};
    // The face step's result depends on the model: another choice, or none, is another input.
    if (facecam_only()) input["face_detector_sha256"] = ex_.precision_tools.face_detector->model_sha256();
    precision_fp_ = artifact_fingerprint(input);
    return precision_fp_;
  }

  // Adopts the stored precision document of this fingerprint unless a clip in it failed;
  // otherwise runs the precision node (the face step alone without a language model).
  std::expected<void, common::Error> precision_step() {
    // A skip counts as success: the clips keep the understanding they had, and the pass goes on to
    // the project.
    if (!ex_.language_model_provider && !facecam_only())
      return skip(names_.precision_node, precision_fp_, kNoLanguageModel);
    const fs::path file = ex_.work_dir / names_.precision_file;
    // A stored result with a failed clip is refused: the node runs again for the same input,
    // and its clips reuse their own results, so only the failed clips are asked for again.
    auto admission = pipeline::graph::Admission::Scheduled;
    if (auto stored = store().load_completed_json(names_.precision_node, precision_fp_, file)) {
      nlohmann::json document = to_json(*stored);
      if (!has_failed_clip(document)) {
        // Puts the stored document into the in-memory output, so that the later steps see the
        // refined clips without the node having run.
        output_.single_clip_understanding = std::move(document);
        return {};
      }
      admission = pipeline::graph::Admission::RerunFinished;
    }
    // A copy, because the executor is const and the source, frames and game belong to this run
    // alone.
    pipeline::precision::PrecisionRefinementInputs inputs = ex_.precision_tools;
    inputs.source = ex_.source_video;
    // Without a loadable frame index, the frames already present in the tools are kept.
    inputs.frames = pipeline::nodes::load_preprocessed_frames(ex_.frames_index).value_or(inputs.frames);
    inputs.game = output_.game_name;
    auto node = node_services(ex_.work_dir);
    pipeline::nodes::PrecisionVisualServices services{
        {node}, ex_.language_model_provider, std::move(inputs), output_.single_clip_understanding, file};
    if (auto r = ex_.graph_run.execute_node(names_.precision_node, precision_fp_,
                                            pipeline::nodes::PrecisionVisualNode{}, services, admission);
        !r)
      return std::unexpected(r.error());
    return {};
  }

  // Records the fingerprint before the check for a stored result, because filter_step() derives
  // its own from project_fp_ even when the project is reused.
  std::expected<void, common::Error> project_step(const fs::path& folder, const std::string& fingerprint) {
    project_fp_ = fingerprint;
    // The full list of project outputs is passed to the check, not just the manifest.
    if (store().is_completed_for_input(names_.project_node, project_fp_, project_artifacts(folder))) return {};
    auto node = node_services(folder);
    pipeline::nodes::ProjectBuildServices services{
        {node},           output_, ex_.source_video, ex_.execution_id, ex_.speaker_document, ex_.source_duration_sec,
        ex_.project_tools};
    if (auto r =
            ex_.graph_run.execute_node(names_.project_node, project_fp_, pipeline::nodes::ProjectBuildNode{}, services);
        !r)
      return std::unexpected(r.error());
    return {};
  }

  // Must follow project_step(). `folder` is where this pass has its project, while the executor's
  // work folder is passed separately; in the aggregate pass the two are the same.
  std::expected<void, common::Error> filter_step(const fs::path& folder) {
    const std::string fp = filter_fingerprint(project_fp_, ex_.preferences.profanityFilter, ex_.work_dir);
    if (auto r = execute_content_filter(ex_.graph_run, names_.filter_node, fp, folder, ex_.work_dir, progress_,
                                        is_cancelled_);
        !r)
      return std::unexpected(r.error());
    return {};
  }

  nlohmann::json preferences_json() const { return state::preferences_to_value(ex_.preferences); }
  LocalSmartClipOutput& output() { return output_; }

 private:
  const ClipProductionExecutor& ex_;
  const PassNames& names_;
  LocalSmartClipOutput& output_;
  const pipeline::graph::ProgressSink& progress_;
  const std::function<bool()>& is_cancelled_;
  // Filled one after another by the steps. The caption fingerprint includes the input one, the
  // precision fingerprint includes the caption one, and the callers put the precision one into the
  // project fingerprint.
  std::string input_fp_;
  std::string caption_fp_;
  std::string precision_fp_;
  std::string project_fp_;
};

// The record of a serialised clip-finding output; keys that are missing or of another type
// take the record's defaults.
LocalSmartClipOutput output_from_document(const nlohmann::json& doc) {
  LocalSmartClipOutput out;
  if (!doc.is_object()) return out;
  auto text = [&](const char* key) {
    // The contains() test must come first, as operator[] on a const object requires the key to
    // exist.
    return doc.contains(key) && doc[key].is_string() ? doc[key].get<std::string>() : "";
  };
  auto list = [&](const char* key) {
    return doc.contains(key) && doc[key].is_array() ? doc[key].get<std::vector<nlohmann::json>>()
                                                    : std::vector<nlohmann::json>();
  };
  // A missing key becomes null, and a present value is taken whatever its type.
  auto value = [&](const char* key) { return doc.contains(key) ? doc[key] : nlohmann::json(nullptr); };
  out.status = text("status");
  // Assigned only when there is a text, so that a missing reason keeps the record's default
  // instead of becoming an empty string.
  if (doc.contains("reason") && doc["reason"].is_string()) out.reason = doc["reason"].get<std::string>();
  out.game_name = text("game_name");
  out.sessions = list("sessions");
  out.candidates = list("candidates");
  out.event_timeline = value("event_timeline");
  out.highlights = list("highlights");
  out.highlight_raw = value("highlight_raw");
  out.single_clip_understanding = value("single_clip_understanding");
  return out;
}

std::expected<void, common::Error> create_folder(const fs::path& folder) {
  std::error_code ec;
  // A folder that already exists is not an error for create_directories, so a repeated run passes.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  return {};
}

}  // namespace

// Composes the paths without looking at the disk.
std::vector<fs::path> project_artifacts(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const char* name : pipeline::documents::kProjectOutputs) out.push_back(folder / name);
  return out;
}

// Takes the manifest as the sign of a finished project: without a readable object holding a string
// execution_id there is no result. The script and video spec paths are composed without checking
// that the files exist, and status and reason are filled in only when they are strings.
std::optional<ClipProductionResult> load_completed_result(const fs::path& folder) {
  auto manifest = pipeline::documents::read_json(folder / pipeline::documents::kManifestFile);
  if (!manifest || !manifest->is_object()) return std::nullopt;
  auto id = manifest->find("execution_id");
  if (id == manifest->end() || !id->is_string()) return std::nullopt;
  ClipProductionResult result;
  result.execution_id = id->get<std::string>();
  result.manifest_path = folder / pipeline::documents::kManifestFile;
  result.highlight_script_path = folder / pipeline::documents::kHighlightScriptFile;
  result.video_spec_path = folder / kVideoSpecFile;
  if (auto status = manifest->find("analysis_status"); status != manifest->end() && status->is_string())
    result.analysis_status = status->get<std::string>();
  if (auto reason = manifest->find("reason"); reason != manifest->end() && reason->is_string())
    result.reason = reason->get<std::string>();
  return result;
}

// Carries refined titles and descriptions from the clip understanding back to the highlights,
// which are a separate list joined by highlight "id" and clip "clip_id". A highlight without a
// matching clip, or whose clip has no share_copy object, stays as it was.
void sync_refined_clip_copy(LocalSmartClipOutput& output) {
  const nlohmann::json& understanding = output.single_clip_understanding;
  if (!understanding.is_object() || !understanding.contains("clips") || !understanding["clips"].is_array()) return;
  const nlohmann::json& clips = understanding["clips"];
  for (nlohmann::json& highlight : output.highlights) {
    if (!highlight.is_object() || !highlight.contains("id") || !highlight["id"].is_string()) continue;
    const nlohmann::json* match = nullptr;
    for (const nlohmann::json& clip : clips)
      if (clip.is_object() && clip.contains("clip_id") && clip["clip_id"] == highlight["id"]) {
        // The first clip with the id wins if there are several. As the highlight id is a string, a
        // numeric clip_id does not match.
        match = &clip;
        break;
      }
    if (!match || !match->contains("share_copy") || !(*match)["share_copy"].is_object()) continue;
    const nlohmann::json& copy = (*match)["share_copy"];
    highlight["share_copy"] = copy;
    // The two texts are replaced independently: a share_copy of {"title": "A"} changes the title
    // to A and leaves the highlight's description alone.
    if (copy.contains("title") && copy["title"].is_string()) highlight["title"] = copy["title"];
    if (copy.contains("description") && copy["description"].is_string()) highlight["description"] = copy["description"];
  }
}

// Works on the caller's output in place, so changes made before an error remain visible to the
// caller.
std::expected<void, common::Error> ClipProductionExecutor::run_priority(LocalSmartClipOutput& output,
                                                                        const pipeline::graph::ProgressSink& progress,
                                                                        const std::function<bool()>& is_cancelled,
                                                                        const PriorityResultCallback& on_result) const {
  Pass pass(*this, kPriority, output, progress, is_cancelled);
  if (auto r = pass.input_step(); !r) return r;

  const std::string caption_fp = pass.caption_fingerprint();
  if (audio_available && speech_provider) {
    if (auto stored = pass.stored_captions()) {
      // Stored captions replace the clip understanding, and the precision fingerprint below is
      // then computed from them.
      output.single_clip_understanding = std::move(*stored);
    } else if (auto r = pass.run_caption_node(); !r) {
      return r;
    }
    pass.end_speech();
  } else {
    if (audio_available) pass.end_speech();
    if (auto r = pass.skip(kPriority.caption_node, caption_fp, audio_available ? kNoSpeech : kAudioUnavailable); !r)
      return r;
  }

  pass.compute_precision_fingerprint();
  if (auto r = pass.precision_step(); !r) return r;
  // Needed before the project fingerprint and the project build, both of which take the highlights
  // from the output.
  sync_refined_clip_copy(output);

  // A folder of its own, because the project files have the same names in both passes and would
  // otherwise overwrite each other in the work folder.
  const fs::path folder = work_dir / kPriorityFolder;
  if (auto r = create_folder(folder); !r) return std::unexpected(r.error());
  // Hashes the whole output after the sync, so a changed title or description leads to a new
  // project build.
  const std::string project_fp = artifact_fingerprint(nlohmann::json{{"precision", pass.precision_fingerprint()},
                                                                     {"preferences", pass.preferences_json()},
                                                                     {"pipeline", output.serialize()}});
  if (auto r = pass.project_step(folder, project_fp); !r) return r;
  if (auto r = pass.filter_step(folder); !r) return r;

  // Read from disk, so a project built now and one reused from an earlier run give their result in
  // the same way.
  auto result = load_completed_result(folder);
  if (!result) return failure("Priority clip production produced invalid output");
  pass.end_language_model();
  // The callback is optional. An error from it fails the pass, although the nodes before it have
  // already been recorded.
  if (on_result)
    if (auto r = on_result(*result, output.highlights.size()); !r) return std::unexpected(r.error());
  return {};
}

// The output is taken by value: the pass refines this function's own copy, and the caller receives
// just the result.
std::expected<ClipProductionResult, common::Error> ClipProductionExecutor::run_aggregate(
    LocalSmartClipOutput output, const pipeline::graph::ProgressSink& progress,
    const std::function<bool()>& is_cancelled) const {
  Pass pass(*this, kAggregate, output, progress, is_cancelled);
  if (auto r = pass.input_step(); !r) return std::unexpected(r.error());
  // Decided once, before captions or precision can replace the understanding, so both stages
  // follow the same answer.
  const bool clips = has_clips(output.single_clip_understanding);

  const std::string caption_fp = pass.caption_fingerprint();
  // In this mode the caption and precision nodes are neither run nor marked as skipped here. Their
  // fingerprints are still computed, since the project fingerprint depends on them.
  if (candidates_only_mode) {
    pass.end_speech();
  } else if (audio_available && clips && speech_provider) {
    if (graph_run.store().is_completed_for_input(kAggregate.caption_node, caption_fp,
                                                 {work_dir / kAggregate.caption_file})) {
      auto stored = pipeline::documents::read_json(work_dir / kAggregate.caption_file);
      // The store reports the captions as completed, so an unreadable file is treated as an error
      // and does not lead to a new caption run.
      if (!stored) return failure("Single-clip caption checkpoint is invalid");
      output.single_clip_understanding = std::move(*stored);
    } else if (auto r = pass.run_caption_node(); !r) {
      return std::unexpected(r.error());
    }
    pass.end_speech();
  } else {
    pass.end_speech();
    // The first cause that applies is recorded: without clips it is kNoClips even if the audio is
    // missing too, and with clips and audio but no provider it is kNoSpeech.
    const char* reason = !clips ? kNoClips : audio_available ? kNoSpeech : kAudioUnavailable;
    if (auto r = pass.skip(kAggregate.caption_node, caption_fp, reason); !r) return std::unexpected(r.error());
  }

  const std::string precision_fp = pass.compute_precision_fingerprint();
  if (candidates_only_mode) {
    pass.end_language_model();
  } else if (clips) {
    if (auto r = pass.precision_step(); !r) return std::unexpected(r.error());
    // Released before the project build, which is not handed the language model.
    pass.end_language_model();
    // Written after a skipped precision step as well; the file then holds the clips as they stood
    // after the caption stage.
    if (auto r = pipeline::graph::write_json_artifact(work_dir / pipeline::documents::kUnderstandingFile,
                                                      output.single_clip_understanding);
        !r)
      return std::unexpected(r.error());
    sync_refined_clip_copy(output);
  } else {
    pass.end_language_model();
    if (auto r = pass.skip(kAggregate.precision_node, precision_fp, kNoClips); !r) return std::unexpected(r.error());
  }

  // Stops a cancelled run before the project is built. The function object may be empty, and
  // calling an empty one would throw, hence the first test.
  if (is_cancelled && is_cancelled()) return std::unexpected(common::Error::cancelled());

  // The clips are hashed here in addition to the precision fingerprint, because that fingerprint
  // was computed before the precision step. A rerun for a failed clip keeps the same precision
  // fingerprint, yet changed clips still give a new project fingerprint.
  const std::string project_fp = artifact_fingerprint(
      nlohmann::json{{"production_input", pass.input_fingerprint()},
                     {"precision", pass.precision_fingerprint()},
                     {"precision_contract_version", pipeline::precision::kPrecisionContractVersion},
                     {"primary_speaker_caption_contract_version", kPrimarySpeakerCaptionContractVersion},
                     {"analysis_mode", preferences.analysisMode.text()},
                     {"clips", output.single_clip_understanding},
                     {"preferences", pass.preferences_json()}});
  if (auto r = pass.project_step(work_dir, project_fp); !r) return std::unexpected(r.error());
  if (auto r = pass.filter_step(work_dir); !r) return std::unexpected(r.error());
  // Comes after the filter step, so a graph whose project or filter failed is not marked as
  // completed.
  if (auto r = graph_run.store().mark_graph_completed(); !r) return std::unexpected(r.error());

  auto result = load_completed_result(work_dir);
  if (!result) return failure("Clip production graph produced invalid output");
  return *result;
}

std::expected<void, common::Error> ClipProductionExecutor::run_priority_document(
    nlohmann::json& document, const pipeline::graph::ProgressSink& progress, const std::function<bool()>& is_cancelled,
    const PriorityResultCallback& on_result) const {
  LocalSmartClipOutput output = output_from_document(document);
  auto done = run_priority(output, progress, is_cancelled, on_result);
  // Written back even when the run failed, so the caller keeps what the finished steps changed.
  // Keys that output_from_document() does not read are not carried over.
  document = output.serialize();
  return done;
}

std::expected<ClipProductionResult, common::Error> ClipProductionExecutor::run_aggregate_document(
    nlohmann::json& document, const pipeline::graph::ProgressSink& progress,
    const std::function<bool()>& is_cancelled) const {
  // The pass works on a record built from the document; the document itself is left as it was.
  return run_aggregate(output_from_document(document), progress, is_cancelled);
}

// Marks the five priority nodes with one shared fingerprint made from the analysis and the reason,
// so another reason gives another fingerprint. It stops at the first store error, and nodes marked
// before that stay marked.
std::expected<void, common::Error> ClipProductionExecutor::mark_priority_skipped(std::string_view reason) const {
  const std::string fp =
      artifact_fingerprint(nlohmann::json{{"analysis", analysis_fingerprint}, {"reason", std::string(reason)}});
  for (const char* node : {kPriority.input_node, kPriority.caption_node, kPriority.precision_node,
                           kPriority.project_node, kPriority.filter_node})
    if (auto r = graph_run.store().mark_skipped(node, fp, reason); !r) return r;
  return {};
}

}  // namespace pipeline::graphs
