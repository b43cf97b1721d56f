// Event localization: normalization of the model's events, key-moment repair, and the stage
// over the loopback language-model stand-in (batches, progress, concurrency, reuse of the
// per-candidate answers and their fingerprints).
#include "smart_clip/understanding/event_timeline.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "common/crypto/sha256.hpp"
#include "pipeline/graph/node.hpp"
#include "smart_clip/understanding/understanding_prompts.hpp"
#include "testing/llm_stage_fixture.hpp"

namespace {

using nlohmann::json;
using smart_clip::understanding::TimelineEvent;
using testing_support::LlmStageFixture;
using testing_support::OpenAiStandIn;
using namespace std::chrono_literals;

// The same writer goes into the stage inputs, the repair inputs and the answer that a test stores
// by hand, so planted files take the same route to disk as the stage's own.
smart_clip::understanding::JsonDocumentWriter writer() { return LlmStageFixture::artifact_writer(); }

// The session is taken as json rather than an integer so that a test can pass values that are no
// valid session number, such as -1 or 1.5, and see how the stage ranks them.
json game_candidate(double start, double end, json session = 0) {
  return json{{"start_sec", start}, {"end_sec", end}, {"session_index", session}, {"game_name", "Apex Legends"}};
}

// The candidate a localization request is about, read back from its instruction.
json requested_candidate(const json& body) {
  for (const auto& message : body["messages"])
    if (message["content"].is_array())
      for (const auto& part : message["content"]) {
        // A message's content can mix texts with images; only text parts can hold the evidence, so
        // the others are passed over before "text" is read.
        if (part.value("type", "") != "text") continue;
        const std::string text = part["text"];
        auto at = text.find("Candidate evidence: ");
        // 20 is the length of the marker "Candidate evidence: ". The rest of the text is parsed as
        // one JSON value, and json::parse throws on trailing characters, so this works only while
        // the evidence stays the last thing in its text.
        if (at != std::string::npos) return json::parse(text.substr(at + 20))["candidate"];
      }
  return nullptr;
}

// Answers every localization request with one combat event in the middle of its window.
void answer_localizations(OpenAiStandIn& server, std::chrono::milliseconds delay = 0ms) {
  server.answer_with([delay](const json& body) -> std::optional<OpenAiStandIn::Reply> {
    // Returning nullopt leaves a request to other answer rules. This rule therefore leaves
    // key-moment requests alone, and a test can register a more specific localization rule beside
    // it.
    if (!LlmStageFixture::has_system_prompt(body, smart_clip::understanding::kEventLocalizationSystem))
      return std::nullopt;
    const json c = requested_candidate(body);
    // A candidate may lack an end; 30 s is then assumed. For a start of 100 the event becomes 101
    // to 129, which fits the stage's own default window whether that is 30 s or 60 s long.
    const double s = c["start_sec"], e = c.value("end_sec", s + 30);
    // The type "Fight" is deliberately not canonical: the stage has to turn it into "combat".
    // Neither type nor evidence suggests a decisive outcome, so no verify request follows and the
    // tests can count exactly one request per newly localized candidate.
    json answer = {{"events",
                    {{{"start_sec", s + 1},
                      {"end_sec", e - 1},
                      {"event_type", "Fight"},
                      {"visual_evidence", "two squads trade shots"},
                      {"asr_evidence", ""},
                      {"confidence", 0.8}}}}};
    return OpenAiStandIn::Reply{.body = OpenAiStandIn::completion(answer.dump()), .delay = delay};
  });
}

// Fixture for running the whole stage against the loopback server. The stage inputs hold
// references to sessions_, frames_ and transcript_, so a test fills these members and llm_ first
// and then calls inputs(). The fixture outlives the call, which keeps those references valid.
class EventLocalizationTest : public ::testing::Test {
 protected:
  LlmStageFixture f_;
  // One session at index 0, which is what game_candidate uses by default. Its game name and
  // guidance are what the prompt test expects to find in the instruction text.
  json sessions_ = json::array({json{{"game_name", "Apex Legends"}, {"highlight_guidance", "Watch the knocks."}}});
  std::vector<smart_clip::TimedFrame> frames_;
  json transcript_ = json{{"segments", json::array()}};
  std::vector<std::pair<std::string, double>> progress_;
  // Guards progress_ while the callback appends to it. The tests read and clear progress_ without
  // the lock, which is fine only after localize_events has returned.
  std::mutex progress_mutex_;
  smart_clip::llm::LlmExecutionContext llm_;  // handed to the stage

