/*
 * Finds the highlights of one video through a chain of stages that leave JSON documents in the
 * analysis folder and records in a store beside them. The inputs are first reduced to a
 * fingerprint, and stored stages are looked up under it, so a repeated run can go on from the last
 * finished stage. Sessions and candidates from the early stages are kept as members for the later
 * ones. In candidate-only mode the candidates become the highlights; otherwise a priority pass
 * over the first few comes before the aggregate pass over all of them.
 */
#include "pipeline/clip_finding/clip_finding.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <system_error>

#include "common/log/logger.hpp"
#include "common/text/utf8.hpp"
#include "local_ai/llm/llm_provider.hpp"
#include "pipeline/graph/artifact.hpp"
#include "pipeline/graph/runner.hpp"
#include "pipeline/nodes/candidate_enrich.hpp"
#include "pipeline/nodes/candidate_nodes.hpp"
#include "pipeline/nodes/clip_understand.hpp"
#include "pipeline/nodes/game_detect.hpp"
#include "pipeline/nodes/registry.hpp"
#include "pipeline/nodes/understanding_nodes.hpp"
#include "smart_clip/games/game_profile.hpp"
#include "smart_clip/games/game_sessions.hpp"
#include "smart_clip/highlights/highlights.hpp"
#include "smart_clip/llm/llm_context.hpp"
#include "smart_clip/llm/llm_jpeg.hpp"
#include "smart_clip/numeric.hpp"

