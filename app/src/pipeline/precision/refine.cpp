/*
 * Refines the clips of an understanding document one by one: samples a facecam region, asks a
 * language model about evidence gaps when a provider is given, and writes the outcome back into
 * each clip. Every clip has a shard folder and store nodes keyed by a fingerprint of its evidence,
 * so a rerun, or the aggregate pass after the priority pass, can reuse finished work. Control runs
 * from the public entry to a serial or batched pass, then through refine_clip, which plans, looks
 * for a recorded result, samples faces, resolves the response and records the result. The model's
 * response is cached under its own fingerprint.
 */
#include "pipeline/precision/refine.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/crypto/sha256.hpp"
#include "pipeline/graph/artifact.hpp"
#include "pipeline/graph/runner.hpp"
#include "pipeline/nodes/precision_visual.hpp"
#include "pipeline/nodes/registry.hpp"
#include "runtime/task_cancel.hpp"
#include "smart_clip/evidence/evidence_frames.hpp"
#include "smart_clip/llm/llm_context.hpp"
#include "smart_clip/llm/llm_request.hpp"
#include "smart_clip/llm/stage_fanout.hpp"
#include "smart_clip/numeric.hpp"
#include "smart_clip/precision/precision_payload.hpp"
#include "smart_clip/precision/precision_request.hpp"
#include "smart_clip/precision/precision_validation.hpp"
#include "smart_clip/understanding/clip_understanding.hpp"
#include "smart_clip/understanding/understanding_io.hpp"

namespace pipeline::precision {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Statuses that settle a clip: the serial pass skips clips that carry one, and the aggregate pass
// adopts only priority results that have one. "failed" is absent on purpose of the retry, so a
// clip whose request failed is refined again on resume.
constexpr const char* kFinalStatuses[] = {"completed", "incomplete_response", "skipped_reliable_evidence"};
constexpr const char* kLogCategory = "precision-visual";
// The fields a refinement without a language model looks into.
constexpr const char* kFacecamField = "facecam";

bool is_final_status(const json& value) {
  if (!value.is_string()) return false;
  const std::string& status = value.get_ref<const std::string&>();
  return std::any_of(std::begin(kFinalStatuses), std::end(kFinalStatuses), [&](const char* s) { return status == s; });
}

// A missing or malformed precision entry counts as not final, so such a clip is refined rather
// than skipped or reported as an error.
bool has_final_precision(const json& clip) {
  if (!clip.is_object()) return false;
  auto precision = clip.find("precision");
  if (precision == clip.end() || !precision->is_object()) return false;
  auto status = precision->find("status");
  return status != precision->end() && is_final_status(*status);
}

// A bound that is absent or not an unsigned number reads as 0, so a clip without either bound gets
// the range 0 to 0.
uint64_t bound_of(const json& clip, const char* key) { return smart_clip::json_unsigned_at(clip, key).value_or(0); }
// A path with a trailing slash has an empty last component, so the parent is asked instead:
// "/work/t7/" gives "t7". The root directory has no name either way and gives "unknown".
std::string task_id_of(const fs::path& workspace) {
  std::string name = workspace.filename().string();
  if (name.empty()) name = workspace.parent_path().filename().string();
  return name.empty() ? "unknown" : name;
}

std::expected<std::string, common::Error> file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(
        common::Error::failed("Unable to read precision frame " + path.string() + ": " + std::strerror(errno)));
  // The file is hashed in blocks of up to 65536 bytes, so its size does not matter for memory. The
  // last read usually comes up short and sets the fail state, which is why the loop also goes on
  // while bytes were delivered: 100000 bytes arrive as 65536 and then 34464.
  common::crypto::Hasher hasher;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) hasher.update(buf, static_cast<size_t>(in.gcount()));
  // Reaching the end also puts the stream in a fail state, so only bad() tells a real read error
  // from a normal finish; without this test a truncated read would yield a digest.
  if (in.bad()) return std::unexpected(common::Error::failed("Unable to read precision frame " + path.string()));
  return hasher.finish_hex();
}

// Size, modification time and canonical path of the source video.
std::expected<json, common::Error> source_identity(const fs::path& source) {
  // The video is identified by metadata instead of a digest of its content, which spares reading
  // the whole file. Both stat and canonical follow symbolic links, so different links to one file
  // give the same identity, while a new size or modification time changes every fingerprint built
  // on it.
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0)
    return std::unexpected(
        common::Error::failed("Unable to read source video metadata " + source.string() + ": " + std::strerror(errno)));
  std::error_code ec;
  fs::path canonical = fs::canonical(source, ec);
  if (ec)
    return std::unexpected(
        common::Error::failed("Unable to resolve source video path " + source.string() + ": " + ec.message()));
  return json{{"modified_nanos", static_cast<uint64_t>(st.st_mtim.tv_nsec)},
              {"modified_seconds", static_cast<int64_t>(st.st_mtim.tv_sec)},
              {"path", canonical.string()},
              {"size", static_cast<uint64_t>(st.st_size)}};
}

std::expected<void, common::Error> make_folder(const fs::path& folder) {
  std::error_code ec;
  // A folder that already exists is no error here, which reruns over the same workspace depend on.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(common::Error::failed("Unable to create " + folder.string() + ": " + ec.message()));
  return {};
}