  // The candidates are kept by reference, not copied. A temporary list works when the stage is
  // called in the same full expression; a test that stores the result in a variable needs a named
  // vector that lives at least as long.
  smart_clip::understanding::EventLocalizationInputs inputs(const std::vector<json>& candidates, uint64_t concurrency) {
    // Initialized by position, so the values must follow the member order of
    // EventLocalizationInputs. 0.2 and 0.5 are the progress base and span that the expected
    // fractions build on. The first empty value means never cancelled, the second leaves
    // thumbnails to the media core. llm_ is copied here, so assigning it later has no effect on
    // these inputs.
    return smart_clip::understanding::EventLocalizationInputs{
        f_.dir.path / "analysis",
        [this](const std::string& message, double fraction) -> std::expected<void, common::Error> {
          std::lock_guard<std::mutex> lock(progress_mutex_);
          progress_.emplace_back(message, fraction);
          return {};
        },
        0.2,
        0.5,
        {},
        candidates,
        sessions_,
        frames_,
        transcript_,
        f_.dir.path / "source.mp4",
        f_.dir.path / "repair",
        concurrency,
        writer(),
        {},
        llm_};
  }
  // Windows of 30 s starting every 60 s: three of them are 0-30, 60-90 and 120-150. They never
  // overlap, so a start time identifies its candidate, and all belong to session 0, so the rank
  // equals the position plus one.
  static std::vector<json> windows(int n) {
    std::vector<json> out;
    for (int i = 0; i < n; ++i) out.push_back(game_candidate(60.0 * i, 60.0 * i + 30));
    return out;
  }
};

TEST_F(EventLocalizationTest, FiveCandidatesAtConcurrencyTwoRunInThreeBatches) {
  llm_ = f_.context();
  // The delay keeps each request open long enough for overlapping ones to be seen by the in-flight
  // counters; instant answers could hide a stage that runs too many at once.
  answer_localizations(f_.server, 150ms);
  const auto candidates = windows(5);
  auto document = smart_clip::understanding::localize_events(inputs(candidates, 2));
  ASSERT_TRUE(document) << document.error();
  ASSERT_EQ(progress_.size(), 3u);
  EXPECT_EQ(progress_[0].first, "Localizing event timelines 1-2/5");
  EXPECT_EQ(progress_[1].first, "Localizing event timelines 3-4/5");
  EXPECT_EQ(progress_[2].first, "Localizing event timelines 5-5/5");
  EXPECT_DOUBLE_EQ(progress_[0].second, 0.2);
  // The fraction is base plus the share of candidates already behind the batch, times the span.
  // Two of five are done before the second batch: 0.2 + 0.4 * 0.5 = 0.4. Before the third it is
  // four of five, giving 0.6.
  EXPECT_DOUBLE_EQ(progress_[1].second, 0.2 + 0.4 * 0.5);
  EXPECT_DOUBLE_EQ(progress_[2].second, 0.2 + 0.8 * 0.5);

  const auto requests = f_.server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_LE(f_.server.max_in_flight(), 2u);
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_LE(requests[i].in_flight, 2u);
    // Integer division gives the first index of the request's batch: 0, 0, 2, 2, 4 for the five
    // requests. At least that many must have completed before request i starts, which proves that
    // a batch waits for the whole previous one. More is allowed, because a batch partner may
    // already have finished.
    EXPECT_GE(requests[i].completed_before, i / 2 * 2) << "request " << i << " started before its batch";
  }

  const json doc = document->to_json();
  EXPECT_EQ(doc["schema_version"], "local-smart-clip-v3");
  ASSERT_EQ(doc["candidates"].size(), 5u);
  for (int i = 0; i < 5; ++i) {
    const json& entry = doc["candidates"][i];
    EXPECT_EQ(entry["candidate"], candidates[i]);
    EXPECT_EQ(entry["candidate_index"], i + 1);
    EXPECT_EQ(entry["session_index"], 1);
    ASSERT_EQ(entry["events"].size(), 1u);
    EXPECT_EQ(entry["events"][0]["event_type"], "combat");
    // The answer places the event one second inside the window, so candidate i must report 60 * i
    // + 1. A mix-up between concurrent answers would show here.
    EXPECT_EQ(entry["events"][0]["start_sec"], 60.0 * i + 1);
    EXPECT_TRUE(std::filesystem::exists(f_.dir.path / "analysis" / "event-timeline" /
                                        ("candidate-00" + std::to_string(i + 1)) / "timeline.json"));
  }

  // A rerun reads every candidate from its folder and sends nothing.
  progress_.clear();
  auto again = smart_clip::understanding::localize_events(inputs(candidates, 2));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(f_.server.requests().size(), 5u);
  // Comparing whole documents shows that stored entries come back unchanged, including ranks and
  // session numbers, and not merely that no request was sent.
  EXPECT_EQ(again->to_json(), doc);
}

TEST_F(EventLocalizationTest, TheAggregatePassRequestsOnlyWhatThePriorityPassLeft) {
  llm_ = f_.context();
  answer_localizations(f_.server);
  const auto all = windows(10);
  // The leading list must be a prefix of the full one in the same order. Answer folders are named
  // by position, so candidate 4 of the full list maps to candidate-004, and only the first three
  // find a folder that already fits them.
  const std::vector<json> leading(all.begin(), all.begin() + 3);
  ASSERT_TRUE(smart_clip::understanding::localize_events(inputs(leading, 3)));
  EXPECT_EQ(f_.server.requests().size(), 3u);
  auto aggregate = smart_clip::understanding::localize_events(inputs(all, 4));
  ASSERT_TRUE(aggregate) << aggregate.error();
  const auto requests = f_.server.requests();
  ASSERT_EQ(requests.size(), 10u);
  std::set<double> asked;
  // Requests 0 to 2 belong to the first call, which had returned before the second began. The
  // remaining seven are collected in a set because candidates of one batch run concurrently and
  // can arrive in either order.
  for (size_t i = 3; i < requests.size(); ++i)
    asked.insert(requested_candidate(json::parse(requests[i].body))["start_sec"].get<double>());
  // The starts of positions 3 to 9, that is 60 * 3 = 180 up to 60 * 9 = 540.
  EXPECT_EQ(asked, (std::set<double>{180, 240, 300, 360, 420, 480, 540}));
}

