// Clip finding on a generated three-minute gameplay video, prepared once per suite by the
// real local analysis (audio, frames, sessions and the run store), with a loopback
// language-model stand-in that counts every request.
#include "pipeline/clip_finding/clip_finding.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include "local_ai/llm/llm_provider.hpp"
#include "pipeline/analysis/analyze.hpp"
#include "pipeline/graph/artifact.hpp"
#include "pipeline/graph/run_store.hpp"
#include "pipeline/nodes/registry.hpp"
#include "runtime/task_pause.hpp"
#include "runtime/task_scope.hpp"
#include "smart_clip/llm/llm_context.hpp"
#include "testing/gameplay_video.hpp"
#include "testing/graph_fixture.hpp"
#include "testing/openai_stand_in.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pipeline::clip_finding::LocalSmartClipInputs;
using smart_clip::highlights::LocalSmartClipOutput;

// Fixture over one shared analysis: the suite prepares the video and its folder once, SetUp copies
// that folder for each test, and inputs() builds run inputs that point at the copy. The tests then
// steer reuse through three things: the run store inside the copy, the rules installed on the
// loopback server, and the cancellation predicate. Repeated calls of inputs() in one test give the
// same input fingerprint, which the reuse checks rely on.
class ClipFinding : public ::testing::Test {
 protected:
  static inline fs::path root, prepared_work, video, config_root;
  static inline std::optional<pipeline::analysis::PreparedAnalysis> prepared;

  // One analysis of the video; every test works on its own copy of the folder.
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time apart; the removal that
    // follows clears what an earlier process with the same id may have left behind.
    root = fs::temp_directory_path() / ("kestrova-clip-finding-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    video = root / "gameplay.mp4";
    // The tests depend on these numbers: 180 s of video with bursts starting at 20, 70 and 130 s.
    // The candidate-only test repeats the three burst times, so a change here has to be made there
    // too.
    ASSERT_TRUE(testing_support::make_gameplay_video(video, 180, {20, 70, 130}));
    config_root = root / "bundled-game-classifier" / "config";
    // The classifier folders exist but stay empty, so there is no identity model and a detected
    // session ends up as "Unrecognized game".
    for (const char* sub : {"games", "genres", "tags"}) fs::create_directories(config_root / sub);
    prepared_work = root / "prepared" / "task-1";
    pipeline::analysis::AnalysisInputs in;
    in.runtime.data_dir = root;
    in.source_video = video;
    in.work_dir = prepared_work;
    in.task_id = "task-1";
    in.preferences.analysisMode = "full";
    // The local model's window follows the memory free at the moment; the suite's candidates
    // must not, so the window is the one of the smallest profile.
    pipeline::analysis::AnalysisServices services;
    services.window_policy = [](std::string_view) {
      return local_ai::runtime::ModelWindowPolicy{"gemma-4-e4b", 32768, 1024, 512};
    };
    auto analysis = pipeline::analysis::analyze(in, services, {});
    ASSERT_TRUE(analysis.has_value()) << analysis.error().message();
    // Reached only when the analysis succeeded. After an earlier fatal assertion the optional
    // stays empty, which SetUp checks before a test can dereference it.
    prepared = std::move(*analysis);
  }
  static void TearDownTestSuite() { fs::remove_all(root); }

  fs::path work;
  common::threads::Executor executor;
  runtime::Activities activities;
  // Holds on to the two members declared above it, so it has to stay below them: members are
  // constructed in declaration order and destroyed in reverse.
  runtime::PauseGate gate{activities, executor};
  testing_support::OpenAiStandIn server;
  std::vector<std::string> progress_messages;
  std::vector<LocalSmartClipOutput> snapshots;
  // True once the schema rule is installed, or when a test wants to install its rules itself.
  // inputs() is called many times in one test, also just to compute a fingerprint, and must add
  // the rule once at most.
  bool schema_answers_ = false;
  // The answer rule in force for the current case of the bad-answer test. That test installs one
  // server rule which forwards here, so a case is switched by assignment and not by adding another
  // rule.
  std::function<std::optional<testing_support::OpenAiStandIn::Reply>(const json&)> current;

  void SetUp() override {
    ASSERT_TRUE(prepared);
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The parent folder carries the test's name, so tests share no files. Only the parent is
    // created here; the recursive copy creates the last component and brings the run store of the
    // prepared analysis along.
    work = root / name / "task-1";
    fs::create_directories(work.parent_path());
    fs::copy(prepared_work, work, fs::copy_options::recursive);
  }

  // The model name is part of the run input document, so a provider with another name is enough to
  // make every stored stage count as belonging to a different input.
  std::shared_ptr<local_ai::llm::LlmProvider> provider(const std::string& model = "gemma-4-e4b") {
    auto config = testing_support::stand_in_config(server.base_url());
    config.model = model;
    return std::make_shared<local_ai::llm::OpenAiCompatibleLlmProvider>(gate, config);
  }