namespace pipeline::clip_finding {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kStore = "node-pipeline.sqlite3";
// A stored timeline with another schema_version is passed over by is_reusable_timeline, even when
// its stage is recorded as complete.
constexpr const char* kTimelineSchema = "local-smart-clip-v3";
// Upper limit for the priority pass: 10 candidates give a pass over 3, 2 candidates a pass over 2.
constexpr size_t kPriorityCandidates = 3;
constexpr const char* kFallbackReason = "no game sessions detected; analyzing the full video with the generic fallback";
constexpr const char* kNoPriorityCandidates = "No priority candidates are available";
constexpr const char* kNoProvider = "Clip finding needs a language-model provider for its highlight stages";
constexpr const char* kNoPriorityHighlights = "Priority analysis produced no publishable highlights";

// The stage documents of the analysis folder.
struct StageFiles {
  // The priority documents have names of their own, so the aggregate pass can delete and rewrite
  // its timeline and script without touching what the priority pass stored.
  fs::path scenes, detections, detection, pool, signals, refined, enriched, priority_timeline, priority_script,
      priority_understanding, timeline, script;
  explicit StageFiles(const fs::path& dir)
      : scenes(dir / "game-scene-classifications.json"),
        detections(dir / "session-game-detections.json"),
        detection(dir / "game-detection.json"),
        pool(dir / "candidate-signal-pool.json"),
        signals(dir / "highlight-candidates.signals.json"),
        refined(dir / "highlight-candidates.refined.json"),
        enriched(dir / "highlight-candidates.enriched.json"),
        priority_timeline(dir / "event-timeline.priority.json"),
        priority_script(dir / "highlight-script.priority.json"),
        priority_understanding(dir / "single-clip-understanding.priority.base.json"),
        timeline(dir / "event-timeline.json"),
        script(dir / "highlight-script.stage.json") {}
};

common::Error failed(std::string message) { return common::Error::failed(std::move(message)); }

using Step = std::expected<void, common::Error>;

// The failed-candidate records of a stage document (none when it has none).
std::vector<json> failed_candidates(const json& document) {
  // For a non-object the ternary only gives the variable some value; the next line tests is_object
  // first and returns before that iterator is compared or dereferenced.
  auto failed = document.is_object() ? document.find("failed_candidates") : document.end();
  if (!document.is_object() || failed == document.end() || !failed->is_array()) return {};
  return std::vector<json>(failed->begin(), failed->end());
}

// A stage recorded as complete is not enough for reuse: its document must also be an object of the
// current schema with a candidates array. The empty optional that completed_json gives for a
// missing result is not reusable.
bool is_reusable_timeline(const std::optional<json>& value) {
  if (!value || !value->is_object()) return false;
  auto schema = value->find("schema_version");
  auto candidates = value->find("candidates");
  return schema != value->end() && schema->is_string() && *schema == kTimelineSchema && candidates != value->end() &&
         candidates->is_array();
}

// The script has no schema version to match; an object with a highlights array is enough, and that
// array may be empty.
bool is_reusable_script(const std::optional<json>& value) {
  if (!value || !value->is_object()) return false;
  auto highlights = value->find("highlights");
  return highlights != value->end() && highlights->is_array();
}

// The candidates that the event timeline did not drop, in order.
std::vector<json> surviving_candidates(const std::vector<json>& candidates, const json& timeline) {
  // Works by position: candidate_number counts from 1 in the list that the timeline stage was
  // given, so the same list must be passed here. With 3 candidates and a record numbered 2, the
  // first and the third are kept.
  std::vector<bool> dropped(candidates.size(), false);
  for (const json& record : failed_candidates(timeline)) {
    auto number = smart_clip::json_unsigned_at(record, "candidate_number");
    // A record without a usable number, or with one out of range such as 0, drops nothing, and a
    // duplicate sets the same flag again. The lower bound also keeps the subtraction from wrapping
    // around.
    if (number && *number >= 1 && *number <= candidates.size()) dropped[*number - 1] = true;
  }
  std::vector<json> kept;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (!dropped[i]) kept.push_back(candidates[i]);
  return kept;
}

// The reason of the first failed candidate of the documents, in the order given.
std::string first_failure_reason(std::initializer_list<const json*> documents) {
  // An earlier document wins, so the caller's order decides which failure is reported. Records
  // whose reason is absent or not a string are passed over.
  for (const json* document : documents)
    for (const json& record : failed_candidates(*document))
      if (auto reason = record.find("reason"); reason != record.end() && reason->is_string())
        return reason->get<std::string>();
  return "every highlight candidate failed";
}

// Callers test is_array first; an object would give its values here without their keys.
std::vector<json> array_items(const json& value) { return std::vector<json>(value.begin(), value.end()); }

json fallback_session(double duration_sec) {
  // NaN needs its own test, because std::max(NaN, 0.0) compares false and returns the NaN. A
  // negative duration such as -3 gives an end of 0.
  const double end = std::isnan(duration_sec) ? 0.0 : std::max(duration_sec, 0.0);
  // Gives the later stages one session over the full length to work on when no game was found;
  // is_game_video stays false and fallback_session marks the entry as a substitute.
  return {{"start_sec", 0.0},
          {"end_sec", end},
          {"reason", "No game session detected; analyzing the full video with the generic fallback"},
          {"game_name", "generic"},
          {"game_slug", ""},
          {"genre", "generic"},
          {"tags", json::array()},
          {"confidence", 0.0},
          {"is_game_video", false},
          {"fallback_session", true},
          {"session_index", 0},
          {"highlight_strategy_json", json::object()}};
}

// One run of clip finding:
//
//   ClipFindingRun run(std::move(inputs));
//   return run.execute();
//
// Each stage is a method; execute() runs them in order and stops at the first failure.
class ClipFindingRun {
 public:
  explicit ClipFindingRun(LocalSmartClipInputs in) : in_(std::move(in)), files_(in_.analysis_dir) {
    // Created when the caller gives none, because the gate is read through this pointer below, and
    // the same object is later handed to the image preparation and the language-model stages.
    if (!in_.request_services) in_.request_services = std::make_shared<smart_clip::llm::LlmRequestServices>();
    node_.work_dir = in_.analysis_dir;
    node_.progress_sink = in_.progress;
    node_.is_cancelled = in_.is_cancelled;
    node_.pause_gate = in_.request_services->gate;
    node_.log = in_.log;
  }

  std::expected<smart_clip::highlights::LocalSmartClipOutput, common::Error> execute() {
    // Only candidate-only mode can finish without a provider, so the run is refused here before a
    // stage has written anything.
    if (!in_.candidate_only && !in_.provider) return std::unexpected(common::Error::invalid_input(kNoProvider));
    if (std::string name = in_.analysis_dir.filename().string(); common::text::is_valid_utf8(name)) task_id_ = name;
    // The order is a chain of dependencies: lookups need fingerprint_, the stages need runner_
    // from attach, and the candidate scan needs sessions_json_ from detect_games. The cancel check
    // ends a run between game detection and the candidate work.
    static constexpr Step (ClipFindingRun::*kSteps[])() = {
        &ClipFindingRun::fingerprint,  &ClipFindingRun::attach,          &ClipFindingRun::write_scenes,
        &ClipFindingRun::detect_games, &ClipFindingRun::check_cancelled, &ClipFindingRun::find_candidates,
    };
    for (auto step : kSteps)
      if (auto r = (this->*step)(); !r) return std::unexpected(r.error());
    // Has to come before both ways out: the priority pass takes the front of this list, and the
    // candidate numbers in stage documents are matched to positions in it. Reordering candidates_
    // later would drop the wrong ones.
    smart_clip::highlights::sort_candidates(candidates_);
    if (in_.candidate_only) return candidate_only();
    for (auto step : {&ClipFindingRun::prepare_images, &ClipFindingRun::priority_pass, &ClipFindingRun::aggregate_pass})
      if (auto r = (this->*step)(); !r) return std::unexpected(r.error());
    // prepared_ is empty when the priority pass had no candidates left or gave no snapshot, and
    // final_result then gets a null pointer.
    return smart_clip::highlights::final_result(assembly(), timeline_, script_, prepared_ ? &*prepared_ : nullptr);
  }

