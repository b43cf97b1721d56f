// The highlight script stage over the language-model stand-in: one scoring request per
// candidate in waves, batch files reused by their fingerprint, the request's content, and the
// stage document.
#include "smart_clip/highlights/highlight_script.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipeline/graph/node.hpp"
#include "smart_clip/understanding/understanding_prompts.hpp"
#include "testing/llm_stage_fixture.hpp"

namespace {

using nlohmann::json;
using testing_support::LlmStageFixture;
using testing_support::OpenAiStandIn;
using namespace std::chrono_literals;

// The session index is taken as JSON rather than as an integer, so a test can also pass a value
// such as 1.0 or -1 that names no session.
json scored_candidate(double start, double end, json session = 0) {
  return json{{"start_sec", start}, {"end_sec", end}, {"session_index", session}, {"score", 0.3}};
}

// The evidence object of a scoring request, read back from its final text.
json requested_evidence(const json& body) {
  // Messages whose content is a plain string are passed over; only content given as a list of
  // parts is searched for the marker.
  for (const auto& message : body["messages"])
    if (message["content"].is_array())
      for (const auto& part : message["content"]) {
        if (part.value("type", "") != "text") continue;
        const std::string text = part["text"];
        const std::string marker = "Structured highlight strategy and evidence:\n";
        auto at = text.find(marker);
        if (at == std::string::npos) continue;
        // The evidence is sent as one line of JSON with the scoring instruction after it, so the
        // next newline ends the object. Evidence printed over several lines would be cut short
        // here and fail to parse.
        auto end = text.find('\n', at + marker.size());
        return json::parse(text.substr(at + marker.size(), end - at - marker.size()));
      }
  // A null result means that no text part held the marker.
  return nullptr;
}

// Answers each scoring request with one highlight over the middle of its candidate.
void answer_scoring(OpenAiStandIn& server, std::chrono::milliseconds delay = 0ms) {
  // The delay is captured by value because the handler runs for later requests, after this
  // function has returned.
  server.answer_with([delay](const json& body) -> std::optional<OpenAiStandIn::Reply> {
    if (!LlmStageFixture::has_system_prompt(body, smart_clip::understanding::kHighlightScoringSystem))
      return std::nullopt;
    // Index 0 is enough because the stage puts a single candidate in each request.
    const json c = requested_evidence(body)["candidates"][0];
    const double s = c["start_sec"], e = c["end_sec"];
    // Starts of 666 and 777 are reserved for failures: such a candidate gets a 500 reply whose
    // body the failure tests look for in the recorded reason. Ordinary candidates must not start
    // there.
    if (s == 666) return OpenAiStandIn::Reply{.status = 500, .body = "batch at 666 broke"};
    if (s == 777) return OpenAiStandIn::Reply{.status = 500, .body = "batch at 777 broke"};
    // Values derive from the candidate, so a result can be traced to its request. For 500-540 the
    // highlight spans 502-538 with score 0.5 + 500/10000 = 0.55, while a start of 0 scores 0.5.
    // Later candidates therefore rank higher, the reverse of request order.
    json answer = {{"summary", "window " + std::to_string(int(s))},
                   {"highlights",
                    {{{"start_sec", s + 2},
                      {"end_sec", e - 2},
                      {"highlight_score", 0.5 + s / 10000},
                      {"confidence", 0.8},
                      {"title", "Third-party at " + std::to_string(int(s)) + "!"},
                      {"reason", "Fast push"},
                      {"evidence_summary", "Fast push through the gate"},
                      {"description", "A push."},
                      {"highlight_type", "combat"},
                      {"session_index", 0},
                      {"timeline",
                       {{{"start_sec", s + 2}, {"end_sec", s + 5}, {"event", "push"}},
                        {{"start_sec", s + 5}, {"end_sec", e - 2}, {"event", "wipe"}}}}}}}};
    return OpenAiStandIn::Reply{.body = OpenAiStandIn::completion(answer.dump()), .delay = delay};
  });
}

// Holds the stage's inputs as fields that a test changes before it runs the stage. The defaults
// describe one session with one strategy, no frames, no speech and no timeline events.
class HighlightScriptTest : public ::testing::Test {
 protected:
  LlmStageFixture f_;
  std::vector<smart_clip::TimedFrame> frames_;
  json transcript_ = json{{"segments", json::array()}};
  json sessions_ = json::array({json{{"game_name", "Apex Legends"},
                                     {"highlight_guidance", "Watch the knocks."},
                                     {"highlight_strategy_json", {{"mode", "fights"}}},
                                     {"editing_guidance", "fast cuts"}}});
  json timeline_ = json{{"candidates", json::array()}, {"schema_version", "local-smart-clip-v3"}};
  // Matched to sessions_ by position, so its single entry belongs to the single default session.
  std::vector<std::string> strategies_{"sliding_window"};
  // Every report of every run in a test is appended and nothing clears it, so its size must be
  // checked with earlier runs in mind.
  std::vector<std::pair<std::string, double>> progress_;
  smart_clip::llm::LlmExecutionContext llm_;  // handed to the stage