  // Requests are answered with schema instances unless a test's own rules answer first.
  LocalSmartClipInputs inputs() {
    if (!schema_answers_) server.answer_from_schema();
    schema_answers_ = true;
    LocalSmartClipInputs in;
    in.provider = provider();
    auto services = std::make_shared<smart_clip::llm::LlmRequestServices>();
    // A plain pointer to the fixture's gate: the services must not be used after the test object
    // is gone.
    services->gate = &gate;
    in.request_services = services;
    in.candidate_max_per_hour = prepared->parameters.candidate_max_per_hour;
    in.scenes = prepared->scenes;
    in.source_path = video;
    in.analysis_dir = work;
    in.duration_sec = prepared->duration_sec;
    // The upper limit for clip length that the candidate-only test checks.
    in.target_clip_duration_sec = 30.0;
    in.classifier_release = config_root.string();
    in.frames = prepared->frames;
    in.sampled_frame_count = prepared->vision_frames.size();
    in.frames_dir = work / "analysis-frames";
    in.audio_path = work / "analysis-audio.wav";
    // An empty transcript that still has its members. It enters the run input document, so it must
    // be identical in every call for stored stages to be reused.
    in.transcript = json{{"asr_scope", "selected_clips_only"}, {"segments", json::array()}, {"text", ""}};
    in.candidate_strategy = "auto";
    in.progress = [this](const std::string& message, double) -> std::expected<void, common::Error> {
      progress_messages.push_back(message);
      return {};
    };
    in.is_cancelled = [] { return false; };
    in.on_priority_output = [this](const LocalSmartClipOutput& snapshot, const pipeline::graph::ProgressSink&) {
      // The snapshot arrives by reference and is copied, so that tests can compare it after the
      // run has ended.
      snapshots.push_back(snapshot);
      return std::expected<void, common::Error>{};
    };
    return in;
  }

  // The limit enters the run input document, so a full run and a candidate-only run with limit 2
  // have different fingerprints and do not reuse each other's stages.
  LocalSmartClipInputs candidate_only(std::optional<uint64_t> limit = 2) {
    auto in = inputs();
    in.candidate_only = true;
    in.candidate_clip_limit = limit;
    return in;
  }

  // Runs the candidate stages of a full run and stops it (cancelled) before any model stage.
  void run_candidate_stages() {
    // Needs a folder without the enriched document: the predicate turns true as soon as that file
    // exists, so with an old one the run would stop before doing its work. Afterwards the
    // candidate documents and the run store are left for the test to build on, and the request
    // check shows that no model stage got as far as asking.
    auto in = inputs();
    const fs::path enriched = work / "highlight-candidates.enriched.json";
    in.is_cancelled = [enriched] { return fs::exists(enriched); };
    ASSERT_FALSE(pipeline::clip_finding::run(std::move(in)).has_value());
    ASSERT_TRUE(server.requests().empty());
  }

  // Counts the rows of node_runs. A reused stage adds no row, so an unchanged count proves reuse;
  // a skipped stage does leave a row, with the status "skipped".
  size_t attempts() const {
    auto rows = testing_support::graph_fixture::query(work / "node-pipeline.sqlite3", "select count(*) from node_runs");
    return rows.empty() ? 0 : std::stoul(rows[0]);
  }
  size_t attempts_of(const std::string& binding) const {
    auto rows = testing_support::graph_fixture::query(work / "node-pipeline.sqlite3",
                                     "select count(*) from node_runs where node_id='" + binding + "'");
    return rows.empty() ? 0 : std::stoul(rows[0]);
  }
};

const char* kCandidateDocuments[] = {
    "game-scene-classifications.json",   "session-game-detections.json",      "game-detection.json",
    "candidate-signal-pool.json",        "highlight-candidates.signals.json", "highlight-candidates.refined.json",
    "highlight-candidates.enriched.json"};
// Listed in running order. The length also enters the expected row count of the first
// candidate-only run, so a new candidate stage belongs in this list.
const char* kCandidateBindings[] = {"game.detect.sessions",  "game.detect.aggregate", "candidate.signal_scan",
                                    "candidate.rank_select", "candidate.refine",      "candidate.enrich"};