 private:
  // Reads the sessions, game name and candidates as they stand, so it is called only after
  // find_candidates and the sort. A picture duration of 0 or less counts as not given: 58 s of
  // picture with a 60 s duration gives 58, and 0 with 60 gives 60.
  smart_clip::highlights::AssemblyInputs assembly() const {
    // No highlight reaches past the picture, where the sound runs on longer than it.
    const double picture = in_.picture_duration_sec > 0 ? std::min(in_.picture_duration_sec, in_.duration_sec)
                                                         : in_.duration_sec;
    return {in_.frames,
            in_.sampled_frame_count,
            in_.transcript,
            sessions_,
            public_sessions_,
            game_name_,
            picture,
            in_.target_clip_duration_sec,
            candidates_,
            [log = in_.log](const std::string& line) { log.log_event("info", "local-smart-clip", line); }};
  }

  Step fingerprint() {
    auto document = run_input_document(in_);
    if (!document) return std::unexpected(document.error());
    fingerprint_ = pipeline::graph::artifact_fingerprint(*document);
    return {};
  }

  Step attach() {
    auto registry = pipeline::nodes::registry();
    if (!registry) return std::unexpected(registry.error());
    auto runner = pipeline::graph::GraphRunner::attach(in_.analysis_dir / kStore, *registry, in_.log);
    if (!runner) return std::unexpected(runner.error());
    runner_.emplace(std::move(*runner));
    return {};
  }

  // Written on each run without asking the store, because the classifications arrive ready with
  // the inputs.
  Step write_scenes() {
    if (auto r = pipeline::graph::write_json_artifact(files_.scenes, json(in_.scenes.classifications)); !r)
      return std::unexpected(r.error());
    return {};
  }

  Step check_cancelled() {
    // With no callback set, the run goes on.
    if (in_.is_cancelled && in_.is_cancelled()) return std::unexpected(common::Error::cancelled());
    return {};
  }

  // ---- engine helpers ----

  std::optional<json> completed_json(std::string_view binding, const fs::path& output) const {
    // A failed lookup and a missing result look the same to the callers: both give an empty
    // optional, and they go on as if nothing was stored.
    auto stored = runner_->store().load_completed_json(binding, fingerprint_, output);
    if (!stored) return std::nullopt;
    return json(*stored);
  }
  bool completed(std::string_view binding, const fs::path& output) const {
    // Asks for the record without loading the document, for stages whose output this run does not
    // read back.
    return runner_->store().is_completed_for_input(binding, fingerprint_, {output});
  }
  template <class Kind, class Services>
  Step execute(std::string_view binding, const Kind& kind, Services& services,
               pipeline::graph::Admission admission = pipeline::graph::Admission::Scheduled) {
    // The node's result is dropped on success, as callers take the output from its document or
    // from members. binding names the stage record, which lets one node kind run under two names,
    // such as event.localize.priority and event.localize.aggregate.
    auto result = runner_->execute_node(binding, fingerprint_, kind, services, admission);
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
  }
  Step skip(std::string_view binding, std::string_view reason) {
    // Leaves a record with the reason under the current fingerprint, so that a stage with nothing
    // to do is still accounted for in the store.
    if (auto r = runner_->store().mark_skipped(binding, fingerprint_, reason); !r) return std::unexpected(r.error());
    return {};
  }
  static Step remove_stale(const fs::path& path) {
    std::error_code ec;
    // An absent file is fine: is_regular_file gives false, and the next line lets the not-found
    // code through. A failed removal or another status error, such as a parent that cannot be
    // read, ends the stage. A directory at the path is left alone.
    if (fs::is_regular_file(path, ec) && !fs::remove(path, ec) && ec) return std::unexpected(failed(ec.message()));
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(failed(ec.message()));
    return {};
  }
  // The array a stage produced, or `message`.
  static std::expected<std::vector<json>, common::Error> produced_array(const fs::path& path, const char* message) {
    // A node that reported success must still have left a readable array; otherwise the run ends
    // with the given message instead of going on without data. An empty array is accepted.
    auto value = smart_clip::understanding::load_json(path);
    if (!value || !value->is_array()) return std::unexpected(failed(message));
    return array_items(*value);
  }