TEST_F(EventLocalizationTest, StoredAnswersServeOnlyTheCandidateAndModelTheyWereMadeFor) {
  answer_localizations(f_.server);
  auto candidates = windows(3);
  {
    llm_ = f_.context();
    ASSERT_TRUE(smart_clip::understanding::localize_events(inputs(candidates, 1)));
  }
  EXPECT_EQ(f_.server.requests().size(), 3u);
  // The second candidate's window moved: its folder holds answers for another window.
  candidates[1] = game_candidate(75, 100);
  {
    llm_ = f_.context();
    auto document = smart_clip::understanding::localize_events(inputs(candidates, 1));
    ASSERT_TRUE(document) << document.error();
    // 75 + 1 = 76. The old files in candidate-002 described the window 60-90 and would have given
    // 61, so this shows that a folder's position alone does not make its answer reusable.
    EXPECT_EQ(document->candidates[1]["events"][0]["start_sec"], 76.0);
  }
  // Three requests from the first run plus one for the moved window; the two unchanged candidates
  // are served from their folders.
  EXPECT_EQ(f_.server.requests().size(), 4u);
  // Another model: nothing is reused.
  auto config = testing_support::stand_in_config(f_.server.base_url());
  // Only the model name differs from the earlier configuration. The server address and the
  // candidates stay the same, so the three further requests, 4 + 3 = 7, can come only from the
  // model being part of the fingerprint.
  config.model = "another-model";
  auto other = std::make_shared<local_ai::llm::OpenAiCompatibleLlmProvider>(f_.rt.pause, config);
  llm_ = smart_clip::llm::LlmExecutionContext::make(other, "task-7", f_.services);
  ASSERT_TRUE(smart_clip::understanding::localize_events(inputs(candidates, 1)));
  EXPECT_EQ(f_.server.requests().size(), 7u);
}

TEST_F(EventLocalizationTest, TheRequestCarriesTheFixedPromptsFramesAndEvidence) {
  llm_ = f_.context();
  answer_localizations(f_.server);
  for (double t : {10.0, 12.5, 15.0}) {
    // Multiplying by ten before the cast keeps the half second in the name without a decimal
    // point: 12.5 becomes frame-125.jpg, and no two frames share a file.
    const auto path = f_.dir.path / ("frame-" + std::to_string(int(t * 10)) + ".jpg");
    testing_support::graph_fixture::write_file(path, "\xFF\xD8 jpeg bytes");
    frames_.push_back({t, path.string()});
  }
  transcript_ = json{{"segments", {{{"start", 11.0}, {"end", 13.0}, {"text", "go go go"}}}}};
  const std::vector<json> candidates{game_candidate(10, 20)};
  ASSERT_TRUE(smart_clip::understanding::localize_events(inputs(candidates, 1)));
  const auto requests = f_.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(LlmStageFixture::system_prompt(requests[0]),
            "You localize evidenced events inside one candidate window. Do not rank highlights or invent events. "
            "Return exactly one JSON object shaped as {\"events\":[...]}. Never return a top-level array or prose.");
  const auto texts = LlmStageFixture::sent_texts(requests[0]);
  ASSERT_EQ(texts.size(), 2u);
  // All three frames lie inside the window 10-20, yet the one at 12.5 s is not sent. The listed
  // timestamps and the attached images must agree in number and order, since the model can match
  // them only by position.
  EXPECT_EQ(texts[0], "Attached frame timestamps in order: 10.000s, 15.000s");
  EXPECT_EQ(LlmStageFixture::sent_images(requests[0]), 2u);
  const std::string prefix =
      "Localize real events inside this candidate window for Apex Legends. Do not rank highlights. Split only what "
      "is evidenced. Game guidance: Watch the knocks. Candidate evidence: ";
  // This has to be an ASSERT: the lines below cut the text at the prefix length and would parse
  // from the wrong place if the wording differed.
  ASSERT_TRUE(texts[1].starts_with(prefix)) << texts[1];
  const json evidence = json::parse(texts[1].substr(prefix.size()));
  // nlohmann::json keeps object keys sorted and dump() without an indent writes no spaces, so
  // parsing and dumping gives back the identical text only if it was sent in that form.
  EXPECT_EQ(evidence.dump(), texts[1].substr(prefix.size()));  // compact, keys sorted
  EXPECT_EQ(evidence["candidate"], candidates[0]);
  ASSERT_EQ(evidence["asr_segments"].size(), 1u);
  const json body = json::parse(requests[0].body);
  EXPECT_EQ(body["max_tokens"], 2048);
  EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.1);
}