// Runs the candidate stages once and checks clips, sessions and documents, then runs again with
// equal inputs to show that nothing is repeated, and last covers the runs without a provider.
TEST_F(ClipFinding, CandidateOnlyRunMakesHighlightsWithoutRequestsAndIsReusedOnARerun) {
  auto first = pipeline::clip_finding::run(candidate_only(2));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  for (const char* name : kCandidateDocuments) EXPECT_TRUE(fs::is_regular_file(work / name)) << name;
  EXPECT_FALSE(fs::exists(work / "event-timeline.json"));
  EXPECT_EQ(first->status, "completed");
  ASSERT_GE(first->candidates.size(), 2u);
  ASSERT_EQ(first->highlights.size(), 2u);
  // The generated video's bursts are at 20, 70 and 130 s: each clip holds one of them
  // whole, no burst is in two clips, and clips share at most a little time.
  std::set<double> held;
  std::set<std::string> ids;
  for (const auto& h : first->highlights) {
    EXPECT_EQ(h["candidate_only"], true);
    const double start = h["start_sec"].get<double>(), end = h["end_sec"].get<double>();
    // The small tolerance absorbs floating-point rounding; a clip may otherwise be no longer than
    // the 30 s target.
    EXPECT_LE(end - start, 30.0 + 1e-9);
    EXPECT_TRUE(h["id"].get<std::string>().starts_with("clip-")) << h.dump();
    ids.insert(h["id"].get<std::string>());
    int whole = 0;
    // A burst counts as whole when the 5 s from its start lie inside the clip. A clip from 15 to
    // 45 s holds 20 to 25 but neither 70 to 75 nor 130 to 135, so the count is 1; a clip starting
    // at 21 s holds none and fails.
    for (double burst : {20.0, 70.0, 130.0})
      if (start <= burst && burst + 5 <= end) {
        ++whole;
        // insert() reports false when an earlier clip already claimed this burst.
        EXPECT_TRUE(held.insert(burst).second) << "burst at " << burst << " in two clips";
      }
    EXPECT_EQ(whole, 1) << h.dump();
  }
  EXPECT_EQ(ids.size(), first->highlights.size());
  const auto& a = first->highlights[0];
  const auto& b = first->highlights[1];
  // Earlier end minus later start: clips 10 to 40 and 39 to 69 share 1 s, while 10 to 40 and 60 to
  // 90 give -20. Clips that lie apart come out negative and pass the limit below.
  const double shared = std::min(a["end_sec"].get<double>(), b["end_sec"].get<double>()) -
                        std::max(a["start_sec"].get<double>(), b["start_sec"].get<double>());
  EXPECT_LE(shared, 2.0 + 1e-9);
  EXPECT_EQ(first->event_timeline["candidate_only"], true);
  EXPECT_EQ(first->highlight_raw, (json{{"candidate_only", true}}));
  // Without an identity model every session gets the generic gameplay profile; documents
  // and the result carry sessions without their guidance keys.
  ASSERT_EQ(first->sessions.size(), 1u);
  EXPECT_EQ(first->game_name, "Unrecognized game");
  EXPECT_FALSE(first->sessions[0].contains("highlight_strategy_json"));
  EXPECT_FALSE(first->sessions[0].contains("fallback_session"));
  auto detection = smart_clip::understanding::load_json(work / "game-detection.json");
  ASSERT_TRUE(detection);
  // The default passed to value() is the opposite of what is expected, so a missing key fails the
  // check instead of slipping through. The other value() checks in these tests follow the same
  // pattern.
  EXPECT_EQ(detection->value("is_game_video", false), true);
  EXPECT_FALSE(detection->contains("fallback_session"));
  EXPECT_EQ(detection->value("session_classifier", ""), "efficientnet_b0");
  EXPECT_EQ(detection->value("sessions", json()), json(first->sessions));
  // Candidates in candidate order.
  for (size_t i = 1; i < first->candidates.size(); ++i)
    EXPECT_GE(first->candidates[i - 1]["score"].get<double>(), first->candidates[i]["score"].get<double>());
  EXPECT_TRUE(snapshots.empty());
  EXPECT_TRUE(server.requests().empty());

  const size_t before = attempts();
  // Ten rows in all: six for the candidate bindings and four others. A stage that ran twice would
  // show up here.
  EXPECT_EQ(before, 4u + std::size(kCandidateBindings));
  auto second = pipeline::clip_finding::run(candidate_only(2));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(attempts(), before);
  // Comparing the serialized form covers the whole result, so a rerun from stored documents must
  // rebuild every serialized field exactly and not just the highlights.
  EXPECT_EQ(second->serialize(), first->serialize());
  EXPECT_TRUE(server.requests().empty());

  // Without a provider only a candidate-only run can be made; the other is refused at once.
  auto without = inputs();
  without.provider = nullptr;
  // Taken before the refused run: an unchanged count afterwards shows that the missing provider is
  // noticed before any stage is started or marked skipped.
  const size_t reused = attempts();
  auto refused = pipeline::clip_finding::run(std::move(without));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_invalid_input());
  EXPECT_EQ(attempts(), reused);
  auto alone = candidate_only(2);
  alone.provider = nullptr;
  EXPECT_TRUE(pipeline::clip_finding::run(std::move(alone)).has_value());
}

// Each document stands at the same position as its binding in the list below. The priority
// understanding is left out of both lists because it is skipped, and writes nothing, when the
// priority pass has no highlight.
const char* kModelDocuments[] = {"event-timeline.priority.json", "highlight-script.priority.json",
                                 "event-timeline.json", "highlight-script.stage.json"};
const char* kModelBindings[] = {"event.localize.priority", "highlight.select.priority", "event.localize.aggregate",
                                "highlight.select.aggregate"};

// Stage documents recorded as completed for the run's input, as the language-model stages
// leave them.
void adopt_document(const fs::path& work, const LocalSmartClipInputs& in, const char* binding, const char* file,
                    const json& document) {
  // The bytes must be final before the adoption. If the file is damaged later, the engine no
  // longer accepts it as a stored result and runs the stage again, as the truncated enrichment in
  // the checkpoint test shows.
  testing_support::graph_fixture::write_file(work / file, document.dump());
  auto registry = pipeline::nodes::registry();
  ASSERT_TRUE(registry);
  auto store = pipeline::graph::RunStore::attach(work / "node-pipeline.sqlite3", *registry);
  ASSERT_TRUE(store) << store.error();
  // The adopted result is reused only by a run whose input document has the same fingerprint.
  // Callers therefore pass inputs made by the same builder as the later run: inputs() for a full
  // run, candidate_only() for a candidate-only one.
  auto input = pipeline::clip_finding::run_input_document(in);
  ASSERT_TRUE(input);
  auto r = store->adopt_completed(binding, pipeline::graph::artifact_fingerprint(*input), {work / file});
  ASSERT_TRUE(r) << r.error();
}