  // ---- game detection ----

  Step detect_games() {
    // Set before session_detections, which hands normalised_ to the detection node.
    normalised_ = smart_clip::games::normalize_session_array(json(in_.scenes.sessions), in_.duration_sec);
    auto detections = session_detections();
    if (!detections) return std::unexpected(detections.error());
    std::vector<json> profiles;
    for (auto& detection : *detections) {
      auto profile = smart_clip::games::enrich_game_profile(std::move(detection), in_.classifier_release);
      if (!profile) return std::unexpected(failed(profile.error().message()));
      profiles.push_back(std::move(*profile));
    }
    sessions_ = smart_clip::games::enrich_sessions(normalised_, profiles);
    auto public_profiles = smart_clip::highlights::public_game_view(profiles);
    // Starts from the first profile's public view, and the keys below are added to it. The
    // fallback to an empty object is needed because setting a string key on a JSON array or number
    // throws.
    json document = public_profiles.empty() ? json::object() : public_profiles.front();
    if (!document.is_object()) document = json::object();
    // One game session makes the whole video a game video. Comparing with true, instead of
    // converting to bool, makes a value of another type count as no rather than throw.
    bool is_game = std::any_of(profiles.begin(), profiles.end(), [](const json& p) {
      return p.is_object() && p.contains("is_game_video") && p["is_game_video"] == true;
    });
    document["is_game_video"] = is_game;
    // Sessions that were found are replaced too when none is a game: two non-game sessions become
    // one that covers the full video. After this sessions_ has at least one entry.
    if (sessions_.empty() || !is_game) {
      sessions_ = {fallback_session(in_.duration_sec)};
      document["fallback_session"] = true;
      document["fallback_reason"] = kFallbackReason;
    }
    // Built after the fallback may have replaced sessions_, so that the public and the full form
    // describe the same sessions.
    public_sessions_ = smart_clip::highlights::public_game_view(sessions_);
    document["sessions"] = public_sessions_;
    document["session_detections"] = public_profiles;
    document["session_classifier"] = "efficientnet_b0";
    document["session_classifier_backend"] = in_.scenes.backend;
    document["session_classifier_version"] = in_.scenes.model_version;
    document["session_classifier_sha256"] = in_.scenes.model_sha256;
    // The document is put together on each run, since the game name is read from it below; only
    // the stage that stores it is left out when already complete.
    if (!completed("game.detect.aggregate", files_.detection)) {
      pipeline::nodes::GameDetectAggregateServices services{{node_}, document, files_.detection};
      if (auto r = execute("game.detect.aggregate", pipeline::nodes::GameDetectAggregateNode{}, services); !r) return r;
    }
    // A missing, non-string or blank name becomes generic. Trimming serves the test alone, so a
    // usable name keeps its surrounding spaces.
    auto name = document.find("game_name");
    game_name_ =
        name != document.end() && name->is_string() && !common::text::trim_white_space(name->get<std::string>()).empty()
            ? name->get<std::string>()
            : "generic";
    strategy_ = resolve_candidate_strategy(in_.candidate_strategy);
    // A copy for the candidate and language-model stages; sessions_ must be final by now, as a
    // later change would not reach it.
    sessions_json_ = json(sessions_);
    return {};
  }

  std::expected<std::vector<json>, common::Error> session_detections() {
    if (auto stored = completed_json("game.detect.sessions", files_.detections)) {
      // A stored result of the wrong shape ends the run; it does not start the detection again.
      if (!stored->is_array()) return std::unexpected(failed("Session game detection checkpoint is invalid"));
      return array_items(*stored);
    }
    // Clears a document left by other inputs, so that it cannot be taken for the new result if the
    // node leaves nothing behind.
    if (auto r = remove_stale(files_.detections); !r) return std::unexpected(r.error());
    pipeline::nodes::GameDetectServices services{{node_},     in_.classifier_release, in_.frames,
                                                 normalised_, files_.detections,      in_.identity_launcher};
    if (auto r = execute("game.detect.sessions", pipeline::nodes::GameDetectNode{}, services); !r)
      return std::unexpected(r.error());
    return produced_array(files_.detections, "Game detection node produced invalid output");
  }

  // ---- candidates: the latest completed stage, then the ones after it ----