  // The result refers to the fixture's fields and to `candidates` instead of copying them. A
  // temporary list is fine when the stage is called in the same expression, but a stored result
  // needs a named list that outlives it. The language-model context is copied, so llm_ has to be
  // set before this call.
  smart_clip::highlights::HighlightScriptInputs inputs(const std::vector<json>& candidates, uint64_t concurrency,
                                                       double duration = 600) {
    return smart_clip::highlights::HighlightScriptInputs{
        f_.dir.path / "analysis",
        frames_,
        transcript_,
        sessions_,
        candidates,
        timeline_,
        strategies_,
        duration,
        "sliding_window",
        concurrency,
        [this](const std::string& message, double fraction) -> std::expected<void, common::Error> {
          // Returning success lets the stage go on after each report.
          progress_.emplace_back(message, fraction);
          return {};
        },
        LlmStageFixture::artifact_writer(),
        {},
        llm_};
  }
  // Windows are 40 seconds long and start 100 seconds apart, so windows(3) gives 0-40, 100-140 and
  // 200-240. The 60-second gaps keep their highlights from touching.
  static std::vector<json> windows(int n) {
    std::vector<json> out;
    for (int i = 0; i < n; ++i) out.push_back(scored_candidate(100.0 * i, 100.0 * i + 40));
    return out;
  }
};

TEST_F(HighlightScriptTest, SixCandidatesAtConcurrencyFourRunInWavesOfFourAndTwo) {
  llm_ = f_.context();
  // The delay holds the replies back long enough for requests of one wave to overlap, which gives
  // the in-flight limit something to measure.
  answer_scoring(f_.server, 100ms);
  const auto candidates = windows(6);
  auto document = smart_clip::highlights::generate_highlights_for_sessions(inputs(candidates, 4));
  ASSERT_TRUE(document) << document.error();
  const auto requests = f_.server.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_LE(f_.server.max_in_flight(), 4u);
  // Requests 5 and 6 must each have seen four completed replies on arrival. A pool that refilled a
  // slot as soon as one reply came in would send the fifth after only one.
  for (size_t i = 4; i < 6; ++i) EXPECT_GE(requests[i].completed_before, 4u) << i;  // after the whole first wave
  // Progress is reported once per wave, not once per candidate: 4/6 and then 6/6.
  ASSERT_EQ(progress_.size(), 2u);
  EXPECT_EQ(progress_[0].first, "Scoring highlight candidates 4/6");
  EXPECT_DOUBLE_EQ(progress_[0].second, 4.0 / 6);
  EXPECT_EQ(progress_[1].first, "Scoring highlight candidates 6/6");

  const json& doc = *document;
  ASSERT_EQ(doc["highlights"].size(), 6u);
  // Candidate 500-540 has the top score of 0.55, and its highlight starts two seconds in.
  EXPECT_EQ(doc["highlights"][0]["start_sec"], 502.0);  // the highest rank first
  // Summaries are joined in candidate order, unlike the highlights, which are sorted by rank.
  EXPECT_EQ(doc["summary"], "window 0 window 100 window 200 window 300 window 400 window 500");
  ASSERT_EQ(doc["raw"]["sessions"].size(), 1u);
  // The document counts sessions from 1, while the candidates carry 0 for the same session.
  EXPECT_EQ(doc["raw"]["sessions"][0]["session_index"], 1);
  EXPECT_EQ(doc["raw"]["sessions"][0]["script"]["raw_batches"].size(), 6u);
  // With one session, its own list and the overall list have to be identical.
  EXPECT_EQ(doc["raw"]["sessions"][0]["script"]["highlights"], doc["highlights"]);
  for (int b = 1; b <= 6; ++b)
    EXPECT_TRUE(std::filesystem::exists(f_.dir.path / "analysis" / "highlight-script-batches" /
                                        ("session-001-batch-00" + std::to_string(b) + ".json")));

  // A rerun reads every batch from its file and sends no request.
  auto again = smart_clip::highlights::generate_highlights_for_sessions(inputs(candidates, 4));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(f_.server.requests().size(), 6u);
  // Equality with the first document shows that the stored answers lead to the same result as
  // fresh ones.
  EXPECT_EQ(*again, doc);
}

TEST_F(HighlightScriptTest, BatchFilesServeOnlyTheirCandidate) {
  llm_ = f_.context();
  answer_scoring(f_.server);
  auto candidates = windows(3);
  ASSERT_TRUE(smart_clip::highlights::generate_highlights_for_sessions(inputs({candidates[0]}, 1)));
  EXPECT_EQ(f_.server.requests().size(), 1u);
  // The aggregate pass reuses the priority batch and asks for the two others.
  ASSERT_TRUE(smart_clip::highlights::generate_highlights_for_sessions(inputs(candidates, 2)));
  // One request from the first run plus two new ones: batch 1 still holds the same candidate at
  // the same position.
  EXPECT_EQ(f_.server.requests().size(), 3u);
  // Batch 2 now holds another candidate: its old answer is not taken for it.
  candidates[1] = scored_candidate(150, 190);
  auto document = smart_clip::highlights::generate_highlights_for_sessions(inputs(candidates, 2));
  ASSERT_TRUE(document);
  // Only batch 2 is asked again; batches 1 and 3 keep their candidates and so their fingerprints.
  EXPECT_EQ(f_.server.requests().size(), 4u);
  // A batch file without a highlight list is asked again.
  const auto batch = f_.dir.path / "analysis" / "highlight-script-batches" / "session-001-batch-003.json";
  // The file is stored with the fingerprint that matches its candidate, so the missing highlight
  // list is the only reason left for asking again.
  ASSERT_TRUE(smart_clip::understanding::store_answer(
      LlmStageFixture::artifact_writer(), batch, json{{"summary", "only a summary"}},
      smart_clip::highlights::highlight_batch_fingerprint({candidates[2]}, llm_.provider.get())));
  ASSERT_TRUE(smart_clip::highlights::generate_highlights_for_sessions(inputs(candidates, 2)));
  EXPECT_EQ(f_.server.requests().size(), 5u);
}

TEST_F(HighlightScriptTest, TheScoringRequestCarriesItsEvidence) {
  llm_ = f_.context();
  answer_scoring(f_.server);
  const auto path = f_.dir.path / "frame.jpg";
  testing_support::graph_fixture::write_file(path, "\xFF\xD8 frame");
  // Only the frame at 10 s lies inside the candidate 0-40; the one at 70 s must not be sent.
  frames_ = {{10.0, path.string()}, {70.0, path.string()}};
  transcript_ = json{{"segments", {{{"start", 12.0}, {"end", 14.0}, {"text", "push now"}}}}};
  // Five events in two entries cover the cases for the context beats: one touching the candidate's
  // end at 40, one starting past it at 41, the same kill at 5-9 in both entries with different
  // confidence and evidence, and one with a blank type.
  timeline_ = json{{"candidates",
                    {{{"candidate", scored_candidate(0, 40)},
                      {"events",
                       {{{"start_sec", 40.0}, {"end_sec", 45.0}, {"event_type", " Kill "}, {"confidence", 0.5}},
                        {{"start_sec", 5.0}, {"end_sec", 9.0}, {"event_type", "kill"}, {"confidence", 0.4}},
                        {{"start_sec", 41.0}, {"end_sec", 50.0}, {"event_type", "escape"}}}}},
                     {{"candidate", scored_candidate(30, 80)},
                      {"events",
                       {{{"start_sec", 5.0},
                         {"end_sec", 9.0},
                         {"event_type", "kill"},
                         {"confidence", 0.9},
                         {"visual_evidence", "drop"},
                         {"asr_evidence", ""}},
                        {{"start_sec", 6.0}, {"end_sec", 8.0}, {"event_type", "  "}}}}}}}};
  const std::vector<json> candidates{scored_candidate(0, 40)};
  ASSERT_TRUE(smart_clip::highlights::generate_highlights_for_sessions(inputs(candidates, 1)));
  const auto requests = f_.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(LlmStageFixture::system_prompt(requests[0]),
            std::string(smart_clip::understanding::kHighlightScoringSystem));
  const auto texts = LlmStageFixture::sent_texts(requests[0]);
  // The texts are the candidate's label, the frame timestamps and the prompt with the evidence, in
  // that order.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0],
            "Visual evidence for candidate 1 (0.000s-40.000s). Score only events visible inside this window.");
  EXPECT_EQ(texts[1], "Attached frame timestamps in order: 10.000s");
  EXPECT_EQ(LlmStageFixture::sent_images(requests[0]), 1u);
  EXPECT_TRUE(
      texts[2].starts_with("Game: Apex Legends\nLearned highlight prompt:\nWatch the knocks.\n\n"
                           "Structured highlight strategy and evidence:\n{"));
  EXPECT_TRUE(texts[2].ends_with("\n" + std::string(smart_clip::understanding::kHighlightScoringInstruction)));