// Three runs on one folder: the first does all the work, the second must reuse everything, and the
// third differs only in its model and must repeat everything.
TEST_F(ClipFinding, FullRunWritesEveryStageDocumentAndARerunAsksNothing) {
  auto first = pipeline::clip_finding::run(inputs());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  for (const char* name : kCandidateDocuments) EXPECT_TRUE(fs::is_regular_file(work / name)) << name;
  for (const char* name : kModelDocuments) EXPECT_TRUE(fs::is_regular_file(work / name)) << name;
  const size_t requests = server.requests().size();
  EXPECT_GT(requests, 0u);
  EXPECT_EQ(first->status, "completed");
  EXPECT_FALSE(first->candidates.empty());
  for (const auto& h : first->highlights) {
    const double start = h["start_sec"].get<double>(), end = h["end_sec"].get<double>();
    EXPECT_GE(start, 0.0);
    EXPECT_LE(end, prepared->duration_sec);
    EXPECT_GE(end - start, 1.0);
    EXPECT_TRUE(h["id"].get<std::string>().starts_with("clip-")) << h.dump();
  }
  const size_t before = attempts();
  const size_t snapshot_calls = snapshots.size();
  ASSERT_EQ(snapshot_calls, 1u);  // the priority pass found a highlight
  EXPECT_TRUE(fs::is_regular_file(work / "single-clip-understanding.priority.base.json"));
  auto second = pipeline::clip_finding::run(inputs());
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(server.requests().size(), requests);
  EXPECT_EQ(attempts(), before);
  EXPECT_EQ(second->serialize(), first->serialize());
  // The rerun reuses the stage documents but still calls the priority callback, with an identical
  // snapshot. A callback has to cope with being given the same clips again.
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_EQ(snapshots[1].serialize(), snapshots[0].serialize());

  auto other = inputs();
  other.provider = provider("qwen3.6-35b-a3b");
  auto third = pipeline::clip_finding::run(std::move(other));
  ASSERT_TRUE(third.has_value()) << third.error().message();
  // One attempt from the first run and one from the third; the second run added none. The
  // candidate stages repeat too, although they send no requests, because all stages share one
  // input fingerprint.
  for (const char* binding : kCandidateBindings) EXPECT_EQ(attempts_of(binding), 2u) << binding;
  for (const char* binding : kModelBindings) EXPECT_EQ(attempts_of(binding), 2u) << binding;
  EXPECT_EQ(attempts_of("clip.understand.priority"), 2u);
  EXPECT_GT(server.requests().size(), requests);
}