  Step find_candidates() {
    struct Probe {
      const char* binding;
      const fs::path* file;
      const char* invalid;
    };
    // Listed from the last stage to the first, so the first hit is the furthest one and its index
    // is the number of stages still to run: a stored signal list is found at 2, which leaves
    // refine and enrich.
    const Probe probes[] = {
        {"candidate.enrich", &files_.enriched, "Highlight candidate checkpoint is invalid"},
        {"candidate.refine", &files_.refined, "Refined highlight candidate checkpoint is invalid"},
        {"candidate.rank_select", &files_.signals, "Highlight candidate signal checkpoint is invalid"},
        {"candidate.signal_scan", &files_.pool, "Candidate signal pool checkpoint is invalid"},
    };
    size_t reached = std::size(probes);  // 4: nothing stored, start with the scan
    std::vector<json> stage;
    for (size_t i = 0; i < std::size(probes); ++i) {
      auto stored = completed_json(probes[i].binding, *probes[i].file);
      if (!stored) continue;
      if (!stored->is_array()) return std::unexpected(failed(probes[i].invalid));
      stage = array_items(*stored);
      reached = i;
      break;
    }
    // The enriched list is the end of the chain, so nothing has to be executed.
    if (reached == 0) {
      candidates_ = std::move(stage);
      return {};
    }
    // Stages after the stored one, in chain order: scan (4), rank (3), refine (2), enrich (1).
    if (reached >= 4) {
      auto pool = scan();
      if (!pool) return std::unexpected(pool.error());
      stage = std::move(*pool);
    }
    if (reached >= 3) {
      auto selected = rank_select(std::move(stage));
      if (!selected) return std::unexpected(selected.error());
      stage = std::move(*selected);
    }
    if (reached >= 2) {
      auto refined = refine(std::move(stage));
      if (!refined) return std::unexpected(refined.error());
      stage = std::move(*refined);
    }
    candidates_ = std::move(stage);
    // Built after candidates_ is set, because the services take it from there. Unlike the stages
    // before, no document is read back: the run goes on with candidates_ as it stands after the
    // node.
    pipeline::nodes::CandidateEnrichServices services{{node_}, in_.audio_path, candidates_, files_.enriched};
    return execute("candidate.enrich", pipeline::nodes::CandidateEnrichNode{}, services);
  }

  // Like rank_select and refine, executes its node and then reads the list back from the document,
  // so a fresh run and a resumed one go on from the same stored data.
  std::expected<std::vector<json>, common::Error> scan() {
    pipeline::nodes::CandidateSignalsServices services{{node_},    in_.transcript, in_.audio_path,
                                                       in_.frames, sessions_json_, files_.pool};
    if (auto r = execute("candidate.signal_scan", pipeline::nodes::CandidateSignalsNode{}, services); !r)
      return std::unexpected(r.error());
    return produced_array(files_.pool, "Candidate signal scan node produced invalid output");
  }

  std::expected<std::vector<json>, common::Error> rank_select(std::vector<json> pool) {
    pipeline::nodes::CandidateRankSelectServices services{{node_},    pool,           in_.transcript,
                                                          in_.frames, sessions_json_, files_.signals};
    if (auto r = execute("candidate.rank_select", pipeline::nodes::CandidateRankSelectNode{}, services); !r)
      return std::unexpected(r.error());
    return produced_array(files_.signals, "Highlight candidate signal node produced invalid output");
  }

  std::expected<std::vector<json>, common::Error> refine(std::vector<json> signals) {
    pipeline::nodes::CandidateRefineServices services{{node_}, signals, in_.transcript, in_.frames, files_.refined};
    if (auto r = execute("candidate.refine", pipeline::nodes::CandidateRefineNode{}, services); !r)
      return std::unexpected(r.error());
    return produced_array(files_.refined, "Candidate refine node produced invalid output");
  }

  // ---- images, candidate-only exit ----

  Step prepare_images_for(const std::vector<json>& candidates) {
    smart_clip::llm::JpegProgress progress = [this](std::string_view message,
                                                    double fraction) -> std::expected<void, common::Error> {
      // An unset callback counts as success. An error from a set one is passed on to the image
      // preparation, not swallowed.
      if (!in_.progress) return {};
      if (auto r = in_.progress(std::string(message), fraction); !r) return std::unexpected(r.error());
      return {};
    };
    if (auto r = smart_clip::llm::prepare_candidate_llm_jpegs(*in_.request_services, in_.analysis_dir, in_.frames,
                                                              candidates, progress, in_.is_cancelled);
        !r)
      return std::unexpected(failed(r.error().message()));
    return {};
  }

