// The clip production driver: both passes over one run store, reuse of unchanged steps,
// skips, and the project folder's result.
#include "pipeline/graphs/clip_production.hpp"

#include <atomic>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "local_ai/llm/llm_provider.hpp"
#include "media/kestrova_ffi.hpp"
#include "pipeline/nodes/registry.hpp"
#include "runtime/runtime.hpp"
#include "smart_clip/highlights/clip_finding_result.hpp"
#include "smart_clip/llm/llm_context.hpp"
#include "speech/asr.hpp"
#include "state/pipeline_config.hpp"
#include "testing/gameplay_video.hpp"
#include "testing/graph_fixture.hpp"
#include "testing/openai_stand_in.hpp"
#include "testing/precision_answers.hpp"

namespace fs = std::filesystem;
using namespace pipeline::graphs;

namespace {

// Speech recognition that answers every window with "what the bad word" over its first two
// seconds, word by word.
class ScriptedSpeech : public speech::AsrProvider {
 public:
  explicit ScriptedSpeech(std::string model) : model_(std::move(model)) {}
  std::string id() const override { return "scripted"; }
  std::string label() const override { return "scripted speech"; }
  std::string model() const override { return model_; }
  speech::AsrCapabilities capabilities() const override { return {.word_timestamps = true}; }
  // The model name is part of the fingerprint, so a provider built with another name counts as a
  // changed input. The rerun test relies on this when it swaps "tiny" for "base".
  nlohmann::json fingerprint() const override { return {{"model", model_}, {"provider", "scripted"}}; }
  // The request is ignored and the call counted, so a test can check that no audio was transcribed
  // at all.
  std::expected<nlohmann::json, common::Error> transcribe(const speech::AsrRequest&) override {
    ++transcriptions;
    nlohmann::json words = nlohmann::json::array();
    const char* texts[] = {"what", "the", "bad", "word"};
    // Word i starts at 0.5 * i and lasts 0.4 seconds: "bad" (i = 2) runs from 1.0 to 1.4 and
    // "word" ends at 1.9, inside the segment's 0 to 2 seconds.
    for (int i = 0; i < 4; ++i) words.push_back({{"word", texts[i]}, {"start", 0.5 * i}, {"end", 0.5 * i + 0.4}});
    return nlohmann::json{
        {"text", "what the bad word"},
        {"segments", {{{"start", 0.0}, {"end", 2.0}, {"text", "what the bad word"}, {"words", words}}}}};
  }
  void shutdown() override { ++shutdowns; }
  int transcriptions = 0;
  int shutdowns = 0;