// Each case gives the run one kind of bad answer. Either the run fails with the request policy's
// text, or the values are brought into range before they reach a highlight.
TEST_F(ClipFinding, BadModelAnswersNeverReachTheResultUnchecked) {
  using Reply = testing_support::OpenAiStandIn::Reply;
  struct Case {
    const char* what;
    bool fails;  // with the request policy's text; otherwise only clean highlights come out
    std::function<std::optional<Reply>(const json& body)> answer;
  } cases[] = {
      {"prose around JSON with times outside the video and scores out of range", false,
       [](const json& body) -> std::optional<Reply> {
         // Built from the schema the request itself carries, so the shape is right and only the
         // values overwritten below are wrong.
         json answer = testing_support::OpenAiStandIn::schema_instance(body["response_format"]["schema"]);
         for (const char* key : {"highlights", "events"})
           if (answer.is_object() && answer.contains(key) && answer[key].is_array())
             for (auto& item : answer[key])
               if (item.is_object()) {
                 // Every value is out of bounds on purpose: the start lies before the video and
                 // the end far behind it, the scores 7 and -2 fall outside 0 to 1, and the indexes
                 // point past the lists. The checks after the run look for each of these bounds.
                 item["start_sec"] = -40.5, item["end_sec"] = 1e9;
                 item["highlight_score"] = 7, item["confidence"] = -2;
                 item["session_index"] = 99, item["candidate_index"] = 12345;
               }
         return Reply{.body = testing_support::OpenAiStandIn::completion("Sure! Here it is: " + answer.dump() +
                                                                         " Hope this helps.")};
       }},
      {"no JSON at all", true,
       [](const json&) -> std::optional<Reply> {
         return Reply{.body = testing_support::OpenAiStandIn::completion("The best moment is at 1:23!")};
       }},
      {"an answer cut off half-way", true,
       [](const json&) -> std::optional<Reply> {
         // The text stops inside an object, so it would not parse even if all of it were received.
         return Reply{.body = testing_support::OpenAiStandIn::completion("{\"highlights\": [{\"start_sec\": 1"),
                      .behaviour = testing_support::OpenAiStandIn::Behaviour::kHalfBody};
       }},
  };
  // Set before the first inputs() call, so that no schema rule is installed and no good answer can
  // replace a bad one.
  schema_answers_ = true;
  server.answer_with([&](const json& body) -> std::optional<Reply> {
    // The first case reads response_format with operator[] on a const json, which is undefined for
    // a missing key, so such requests are turned away before the case is called.
    if (!body.is_object() || !body.contains("response_format")) return std::nullopt;
    return current(body);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    current = c.answer;
    // The input is the same for all cases. Without a fresh copy, a later case would reuse the
    // stages stored by the first one and never see its own bad answers.
    fs::remove_all(work);
    fs::copy(prepared_work, work, fs::copy_options::recursive);
    auto r = pipeline::clip_finding::run(inputs());
    // The error may be read only when there is one, hence the condition inside the message.
    ASSERT_EQ(r.has_value(), !c.fails) << (r ? "" : r.error().message());
    if (!r) {
      EXPECT_TRUE(r.error().message().starts_with("Custom pipeline stage failed")) << r.error().message();
      EXPECT_FALSE(fs::exists(work / "highlight-script.stage.json"));
      continue;
    }
    EXPECT_FALSE(r->highlights.empty());
    for (const auto& h : r->highlights) {
      const double start = h["start_sec"].get<double>(), end = h["end_sec"].get<double>();
      EXPECT_GE(start, 0.0);
      EXPECT_LE(end, prepared->duration_sec);
      EXPECT_GE(end - start, 1.0);
      for (const char* key : {"score", "highlight_score", "confidence"}) {
        EXPECT_GE(h[key].get<double>(), 0.0) << key;
        EXPECT_LE(h[key].get<double>(), 1.0) << key;
      }
      // The video has a single session, so the index 99 from the answer must have been replaced by
      // 0.
      EXPECT_LT(h["session_index"].get<uint64_t>(), r->sessions.size());
    }
  }
}

// The window of the candidate a localization request is about (none for other requests).
std::optional<double> localized_start(const json& body) {
  if (!body.is_object() || !body.contains("messages")) return std::nullopt;
  for (const auto& message : body["messages"]) {
    if (!message["content"].is_array()) continue;
    for (const auto& part : message["content"]) {
      const std::string text = part.value("text", "");
      const auto at = text.find("Candidate evidence: ");
      // 20 is the length of the marker including its trailing space. Everything after it in the
      // part has to be one JSON document, because parse() throws on trailing text.
      if (at != std::string::npos) return json::parse(text.substr(at + 20))["candidate"]["start_sec"].get<double>();
    }
  }
  return std::nullopt;
}

// A candidate whose localization keeps failing is recorded in the stage document and dropped:
// the run completes with the others.
TEST_F(ClipFinding, ACandidateThatKeepsFailingIsDroppedAndTheRunGoesOn) {
  schema_answers_ = true;  // the failing rule answers before the schema instances
  // The candidates have to be known before the failing rule can name one of them. This run sends
  // no request, so it does not disturb the counts below.
  run_candidate_stages();
  auto enriched = smart_clip::understanding::load_json(work / "highlight-candidates.enriched.json");
  ASSERT_TRUE(enriched && enriched->size() >= 2);
  std::vector<json> ordered(enriched->begin(), enriched->end());
  // Puts the candidates in the order the run numbers them in, so ordered[0] is the candidate
  // reported below as number 1.
  smart_clip::highlights::sort_candidates(ordered);
  // The start time identifies the candidate in a request. The exact comparison works because both
  // numbers are read from JSON text, which keeps a double's value.
  const double failing_start = ordered[0]["start_sec"];
  std::atomic<int> failing_requests = 0, asked = 0;
  std::atomic<bool> crashing = true;
  // Rules are tried in the order they were installed, and an empty result hands the request to the
  // next one. Requests about other candidates, and about this one once it no longer crashes,
  // therefore reach the schema rule installed below.
  server.answer_with([&](const json& body) -> std::optional<testing_support::OpenAiStandIn::Reply> {
    auto start = localized_start(body);
    if (!start || *start != failing_start) return std::nullopt;
    // Counts every request about this candidate, answered or not; failing_requests counts only
    // those met with the error. The second run needs the former, as nothing fails any more by
    // then.
    ++asked;
    if (!crashing) return std::nullopt;
    ++failing_requests;
    return testing_support::OpenAiStandIn::Reply{.status = 500, .body = "model crashed"};
  });
  server.answer_from_schema();
  auto first = pipeline::clip_finding::run(inputs());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->status, "completed");
  // The best candidate is among the three of the priority pass and is asked about again by the
  // aggregate pass. Exactly 2 also means that neither pass repeats the request after the error.
  EXPECT_EQ(failing_requests.load(), 2) << "once by each pass";
  auto timeline = smart_clip::understanding::load_json(work / "event-timeline.json");
  ASSERT_TRUE(timeline);
  ASSERT_EQ((*timeline)["failed_candidates"].size(), 1u) << timeline->dump();
  const json& failed = (*timeline)["failed_candidates"][0];
  EXPECT_EQ(failed["candidate_number"], 1);
  EXPECT_NE(failed["reason"].get<std::string>().find("model crashed"), std::string::npos) << failed;
  EXPECT_EQ((*timeline)["candidates"].size(), ordered.size() - 1);

  // The next analysis asks the dropped candidate again, and keeps it once it is answered.
  crashing = false;
  const int asked_before = asked.load();
  // The input is unchanged, so reuse by fingerprint alone would keep the old timeline. The new
  // request shows that a timeline with failed candidates is not taken as final.
  auto second = pipeline::clip_finding::run(inputs());
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_GT(asked.load(), asked_before);
  timeline = smart_clip::understanding::load_json(work / "event-timeline.json");
  ASSERT_TRUE(timeline);
  // With no failure left the member is absent altogether, not an empty list.
  EXPECT_FALSE(timeline->contains("failed_candidates")) << timeline->dump();
  EXPECT_EQ((*timeline)["candidates"].size(), ordered.size());
}