  const json evidence = requested_evidence(json::parse(requests[0].body));
  EXPECT_EQ(evidence["game_name"], "Apex Legends");
  EXPECT_EQ(evidence["highlight_strategy_json"], (json{{"mode", "fights"}}));
  // The session entry is cut down to its game name. The guidance travels in the prompt text and
  // the strategy under its own key, so neither is repeated here.
  EXPECT_EQ(evidence["sessions"], (json::array({json{{"game_name", "Apex Legends"}}})));
  EXPECT_EQ(evidence["candidate_strategy"], "sliding_window");
  EXPECT_EQ(evidence["duration_sec"], 600.0);
  EXPECT_EQ(evidence["batch_asr_text"], "push now");
  const json& beats = evidence["event_timeline_context"];
  ASSERT_EQ(beats.size(), 3u);  // the escape starts after the candidate; the two kills at 5-9 merge
  EXPECT_EQ(beats[0]["start_sec"], 5.0);
  // The merged beat carries 0.9 and the visual evidence from the second entry, not 0.4 from the
  // first.
  EXPECT_EQ(beats[0]["confidence"], 0.9);
  EXPECT_EQ(beats[0]["visual_evidence"], "drop");
  EXPECT_EQ(beats[0]["candidate_start_sec"], 0);  // the first entry's candidate, kept
  EXPECT_EQ(beats[1]["event_type"], "other");     // a blank type, never merged
  // The label is trimmed but keeps its capital, while the key moment's type below is in lower
  // case.
  EXPECT_EQ(beats[2]["event_type"], "Kill");      // touching the candidate at its end
  EXPECT_EQ(beats[2]["key_moment"]["type"], "kill");
  const json body = json::parse(requests[0].body);
  EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.2);
}