 private:
  std::string model_;
};

// A language model that answers each completion with an error, for runs that should get by without
// one. It counts its shutdowns so that tests can check the session was released.
class SilentModel : public local_ai::llm::LlmProvider {
 public:
  std::string id() const override { return "silent"; }
  std::string label() const override { return "silent"; }
  std::string model() const override { return "none"; }
  local_ai::llm::LlmCapabilities capabilities() const override { return {}; }
  common::json::Value fingerprint() const override {
    return common::json::Value(nlohmann::ordered_json{{"id", "silent"}});
  }
  std::expected<local_ai::llm::LlmResponse, local_ai::llm::LlmError> complete(
      const local_ai::llm::LlmRequest&) const override {
    return std::unexpected(local_ai::llm::LlmError{.message = "no model here"});
  }
  void shutdown() override { ++shutdowns; }
  int shutdowns = 0;
};

// 16 kHz mono 16-bit PCM of `seconds` of silence.
void write_wav(const fs::path& path, int seconds) {
  // Samples per second times two bytes per sample: the 12 seconds used here give 384000 bytes.
  // `seconds` must not be negative, as it is cast to unsigned.
  const uint32_t data = 16000u * 2u * static_cast<uint32_t>(seconds);
  std::string bytes = "RIFF";
  // WAV numbers are little-endian, so the lowest byte goes first: 16000 (0x3E80) is written as 80
  // 3E 00 00.
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&](uint16_t v) {
    bytes.push_back(static_cast<char>(v & 0xff));
    bytes.push_back(static_cast<char>(v >> 8));
  };
  // The RIFF size leaves out the first eight bytes of the file: 36 remaining header bytes plus the
  // samples, 384036 for 12 seconds.
  u32(36 + data);
  bytes += "WAVEfmt ";
  // The 16-byte format chunk: PCM, one channel, 16000 samples per second, 32000 bytes per second,
  // 2 bytes per frame, 16 bits per sample. The byte rate is rate times frame size, so a change to
  // one of these values must be carried through to the others and to `data`.
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  bytes += "data";
  u32(data);
  bytes.append(data, '\0');
  // The temporary stream is closed at the end of the statement, so the file is complete when the
  // function returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

// The output of clip finding with one clip or none. "clip-1" appears as a highlight and a
// candidate in seconds (1 to 5) and as an understood clip in milliseconds (1000 to 5000). The
// highlight's title and the clip's share copy differ on purpose: a test can tell from "Old title"
// or "New title" whether the copy was carried over.
smart_clip::highlights::LocalSmartClipOutput clip_finding_output(bool with_clips) {
  smart_clip::highlights::LocalSmartClipOutput out;
  out.status = "completed";
  out.game_name = "Apex Legends";
  out.event_timeline = nlohmann::json::object();
  out.highlight_raw = nlohmann::json::object();
  nlohmann::json clips = nlohmann::json::array();
  if (with_clips) {
    out.highlights.push_back({{"id", "clip-1"},
                              {"title", "Old title"},
                              {"description", "Old description"},
                              {"start_sec", 1.0},
                              {"end_sec", 5.0},
                              {"score", 0.9}});
    out.candidates.push_back({{"start_sec", 1.0}, {"end_sec", 5.0}, {"score", 0.9}});
    clips.push_back({{"clip_id", "clip-1"},
                     {"source_start_ms", 1000},
                     {"source_end_ms", 5000},
                     {"share_copy", {{"title", "New title"}, {"description", "New description"}}}});
  }
  // "clips" is present even when empty, so the case without clips differs from a document that
  // lacks the key.
  out.single_clip_understanding = {{"schema_version", "single-clip-understanding-v1"}, {"clips", clips}};
  return out;
}

// Accepts each progress report; as it returns no error, a pass is not stopped from here.
pipeline::graph::ProgressSink quiet_sink() {
  return [](const std::string&, double) -> std::expected<void, common::Error> { return {}; };
}

// One task's work folder with its clip-production run and providers.
struct Production {
  // Declared first and so destroyed last: the runner and the sessions are gone before the folder
  // that holds the run store.
  testing_support::graph_fixture::TempDir dir;
  fs::path work = dir.path;
  state::ProductionPreferences prefs;
  nlohmann::json speakers = nlohmann::json::object();
  std::shared_ptr<ScriptedSpeech> speech_provider = std::make_shared<ScriptedSpeech>("tiny");
  std::shared_ptr<SilentModel> model = std::make_shared<SilentModel>();
  // These three are filled by executor(), which replaces them on each call. An executor borrows
  // them, along with `prefs` and `speakers`, so use only the one from the latest call and keep
  // this object alive meanwhile.
  std::optional<pipeline::graph::GraphRunner> runner;
  std::optional<speech::AsrSession> speech;
  std::optional<local_ai::llm::LlmSession> language_model;

  explicit Production(std::string mode, bool filter = true) {
    prefs.analysisMode = std::move(mode);
    prefs.profanityFilter = filter;
    // Twelve seconds, to agree with the `source_duration_sec` that executor() hands on.
    write_wav(work / "analysis-audio.wav", 12);
    // The list holds "bad", one of the words the scripted speech says. Its version "t1" is what
    // tests look for in the render specification under "contentFilter".
    std::ofstream(work / "profanity-list.json") << R"({"version":"t1","language":"en","words":["bad"]})";
  }

  const pipeline::graph::RunStore& store() const { return runner->store(); }