TEST_F(ClipFinding, WithoutGameplaySessionsTheWholeVideoIsOneGenericSession) {
  auto in = candidate_only();
  in.scenes.sessions.clear();
  auto r = pipeline::clip_finding::run(std::move(in));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->sessions.size(), 1u);
  const json& session = r->sessions[0];
  // Here the marker stays in the session, whereas a session that was really detected carries no
  // such key, as the candidate-only test checks.
  EXPECT_EQ(session.value("fallback_session", false), true);
  EXPECT_EQ(session.value("game_name", ""), "generic");
  EXPECT_EQ(session.value("start_sec", -1.0), 0.0);
  EXPECT_DOUBLE_EQ(session.value("end_sec", -1.0), prepared->duration_sec);
  EXPECT_EQ(r->game_name, "generic");
  auto detection = smart_clip::understanding::load_json(work / "game-detection.json");
  ASSERT_TRUE(detection);
  EXPECT_EQ(detection->value("is_game_video", true), false);
  EXPECT_EQ(detection->value("fallback_reason", ""),
            "no game sessions detected; analyzing the full video with the generic fallback");
  // The list must be present and empty: the generic session shows up in the result but is not
  // recorded as a detection.
  EXPECT_EQ(detection->value("session_detections", json()), json::array());
  EXPECT_FALSE(r->candidates.empty());
}

// A 10 s highlight that starts the given offset after the candidate: with a start of 15 and an
// offset of 1 it covers 16 to 26. The asr_validation member is there to be dropped, which the
// snapshot check confirms.
json highlight_over(const json& candidate, double offset, double score, const char* title) {
  const double start = candidate["start_sec"].get<double>() + offset;
  return {{"start_sec", start}, {"end_sec", start + 10}, {"score", score}, {"title", title}, {"asr_validation", "x"}};
}

TEST_F(ClipFinding, PriorityPassFeedsTheCallbackAndTheFinalResultMergesIt) {
  // The candidate stages run, then the task is cancelled; the priority documents are then
  // put in place as completed.
  run_candidate_stages();
  auto candidates = smart_clip::understanding::load_json(work / "highlight-candidates.enriched.json");
  ASSERT_TRUE(candidates && candidates->size() >= 2);
  std::vector<json> ordered(candidates->begin(), candidates->end());
  smart_clip::highlights::sort_candidates(ordered);
  const json timeline{{"schema_version", "local-smart-clip-v3"}, {"candidates", json::array()}};
  adopt_document(work, inputs(), "event.localize.priority", "event-timeline.priority.json", timeline);
  adopt_document(work, inputs(), "highlight.select.priority", "highlight-script.priority.json",
                 {{"highlights", {highlight_over(ordered[0], 1, 0.9, "priority")}}, {"raw", {{"pass", "priority"}}}});

  // The snapshot reaches the callback; its error ends the run with its text.
  auto refusing = inputs();
  refusing.on_priority_output = [this](const LocalSmartClipOutput& snapshot, const pipeline::graph::ProgressSink&) {
    snapshots.push_back(snapshot);
    return std::expected<void, common::Error>(
        std::unexpected(common::Error::failed("priority clips could not be produced")));
  };
  auto second = pipeline::clip_finding::run(std::move(refusing));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "priority clips could not be produced");
  ASSERT_EQ(snapshots.size(), 1u);
  // A copy, not a reference: the third run appends to the vector, which may move its elements.
  const LocalSmartClipOutput snapshot = snapshots[0];
  EXPECT_EQ(snapshot.status, "running");
  EXPECT_EQ(snapshot.candidates.size(), std::min<size_t>(ordered.size(), 3));
  ASSERT_EQ(snapshot.highlights.size(), 1u);
  EXPECT_EQ(snapshot.highlights[0]["id"], "clip-001");
  EXPECT_FALSE(snapshot.highlights[0].contains("asr_validation"));
  EXPECT_EQ(snapshot.highlight_raw, (json{{"pass", "priority"}}));
  EXPECT_TRUE(fs::is_regular_file(work / "single-clip-understanding.priority.base.json"));
  // The understanding was finished and recorded before the callback refused. The third run can
  // thus reuse it and adds no attempt.
  EXPECT_EQ(attempts_of("clip.understand.priority"), 1u);

  // The odd candidate entry makes this timeline recognisable, so the later comparison shows that
  // it reaches the result unchanged.
  const json aggregate_timeline{{"schema_version", "local-smart-clip-v3"}, {"candidates", {{{"n", 1}}}}};
  adopt_document(work, inputs(), "event.localize.aggregate", "event-timeline.json", aggregate_timeline);
  // The first highlight overlaps the priority one by 9 s: offsets 2 and 1 on the same candidate,
  // 10 s each. Of the two the priority highlight with 0.9 survives and 0.4 goes; the one on the
  // other candidate stays with 0.5, which leaves two. No raw member is given, so the result's raw
  // must be an empty object.
  adopt_document(work, inputs(), "highlight.select.aggregate", "highlight-script.stage.json",
                 {{"highlights",
                   {highlight_over(ordered[0], 2, 0.4, "aggregate"), highlight_over(ordered[1], 0, 0.5, "second")}}});
  const size_t before = attempts();
  auto third = pipeline::clip_finding::run(inputs());
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_EQ(attempts(), before);  // every stage reused
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_EQ(snapshots[1].serialize(), snapshot.serialize());
  EXPECT_EQ(third->status, "completed");
  EXPECT_EQ(third->candidates.size(), ordered.size());
  EXPECT_EQ(third->event_timeline, aggregate_timeline);
  EXPECT_EQ(third->highlight_raw, json::object());
  ASSERT_EQ(third->highlights.size(), 2u);
  // The priority highlight replaced the aggregate one of the same candidate and ranks first.
  EXPECT_EQ(third->highlights[0]["title"], "priority");
  EXPECT_EQ(third->highlights[1]["title"], "second");
  EXPECT_EQ(third->highlights[1]["id"], "clip-002");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ClipFinding, WithoutCandidatesThePriorityBindingsAreSkipped) {
  run_candidate_stages();
  // Replaces the enriched document the candidate stages just wrote by an empty list, recorded for
  // the same input, so the next run reuses it and starts the priority pass with nothing.
  adopt_document(work, inputs(), "candidate.enrich", "highlight-candidates.enriched.json", json::array());
  (void)pipeline::clip_finding::run(inputs());  // the aggregate stages run on no candidates
  for (const char* binding : {"event.localize.priority", "highlight.select.priority", "clip.understand.priority"}) {
    // Only the newest row counts, since a binding may have several attempts in the store.
    auto rows = testing_support::graph_fixture::query(
        work / "node-pipeline.sqlite3",
        std::string("select status from node_runs where node_id='") + binding + "' order by rowid desc limit 1");
    EXPECT_EQ(rows, std::vector<std::string>{"skipped"}) << binding;
  }
  const json timeline{{"schema_version", "local-smart-clip-v3"}, {"candidates", json::array()}};
  adopt_document(work, inputs(), "event.localize.aggregate", "event-timeline.json", timeline);
  adopt_document(work, inputs(), "highlight.select.aggregate", "highlight-script.stage.json",
                 {{"highlights", json::array()}, {"raw", nullptr}});
  auto r = pipeline::clip_finding::run(inputs());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->candidates.empty());
  EXPECT_TRUE(r->highlights.empty());
  // A null that is present in the document is passed on as null; only a missing member becomes an
  // empty object.
  EXPECT_EQ(r->highlight_raw, json(nullptr));
  EXPECT_TRUE(snapshots.empty());
}