  Step prepare_images() { return prepare_images_for(candidates_); }

  // Without a language model the candidates' moments become the highlights: the video's
  // activity, second by second, is the signal pool the scan left (scanned again when a tidied
  // folder no longer holds it).
  std::expected<smart_clip::highlights::LocalSmartClipOutput, common::Error> candidate_only() {
    auto pool = signal_pool();
    if (!pool) return std::unexpected(pool.error());
    std::optional<size_t> limit;
    // An unset limit stays unset, which differs from a limit of 0. The 64-bit value is capped
    // first, so where size_t has 32 bits a huge limit becomes the largest size_t instead of
    // wrapping to a small number.
    if (in_.candidate_clip_limit) limit = static_cast<size_t>(std::min<uint64_t>(*in_.candidate_clip_limit, SIZE_MAX));
    auto result = smart_clip::highlights::candidate_only_result(assembly(), *pool, limit);
    in_.log.log_event("info", "local-smart-clip",
                      "candidate-only highlights candidates=" + std::to_string(candidates_.size()) +
                          " highlights=" + std::to_string(result.highlights.size()));
    // The result is ready by now, but an error in the image preparation still fails the run.
    if (auto r = prepare_images_for(candidates_); !r) return std::unexpected(r.error());
    return result;
  }

  // find_candidates keeps only the list of the furthest stage, so the raw pool has to be fetched
  // separately here.
  std::expected<std::vector<json>, common::Error> signal_pool() {
    if (auto stored = completed_json("candidate.signal_scan", files_.pool)) {
      if (!stored->is_array()) return std::unexpected(failed("Candidate signal pool checkpoint is invalid"));
      return array_items(*stored);
    }
    return scan();
  }

  // ---- the language-model passes ----

  // The stored event timeline of `binding`, or the one the stage produces now.
  std::expected<json, common::Error> event_timeline(std::string_view binding, const fs::path& output,
                                                    const std::vector<json>& candidates, bool remove_old,
                                                    const char* invalid) {
    // There are three ways from here: a usable timeline without failures is returned as stored, a
    // usable one with failures is rerun, and an absent or unusable one is executed as scheduled.
    // RerunFinished is needed for the second, because that stage is already recorded as finished.
    auto admission = pipeline::graph::Admission::Scheduled;
    if (auto stored = completed_json(binding, output); is_reusable_timeline(stored)) {
      // A stored stage that dropped candidates runs again: the next analysis asks them again.
      if (failed_candidates(*stored).empty()) return std::move(*stored);
      admission = pipeline::graph::Admission::RerunFinished;
    }
    // Asked for by the aggregate pass only. With the old document gone, a node that writes nothing
    // is noticed below as invalid output.
    if (remove_old)
      if (auto r = remove_stale(output); !r) return std::unexpected(r.error());
    if (auto r = localize_events(binding, candidates, output, admission); !r) return std::unexpected(r.error());
    auto produced = smart_clip::understanding::load_json(output);
    if (!produced) return std::unexpected(failed(invalid));
    return std::move(*produced);
  }

  std::expected<json, common::Error> highlight_script(std::string_view binding, const fs::path& output,
                                                      const std::vector<json>& candidates, const json& timeline,
                                                      bool remove_old, const char* invalid) {
    // Takes the same three ways as event_timeline. The candidates must be those that survived the
    // given timeline, since the failure numbers in the script are counted against that shorter
    // list.
    auto admission = pipeline::graph::Admission::Scheduled;
    if (auto stored = completed_json(binding, output); is_reusable_script(stored)) {
      if (failed_candidates(*stored).empty()) return std::move(*stored);
      admission = pipeline::graph::Admission::RerunFinished;
    }
    if (remove_old)
      if (auto r = remove_stale(output); !r) return std::unexpected(r.error());
    if (auto r = select_highlights(binding, candidates, timeline, output, admission); !r)
      return std::unexpected(r.error());
    auto produced = smart_clip::understanding::load_json(output);
    if (!produced) return std::unexpected(failed(invalid));
    return std::move(*produced);
  }

  Step localize_events(std::string_view binding, const std::vector<json>& candidates, const fs::path& output,
                       pipeline::graph::Admission admission);
  Step select_highlights(std::string_view binding, const std::vector<json>& candidates, const json& timeline,
                         const fs::path& output, pipeline::graph::Admission admission);