  // Starts the graph for the current preferences on the task's run store and wires an executor to
  // it. Calling it again opens the same store file with the same task id, so the steps recorded by
  // earlier calls are found again; this is how tests play a later analysis. It reads
  // `speech_provider` anew, so a provider swapped in between takes effect.
  ClipProductionExecutor executor() {
    ClientPipelineParameters p;
    p.preferences = common::json::Value(nlohmann::ordered_json(state::preferences_to_value(prefs)));
    const auto kind = kind_for_analysis_mode(prefs.analysisMode);
    auto registry = pipeline::nodes::registry();
    auto started = pipeline::graph::GraphRunner::start(work / "clip-production.sqlite3", build_clip_production(kind, p),
                                                       *registry, "task-1", {});
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    runner.emplace(std::move(*started));
    // New sessions for each executor, as a pass ends the ones it was given.
    speech.emplace(speech_provider);
    language_model.emplace(model);
    return ClipProductionExecutor{.work_dir = work,
                                  .source_video = work / "source.mp4",
                                  .frames_index = work / "preprocess.json",
                                  .audio_path = work / "analysis-audio.wav",
                                  .analysis_fingerprint = "analysis-1",
                                  .execution_id = "exec-1",
                                  .speech_provider = speech_provider,
                                  .language_model_provider = model,
                                  .source_duration_sec = 12,
                                  .graph_run = *runner,
                                  .speaker_document = speakers,
                                  .preferences = prefs,
                                  .speech = &*speech,
                                  .language_model = &*language_model,
                                  .audio_available = true,
                                  .candidates_only_mode = prefs.analysisMode == "candidates_only"};
  }

  // Runs the query on the store file itself, not through the runner. Callers join their columns
  // with '|' or ':' to compare a row as one string.
  std::vector<std::string> rows(const std::string& sql) const {
    return testing_support::graph_fixture::query(work / "clip-production.sqlite3", sql);
  }
  // Counts the rows of all steps. A reused step adds no row, so an unchanged count across a rerun
  // shows that nothing ran.
  int attempts() const { return std::stoi(rows("select count(*) from node_runs")[0]); }
};

}  // namespace

// In this mode the aggregate pass runs without any priority outcome being recorded first, and
// captions and precision leave no row at all, where a full analysis would record them as skipped.
TEST(ClipProduction, CandidatesOnlyBuildsTheProjectWithoutCaptionsOrPrecision) {
  Production p("candidates_only");
  auto result = p.executor().run_aggregate(clip_finding_output(true), quiet_sink(), [] { return false; });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->execution_id, "exec-1");
  EXPECT_EQ(result->analysis_status, "completed");
  EXPECT_EQ(result->video_spec_path, p.work / "video-spec.json");
  for (const auto& f : project_artifacts(p.work)) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(p.work / "video-spec.json"));
  // Ordering by rowid gives the order in which the rows were inserted, so this checks the sequence
  // of steps as well as their outcome.
  EXPECT_EQ(p.rows("select node_id || ':' || status from node_runs order by rowid"),
            (std::vector<std::string>{"clip.production_input.aggregate:completed", "project.build.aggregate:completed",
                                      "content.profanity_filter.aggregate:completed"}));
  EXPECT_EQ(p.rows("select status from graph_runs"), std::vector<std::string>{"completed"});
  // neither provider is used, both are shut down
  EXPECT_EQ(p.speech_provider->transcriptions, 0);
  // Exactly one shutdown each: the sessions are ended even though no step of this mode needed
  // them.
  EXPECT_EQ(p.speech_provider->shutdowns, 1);
  EXPECT_EQ(p.model->shutdowns, 1);

  // an identical rerun only reads the results back
  const int before = p.attempts();
  // A new executor over the same folder stands for a second analysis. The equal result alone would
  // not prove reuse; the unchanged row count below does.
  auto again = p.executor().run_aggregate(clip_finding_output(true), quiet_sink(), [] { return false; });
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *result);
  EXPECT_EQ(p.attempts(), before);
}