// A line through the log sink of the run's request services (the application log without them).
void log_line(const smart_clip::llm::LlmExecutionContext& llm, std::string_view level, std::string_view category,
              const std::string& message) {
  if (llm.services)
    llm.services->write_line(level, category, message);
  else
    smart_clip::llm::LlmRequestServices().write_line(level, category, message);
}

// Frames without faces keep their entry with an empty list, so the record still shows that they
// were looked at. The float conversion stores 0.05 rather than 0.05000000074505806.
json faces_json(const std::vector<perception::face_detection::FrameFaceDetections>& frames) {
  json out = json::array();
  for (const auto& frame : frames) {
    json faces = json::array();
    for (const auto& face : frame.faces)
      faces.push_back(json{{"bbox",
                            {{"x", f32_number(face.bbox.x)},
                             {"y", f32_number(face.bbox.y)},
                             {"width", f32_number(face.bbox.width)},
                             {"height", f32_number(face.bbox.height)}}},
                           {"confidence", f32_number(face.confidence)}});
    out.push_back(json{{"source_time_ms", frame.source_time_ms}, {"faces", std::move(faces)}});
  }
  return out;
}

json strings_json(const std::vector<std::string>& values) { return json(values); }

// A NodeServices record for a per-clip shard: the refinement's sink and check, range 0..1.
pipeline::graph::NodeServices shard_services(const fs::path& workspace, const pipeline::graph::NodeServices& services,
                                             const std::function<bool()>& is_cancelled) {
  // Node progress covers the full range from 0 to 1 because each shard is a run of its own. The
  // cancel check is the one handed to the refinement, not the one inside the services, so a
  // parallel worker's check also reaches its nodes.
  pipeline::graph::NodeServices shard;
  shard.work_dir = workspace;
  shard.progress_sink = services.progress_sink;
  shard.is_cancelled = is_cancelled;
  shard.pause_gate = services.pause_gate;
  shard.progress_base = 0;
  shard.progress_span = 1;
  return shard;
}

const runtime::PauseGate* pause_gate_of(const pipeline::graph::NodeServices& services,
                                        const smart_clip::llm::LlmExecutionContext& llm) {
  // The gate of the node services takes precedence over that of the request services. The result
  // is null when neither has one.
  if (services.pause_gate) return services.pause_gate;
  return llm.services ? llm.services->gate : nullptr;
}

// What one clip's refinement needs besides the clip.
struct ClipRun {
  // Null means that the face step runs alone; everything that reaches the language model comes
  // after a test for this.
  std::shared_ptr<local_ai::llm::LlmProvider> provider;
  // The provider with the task and the request services of this refinement.
  smart_clip::llm::LlmExecutionContext llm;
  // From here on the members are references to the caller's arguments and to locals of the serial
  // pass, such as the runner, the source identity and the detector. A ClipRun must therefore not
  // outlive that call.
  const PrecisionRefinementInputs& inputs;
  const fs::path& workspace;
  const std::string& node_id;
  const pipeline::graph::NodeServices& services;
  const std::function<bool()>& is_cancelled;
  const pipeline::graph::GraphRunner& runner;
  const json& source;
  const perception::face_detection::FaceDetector& detector;
};

struct ClipPosition {
  // Counted from one, for display as "3/4"; progress at the start of a clip is computed from n -
  // 1.
  size_t n = 1;
  size_t total = 1;
};

std::string position_text(ClipPosition p) { return std::to_string(p.n) + "/" + std::to_string(p.total); }

// The facecam samples of the clip and what the detector saw.
struct FacecamEvidence {
  json samples = json::array();
  json edge_samples = json::array();  // the frames between samples where the face moved
  std::vector<perception::face_detection::TimedImage> frames;
  std::vector<perception::face_detection::FrameFaceDetections> detections;
  std::string backend;
};

// Where the samples show the stable face on one side of a pair and not on the other, a few frames
// between them tell where it moved (one more detector run); a failure leaves the samples alone.
void look_where_the_face_moved(const ClipRun& run, const std::string& clip_id, const fs::path& folder,
                               FacecamEvidence& evidence) {
  // Reads the samples and detections already stored in the evidence, so both must be filled in
  // before this is called.
  const std::vector<double> times = facecam_edge_times(evidence.samples);
  // A face that stays put, or none at all, gives no times, and the second detector run is spared.
  if (times.empty()) return;
  const auto frames = extract_facecam_edge_frames(run.inputs.source, folder, times, run.inputs.extract_frame);
  if (frames.empty()) return;
  auto detected = run.detector.detect(frames, folder);
  if (!detected) {
    // The edge frames only sharpen the result, so a failed detector run is logged and swallowed.
    // The edge samples stay empty and their key is then left out of the result.
    log_line(run.llm, "warn", "face-detection",
             "YuNet could not look where the face moved in clip " + clip_id + ": " + detected.error().message());
    return;
  }
  evidence.edge_samples = yunet_facecam_edge_samples(evidence.samples, evidence.detections, frames, detected->frames);
}