TEST_F(ClipFinding, PriorityWithoutHighlightsSkipsTheUnderstandingAndOldTimelinesRunAgain) {
  run_candidate_stages();
  const json timeline{{"schema_version", "local-smart-clip-v3"}, {"candidates", json::array()}};
  adopt_document(work, inputs(), "event.localize.priority", "event-timeline.priority.json", timeline);
  // Highlights that normalisation drops (too short) leave nothing to publish.
  adopt_document(work, inputs(), "highlight.select.priority", "highlight-script.priority.json",
                 {{"highlights", {{{"start_sec", 5}, {"end_sec", 5.5}}}}});
  (void)pipeline::clip_finding::run(inputs());
  auto rows = testing_support::graph_fixture::query(work / "node-pipeline.sqlite3",
                                   "select status from node_runs where node_id='clip.understand.priority'");
  EXPECT_EQ(rows, std::vector<std::string>{"skipped"});
  EXPECT_FALSE(fs::exists(work / "single-clip-understanding.priority.base.json"));
  EXPECT_TRUE(snapshots.empty());

  // An aggregate timeline of an older schema is not reused: it is removed and the stage runs.
  const json old{{"schema_version", "local-smart-clip-v2"}, {"candidates", json::array()}};
  adopt_document(work, inputs(), "event.localize.aggregate", "event-timeline.json", old);
  // Counted after the adoption, so that a row it may add is not mistaken for a run of the stage.
  const size_t before = attempts_of("event.localize.aggregate");
  (void)pipeline::clip_finding::run(inputs());
  EXPECT_EQ(attempts_of("event.localize.aggregate"), before + 1);
  // Holds both when the stage wrote a new timeline and when it left none; only the old content may
  // not remain.
  EXPECT_NE(smart_clip::understanding::load_json(work / "event-timeline.json"), std::optional<json>(old));
}

TEST_F(ClipFinding, AnotherModelOrInputRunsEveryStageAgain) {
  ASSERT_TRUE(pipeline::clip_finding::run(candidate_only()).has_value());
  auto other_model = candidate_only();
  other_model.provider = provider("qwen3.6-35b-a3b");
  ASSERT_TRUE(pipeline::clip_finding::run(std::move(other_model)).has_value());
  for (const char* binding : kCandidateBindings) EXPECT_EQ(attempts_of(binding), 2u) << binding;
  auto more_frames = candidate_only();
  // Keeps the second run's model, so the frame list is the only difference from that run.
  more_frames.provider = provider("qwen3.6-35b-a3b");
  // Repeating the last frame adds no new picture, but it raises the frame count in the run input
  // document, and that alone changes the fingerprint.
  more_frames.frames.push_back(more_frames.frames.back());
  ASSERT_TRUE(pipeline::clip_finding::run(std::move(more_frames)).has_value());
  for (const char* binding : kCandidateBindings) EXPECT_EQ(attempts_of(binding), 3u) << binding;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ClipFinding, CheckpointsOfTheWrongShapeFailTheRun) {
  // The order matters, because each case leaves its bad document in the folder. The cases go from
  // the latest stage back to the earliest, so the newest bad document is read before those left by
  // earlier cases and its message is the one reported.
  struct Case {
    const char* binding;
    const char* file;
    const char* message;
  } cases[] = {
      {"candidate.enrich", "highlight-candidates.enriched.json", "Highlight candidate checkpoint is invalid"},
      {"candidate.refine", "highlight-candidates.refined.json", "Refined highlight candidate checkpoint is invalid"},
      {"game.detect.sessions", "session-game-detections.json", "Session game detection checkpoint is invalid"},
  };
  ASSERT_TRUE(pipeline::clip_finding::run(candidate_only()).has_value());
  // Damaged bytes are no stored result at all: only the enrichment runs again.
  const fs::path enriched = work / "highlight-candidates.enriched.json";
  // Half a JSON text no longer parses, which is handled differently from the cases below: those
  // are valid JSON of the wrong type, and they fail the run instead of repeating the stage.
  fs::resize_file(enriched, fs::file_size(enriched) / 2);
  const size_t intact = attempts();
  ASSERT_TRUE(pipeline::clip_finding::run(candidate_only()).has_value());
  EXPECT_EQ(attempts(), intact + 1);
  EXPECT_EQ(attempts_of("candidate.enrich"), 2u);
  EXPECT_TRUE(smart_clip::understanding::load_json(enriched).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binding);
    adopt_document(work, candidate_only(), c.binding, c.file, json{{"not", "an array"}});
    const size_t before = attempts();
    auto r = pipeline::clip_finding::run(candidate_only());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(attempts(), before);  // nothing after it ran
  }
}