TEST(ClipProduction, AggregateWithoutClipsRecordsTheSkips) {
  Production p("full");
  auto executor = p.executor();
  // The priority steps need an outcome before the aggregate pass of a full graph can succeed;
  // without this call run_aggregate fails, as the test of missing audio shows.
  ASSERT_TRUE(executor.mark_priority_skipped(kPrioritySkipReason));
  // The second column is the shard key. It is empty except for precision, whose row for the step
  // as a whole has the key "complete"; attempts_of counts by the same two keys.
  EXPECT_EQ(p.rows("select node_id || '|' || shard_key || '|' || status || '|' || json_extract(metadata_json, "
                   "'$.reason') from node_runs "
                   "where node_id like '%.priority' order by rowid"),
            (std::vector<std::string>{
                "clip.production_input.priority||skipped|Priority analysis produced no publishable clips",
                "caption.refine.priority||skipped|Priority analysis produced no publishable clips",
                "precision.visual.priority|complete|skipped|Priority analysis produced no publishable clips",
                "project.build.priority||skipped|Priority analysis produced no publishable clips",
                "content.profanity_filter.priority||skipped|Priority analysis produced no publishable clips"}));
  auto result = executor.run_aggregate(clip_finding_output(false), quiet_sink(), [] { return false; });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(p.rows("select node_id || '|' || status || '|' || json_extract(metadata_json, '$.reason') from node_runs "
                   "where node_id in "
                   "('caption.refine.aggregate', 'precision.visual.aggregate') order by rowid"),
            (std::vector<std::string>{"caption.refine.aggregate|skipped|No highlight clips were selected",
                                      "precision.visual.aggregate|skipped|No highlight clips were selected"}));
  EXPECT_TRUE(fs::exists(p.work / "video-spec.json"));
  EXPECT_EQ(p.rows("select status from graph_runs"), std::vector<std::string>{"completed"});
  // Both steps that would use the providers were skipped, yet each session is still ended once.
  EXPECT_EQ(p.speech_provider->shutdowns, 1);
  EXPECT_EQ(p.model->shutdowns, 1);
}