std::expected<FacecamEvidence, common::Error> sample_facecam(const ClipRun& run, const std::string& clip_id,
                                                             const fs::path& clip_dir, double start, double end) {
  const fs::path folder = clip_dir / "facecam-frames";
  if (auto made = make_folder(folder); !made) return std::unexpected(made.error());
  // An extraction error ends the refinement, whereas a detector error further down does not:
  // without frames there is nothing to describe, but without detections the clip can still go to
  // the language model.
  auto frames = extract_facecam_sample_frames(
      run.inputs.source, folder, clip_id, start, end, run.inputs.extract_frame,
      [&run](std::string_view level, std::string_view category, std::string_view message) {
        log_line(run.llm, level, category, std::string(message));
      });
  if (!frames) return std::unexpected(frames.error());
  FacecamEvidence evidence;
  evidence.frames = std::move(*frames);
  auto detected = run.detector.detect(evidence.frames, folder);
  if (detected) {
    evidence.detections = std::move(detected->frames);
    evidence.backend = std::move(detected->backend);
  } else {
    log_line(run.llm, "warn", "face-detection",
             "YuNet unavailable for clip " + clip_id + "; continuing without hints: " + detected.error().message());
    // One empty detection per sample keeps the two lists aligned in time, so the tagging below
    // still yields an entry with its timestamp and a null region for each sample.
    for (const auto& frame : evidence.frames)
      evidence.detections.push_back({smart_clip::understanding::seconds_to_ms(frame.time_sec), {}});
    evidence.backend = "unavailable";
  }
  evidence.samples = yunet_facecam_samples(evidence.frames, evidence.detections);
  // Only the success flag is read here, as the detected frames were moved into the evidence above.
  // After a failure there are only empty detections, so no move could be found.
  if (detected) look_where_the_face_moved(run, clip_id, folder, evidence);
  return evidence;
}

// The facecam samples and whether a stable face was among them, as the payload's
// normalisation reads them.
void add_facecam_samples(json& result, const FacecamEvidence& facecam) {
  // One sample with a region is enough, because the regions come from a face that was already
  // required to hold its place across several samples.
  bool stable = std::any_of(facecam.samples.begin(), facecam.samples.end(),
                            [](const json& s) { return s.contains("facecam") && !s["facecam"].is_null(); });
  result["facecam_samples"] = facecam.samples;
  if (!facecam.edge_samples.empty()) result["facecam_edge_samples"] = facecam.edge_samples;
  // This sample_count is the number asked for, not the number obtained. If two of five extractions
  // failed, it still says 5 while facecam_frame_count says 3.
  result["facecam_analysis"] =
      json{{"method", "yunet_face_centered_crop"}, {"sample_count", kFacecamSampleCount}, {"stable_face", stable}};
}

// The frames the face step took and what the detector saw on them.
void add_facecam_frames(json& result, const FacecamEvidence& facecam, const ClipRun& run) {
  result["facecam_frame_source"] = "original_clip_frames";
  result["facecam_frame_count"] = facecam.frames.size();
  json stamps = json::array();
  for (const auto& f : facecam.frames) stamps.push_back(smart_clip::understanding::seconds_to_ms(f.time_sec));
  result["facecam_frame_timestamps_ms"] = std::move(stamps);
  result["face_detector"] = json{{"backend", facecam.backend},
                                 {"frames", faces_json(facecam.detections)},
                                 {"model", perception::face_detection::kModelName},
                                 {"sha256", run.detector.model_sha256()}};
}

json precision_result(json response, const json& clip, const FacecamEvidence& facecam,
                      const std::vector<std::string>& requested, const std::vector<smart_clip::TimedFrame>& frames,
                      const ClipRun& run) {
  // A response that is not an object is replaced by an empty one, so the clip still gets its
  // facecam evidence and the bookkeeping fields below.
  json result = response.is_object() ? std::move(response) : json::object();
  add_facecam_samples(result, facecam);
  // The samples must already be in the result, since the normalisation reads them. The status and
  // the other fields are set afterwards, so they overwrite entries of the same name in the model's
  // response.
  smart_clip::precision::normalize_precision_payload(result, clip);
  result["status"] = "completed";
  result["requested_fields"] = strings_json(requested);
  result["frame_source"] = frames.empty() ? "unavailable" : "preprocess";
  result["frame_count"] = frames.size();
  auto interval = frame_interval_ms(frames);
  // Written as null when there is no interval, so the key is present whether or not the clip had
  // enough frames.
  result["frame_interval_ms"] = interval ? json(*interval) : json(nullptr);
  add_facecam_frames(result, facecam, run);
  result["model"] = run.provider->model();
  return result;
}

// The result of the face step alone (no language model): the facecam samples, their consensus
// region through the payload's normalisation, and what the detector saw.
json facecam_result(const json& clip, const FacecamEvidence& facecam, const ClipRun& run) {
  // Follows the same order as precision_result, samples before normalisation and detector details
  // after it, but leaves out the fields about analysis frames and the model, as neither took part.
  json result = json::object();
  add_facecam_samples(result, facecam);
  smart_clip::precision::normalize_precision_payload(result, clip);
  result["status"] = kFacecamOnlyStatus;
  result["requested_fields"] = strings_json({kFacecamField});
  add_facecam_frames(result, facecam, run);
  return result;
}

void append_diagnostic(json& clip, const std::string& entry) {
  // Indexing a missing key inserts null, so this one test covers an absent entry, a null one and a
  // value of the wrong type; all of them are replaced by a fresh array.
  if (!clip["diagnostics"].is_array()) clip["diagnostics"] = json::array();
  clip["diagnostics"].push_back(entry);
}