  Step priority_pass() {
    // Relies on execute having sorted candidates_, as the pass takes the front of the list.
    const size_t p = std::min(candidates_.size(), kPriorityCandidates);
    if (p == 0) {
      // Having no candidates is not an error: the three stages are recorded as skipped, and the
      // aggregate pass still follows.
      for (const char* binding : {"event.localize.priority", "highlight.select.priority", "clip.understand.priority"})
        if (auto r = skip(binding, kNoPriorityCandidates); !r) return r;
      return {};
    }
    std::vector<json> priority(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(p));
    auto timeline = event_timeline("event.localize.priority", files_.priority_timeline, priority, false,
                                   "Priority event node produced invalid output");
    if (!timeline) return std::unexpected(timeline.error());
    // Priority candidates that failed are tried again by the aggregate pass.
    const std::vector<json> localized = surviving_candidates(priority, *timeline);
    // Success is returned even though each priority candidate failed, because an error here would
    // stop the run before the aggregate pass can try them again.
    if (localized.empty()) {
      for (const char* binding : {"highlight.select.priority", "clip.understand.priority"})
        if (auto r = skip(binding, kNoPriorityCandidates); !r) return r;
      return {};
    }
    auto script = highlight_script("highlight.select.priority", files_.priority_script, localized, *timeline, false,
                                   "Priority highlight node produced invalid output");
    if (!script) return std::unexpected(script.error());
    // p counts the priority candidates before any were dropped: with 3 taken and 1 failed it is
    // still 3, while localized holds 2.
    auto snapshot = smart_clip::highlights::priority_snapshot(assembly(), p, *timeline, *script);
    // A pass without a publishable highlight is recorded as skipped; prepared_ stays empty and the
    // caller's callback is not called.
    if (!snapshot) return skip("clip.understand.priority", kNoPriorityHighlights);
    if (!completed("clip.understand.priority", files_.priority_understanding)) {
      pipeline::nodes::ClipUnderstandServices services{
          {node_}, snapshot->single_clip_understanding, files_.priority_understanding};
      if (auto r = execute("clip.understand.priority", pipeline::nodes::ClipUnderstandNode{}, services); !r) return r;
    }
    // Kept so that final_result can take account of what was already handed out. The callback
    // below also runs when the understanding stage was complete from an earlier run, so it can be
    // given the same highlights again.
    prepared_ = *snapshot;
    if (in_.on_priority_output)
      if (auto r = in_.on_priority_output(*snapshot, in_.progress); !r) return std::unexpected(r.error());
    return {};
  }

  // Candidates whose requests failed are dropped; the pass fails only when none is left, with
  // the first failure's reason.
  Step aggregate_pass() {
    // Covers the full list, priority candidates included, under a binding and document of its own.
    auto timeline = event_timeline("event.localize.aggregate", files_.timeline, candidates_, true,
                                   "Event localization node produced invalid output");
    if (!timeline) return std::unexpected(timeline.error());
    timeline_ = std::move(*timeline);
    const std::vector<json> localized = surviving_candidates(candidates_, timeline_);
    // The second condition lets a video without candidates go on to an empty selection; only a
    // list that had entries and lost them all is a failure.
    if (localized.empty() && !candidates_.empty()) return std::unexpected(failed(first_failure_reason({&timeline_})));
    auto script = highlight_script("highlight.select.aggregate", files_.script, localized, timeline_, true,
                                   "Highlight selection node produced invalid output");
    if (!script) return std::unexpected(script.error());
    script_ = std::move(*script);
    // Compares failure records with the candidates asked: of 5, 4 failures go on and 5 end the
    // run. The test for an empty list is needed because 0 >= 0 would fail a video without
    // candidates. The timeline is listed first, so its failures are the ones reported when both
    // have some.
    if (!localized.empty() && failed_candidates(script_).size() >= localized.size())
      return std::unexpected(failed(first_failure_reason({&timeline_, &script_})));
    return {};
  }