TEST(ClipProduction, CancelledBeforeTheProjectStep) {
  Production p("candidates_only");
  // The check says cancelled from its first call, so the pass ends at the first place that asks.
  auto result = p.executor().run_aggregate(clip_finding_output(true), quiet_sink(), [] { return true; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "cancelled");
  // The error has to keep its kind as well as its text, so that a caller can tell a cancellation
  // from a failure.
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_FALSE(fs::exists(p.work / "video-spec.json"));
}

// These two functions need no run store: one reads a folder, the other changes its argument in
// place.
TEST(ClipProduction, ResultsAndShareCopy) {
  testing_support::graph_fixture::TempDir dir;
  EXPECT_FALSE(load_completed_result(dir.path));
  // A status that is not a string (3) falls back to "completed", while an execution id that is not
  // a string (7) gives no result at all. The truncated text and the array give none either. The
  // expected paths are derived from the folder alone: of the files they name, only the manifest
  // exists here.
  struct Case {
    const char* manifest;
    std::optional<ClipProductionResult> result;
  } cases[] = {
      {R"({"execution_id":"e","analysis_status":"failed","reason":"r"})",
       ClipProductionResult{"e", dir.path / "manifest.json", dir.path / "highlight-script.json",
                            dir.path / "video-spec.json", "failed", "r"}},
      {R"({"execution_id":"e","analysis_status":3})",
       ClipProductionResult{"e", dir.path / "manifest.json", dir.path / "highlight-script.json",
                            dir.path / "video-spec.json", "completed", std::nullopt}},
      {R"({"execution_id":7})", std::nullopt},
      {R"({"execution_id":)", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream(dir.path / "manifest.json", std::ios::trunc) << c.manifest;
    EXPECT_EQ(load_completed_result(dir.path), c.result) << c.manifest;
  }

  smart_clip::highlights::LocalSmartClipOutput out = clip_finding_output(true);
  // Two highlights that must come through unharmed: "other" gets a clip whose share copy is a
  // string, not an object, and the last has a number as its id, which matches no clip and must not
  // raise an error.
  out.highlights.push_back({{"id", "other"}, {"title", "Kept"}});
  out.highlights.push_back({{"id", 5}});
  out.single_clip_understanding["clips"].push_back({{"clip_id", "other"}, {"share_copy", "not an object"}});
  sync_refined_clip_copy(out);
  EXPECT_EQ(out.highlights[0]["title"], "New title");
  EXPECT_EQ(out.highlights[0]["description"], "New description");
  EXPECT_EQ(out.highlights[0]["share_copy"]["title"], "New title");
  EXPECT_EQ(out.highlights[1], (nlohmann::json{{"id", "other"}, {"title", "Kept"}}));
  // Without "clips" the titles copied by the first call stay as they are.
  out.single_clip_understanding = nlohmann::json::object();
  sync_refined_clip_copy(out);  // no clips: nothing changes
  EXPECT_EQ(out.highlights[0]["title"], "New title");
}

TEST(ClipProduction, RenderSpecificationFollowsTheFilterSwitch) {
  // The parser throws on a missing or malformed file, which fails the test at that point.
  auto read = [](const fs::path& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
  };
  Production off("candidates_only", false);
  ASSERT_TRUE(off.executor().run_aggregate(clip_finding_output(true), quiet_sink(), [] { return false; }));
  // With the filter off the step still writes its file, with the same content as the base
  // specification, so readers of "video-spec.json" need no special case.
  EXPECT_EQ(read(off.work / "video-spec.json"), read(off.work / "video-spec.base.json"));

  Production on("candidates_only", true);
  ASSERT_TRUE(on.executor().run_aggregate(clip_finding_output(true), quiet_sink(), [] { return false; }));
  nlohmann::json spec = read(on.work / "video-spec.json");
  // Only the type is checked, as this mode transcribes nothing; the list version shows that the
  // filter really ran.
  EXPECT_TRUE(spec["audioCensorWindows"].is_array());
  EXPECT_EQ(spec["contentFilter"]["listVersion"], "t1");

  // switched on without a list: the pass fails and leaves no render specification
  Production missing("candidates_only", true);
  // The constructor has written the list, so it is removed here, before the pass reads it.
  fs::remove(missing.work / "profanity-list.json");
  auto failed = missing.executor().run_aggregate(clip_finding_output(true), quiet_sink(), [] { return false; });
  ASSERT_FALSE(failed);
  // The project build comes before the filter: the base specification is there, but the filtered
  // one must be absent so that an unfiltered video is not rendered by mistake.
  EXPECT_FALSE(fs::exists(missing.work / "video-spec.json"));
  EXPECT_TRUE(fs::exists(missing.work / "video-spec.base.json"));
  // the run is left for a later analysis to resume
  EXPECT_NE(missing.rows("select status from graph_runs"), std::vector<std::string>{"completed"});
}

namespace {

// Both passes of a full analysis against the language-model stand-in and real media: the
// source video, its sampled frames and the analysis audio.
class FullClipProduction : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, because `services_` keeps a pointer to its pause gate.
  runtime::Runtime rt_;
  testing_support::OpenAiStandIn server_;
  Production p_{"full"};
  std::shared_ptr<smart_clip::llm::LlmRequestServices> services_ =
      std::make_shared<smart_clip::llm::LlmRequestServices>();
  std::vector<smart_clip::TimedFrame> frames_;
  std::atomic<bool> model_fails_ = false;

  void SetUp() override {
    ASSERT_TRUE(testing_support::make_gameplay_video(p_.work / "source.mp4", 12, {}));
    fs::create_directories(p_.work / "analysis-frames");
    // Frames at 1, 3, 5, 7, 9 and 11 seconds, all inside the 12-second video; the clip from 1 to 5
    // seconds covers three of them.
    for (int t = 1; t < 12; t += 2) {
      fs::path frame = p_.work / "analysis-frames" / ("frame-" + std::to_string(t) + ".jpg");
      ASSERT_TRUE(media::extract_thumbnail(p_.work / "source.mp4", frame, t, 320).has_value());
      frames_.push_back({static_cast<double>(t), frame.string()});
    }
    services_->gate = &rt_.pause;
    // Returns at once, so waits requested through the services cost the test no time.
    services_->wait = [](std::chrono::milliseconds) -> std::expected<void, common::Error> { return {}; };
    services_->log = [](std::string_view, std::string_view, std::string_view, std::optional<std::string_view>) {};
    // The answer is built from the bounds found in the request itself, so it fits whichever clip
    // is asked about. While `model_fails_` is set, each request gets a server error instead.
    server_.answer_with([this](const nlohmann::json& body) -> std::optional<testing_support::OpenAiStandIn::Reply> {
      if (model_fails_) return testing_support::OpenAiStandIn::Reply{.status = 500, .body = "model crashed"};
      auto [lo, hi] = testing_support::precision_request_bounds(body);
      return testing_support::OpenAiStandIn::Reply{
          .body = testing_support::OpenAiStandIn::completion(testing_support::precision_answer_for(lo, hi).dump())};
    });
  }

  ClipProductionExecutor executor() {
    auto ex = p_.executor();
    ex.language_model_provider = std::make_shared<local_ai::llm::OpenAiCompatibleLlmProvider>(
        rt_.pause, testing_support::stand_in_config(server_.base_url()));
    ex.precision_tools.frames = frames_;
    ex.precision_tools.request_services = services_;
    return ex;
  }

  // Both passes; the number of highlights the priority callback received.
  size_t run_both() {
    // Stays 0 when the callback is not called, so a result of 1 also proves that the priority pass
    // published.
    size_t published = 0;
    auto ex = executor();
    smart_clip::highlights::LocalSmartClipOutput priority = clip_finding_output(true);
    priority.status = "running";
    auto first = ex.run_priority(
        priority, quiet_sink(), [] { return false; },
        [&](const ClipProductionResult& r, size_t n) -> std::expected<void, common::Error> {
          EXPECT_EQ(r.video_spec_path, p_.work / kPriorityFolder / "video-spec.json");
          published = n;
          return {};
        });
    EXPECT_TRUE(first) << (first ? "" : first.error().message());
    // Gets a fresh output, as run_priority has changed `priority` in place.
    auto second = ex.run_aggregate(clip_finding_output(true), quiet_sink(), [] { return false; });
    EXPECT_TRUE(second) << (second ? "" : second.error().message());
    return published;
  }

  // Counts the runs of a step as a whole: the key is "complete" for precision and empty for the
  // others. Rows under other shard keys are left out, so the work on single clips does not distort
  // the count.
  int attempts_of(const std::string& node) const {
    return std::stoi(p_.rows("select count(*) from node_runs where node_id='" + node +
                             "' and shard_key in ('', "
                             "'complete')")[0]);
  }
};

}  // namespace

TEST_F(FullClipProduction, BothPassesWriteTheirProjectsAndRerunsReuseThem) {
  EXPECT_EQ(run_both(), 1u);
  for (const fs::path folder : {p_.work / kPriorityFolder, p_.work}) {
    for (const auto& f : project_artifacts(folder)) EXPECT_TRUE(fs::exists(f)) << f;
    std::ifstream in(folder / "video-spec.json");
    nlohmann::json spec = nlohmann::json::parse(in);
    EXPECT_EQ(spec["contentFilter"]["listVersion"], "t1") << folder;
  }
  EXPECT_TRUE(fs::exists(p_.work / "single-clip-caption-refinement.priority.json"));
  EXPECT_TRUE(fs::exists(p_.work / "single-clip-precision.json"));
  EXPECT_EQ(p_.rows("select status from graph_runs"), std::vector<std::string>{"completed"});
  // the refined share copy reached the highlights of the project
  std::ifstream script(p_.work / "highlight-script.json");
  // Searching the dumped text covers the whole document, wherever a title is stored; "Old title"
  // must be gone from all of it.
  const std::string script_text = nlohmann::json::parse(script).dump();
  EXPECT_NE(script_text.find("New title"), std::string::npos);
  EXPECT_EQ(script_text.find("Old title"), std::string::npos);

  const int before = p_.attempts();
  const size_t requests = server_.requests().size();
  // The callback is called with the highlight count even when each step is reused, so a caller
  // gets its early result on reruns too.
  EXPECT_EQ(run_both(), 1u);
  EXPECT_EQ(p_.attempts(), before);
  EXPECT_EQ(server_.requests().size(), requests);

  // another speech model: caption refinement and everything after it run again, not the input
  p_.speech_provider = std::make_shared<ScriptedSpeech>("base");
  EXPECT_EQ(run_both(), 1u);
  // Two attempts are the first run and the one with the new model; the identical rerun in between
  // added none. The input steps stay at one because they do not depend on the speech model.
  struct Case {
    const char* node;
    int attempts;
  } cases[] = {{"clip.production_input.priority", 1},    {"caption.refine.priority", 2},
               {"precision.visual.priority", 2},         {"project.build.priority", 2},
               {"content.profanity_filter.priority", 2}, {"clip.production_input.aggregate", 1},
               {"caption.refine.aggregate", 2},          {"precision.visual.aggregate", 2},
               {"project.build.aggregate", 2},           {"content.profanity_filter.aggregate", 2}};
  for (const auto& c : cases) EXPECT_EQ(attempts_of(c.node), c.attempts) << c.node;
}

TEST_F(FullClipProduction, CaptionsSkippedWithoutAudioAndFailedPrecisionRunsAgain) {
  auto ex = executor();
  ex.audio_available = false;
  auto done = ex.run_aggregate(clip_finding_output(true), quiet_sink(), [] { return false; });
  // the priority bindings come first in the graph
  ASSERT_FALSE(done);
  // The same executor can go on after the failed pass: once the skips are recorded, the call is
  // simply repeated.
  ASSERT_TRUE(ex.mark_priority_skipped(kPrioritySkipReason));
  done = ex.run_aggregate(clip_finding_output(true), quiet_sink(), [] { return false; });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(p_.rows("select status || '|' || json_extract(metadata_json, '$.reason') from node_runs where "
                    "node_id='caption.refine.aggregate'"),
            std::vector<std::string>{"skipped|Source audio is unavailable"});
  // Skipped captions do not hold precision back: it ran on the clip without them.
  EXPECT_EQ(attempts_of("precision.visual.aggregate"), 1);
  // the speech provider is shut down on this path too
  EXPECT_EQ(p_.speech_provider->shutdowns, 1);

  // a stored precision result with a failed clip is not adopted
  std::ifstream in(p_.work / "single-clip-precision.json");
  nlohmann::json stored = nlohmann::json::parse(in);
  // Only the status is changed, so the file remains well-formed and what rules out its reuse is
  // the failed clip, not damage.
  stored["clips"][0]["precision"]["status"] = "failed";
  ASSERT_TRUE(pipeline::graph::write_json_artifact(p_.work / "single-clip-precision.json", stored));
  // The priority skips need not be recorded again, as they are kept in the run store.
  auto again = executor();
  again.audio_available = false;
  ASSERT_TRUE(again.run_aggregate(clip_finding_output(true), quiet_sink(), [] { return false; }));
  EXPECT_EQ(attempts_of("precision.visual.aggregate"), 2);
}

TEST_F(FullClipProduction, AFailedPrecisionClipIsRequestedAgainByTheNextAnalysis) {
  auto precision_status = [&](const fs::path& file) {
    std::ifstream in(file);
    return nlohmann::json::parse(in)["clips"][0]["precision"]["status"];
  };
  model_fails_ = true;
  // A model that fails does not fail the pass: the clip is published unrefined and the failure is
  // kept in its precision status, which the next analysis looks at.
  EXPECT_EQ(run_both(), 1u);
  EXPECT_EQ(precision_status(p_.work / "single-clip-precision.priority.json"), "failed");
  EXPECT_EQ(precision_status(p_.work / "single-clip-precision.json"), "failed");
  EXPECT_EQ(p_.rows("select status from graph_runs"), std::vector<std::string>{"completed"});

  // the same analysis again, the model answering now: the failed clip is asked for once more
  // (the aggregate pass adopts the priority pass's answer)
  model_fails_ = false;
  // Taken after the failing runs, so the requests they made, however many, do not count below.
  const size_t failed_requests = server_.requests().size();
  const int caption_attempts = attempts_of("caption.refine.priority") + attempts_of("caption.refine.aggregate");
  EXPECT_EQ(run_both(), 1u);
  EXPECT_EQ(server_.requests().size(), failed_requests + 1);
  EXPECT_EQ(precision_status(p_.work / "single-clip-precision.priority.json"), "completed");
  EXPECT_EQ(precision_status(p_.work / "single-clip-precision.json"), "completed");
  // The repeat is confined to precision and what follows it; the caption results from the failing
  // run are still valid.
  EXPECT_EQ(attempts_of("caption.refine.priority") + attempts_of("caption.refine.aggregate"), caption_attempts);
  EXPECT_EQ(p_.rows("select status from graph_runs"), std::vector<std::string>{"completed"});

  // and once every clip is refined, a further analysis reuses everything
  const int attempts = p_.attempts();
  EXPECT_EQ(run_both(), 1u);
  EXPECT_EQ(server_.requests().size(), failed_requests + 1);
  EXPECT_EQ(p_.attempts(), attempts);
}

TEST_F(FullClipProduction, DamagedCheckpointsRunTheirStepsAgain) {
  run_both();
  // Each file is paired with the step that writes it, taken from both passes and from four
  // different steps.
  struct Case {
    fs::path file;
    const char* node;
  } cases[] = {
      {p_.work / "single-clip-caption-refinement.priority.json", "caption.refine.priority"},
      {p_.work / kPriorityFolder / "manifest.json", "project.build.priority"},
      {p_.work / "single-clip-precision.json", "precision.visual.aggregate"},
      {p_.work / "video-spec.json", "content.profanity_filter.aggregate"},
  };
  // The cases share one folder: run_both repairs the damage of one case before the next begins, so
  // each starts from a complete state.
  for (const auto& c : cases) {
    const int before = attempts_of(c.node);
    // no step of the priority pass touches the aggregate pass's caption checkpoint
    const int aggregate_captions = attempts_of("caption.refine.aggregate");
    std::ofstream(c.file, std::ios::trunc) << "{\"broken";
    run_both();
    // Exactly one more attempt: the damaged file makes its step run again, and that run must leave
    // a file the same pass accepts.
    EXPECT_EQ(attempts_of(c.node), before + 1) << c.node;
    EXPECT_EQ(attempts_of("caption.refine.aggregate"), aggregate_captions) << c.node;
    std::ifstream in(c.file);
    // With exceptions switched off the parser returns a discarded value for malformed text, so
    // this checks that the broken file was written anew.
    EXPECT_FALSE(nlohmann::json::parse(in, nullptr, false).is_discarded()) << c.file;
  }
  auto result = load_completed_result(p_.work);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->execution_id, "exec-1");
}

TEST_F(FullClipProduction, WithoutASpeechProviderCaptionsAreSkippedWithTheReason) {
  auto ex = executor();
  // Only the provider is removed; the audio is still marked available, so the recorded reason must
  // be the missing provider and not the audio.
  ex.speech_provider = nullptr;
  smart_clip::highlights::LocalSmartClipOutput priority = clip_finding_output(true);
  // The null callback becomes an empty function, and the pass must succeed without anyone to
  // receive its result.
  ASSERT_TRUE(ex.run_priority(
      priority, quiet_sink(), [] { return false; }, nullptr));
  ASSERT_TRUE(ex.run_aggregate(clip_finding_output(true), quiet_sink(), [] { return false; }));
  EXPECT_EQ(p_.rows("select node_id || '|' || status || '|' || json_extract(metadata_json, '$.reason') from node_runs "
                    "where node_id like 'caption.refine.%' order by rowid"),
            (std::vector<std::string>{"caption.refine.priority|skipped|Speech recognition is unavailable",
                                      "caption.refine.aggregate|skipped|Speech recognition is unavailable"}));
  EXPECT_TRUE(fs::exists(p_.work / "video-spec.json"));
}