// Where one clip's refinement keeps its files and records, and what it asks for.
struct ClipShard {
  std::string clip_id;
  // Used for both the folder and the node names, where the raw id could contain separators: "Clip
  // #12 / kill!" becomes "Clip-12-kill".
  std::string safe_id;
  fs::path dir;
  fs::path analysis_path;
  fs::path response_path;
  std::vector<std::string> requested;  // the evidence gaps, facecam always among them
  double start = 0;
  double end = 0;
  std::vector<smart_clip::TimedFrame> frames;  // the clip's frames within the image budget
  // Covers the evidence going in, not the response coming out, so it can be computed and looked up
  // before any face detection or request takes place.
  std::string fingerprint;         // of everything the result depends on
  std::string result_node;
  std::string request_node;
};

// The fingerprint of the clip's evidence: the clip, the contract, the detector, the frames'
// digests, the game, the gaps, the provider and the source.
std::expected<std::string, common::Error> evidence_fingerprint(const ClipRun& run, const json& clip,
                                                               const ClipShard& shard) {
  json frame_digests = json::array();
  for (const smart_clip::TimedFrame& frame : shard.frames) {
    auto digest = file_sha256(frame.path);
    if (!digest) return std::unexpected(digest.error());
    // The time goes in beside the digest, so the same picture at another moment counts as
    // different evidence.
    frame_digests.push_back(json{{"sha256", *digest}, {"time", frame.time_sec}});
  }
  // The clip goes in whole, so any edit to it leads to a new result. A null provider keeps results
  // of the face step alone apart from those made with a language model, even when all else is
  // equal.
  const json evidence_input = {{"clip", clip},
                               {"contract_version", kPrecisionContractVersion},
                               {"face_detector", perception::face_detection::kModelName},
                               {"face_detector_sha256", run.detector.model_sha256()},
                               {"frames", std::move(frame_digests)},
                               {"game_name", run.inputs.game},
                               {"gaps", strings_json(shard.requested)},
                               {"llm_provider", run.provider ? json(run.provider->fingerprint().get()) : json(nullptr)},
                               {"source", run.source}};
  return pipeline::graph::artifact_fingerprint(evidence_input);
}

// The clip's shard, its folder made (the clip's earlier precision dropped first).
std::expected<ClipShard, common::Error> plan_clip(const ClipRun& run, json& clip) {
  // Must come before the gaps and the fingerprint, which are both computed from the clip. If the
  // earlier result stayed in, the clip would hash differently after each refinement and its
  // recorded result would not be found again.
  if (clip.is_object()) clip.erase("precision");
  ClipShard shard;
  shard.clip_id = clip.is_object() && clip.contains("clip_id") && clip["clip_id"].is_string()
                      ? clip["clip_id"].get<std::string>()
                      : std::string("clip");
  shard.safe_id = safe_clip_id(shard.clip_id);
  shard.dir = run.workspace / "single-clip-precision" / shard.safe_id;
  if (auto made = make_folder(shard.dir); !made) return std::unexpected(made.error());
  shard.analysis_path = shard.dir / "analysis.json";
  shard.response_path = shard.dir / "response.json";
  // Without a provider nobody could fill other gaps, so the list starts empty and facecam becomes
  // the only requested field.
  shard.requested = run.provider ? smart_clip::precision::precision_evidence_gaps(clip) : std::vector<std::string>{};
  if (std::find(shard.requested.begin(), shard.requested.end(), kFacecamField) == shard.requested.end())
    shard.requested.push_back(kFacecamField);
  // Milliseconds become seconds, 12345 to 12.345, the unit that the frame selection and the sample
  // times work in.
  shard.start = static_cast<double>(bound_of(clip, "source_start_ms")) / 1000.0;
  shard.end = static_cast<double>(bound_of(clip, "source_end_ms")) / 1000.0;
  // The analysis frames go to the language model; the face step alone takes its own samples.
  if (run.provider)
    shard.frames = smart_clip::evidence::select_window_frames(
        run.inputs.frames, smart_clip::llm::llm_image_budget(*run.provider), shard.start, shard.end);
  // Has to follow the choice of gaps and frames, since both are part of what is hashed.
  auto fingerprint = evidence_fingerprint(run, clip, shard);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  shard.fingerprint = std::move(*fingerprint);
  // Node id and safe clip id are joined by a slash, with "/request" added for the request node.
  // The result and the model's response are thus recorded separately, so a response that was
  // already received can be reused even if the result was never recorded.
  shard.result_node = run.node_id + "/" + shard.safe_id;
  shard.request_node = shard.result_node + "/request";
  return shard;
}

// Applies a result recorded for the same evidence: the clip's own, or (for the aggregate
// pass) the priority pass's final one, adopted as the clip's. False when there is none.
std::expected<bool, common::Error> apply_recorded_result(const ClipRun& run, json& clip, const ClipShard& shard) {
  // The file alone is not enough: it may stem from older evidence, so the store must also list
  // this node as completed with the same fingerprint and file.
  if (auto stored = smart_clip::understanding::load_json(shard.analysis_path);
      stored &&
      run.runner.store().is_completed_for_input(shard.result_node, shard.fingerprint, {shard.analysis_path})) {
    smart_clip::precision::apply_precision_result(clip, *stored);
    return true;
  }
  if (run.node_id != kAggregatePrecisionNode) return false;
  const std::string priority_node = std::string(kPriorityPrecisionNode) + "/" + shard.safe_id;
  // Both passes use the same analysis path, because the shard folder depends on the workspace and
  // the clip id but not on the node id. Only the node name differs, so the priority pass's record
  // can be checked against the aggregate's fingerprint.
  auto prior = run.runner.store().load_completed_json(priority_node, shard.fingerprint, shard.analysis_path);
  // A priority result that is missing, malformed or not final is no error; the aggregate pass then
  // refines the clip itself.
  if (!prior || !prior->is_object() || !prior->contains("status") || !is_final_status((*prior)["status"])) return false;
  // Records the existing file under the aggregate node, so the next rerun finds it through the
  // first check above instead of coming back to the priority node.
  if (auto adopted = run.runner.store().adopt_completed(shard.result_node, shard.fingerprint, {shard.analysis_path});
      !adopted)
    return std::unexpected(adopted.error());
  smart_clip::precision::apply_precision_result(clip, json(*prior));
  log_line(run.llm, "info", kLogCategory,
           "reused completed clip evidence clip_id=" + shard.clip_id + " from=" + priority_node +
               " to=" + shard.result_node + " input_fingerprint=" + shard.fingerprint);
  return true;
}