TEST_F(EventLocalizationTest, SessionsRanksAndDefaultWindows) {
  answer_localizations(f_.server);
  sessions_ = json::array({json{{"highlight_guidance", "Session one."}}, json{{"highlight_guidance", "Session two."}}});
  // Speech 25 s and 45 s after the start of a window without an end.
  transcript_ = json{
      {"segments",
       {{{"start", 125.0}, {"end", 126.0}, {"text", "early"}}, {{"start", 145.0}, {"end", 146.0}, {"text", "late"}}}}};
  // Ranks count within a session, in input order. Sessions -1 and 1.5 are treated as session 0, so
  // the candidates at positions 0, 2, 3 and 4 get ranks 1 to 4 there. Session 5 has no entry in
  // sessions_ but keeps its own number, giving rank 1 in session 6. The last candidate also has no
  // end, to exercise the default window.
  std::vector<json> candidates{game_candidate(0, 30, 0),     game_candidate(40, 70, 1),
                               game_candidate(80, 110, 0),   game_candidate(90, 100, -1),
                               game_candidate(95, 105, 1.5), json{{"start_sec", 100}, {"session_index", 5}}};
  for (uint64_t context : {32768u, 65536u}) {
    // The candidates and the model are the same in both rounds, so stored answers could serve the
    // second one and no request would show the larger window.
    std::filesystem::remove_all(f_.dir.path / "analysis");
    llm_ = f_.context(context);
    auto document = smart_clip::understanding::localize_events(inputs(candidates, 1));
    ASSERT_TRUE(document) << document.error();
    std::vector<std::pair<uint64_t, uint64_t>> ranks;
    for (const auto& entry : document->candidates) ranks.emplace_back(entry["candidate_index"], entry["session_index"]);
    EXPECT_EQ(ranks, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 1}, {1, 2}, {2, 1}, {3, 1}, {4, 1}, {1, 6}}));
    const auto requests = f_.server.requests();
    const auto last = LlmStageFixture::sent_texts(requests.back()).back();
    EXPECT_EQ(last.find("Session "), std::string::npos) << last;  // guidance of the candidate itself
    // Requests pile up over both rounds, so they are counted from the back. With a concurrency of
    // one, each round sends six in input order, and the fifth before the end position is the
    // second candidate, the one in session 1.
    EXPECT_NE(LlmStageFixture::sent_texts(requests[requests.size() - 5]).back().find("Game guidance: Session two."),
              std::string::npos);
    const json evidence = json::parse(last.substr(last.find("Candidate evidence: ") + 20));
    // The window starts at 100. With 30 s it ends at 130 and holds only the speech at 125; with 60
    // s it ends at 160 and also holds the speech at 145.
    EXPECT_EQ(evidence["asr_segments"].size(), context == 32768 ? 1u : 2u);  // a 30 s or a 60 s window
  }
}

// A provider whose error quotes an upstream's JSON error, or a percent-encoded address of one,
// echoes the key escaped twice or three times: the failed candidate's stored reason and the log
// lines hold none of it.
TEST_F(EventLocalizationTest, AKeyEchoedEscapedOverAndOverReachesNoStoredReasonNorLogLine) {
  const std::string key = "sk-live/ab+cd=ef0123456789";
  // Set before f_.context() is called in the loop, so that the context is made with this key.
  f_.api_key = key;
  // Each body needs several decoding passes before the key appears in plain form. In the first,
  // three backslashes and a slash become one backslash and a slash, then a bare slash. In the
  // second, %252F becomes %2F and then a slash. The third has seven backslashes and takes three
  // passes: seven, three, one, none.
  const std::vector<std::string> bodies{
      R"({"error":{"message":"upstream: {\"error\":\"bad key sk-live\\\/ab+cd=ef0123456789\"}"}})",
      R"({"error":{"message":"upstream: {\"error\":\"GET \\\/v1?key=sk-live%252Fab%252Bcd%253Def0123456789\"}"}})",
      R"({"error":"sk-live\\\\\\\/ab+cd=ef0123456789"})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    std::filesystem::remove_all(f_.dir.path / "analysis");
    llm_ = f_.context();
    f_.server.reply_with({401, body, "application/json"});
    auto document = smart_clip::understanding::localize_events(inputs({game_candidate(10, 20)}, 1));
    // A refused request does not fail the stage. The result still holds a document, and the
    // refusal is recorded as the candidate's reason.
    ASSERT_TRUE(document) << document.error();
    ASSERT_EQ(document->failed_candidates.size(), 1u);
    const std::string reason = document->failed_candidates[0]["reason"];
    // The replacement mark has to be there: it shows that the server's text was quoted with the
    // key taken out, so the next check does not pass merely because the reason is empty or
    // generic.
    EXPECT_NE(reason.find("<redacted>"), std::string::npos) << reason;
    // The search uses the digits at the end of the key because neither JSON escaping nor
    // percent-encoding changes digits. They would be found however many layers were left, whereas
    // the full key would match only its plain form.
    EXPECT_EQ(reason.find("0123456789"), std::string::npos) << reason;
    for (const auto& line : f_.lines_with("")) EXPECT_EQ(line.find("0123456789"), std::string::npos) << line;
    // Every file below the analysis folder is read, so answers, fingerprints and any other file a
    // failed candidate leaves behind are covered without naming them.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(f_.dir.path / "analysis")) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(text.find("0123456789"), std::string::npos) << entry.path();
    }
  }
}

TEST_F(EventLocalizationTest, AnswersOfTheWrongShapeFailTheCandidate) {
  llm_ = f_.context();
  f_.server.reply_with({.body = OpenAiStandIn::completion(R"({"items": []})")});
  const std::vector<json> candidates{game_candidate(10, 20)};
  auto document = smart_clip::understanding::localize_events(inputs(candidates, 1));
  ASSERT_TRUE(document) << document.error();
  EXPECT_TRUE(document->candidates.empty());
  ASSERT_EQ(document->failed_candidates.size(), 1u);
  EXPECT_NE(document->failed_candidates[0]["reason"].get<std::string>().find(
                "after 1 attempts: response must hold an events array, received object(keys=items)"),
            std::string::npos)
      << document->failed_candidates[0];

  // A stored top-level array (an older answer form) is read, with a warning, without a request.
  const auto folder = f_.dir.path / "analysis" / "event-timeline" / "candidate-001";
  // The answer is planted with the fingerprint the stage computes for this candidate and provider.
  // With any other fingerprint it would be ignored and the server, which still answers in the
  // wrong shape, would be asked again.
  ASSERT_TRUE(smart_clip::understanding::store_answer(
      writer(), folder / "raw-localization.json",
      json::array({json{{"start_sec", 12}, {"end_sec", 14}, {"event_type", "idle"}, {"confidence", 0.3}}}),
      smart_clip::understanding::localization_answer_fingerprint(candidates[0], llm_.provider.get())));
  const size_t before = f_.server.requests().size();
  document = smart_clip::understanding::localize_events(inputs(candidates, 1));
  ASSERT_TRUE(document) << document.error();
  // "idle" is no decisive event, so even a confidence of 0.3 triggers no verify request and the
  // count can stay exactly the same.
  EXPECT_EQ(f_.server.requests().size(), before);
  EXPECT_EQ(document->candidates[0]["events"][0]["event_type"], "idle");
  ASSERT_EQ(f_.lines_with("normalized top-level event array").size(), 1u);
  EXPECT_EQ(f_.lines_with("normalized top-level event array")[0],
            "llm-response-contract normalized top-level event array task_id=analysis candidate_index=1 "
            "expected_shape=object(events)");
}