// A scoring answer of the wrong shape is asked for again with its fault; the stage then scores
// the candidate from the second answer.
TEST_F(HighlightScriptTest, AnswersOfTheWrongShapeAreAskedAgainWithTheirFault) {
  llm_ = f_.context(32768, 1);
  answer_scoring(f_.server);
  struct Case {
    const char* name;
    const char* first_answer;
    const char* fault;
  };
  // Each case pairs a first answer with the fault text expected in the repeated request. In the
  // NaN case the second highlight is well formed by itself, which checks that a piece of a broken
  // answer is not picked out and used.
  const Case cases[] = {
      {"a NaN in the first highlight",
       R"({"summary":"s","highlights":[{"start_sec":NaN,"end_sec":30},{"start_sec":2,"end_sec":30,)"
       R"("highlight_score":0.9,"title":"inner piece"}]})",
       "Custom response did not contain complete JSON"},
      {"no highlights list", R"({"summary":"nothing here"})", "response must hold a highlights array"},
      {"a highlight that is a number", R"({"summary":"s","highlights":[7]})",
       "highlights[0] must be an object, received number"},
  };
  const std::vector<json> candidates{scored_candidate(0, 40)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the batch file left by the previous case would match the same candidate and no
    // request would be sent.
    std::filesystem::remove_all(f_.dir.path / "analysis");
    const size_t before = f_.server.requests().size();
    // The queued reply is served ahead of the handler set by answer_scoring, so the first request
    // gets the bad answer and the repeat gets a good one.
    f_.server.queue({.body = OpenAiStandIn::completion(c.first_answer)});
    auto document = smart_clip::highlights::generate_highlights_for_sessions(inputs(candidates, 1));
    ASSERT_TRUE(document) << document.error();
    const auto requests = f_.server.requests();
    ASSERT_EQ(requests.size(), before + 2);
    const auto texts = LlmStageFixture::sent_texts(requests.back());
    EXPECT_NE(texts.back().find(std::string("Your previous response violated the response contract: ") + c.fault),
              std::string::npos)
        << texts.back();
    ASSERT_FALSE((*document)["highlights"].empty());
    EXPECT_EQ((*document)["highlights"][0]["title"], "Third-party at 0!") << "the highlight of the second answer";
  }
}