// A request that failed for good: recorded beside the clip and in its diagnostics, to be
// tried again on resume; the refinement goes on with the next clip.
std::expected<void, common::Error> record_request_failure(const ClipRun& run, json& clip, const ClipShard& shard,
                                                          const common::Error& failed, ClipPosition position) {
  // The same summary goes into the file, the clip and the log in place of the raw message.
  const std::string summary = smart_clip::llm::safe_error_summary(failed.message());
  json failure = {{"error", summary},
                  {"requested_fields", strings_json(shard.requested)},
                  {"retryable_on_resume", true},
                  {"stage", "llm_response"},
                  {"status", "failed"}};
  if (auto written = pipeline::graph::write_json_artifact(shard.dir / "failure.json", failure); !written)
    return std::unexpected(written.error());
  append_diagnostic(clip, "precision_analysis_failed");
  smart_clip::precision::sort_unique_diagnostics(clip["diagnostics"]);
  // The failure takes the place of a result, and since "failed" is not a final status, the serial
  // pass does not skip this clip the next time.
  clip["precision"] = failure;
  log_line(run.llm, "error", kLogCategory,
           "clip failed after request retries; continuing clip_id=" + shard.clip_id +
               " index=" + position_text(position) + " detail=" + summary);
  // The floor of 1 guards the division. Progress counts the failed clip as done: the third of four
  // starts at 2/4 and moves to 3/4 here.
  const double total = static_cast<double>(std::max<size_t>(position.total, 1));
  if (auto r = run.services.progress("Skipped clip evidence " + position_text(position) + " after analysis failure",
                                     static_cast<double>(position.n) / total);
      !r)
    return std::unexpected(r.error());
  return {};
}

// Marks the result incomplete, with the clip's diagnostics, for each requested field the
// response left unresolved.
void mark_unresolved_fields(const ClipRun& run, json& result, json& clip, const ClipShard& shard) {
  std::vector<std::string> unresolved;
  // The gaps are worked out anew from the clip, so the result must already have been applied to
  // it; otherwise every requested field would still look open. Gaps that were not requested are
  // ignored.
  for (const std::string& gap : smart_clip::precision::precision_evidence_gaps(clip))
    if (std::find(shard.requested.begin(), shard.requested.end(), gap) != shard.requested.end())
      unresolved.push_back(gap);
  if (unresolved.empty()) return;
  // This status is final too, so a clip the model could not fully answer is not asked about again
  // by a later serial pass.
  result["status"] = "incomplete_response";
  result["unresolved_fields"] = strings_json(unresolved);
  append_diagnostic(clip, "precision_incomplete_response");
  std::string joined;
  for (const std::string& field : unresolved) {
    // An unresolved facecam field, for instance, leaves "facecam_unavailable" in the diagnostics.
    append_diagnostic(clip, field + "_unavailable");
    joined += (joined.empty() ? "" : ",") + field;
  }
  smart_clip::precision::sort_unique_diagnostics(clip["diagnostics"]);
  log_line(run.llm, "warn", kLogCategory,
           "clip evidence remains unchecked clip_id=" + shard.clip_id + " fields=" + joined);
}

// The result as the clip's shard node, so that a rerun with the same evidence reuses it.
std::expected<void, common::Error> record_result(const ClipRun& run, const ClipShard& shard, const json& result) {
  pipeline::graph::NodeServices node = shard_services(run.workspace, run.services, run.is_cancelled);
  // The node gets the finished result and the path it belongs to. Node name, fingerprint and path
  // are the same three that apply_recorded_result looks up, so they have to change together.
  pipeline::nodes::PrecisionResultServices result_services{{node}, result, shard.analysis_path};
  if (auto done = run.runner.execute_node(shard.result_node, shard.fingerprint, pipeline::nodes::PrecisionResultNode{},
                                          result_services);
      !done)
    return std::unexpected(done.error());
  return {};
}

// The failures of the clip's steps, which report them as text.
std::unexpected<common::Error> step_failure(std::string message) {
  return std::unexpected(common::Error::failed(std::move(message)));
}

// The face step's result applied to the clip and recorded as its shard, so that a rerun with
// the same evidence (clip, source, detector) reuses it.
std::expected<void, common::Error> apply_facecam_result(const ClipRun& run, json& clip, const ClipShard& shard,
                                                        const FacecamEvidence& facecam) {
  json result = facecam_result(clip, facecam, run);
  // The result is applied first and then stored on the clip, as in the path with a language model,
  // but there is no check for unresolved fields, since no model was asked.
  smart_clip::precision::apply_precision_result(clip, result);
  clip["precision"] = result;
  if (auto r = record_result(run, shard, result); !r) return std::unexpected(r.error());
  return {};
}