// An answer of the wrong shape (one broken member, a missing list, a list of texts) is a breach
// of the request's contract: the model is told what was wrong and asked again, and the
// candidate gets the events of the second answer.
TEST_F(EventLocalizationTest, AnswersOfTheWrongShapeAreAskedAgainWithTheirFault) {
  // The second argument allows one further request after a broken answer. The tests that use the
  // default context see "after 1 attempts" instead, because there the first breach is final.
  llm_ = f_.context(32768, 1);
  answer_localizations(f_.server);
  struct Case {
    const char* name;
    const char* first_answer;
    const char* fault;
  };
  // In the first case the second event is well formed, yet it must not be salvaged: NaN is not
  // valid JSON, so the whole answer is rejected. The other two parse but break the expected shape,
  // and their fault names the offending key or index.
  const Case cases[] = {
      {"a NaN in the first event",
       R"({"events":[{"start_sec":NaN,"end_sec":14,"event_type":"kill","visual_evidence":"","asr_evidence":"",)"
       R"("confidence":0.5},{"start_sec":12,"end_sec":14,"event_type":"kill","visual_evidence":"v",)"
       R"("asr_evidence":"","confidence":0.9}]})",
       "Custom response did not contain complete JSON"},
      {"no events list", R"({"event":[]})", "response must hold an events array, received object(keys=event)"},
      {"an event that is a text", R"({"events":["a kill at 12 s"]})", "events[0] must be an object, received string"},
  };
  const std::vector<json> candidates{game_candidate(10, 20)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(f_.dir.path / "analysis");
    const size_t before = f_.server.requests().size();
    // A queued reply is used up by the first request; the second falls through to the general rule
    // and gets a good answer. That is why exactly two requests are expected per case.
    f_.server.queue({.body = OpenAiStandIn::completion(c.first_answer)});
    auto document = smart_clip::understanding::localize_events(inputs(candidates, 1));
    ASSERT_TRUE(document) << document.error();
    const auto requests = f_.server.requests();
    ASSERT_EQ(requests.size(), before + 2);
    const auto texts = LlmStageFixture::sent_texts(requests.back());
    EXPECT_NE(texts.back().find(std::string("Your previous response violated the response contract: ") + c.fault),
              std::string::npos)
        << texts.back();
    ASSERT_EQ(document->candidates.size(), 1u);
    ASSERT_EQ(document->candidates[0]["events"].size(), 1u);
    // The general rule answers 10 + 1 = 11. The intact event in the NaN case starts at 12, so this
    // value tells the second answer from a partly used first one.
    EXPECT_EQ(document->candidates[0]["events"][0]["start_sec"], 11.0) << "the events of the second answer";
  }
}

// A candidate whose requests fail after every attempt is recorded with its reason and left
// out; the others are localized as usual.
TEST_F(EventLocalizationTest, ACandidateThatKeepsFailingIsRecordedAndDropped) {
  llm_ = f_.context();
  struct Case {
    const char* name;
    OpenAiStandIn::Reply reply;
    const char* reason;  // a part of the recorded reason
  };
  const Case cases[] = {
      {"context overflows", OpenAiStandIn::context_overflow(), "pipeline stage failed: "},
      {"unparsable answers", {.body = OpenAiStandIn::completion("I cannot see any events, sorry.")},
       "after 1 attempts: Custom response did not contain complete JSON"},
      {"server errors", {.status = 500, .body = "model crashed"}, "after 1 attempts: "},
  };
  const std::vector<json> candidates = windows(3);
  OpenAiStandIn::Reply failing;
  // The reply is changed by the test between cases and read by the server's answer rule while
  // requests are running, so both sides take this lock.
  std::mutex failing_mutex;
  // The failing candidate is named at the end of its instruction, which a shrunk request keeps
  // (as text inside the request body, so with its quotes escaped).
  const std::string failing_tail = "\\\"start_sec\\\":" + candidates[1]["start_sec"].dump() + "}";
  // This rule must get its turn before the general one registered after it, which would otherwise
  // answer for the failing candidate too. Only the window starting at 60 matches: start_sec is the
  // last key in sorted order, so its value is directly followed by the closing brace.
  f_.server.answer_with([&](const json& body) -> std::optional<OpenAiStandIn::Reply> {
    if (!LlmStageFixture::has_system_prompt(body, smart_clip::understanding::kEventLocalizationSystem) ||
        body.dump().find(failing_tail) == std::string::npos)
      return std::nullopt;
    std::lock_guard lock(failing_mutex);
    return failing;
  });
  answer_localizations(f_.server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the first and third candidates would be reused from the previous case instead
    // of being localized next to the failing one.
    std::filesystem::remove_all(f_.dir.path / "analysis");
    {
      std::lock_guard lock(failing_mutex);
      failing = c.reply;
    }
    auto document = smart_clip::understanding::localize_events(inputs(candidates, 2));
    ASSERT_TRUE(document) << document.error();
    ASSERT_EQ(document->candidates.size(), 2u);
    EXPECT_EQ(document->candidates[0]["candidate"], candidates[0]);
    // The failed candidate leaves no gap: index 1 of the result is the third input. Anything that
    // needs the original position of a failed one must use its candidate_number.
    EXPECT_EQ(document->candidates[1]["candidate"], candidates[2]);
    ASSERT_EQ(document->failed_candidates.size(), 1u);
    const json& failed = document->failed_candidates[0];
    EXPECT_EQ(failed["candidate"], candidates[1]);
    // Position 1 plus one, the same number as in the folder name candidate-002 checked below.
    EXPECT_EQ(failed["candidate_number"], 2);
    EXPECT_NE(failed["reason"].get<std::string>().find(c.reason), std::string::npos) << failed;
    EXPECT_EQ(document->to_json()["failed_candidates"], json::array({failed}));
    EXPECT_FALSE(std::filesystem::exists(f_.dir.path / "analysis" / "event-timeline" / "candidate-002" /
                                         "timeline.json"));
  }

  // Failing while the work is being cancelled ends the stage with that failure.
  std::filesystem::remove_all(f_.dir.path / "analysis");
  int asked = 0;
  auto in = inputs(candidates, 1);
  // With one candidate per batch, the first two calls are the checks before batches one and two
  // and say no. The third comes after the second candidate has failed and says yes, so the stage
  // returns that failure, not "cancelled", and does not record it and go on.
  in.is_cancelled = [&] { return ++asked > 2; };
  auto interrupted = smart_clip::understanding::localize_events(in);
  ASSERT_FALSE(interrupted);
  EXPECT_NE(interrupted.error().message().find("model crashed"), std::string::npos) << interrupted.error();
}