// A candidate whose scoring fails after every attempt is recorded with its reason and left out;
// the others are scored as usual. Failing while the work is cancelled ends the stage.
TEST_F(HighlightScriptTest, FailingCandidatesAreRecordedAndDropped) {
  llm_ = f_.context();
  answer_scoring(f_.server);
  const std::vector<json> candidates{scored_candidate(0, 40), scored_candidate(777, 800), scored_candidate(666, 700),
                                     scored_candidate(900, 940)};
  auto document = smart_clip::highlights::generate_highlights_for_sessions(inputs(candidates, 4));
  ASSERT_TRUE(document) << document.error();
  const auto dir = f_.dir.path / "analysis" / "highlight-script-batches";
  EXPECT_TRUE(std::filesystem::exists(dir / "session-001-batch-001.json"));
  EXPECT_TRUE(std::filesystem::exists(dir / "session-001-batch-004.json"));
  // A failed candidate leaves no batch file, so no stored answer stands in for it on a later run.
  EXPECT_FALSE(std::filesystem::exists(dir / "session-001-batch-002.json"));
  const json& failed = (*document)["failed_candidates"];
  // Failures are listed in candidate order, 777 before 666, and their session index counts from 1.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["candidate"], candidates[1]);
  EXPECT_NE(failed[0]["reason"].get<std::string>().find("batch at 777 broke"), std::string::npos) << failed;
  EXPECT_EQ(failed[0]["session_index"], 1);
  EXPECT_EQ(failed[1]["candidate"], candidates[2]);
  for (const json& h : (*document)["highlights"]) {
    const double start = h["start_sec"];
    EXPECT_TRUE(start < 40 || start >= 900) << "only the scored candidates give highlights: " << h;
  }

  int asked = 0;
  // The failing candidate now takes batch 1, whose file from the run above belongs to 0-40. The
  // fingerprints differ, so 777 is really requested.
  const std::vector<json> failing_first{scored_candidate(777, 800), scored_candidate(0, 40)};
  auto in = inputs(failing_first, 1);
  // Cancellation is reported from the first time it is asked, yet the error returned below is the
  // scoring failure itself.
  in.is_cancelled = [&] { return ++asked > 0; };
  auto interrupted = smart_clip::highlights::generate_highlights_for_sessions(in);
  ASSERT_FALSE(interrupted);
  EXPECT_NE(interrupted.error().message().find("batch at 777 broke"), std::string::npos) << interrupted.error();
}

TEST_F(HighlightScriptTest, CandidatesOutsideEverySessionAndEmptyInputs) {
  llm_ = f_.context();
  answer_scoring(f_.server);
  sessions_ = json::array();
  auto empty = smart_clip::highlights::generate_highlights_for_sessions(inputs({}, 1));
  ASSERT_TRUE(empty) << empty.error();
  // Exact equality also proves that "failed_candidates" is absent when nothing failed.
  EXPECT_EQ(*empty, (json{{"highlights", json::array()}, {"raw", {{"sessions", json::array()}}}, {"summary", ""}}));
  // The batch folder is created even when there is nothing to score.
  EXPECT_TRUE(std::filesystem::is_directory(f_.dir.path / "analysis" / "highlight-script-batches"));

  sessions_ = json::array({json{{"game_name", 5}}});
  // With one session only index 0 is in range, so the candidates at 1.0 and -1 are skipped without
  // a request or an error.
  const std::vector<json> candidates{scored_candidate(0, 40, 1.0), scored_candidate(50, 90, -1),
                                     scored_candidate(100, 140)};
  auto document = smart_clip::highlights::generate_highlights_for_sessions(inputs(candidates, 1));
  ASSERT_TRUE(document) << document.error();
  EXPECT_EQ(f_.server.requests().size(), 1u);
  // The single report comes from the second run; the empty run made none. Its total of 3 still
  // counts the two skipped candidates.
  ASSERT_EQ(progress_.size(), 1u);
  EXPECT_EQ(progress_[0].first, "Scoring highlight candidates 1/3");
  const json evidence = requested_evidence(json::parse(f_.server.requests()[0].body));
  // A game name that is not a string, here 5, falls back to "generic".
  EXPECT_EQ(evidence["game_name"], "generic");
}

}  // namespace