// One clip: reuse, adoption, or facecam sampling, the request and the result node. A request
// interrupted by a cancellation or a pause ends the refinement as cancelled; any other failed
// request is recorded on the clip.
std::expected<void, common::Error> refine_clip(const ClipRun& run, json& clip, ClipPosition position) {
  // Planning comes first because it yields the fingerprint for the lookup; a recorded result then
  // ends the work before any frame is extracted or any request is sent.
  auto shard = plan_clip(run, clip);
  if (!shard) return std::unexpected(shard.error());
  auto recorded = apply_recorded_result(run, clip, *shard);
  if (!recorded) return std::unexpected(recorded.error());
  if (*recorded) return {};

  const double total = static_cast<double>(std::max<size_t>(position.total, 1));
  // Reports the share finished before this clip, so the first of four starts at 0 and the last at
  // 0.75.
  if (auto r = run.services.progress("Refining clip evidence " + position_text(position),
                                     static_cast<double>(position.n - 1) / total);
      !r)
    return std::unexpected(r.error());
  auto facecam = sample_facecam(run, shard->clip_id, shard->dir, shard->start, shard->end);
  if (!facecam) return std::unexpected(facecam.error());
  if (!run.provider) return apply_facecam_result(run, clip, *shard, *facecam);
  // Added after the evidence fingerprint was taken, so it does not affect the lookup of the
  // result, but before the request is built from the clip.
  if (shard->frames.empty()) append_diagnostic(clip, "precision_frames_unavailable");

  auto response = resolve_precision_response(PrecisionResponseInputs{
      .clip_id = shard->clip_id,
      .frames = shard->frames,
      .game = run.inputs.game,
      .clip = clip,
      .requested_fields = shard->requested,
      .llm = run.llm,
      .request_node_id = shard->request_node,
      .node_id = run.node_id,
      .workspace = run.workspace,
      .services = run.services,
      .is_cancelled = run.is_cancelled,
      .runner = run.runner,
      .response_path = shard->response_path,
  });
  if (!response) {
    // An interrupted request must not be written down as a failure of the clip, so cancellation
    // and pause are sorted out first and both leave as cancelled.
    if (runtime::interruption_reason(response.error(), pause_gate_of(run.services, run.llm)))
      return std::unexpected(common::Error::cancelled());
    if (auto r = record_request_failure(run, clip, *shard, response.error(), position); !r)
      return std::unexpected(r.error());
    // Returns success although the request failed: the failure now sits on the clip, and an error
    // here would stop the clips after it.
    return {};
  }

  json result = precision_result(std::move(*response), clip, *facecam, shard->requested, shard->frames, run);
  smart_clip::precision::apply_precision_result(clip, result);
  // The order matters: the unresolved fields are read from the clip with the result applied, and
  // the result they may alter is only then stored on the clip and recorded.
  mark_unresolved_fields(run, result, clip, *shard);
  clip["precision"] = result;
  if (auto r = record_result(run, *shard, result); !r) return std::unexpected(r.error());
  return {};
}

std::shared_ptr<const perception::face_detection::FaceDetector> detector_of(const PrecisionRefinementInputs& inputs) {
  return inputs.face_detector ? inputs.face_detector : perception::face_detection::unavailable_detector();
}

// The inputs with the request services every clip of this refinement shares.
PrecisionRefinementInputs with_shared_services(const PrecisionRefinementInputs& inputs) {
  PrecisionRefinementInputs copy = inputs;
  // Created once, before the work is divided, so that parallel workers use one set of services
  // rather than each making its own. Services supplied by the caller are kept.
  if (!copy.request_services) copy.request_services = std::make_shared<smart_clip::llm::LlmRequestServices>();
  return copy;
}

}  // namespace

std::expected<void, common::Error> refine_single_clip_understanding_serial(
    std::shared_ptr<local_ai::llm::LlmProvider> provider, const PrecisionRefinementInputs& inputs,
    const fs::path& workspace, json& document, const std::string& node_id,
    const pipeline::graph::NodeServices& services, const std::function<bool()>& is_cancelled) {
  auto llm = smart_clip::llm::LlmExecutionContext::make(provider, task_id_of(workspace), inputs.request_services);
  if (auto made = make_folder(workspace / "single-clip-precision"); !made) return std::unexpected(made.error());
  auto registry = pipeline::nodes::registry();
  if (!registry) return std::unexpected(registry.error());
  auto runner = pipeline::graph::GraphRunner::attach(workspace / "clip-production.sqlite3", *registry);
  if (!runner) return std::unexpected(runner.error());
  auto source = source_identity(inputs.source);
  if (!source) return std::unexpected(source.error());
  // Tested after the setup, so an unusable source or store is reported even for a document without
  // clips. Such a document is left as it is and counts as success.
  if (!document.is_object() || !document.contains("clips") || !document["clips"].is_array() ||
      document["clips"].empty())
    return {};

  // Holds shared ownership for the whole loop, as ClipRun below keeps only a reference to the
  // detector.
  const auto detector = detector_of(inputs);
  const ClipRun run{provider, std::move(llm), inputs,  workspace, node_id,
                    services, is_cancelled,   *runner, *source,   *detector};
  json& clips = document["clips"];
  for (size_t i = 0; i < clips.size(); ++i) {
    // Asked before each clip, including those that will be skipped. Clips are changed in place, so
    // the ones refined before a cancellation or an error stay refined in the document.
    if (is_cancelled && is_cancelled()) return std::unexpected(common::Error::cancelled());
    if (has_final_precision(clips[i])) continue;
    if (auto r = refine_clip(run, clips[i], {i + 1, clips.size()}); !r) return r;
  }
  return {};
}