  // Must stay declared before files_, which the constructor builds from in_.analysis_dir; members
  // are initialised in declaration order, and the parameter has been moved from by then.
  LocalSmartClipInputs in_;
  const StageFiles files_;
  pipeline::graph::NodeServices node_;
  // Empty until attach() succeeds; the store and execute helpers dereference it without a test, so
  // no stage may run earlier.
  std::optional<pipeline::graph::GraphRunner> runner_;
  // Set by the first step and passed with each store lookup and stage, so it must not change
  // during a run.
  std::string fingerprint_;
  std::optional<std::string> task_id_;  // the analysis folder's name
  std::vector<json> normalised_;
  std::vector<json> sessions_;         // full form: what the stages read
  std::vector<json> public_sessions_;  // what documents and results carry
  json sessions_json_;
  std::string game_name_;
  std::string strategy_;
  std::vector<json> candidates_;
  std::optional<smart_clip::highlights::LocalSmartClipOutput> prepared_;  // the priority snapshot handed on
  json timeline_;
  json script_;
};

Step ClipFindingRun::localize_events(std::string_view binding, const std::vector<json>& candidates,
                                     const fs::path& output, pipeline::graph::Admission admission) {
  // Shared by both passes, which differ only in binding, candidates, output and admission; the
  // rest comes from the members.
  pipeline::nodes::EventLocalizeServices services{
      {node_},        in_.provider, task_id_,       in_.request_services, in_.analysis_dir, candidates,
      sessions_json_, in_.frames,   in_.transcript, in_.source_path,      in_.frames_dir,   output};
  return execute(binding, pipeline::nodes::EventLocalizeNode{}, services, admission);
}

Step ClipFindingRun::select_highlights(std::string_view binding, const std::vector<json>& candidates,
                                       const json& timeline, const fs::path& output,
                                       pipeline::graph::Admission admission) {
  // One entry for each session, all with the same strategy: 3 sessions give 3 equal strings.
  const std::vector<std::string> strategies(sessions_.size(), strategy_);
  pipeline::nodes::HighlightSelectServices services{{node_},    in_.provider,   task_id_,       in_.request_services,
                                                    in_.frames, in_.transcript, sessions_json_, candidates,
                                                    timeline,   strategies,     output,         in_.duration_sec};
  return execute(binding, pipeline::nodes::HighlightSelectNode{}, services, admission);
}

}  // namespace

// Unknown or empty text gives sliding_window instead of an error, so a misspelt strategy does not
// stop a run. Case and outer white space do not matter: " Emotion_Anchor " gives emotion_anchor.
std::string resolve_candidate_strategy(std::string_view requested) {
  std::string text(common::text::trim_white_space(requested));
  // Only A to Z are folded, which keeps the result independent of the locale and leaves the bytes
  // of multi-byte UTF-8 characters as they are.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return text == "emotion_anchor" ? "emotion_anchor" : "sliding_window";
}

// Gives the document that the fingerprint is taken from. An option that changes what a stage
// produces belongs in it, or results stored under the old value would still be found.
std::expected<json, common::Error> run_input_document(const LocalSmartClipInputs& in) {
  // nlohmann::json throws by default when it serialises a string that is not valid UTF-8, so such
  // a path is refused before it enters the document.
  if (!common::text::is_valid_utf8_path(in.source_path))
    return std::unexpected(common::Error::failed(std::string("path contains invalid UTF-8 characters")));
  // Stays null without a provider, so a run with a language model and one without it get different
  // documents.
  json provider = nullptr;
  if (in.provider) provider = json(in.provider->fingerprint().get());
  // Unset options are written as null to keep them apart from a real 0, and so is a duration that
  // is NaN or infinite, for which JSON has no number. The strategy goes in as the caller wrote it,
  // before resolve_candidate_strategy. Raising one of the policy versions changes the document and
  // so sets earlier results aside.
  return json{
      {"source", in.source_path.string()},
      {"duration", std::isfinite(in.duration_sec) ? json(in.duration_sec) : json(nullptr)},
      {"target_clip_duration_sec", in.target_clip_duration_sec ? json(*in.target_clip_duration_sec) : json(nullptr)},
      {"candidate_strategy", in.candidate_strategy},
      {"candidate_only", in.candidate_only},
      {"candidate_clip_limit", in.candidate_clip_limit ? json(*in.candidate_clip_limit) : json(nullptr)},
      {"llm_provider", std::move(provider)},
      {"candidate_max_per_hour", in.candidate_max_per_hour},
      {"transcript", in.transcript},
      {"frame_count", in.frames.size()},
      {"game_detection_policy_version", smart_clip::games::kGameDetectionPolicyVersion},
      {"classifier_release", in.classifier_release},
      {"candidate_selection_policy_version", kCandidateSelectionPolicyVersion},
      {"incremental_output_policy_version", kIncrementalOutputPolicyVersion}};
}

std::expected<smart_clip::highlights::LocalSmartClipOutput, common::Error> run(LocalSmartClipInputs in) {
  // One object serves one run: its members are filled stage by stage and not reset, so execute()
  // is called once.
  ClipFindingRun run(std::move(in));
  return run.execute();
}

}  // namespace pipeline::clip_finding