TEST_F(ClipFinding, CancellationAfterGameDetectionStopsBeforeTheCandidates) {
  auto in = candidate_only();
  const fs::path detection = work / "game-detection.json";
  // Turns true once the aggregate game detection has written its document, so the cancellation
  // falls between that stage and the signal scan.
  in.is_cancelled = [detection] { return fs::exists(detection); };
  auto r = pipeline::clip_finding::run(std::move(in));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(r.error().message(), "cancelled");
  EXPECT_FALSE(fs::exists(work / "candidate-signal-pool.json"));
  EXPECT_EQ(attempts_of("candidate.signal_scan"), 0u);
}

TEST(ClipFindingInput, SessionStrategy) {
  // Trimming and lower-casing are the only tolerance: " Emotion_Anchor " matches, while "emotion
  // anchor" with a space in place of the underscore does not and falls back like any unknown name.
  struct Case {
    const char* requested;
    const char* want;
  } cases[] = {{" Emotion_Anchor ", "emotion_anchor"},
               {"emotion_anchor", "emotion_anchor"},
               {"auto", "sliding_window"},
               {"rolling_window", "sliding_window"},
               {"", "sliding_window"},
               {"legacy_generic", "sliding_window"},
               {"emotion anchor", "sliding_window"}};
  for (const auto& c : cases)
    EXPECT_EQ(pipeline::clip_finding::resolve_candidate_strategy(c.requested), c.want) << c.requested;
}

TEST(ClipFindingInput, RunInputDocument) {
  common::threads::Executor executor;
  runtime::Activities activities;
  runtime::PauseGate gate{activities, executor};
  LocalSmartClipInputs in;
  in.provider = std::make_shared<local_ai::llm::OpenAiCompatibleLlmProvider>(
      gate, testing_support::stand_in_config("http://127.0.0.1:9/v1"));
  in.source_path = "/videos/match.mp4";
  // Building the document must not need the analysis folder, so one that does not exist is good
  // enough.
  in.analysis_dir = "/tmp/kestrova-no-such-folder/task-1";
  in.frames = {{0.0, "a.jpg"}, {1.0, "b.jpg"}};
  in.duration_sec = std::numeric_limits<double>::infinity();
  in.candidate_strategy = " Emotion_Anchor ";
  auto document = pipeline::clip_finding::run_input_document(in);
  ASSERT_TRUE(document);
  // nlohmann::json keeps an infinite double as a number and writes null only when dumped.
  // Comparing with null here therefore requires the document itself to hold null.
  EXPECT_EQ((*document)["duration"], json(nullptr));
  EXPECT_EQ((*document)["target_clip_duration_sec"], json(nullptr));
  EXPECT_EQ((*document)["candidate_clip_limit"], json(nullptr));
  EXPECT_EQ((*document)["candidate_strategy"], " Emotion_Anchor ");  // as requested
  EXPECT_EQ((*document)["frame_count"], 2);
  // These three numbers are written out on purpose: raising a policy version, which invalidates
  // stored results, has to be repeated here.
  EXPECT_EQ((*document)["game_detection_policy_version"], 5);
  EXPECT_EQ((*document)["candidate_selection_policy_version"], 23);
  EXPECT_EQ((*document)["incremental_output_policy_version"], 3);
  EXPECT_EQ((*document)["llm_provider"]["model"], "gemma-4-e4b");
  EXPECT_EQ((*document)["transcript"], json::object());
  // A member added to the document changes every fingerprint; the exact count makes such a change
  // show up here.
  EXPECT_EQ(document->size(), 14u);
  in.candidate_clip_limit = 2;
  in.target_clip_duration_sec = 30.0;
  EXPECT_NE(pipeline::graph::artifact_fingerprint(*pipeline::clip_finding::run_input_document(in)),
            pipeline::graph::artifact_fingerprint(*document));
  // The byte 0xFF never occurs in valid UTF-8, so the path cannot be turned into JSON text.
  in.source_path = fs::path(std::string("/tmp/bad-\xff.mp4"));
  auto bad = pipeline::clip_finding::run_input_document(in);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
  auto failed = pipeline::clip_finding::run(std::move(in));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "path contains invalid UTF-8 characters");
}

}  // namespace