namespace {

// What the clips of one batch ended with, each in its own slot (the workers share nothing), so
// that the batch's failure keeps the kind its clip reported: the first clip in order that did
// not succeed, as parallel_map_ordered picks it.
class BatchOutcomes {
 public:
  // All slots exist before the workers start, so writing to one never moves the others, and no
  // lock is needed as long as each worker keeps to its own position.
  explicit BatchOutcomes(size_t size) : slots_(size) {}
  void succeeded(size_t position) { slots_[position].ended = true; }
  void failed(size_t position, common::Error e) {
    slots_[position].ended = true;
    slots_[position].error = std::move(e);
  }
  // The failure of the batch whose text parallel_map_ordered gave.
  common::Error first_failure(std::string text) const {
    // Walks in clip order, not in order of time. If clip 1 succeeded and clip 2 was cancelled, the
    // stored cancellation is returned with its kind, which the message text alone could not
    // convey.
    for (const Slot& slot : slots_) {
      if (!slot.ended) break;  // the worker ended abnormally: its text is the batch's
      if (slot.error) return *slot.error;
    }
    return common::Error::failed(std::move(text));
  }

 private:
  struct Slot {
    bool ended = false;
    std::optional<common::Error> error;
  };
  std::vector<Slot> slots_;
};

// Clips in batches of `workers` on worker threads, each refining a one-clip document with a
// silent progress sink and a check that never cancels; one progress report per batch.
std::expected<void, common::Error> refine_in_parallel(std::shared_ptr<local_ai::llm::LlmProvider> provider,
                                                      const PrecisionRefinementInputs& inputs,
                                                      const fs::path& workspace, json& document,
                                                      const std::string& node_id,
                                                      const pipeline::graph::NodeServices& services,
                                                      const std::function<bool()>& is_cancelled, uint64_t workers) {
  // The workers get a check that never fires, so cancellation is asked about only here and after
  // each batch.
  if (is_cancelled && is_cancelled()) return std::unexpected(common::Error::cancelled());
  // The workers refine copies, and the document is replaced only at the very end. A failure or
  // cancellation thus leaves it unchanged, though results already recorded in the store can be
  // reused by a rerun.
  const std::vector<json> clips(document["clips"].begin(), document["clips"].end());
  const auto llm = smart_clip::llm::LlmExecutionContext::make(provider, task_id_of(workspace), inputs.request_services);
  pipeline::graph::NodeServices silent = services;
  // Each worker sees a document of one clip and would report 1/1 again and again, so its reports
  // are dropped and the batch loop reports for all.
  silent.progress_sink = [](const std::string&, double) -> std::expected<void, common::Error> { return {}; };
  const std::function<bool()> never = [] { return false; };
  auto refine_one = [&](BatchOutcomes& outcomes, size_t position,
                        const json& clip) -> std::expected<json, common::Error> {
    json single = {{"clips", json::array({clip})}};
    auto r = refine_single_clip_understanding_serial(provider, inputs, workspace, single, node_id, silent, never);
    // Guards the back() call below, which needs at least one clip.
    if (r && single["clips"].empty())
      r = std::unexpected(common::Error::failed("Precision refinement produced no clip result"));
    if (!r) {
      // The original error goes into the slot with its kind, while the mapping function gets only
      // a plain failure with the same text.
      outcomes.failed(position, r.error());
      return std::unexpected(common::Error::failed(r.error().message()));
    }
    outcomes.succeeded(position);
    return single["clips"].back();
  };
  std::vector<json> refined;
  // Steps by the number of workers, and the end is cut to the number of clips: five clips with two
  // workers make batches of two, two and one.
  for (size_t first = 0; first < clips.size(); first += workers) {
    const std::vector<json> batch(clips.begin() + static_cast<std::ptrdiff_t>(first),
                                  clips.begin() + static_cast<std::ptrdiff_t>(std::min(first + workers, clips.size())));
    BatchOutcomes outcomes(batch.size());
    auto values = smart_clip::llm::parallel_map_ordered(
        llm, batch, workers, [&](size_t position, const json& clip) { return refine_one(outcomes, position, clip); });
    if (!values) return std::unexpected(outcomes.first_failure(values.error().message()));
    // The mapped values come back in input order, so appending them batch by batch keeps the clips
    // in the document's order.
    for (json& clip : *values) refined.push_back(std::move(clip));
    if (is_cancelled && is_cancelled()) return std::unexpected(common::Error::cancelled());
    // Five clips with two workers report 0.4, 0.8 and 1.0.
    const double fraction = std::min(1.0, static_cast<double>(refined.size()) / static_cast<double>(clips.size()));
    if (auto r = services.progress(
            "Refining clip evidence " + std::to_string(refined.size()) + "/" + std::to_string(clips.size()), fraction);
        !r)
      return std::unexpected(r.error());
  }
  document["clips"] = json(std::move(refined));
  return {};
}

}  // namespace