TEST_F(EventLocalizationTest, CancellationIsSeenBeforeABatch) {
  llm_ = f_.context();
  answer_localizations(f_.server);
  int asked = 0;
  const auto candidates = windows(4);
  auto in = inputs(candidates, 2);
  // The check before the first batch is call one and passes; the check before the second is call
  // two and stops the stage. Two candidates per batch make two requests.
  in.is_cancelled = [&] { return ++asked > 1; };
  auto document = smart_clip::understanding::localize_events(in);
  ASSERT_FALSE(document);
  EXPECT_EQ(document.error().message(), "cancelled");
  EXPECT_EQ(f_.server.requests().size(), 2u);  // the first batch ran and kept its files
}

TEST(EventNormalization, RawEventsAreClampedTypedAndCheckedAgainstTheWindow) {
  const json c = game_candidate(10, 20);
  struct Case {
    const char* name;
    json raw;
    json expected;  // null: dropped
  };
  // The window is 10-20. An event from 8 to 12 is cut to 10-12, while one from 5 to 9 has nothing
  // left and is dropped. 12.00049 rounds to 12.0 at three decimals, and an end of 25 becomes 20.
  // The kill's key moment takes that clamped end as its time and keeps the type "kill", although
  // the event itself becomes "elimination". Confidence is limited to 0..1, and a type that is
  // unknown or not a text becomes "other".
  const Case cases[] = {
      {"before the window", {{"start_sec", 5}, {"end_sec", 9}, {"event_type", "kill"}}, nullptr},
      {"reversed", {{"start_sec", 15}, {"end_sec", 12}, {"event_type", "kill"}}, nullptr},
      {"numeric string", {{"start_sec", "12"}, {"end_sec", 14}}, nullptr},
      {"straddling the start",
       {{"start_sec", 8}, {"end_sec", 12}, {"event_type", "Looting"}, {"confidence", 1.7}},
       {{"start_sec", 10.0},
        {"end_sec", 12.0},
        {"event_type", "other"},
        {"visual_evidence", ""},
        {"asr_evidence", ""},
        {"confidence", 1.0},
        {"key_moment_verified", false}}},
      {"kill without a key moment",
       {{"start_sec", 12.00049},
        {"end_sec", 25},
        {"event_type", " Kill "},
        {"confidence", 0.9},
        {"visual_evidence", " knocked the last one "}},
       {{"start_sec", 12.0},
        {"end_sec", 20.0},
        {"event_type", "elimination"},
        {"visual_evidence", "knocked the last one"},
        {"asr_evidence", ""},
        {"confidence", 0.9},
        {"key_moment_verified", true},
        {"key_moment",
         {{"time_sec", 20.0},
          {"type", "kill"},
          {"label", "Key moment"},
          {"confidence", 0.9},
          {"evidence", {"knocked the last one"}}}}}},
      {"negative confidence",
       {{"start_sec", 11}, {"end_sec", 13}, {"event_type", 7}, {"confidence", -3}},
       {{"start_sec", 11.0},
        {"end_sec", 13.0},
        {"event_type", "other"},
        {"visual_evidence", ""},
        {"asr_evidence", ""},
        {"confidence", 0.0},
        {"key_moment_verified", false}}},
  };
  for (const Case& k : cases) {
    auto events = smart_clip::understanding::normalize_timeline_events(c, {k.raw});
    if (k.expected.is_null()) {
      EXPECT_TRUE(events.empty()) << k.name;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << k.name;
    // The whole object is compared, so an event without a key moment must lack that key entirely;
    // a null in its place would fail.
    EXPECT_EQ(events[0].to_json(), k.expected) << k.name;
  }
}

TEST(EventNormalization, WhichEventsNeedTheirKeyMomentVerified) {
  const json c = game_candidate(0, 100);
  // at(0) throws if normalization drops the event, so a row with unusable times fails loudly
  // instead of reading past the end. The wide window 0-100 keeps clamping out of these cases.
  auto one = [&](json raw) { return smart_clip::understanding::normalize_timeline_events(c, {raw}).at(0); };
  struct Case {
    const char* name;
    json raw;
    bool needs;
  };
  // A kill at 0.9 already has a confident key moment; at 0.5 it has to be checked. Combat needs a
  // check once its evidence mentions a death, in any letter case and however sure the event is,
  // but a movement event that mentions a kill does not.
  const Case cases[] = {
      {"confident kill", {{"start_sec", 1}, {"end_sec", 5}, {"event_type", "Kill"}, {"confidence", 0.9}}, false},
      {"unsure kill", {{"start_sec", 1}, {"end_sec", 5}, {"event_type", "Kill"}, {"confidence", 0.5}}, true},
      {"combat with a death",
       {{"start_sec", 1}, {"end_sec", 5}, {"event_type", "combat"}, {"asr_evidence", "I DIED"}, {"confidence", 0.9}},
       true},
      {"movement mentioning a kill",
       {{"start_sec", 1}, {"end_sec", 5}, {"event_type", "movement"}, {"visual_evidence", "after the kill"}},
       false},
      {"plain combat", {{"start_sec", 1}, {"end_sec", 5}, {"event_type", "combat"}}, false},
  };
  for (const Case& k : cases) EXPECT_EQ(smart_clip::understanding::event_needs_repair(one(k.raw)), k.needs) << k.name;
}

TEST(EventNormalization, RepairAnswersAreAppliedOnlyWhenTheyFit) {
  auto events = smart_clip::understanding::normalize_timeline_events(
      game_candidate(0, 100), {json{{"start_sec", 10}, {"end_sec", 14}, {"event_type", "combat"}},
                               json{{"start_sec", 20}, {"end_sec", 30}, {"event_type", "knock"}, {"confidence", 0.4}}});
  ASSERT_EQ(events.size(), 2u);
  const json good = {{"event_index", 0},  {"is_decisive_event", true}, {"event_type", "Team Wipe"},
                     {"time_sec", 12.25}, {"confidence", 0.8},         {"evidence", {"last enemy falls"}}};
  // The items are applied in order, and those before the good one must each leave event 0 (10-14
  // s) untouched. The first three point outside the two events. The next four name event 0 but
  // give no time, a time of 15 after its end, a confidence of 0.6 that is too low, and a type that
  // is not decisive.
  json answer = {{"repairs",
                  {json{{"event_index", -1}, {"is_decisive_event", true}},
                   json{{"event_index", 2.0}, {"is_decisive_event", false}},
                   json{{"event_index", 7}, {"is_decisive_event", false}},
                   json{{"event_index", 0},
                        {"is_decisive_event", true},
                        {"event_type", "kill"},
                        {"time_sec", nullptr},
                        {"confidence", 0.9}},
                   json{{"event_index", 0},
                        {"is_decisive_event", true},
                        {"event_type", "kill"},
                        {"time_sec", 15},
                        {"confidence", 0.9}},
                   json{{"event_index", 0},
                        {"is_decisive_event", true},
                        {"event_type", "kill"},
                        {"time_sec", 12},
                        {"confidence", 0.6}},
                   json{{"event_index", 0},
                        {"is_decisive_event", true},
                        {"event_type", "combat"},
                        {"time_sec", 12},
                        {"confidence", 0.9}},
                   good, json{{"event_index", 1}, {"is_decisive_event", false}}}}};
  smart_clip::understanding::apply_key_moment_repairs(events, answer);
  EXPECT_EQ(events[0].event_type, "squad_wipe");
  EXPECT_TRUE(events[0].key_moment_verified);
  EXPECT_EQ(*events[0].key_moment, (json{{"time_sec", 12.25},
                                         {"type", "squad_wipe"},
                                         {"label", "Squad wipe"},
                                         {"confidence", 0.8},
                                         {"evidence", {"last enemy falls"}}}));
  EXPECT_EQ(events[1].event_type, "combat");  // demoted; its key moment stays
  // A verdict of "not decisive" also settles the question, so the event counts as verified
  // although its type has been lowered to combat.
  EXPECT_TRUE(events[1].key_moment_verified);
  ASSERT_TRUE(events[1].key_moment);
  EXPECT_EQ((*events[1].key_moment)["type"], "knock");

  // An overconfident verdict is stored within 0..1.
  json loud = good;
  loud["confidence"] = 1.7;
  // Event 0 was already repaired above. Applying a second answer replaces its key moment, and the
  // confidence of 1.7 is cut to 1.0 as it is for raw events.
  smart_clip::understanding::apply_key_moment_repairs(events, json{{"repairs", {loud}}});
  EXPECT_EQ((*events[0].key_moment)["confidence"], 1.0);
}

// Calls the repair step directly, without the localization request, and replaces the thumbnail
// extractor so that a test sees which instants are asked for and can make extraction fail.
class KeyMomentRepairTest : public EventLocalizationTest {
 protected:
  // Times of the successful extractions only: the extractor returns its error before it gets to
  // recording.
  std::vector<double> extracted_;
  bool fail_extraction_ = false;

  // The candidate is held by reference, so callers pass a named object. Position 0 goes with the
  // folder candidate-001 used here and below the repair folder.
  smart_clip::understanding::EventRepairInputs repair_inputs(const json& c) {
    return smart_clip::understanding::EventRepairInputs{
        f_.dir.path / "source.mp4",
        f_.dir.path / "repair",
        frames_,
        c,
        0,
        f_.dir.path / "candidate-001",
        writer(),
        [this](const std::filesystem::path&, const std::filesystem::path& output, double t,
               int long_side) -> std::expected<void, common::Error> {
          EXPECT_EQ(long_side, 1280);
          if (fail_extraction_) return std::unexpected(common::Error::failed("thumbnail extraction failed"));
          extracted_.push_back(t);
          // The file has to exist afterwards, since the request attaches it and a later run finds
          // it again instead of extracting anew.
          testing_support::graph_fixture::write_file(output, "\xFF\xD8 focused");
          return {};
        },
        llm_};
  }
};

TEST_F(KeyMomentRepairTest, DecisiveEventsAreVerifiedOnceFromFocusedFrames) {
  llm_ = f_.context();
  f_.server.answer_with([](const json& body) -> std::optional<OpenAiStandIn::Reply> {
    if (!LlmStageFixture::has_system_prompt(body, smart_clip::understanding::kKeyMomentRepairSystem))
      return std::nullopt;
    return OpenAiStandIn::Reply{
        .body = OpenAiStandIn::completion(
            R"({"repairs": [{"event_index": 0, "is_decisive_event": true, "event_type": "kill",)"
            R"( "time_sec": 126.5, "confidence": 0.9, "evidence": ["enemy drops"]}]})")};
  });
  const json c = game_candidate(90, 140);
  const std::vector<json> raw{
      json{{"start_sec", 100}, {"end_sec", 130}, {"event_type", "knocked"}, {"confidence", 0.3}}};
  auto events = smart_clip::understanding::normalize_and_repair_events(repair_inputs(c), raw);
  ASSERT_TRUE(events) << events.error();
  // The event runs from 100 to 130, longer than the 12 s that are looked at, so the focus starts
  // at 130 - 12 = 118. Steps of 0.5 s with both ends included give 12 / 0.5 + 1 = 25 frames.
  ASSERT_EQ(extracted_.size(), 25u);  // the last 12 s, every 0.5 s
  EXPECT_DOUBLE_EQ(extracted_.front(), 118.0);
  EXPECT_DOUBLE_EQ(extracted_.back(), 130.0);
  EXPECT_TRUE(std::filesystem::exists(f_.dir.path / "repair" / "event-timeline-repair" / "candidate-001" /
                                      "event-000-00000118.000.jpg"));
  EXPECT_EQ((*events)[0].event_type, "elimination");
  EXPECT_EQ((*(*events)[0].key_moment)["time_sec"], 126.5);

  const auto requests = f_.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // All 25 frames are extracted but only 15 are attached, so the extraction count and the image
  // count must be checked separately.
  EXPECT_EQ(LlmStageFixture::sent_images(requests[0]), 15u);  // the image budget
  const auto texts = LlmStageFixture::sent_texts(requests[0]);
  // Unlike a localization request, which sends the timestamps as a text of their own, the verify
  // request puts them into its single instruction.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(
      texts[0].starts_with("Verify decisive gameplay instants from focused frames. Attached frame timestamps "
                           "in order: 118.000s, "))
      << texts[0];
  EXPECT_NE(texts[0].find(". Never infer a result from dialogue alone. Return one repair for every event_index. "
                          "time_sec must be null when frames do not visibly confirm the decisive event. Events: "
                          "[{\"event\":{\"asr_evidence\":\"\",\"confidence\":0.3,\"end_sec\":130.0,"),
            std::string::npos)
      << texts[0];

  // The stored answer serves the same events again: frames are reused, nothing is asked.
  extracted_.clear();
  events = smart_clip::understanding::normalize_and_repair_events(repair_inputs(c), raw);
  ASSERT_TRUE(events);
  EXPECT_TRUE(extracted_.empty());
  EXPECT_EQ(f_.server.requests().size(), 1u);
}