std::expected<void, common::Error> refine_single_clip_understanding(
    std::shared_ptr<local_ai::llm::LlmProvider> provider, const PrecisionRefinementInputs& inputs,
    const fs::path& workspace, json& document, const std::string& node_id,
    const pipeline::graph::NodeServices& services, const std::function<bool()>& is_cancelled) {
  const PrecisionRefinementInputs shared = with_shared_services(inputs);
  // No provider means one worker, and so does a reported concurrency of 0, which would otherwise
  // keep the batch loop from advancing.
  const uint64_t workers = provider ? std::max<uint64_t>(provider->capabilities().max_concurrency, 1) : 1;
  const bool many = document.is_object() && document.contains("clips") && document["clips"].is_array() &&
                    document["clips"].size() >= 2;
  // A single clip or a single worker takes the serial route, where the caller's own progress sink
  // and cancel check stay in use within each clip.
  if (many && workers >= 2)
    return refine_in_parallel(provider, shared, workspace, document, node_id, services, is_cancelled, workers);
  return refine_single_clip_understanding_serial(provider, shared, workspace, document, node_id, services,
                                                 is_cancelled);
}

// ---- the clip's request ----

namespace {

std::expected<nlohmann::ordered_json, common::Error> validated_object(const nlohmann::ordered_json& value,
                                                                      const json& schema) {
  auto object = smart_clip::llm::normalize_json_object_response(value, true);
  if (!object) return std::unexpected(object.error());
  // Validation looks at a plain json copy, while the value returned is the normalised object with
  // its key order kept.
  if (auto valid = smart_clip::precision::validate_precision_response(json(object->first), schema); !valid)
    return std::unexpected(valid.error());
  return object->first;
}

}  // namespace

std::expected<json, common::Error> resolve_precision_response(const PrecisionResponseInputs& in) {
  const std::string safe_id = safe_clip_id(in.clip_id);
  // Built from the clip alone, without the node id. The label is part of the fingerprint, so with
  // the node id in it a response from the priority pass could never match in the aggregate pass.
  const std::string label = "single_clip_precision_" + safe_id;
  auto request = smart_clip::precision::build_precision_analysis_request(in.llm, label, in.frames, in.game, in.clip,
                                                                         in.requested_fields);
  if (!request) return std::unexpected(common::Error::failed(request.error().message()));
  json content = json::array();
  for (const auto& item : request->user_content) content.push_back(json(item.get()));
  const json schema(request->schema.get());
  // Holds what shapes the answer: prompt, content, schema, limits and provider. A change to any of
  // them gives a new fingerprint and so a new request. The provider is dereferenced here, so
  // callers must have one; refine_clip returns earlier without it.
  const json record = {{"content", std::move(content)},
                       {"contract_version", kPrecisionContractVersion},
                       {"llm_provider", json(in.llm.provider->fingerprint().get())},
                       {"max_output_tokens", request->max_tokens},
                       {"node", label},
                       {"response_schema", schema},
                       {"system_prompt", request->system_prompt},
                       {"temperature", request->temperature}};
  const std::string fingerprint = pipeline::graph::artifact_fingerprint(record);
  // Last chance to stop before the store is consulted or a request node is started.
  if (in.is_cancelled && in.is_cancelled()) return std::unexpected(common::Error::cancelled());

  // The own node is tried first, then in the aggregate pass the priority node for the same clip.
  // Both are checked against the same response file.
  std::vector<std::string> candidates = {in.request_node_id};
  if (in.node_id == kAggregatePrecisionNode)
    candidates.push_back(std::string(kPriorityPrecisionNode) + "/" + safe_id + "/request");
  for (const std::string& candidate : candidates) {
    auto stored = in.runner.store().load_completed_json(candidate, fingerprint, in.response_path);
    if (!stored) continue;
    auto valid = validated_object(*stored, schema);
    // A cached response that no longer passes the schema is not an error: the next candidate is
    // tried, and if none is left, a new request is made.
    if (!valid) {
      log_line(in.llm, "warn", kLogCategory,
               "ignoring invalid cached response clip_id=" + in.clip_id +
                   " detail=" + smart_clip::llm::safe_error_summary(valid.error().message()));
      continue;
    }
    // Records the response under this pass's own request node, so that a later run finds it at the
    // first candidate.
    if (auto adopted = in.runner.store().adopt_completed(in.request_node_id, fingerprint, {in.response_path}); !adopted)
      return std::unexpected(adopted.error());
    log_line(in.llm, "info", kLogCategory,
             "reused response clip_id=" + in.clip_id + " from=" + candidate + " to=" + in.request_node_id);
    return json(*valid);
  }

  pipeline::graph::NodeServices shard = shard_services(in.workspace, in.services, in.is_cancelled);
  pipeline::nodes::PrecisionRequestServices services{{shard}, *request, in.response_path, in.llm};
  // An error of the node is passed on unchanged, so refine_clip can still tell an interruption
  // from a request that failed.
  if (auto done =
          in.runner.execute_node(in.request_node_id, fingerprint, pipeline::nodes::PrecisionRequestNode{}, services);
      !done)
    return std::unexpected(done.error());
  // The node hands over its answer through the response file, so it is read back from there. A
  // file that cannot be loaded counts as a failure even though the node reported success.
  auto written = smart_clip::understanding::load_json(in.response_path);
  if (!written) return std::unexpected(common::Error::failed("Precision request node produced invalid output"));
  auto normalized = smart_clip::precision::normalize_precision_response(*written, schema);
  if (!normalized) return std::unexpected(common::Error::failed(normalized.error().message()));
  return *normalized;
}

}  // namespace pipeline::precision