TEST_F(KeyMomentRepairTest, AFailedThumbnailFallsBackToTheAnalysisFrames) {
  llm_ = f_.context();
  // An empty repair list is a valid answer that changes nothing, so this test looks only at which
  // frames are sent.
  f_.server.reply_with({.body = OpenAiStandIn::completion(R"({"repairs": []})")});
  fail_extraction_ = true;
  const json c = game_candidate(0, 20);
  const std::vector<json> raw{json{{"start_sec", 2}, {"end_sec", 6}, {"event_type", "death"}, {"confidence", 0.2}}};
  // No analysis frame in the focus window: the events come back unrepaired, without a request.
  auto events = smart_clip::understanding::normalize_and_repair_events(repair_inputs(c), raw);
  // A failed extraction is not an error of the step: the events still come back, here with their
  // uncertain key moment left as it was.
  ASSERT_TRUE(events) << events.error();
  EXPECT_EQ((*events)[0].event_type, "death");
  EXPECT_TRUE(f_.server.requests().empty());

  const auto path = f_.dir.path / "frame.jpg";
  testing_support::graph_fixture::write_file(path, "\xFF\xD8 analysis");
  // The three frames share one file because only their times matter. The event is shorter than 12
  // s, so the focus is its full span of 2 to 6 s; the frame at 4 is inside, those at 1 and 9 are
  // not, and one image is sent.
  frames_ = {{1.0, path.string()}, {4.0, path.string()}, {9.0, path.string()}};
  events = smart_clip::understanding::normalize_and_repair_events(repair_inputs(c), raw);
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(f_.server.requests().size(), 1u);
  EXPECT_EQ(LlmStageFixture::sent_images(f_.server.requests()[0]), 1u);
  EXPECT_TRUE(LlmStageFixture::sent_texts(f_.server.requests()[0])[0].find("in order: 4.000s.") != std::string::npos);
}

}  // namespace
