// Final caption refinement through the OpenAI-compatible speech provider against a loopback
// stand-in: windows cut per clip, answers mapped back to source time and clamped, the quality
// record, the diagnostics, resumption, and the clips that are skipped, empty or failed.
#include "pipeline/documents/caption_refinement.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "pipeline/graph/node.hpp"
#include "runtime/runtime.hpp"
#include "speech/asr.hpp"
#include "speech/asr_providers.hpp"
#include "testing/graph_fixture.hpp"
#include "testing/speech_stand_in.hpp"

namespace {

using nlohmann::json;
using testing_support::SpeechReply;
using testing_support::SpeechRequest;
namespace fs = std::filesystem;

// The fixture runs the real provider against a local HTTP server. A test writes tagged audio,
// fills `answers`, calls `refine` and then inspects the document, the work folder and the requests
// the server saw. A tag identifies the audio that was uploaded, so a test can give one clip's
// window its own reply without knowing the order of the requests. Member order matters: `audio`
// and `work` are built from `dir.path`, so `dir` has to stand before them.
struct CaptionRefinementTest : ::testing::Test {
  runtime::Runtime rt;
  testing_support::graph_fixture::TempDir dir;
  fs::path audio = dir.path / "analysis-audio.wav";
  fs::path work = dir.path / "node";
  testing_support::SpeechStandIn server;
  std::unique_ptr<speech::OpenAiCompatibleAsrProvider> provider;
  std::vector<std::pair<std::string, double>> progress;
  bool cancelled = false;
  pipeline::graph::NodeServices services;
  // Tag (the first sample of the uploaded window) to answer.
  std::map<int, SpeechReply> answers;

  speech::SpeechContext speech;

  // The model is a parameter because one test swaps the provider halfway to show that a stored
  // answer belongs to the model that gave it. `speech` has to be filled in and the server running
  // before this is called, since the context and the base URL are read here.
  std::unique_ptr<speech::OpenAiCompatibleAsrProvider> make_provider(const std::string& model) {
    return std::make_unique<speech::OpenAiCompatibleAsrProvider>(
        speech, speech::OpenAiCompatibleAsrProvider::Settings{
                    .id = "openai-compatible",
                    .label = "Test speech",
                    .base_url = server.base_url(),
                    .model = model,
                    .capabilities = {.timeout_seconds = 30, .max_concurrency = 1}});
  }

  void SetUp() override {
    speech.pause = &rt.pause;
    speech.activities = &rt.activities;
    // Shortened timings keep the failing clip, which may be asked more than once, from slowing the
    // test down.
    speech.timings = testing_support::fast_speech_timings();
    // The whole window is one speech region.
    speech.speech_segments = [](const fs::path& wav) {
      return std::expected<perception::vad::Segments, common::Error>(
          perception::vad::Segments{{0.0, speech::wav_duration_sec(wav).value_or(0.0)}});
    };
    provider = make_provider("whisper-test");
    // The handler looks in `answers` when a request arrives, not when it is installed, so a test
    // can change a reply between two calls of `refine`. An unknown tag gets a valid answer without
    // speech instead of an error.
    server.on_transcription([this](const SpeechRequest& request) {
      auto it = answers.find(request.tag());
      return it != answers.end() ? it->second : SpeechReply{.body = R"({"text": "", "segments": []})"};
    });
    services.work_dir = work;
    // With a base of 0.5 and a span of 0.25 the reported fractions run from 0.5 towards 0.75, so a
    // test can see that both values are applied.
    services.progress_base = 0.5;
    services.progress_span = 0.25;
    services.progress_sink = [this](const std::string& message, double fraction) -> std::expected<void, common::Error> {
      progress.emplace_back(message, fraction);
      return {};
    };
  }

  // Audio of `seconds` where each region (start, length) carries the tag of its position.
  void write_audio(double seconds, const std::vector<std::pair<double, double>>& regions) {
    testing_support::graph_fixture::write_file(audio, testing_support::tagged_wav(seconds, regions));
  }

  // Counts over the whole life of the server, not since the last call, so tests that call `refine`
  // again compare differences or running totals.
  size_t requests_for(size_t region) const {
    size_t count = 0;
    for (const SpeechRequest& r : server.requests()) count += r.tag() == testing_support::chunk_tag(region);
    return count;
  }

  // The document is changed in place, which lets a test pass the same one again to check
  // resumption. The work folder and the output path stay the same between calls for the same
  // reason. `cancelled` is read through the lambda at the time of asking, so setting the flag
  // before a call is enough.
  std::expected<void, common::Error> refine(json& document,
                                            const pipeline::documents::TranscriptSanitizer& sanitize = {}) {
    return pipeline::documents::refine_final_clip_captions(
        *provider, std::string("en"), audio, work, work / "single-clip-caption-refinement.json", document,
        [this] { return cancelled; }, services, sanitize);
  }
};

// Builds the smallest clip that can be refined. It has no transcript or diagnostics, so tests add
// those where the handling of earlier data matters.
json clip(const char* id, uint64_t start_ms, uint64_t end_ms) {
  return {{"clip_id", id}, {"source_start_ms", start_ms}, {"source_end_ms", end_ms}};
}

SpeechReply answer(json body) { return {.body = body.dump()}; }

TEST_F(CaptionRefinementTest, EachClipIsRefinedFromItsOwnWindow) {
  // Clip A 2..6 s (tag 100), clip B 10..14 s (tag 200), clip C 20..24 s (tag 300).
  write_audio(30.0, {{1.6, 5.0}, {9.6, 5.0}, {19.6, 5.0}});
  // Window times: A's window starts at 1.65 s. "don" ends 0.1 s before the clip starts and
  // "'t" follows it at once; "(music)" is what the sanitiser removes.
  answers[testing_support::chunk_tag(0)] =
      answer({{"text", "don't hello there (music)"},
              {"segments",
               {{{"start", 0.05},
                 {"end", 1.2},
                 {"text", "don't hello there"},
                 {"words",
                  {{{"word", "don"}, {"start", 0.05}, {"end", 0.25}},
                   {{"word", "'t"}, {"start", 0.25}, {"end", 0.5}, {"probability", 0.8}},
                   {{"word", " hello "}, {"start", 0.55}, {"end", 0.8}, {"probability", 0.9}},
                   {{"text", "there"}, {"start", 0.85}, {"end", 1.2}, {"probability", 0.7}},
                   {{"word", ""}, {"start", 0.9}, {"end", 1.0}}}}},
                {{"start", 1.3}, {"end", 1.6}, {"text", "(music)"}}}}});
  // B's one segment runs 12..16 s in source time: half of it lies inside the clip.
  answers[testing_support::chunk_tag(1)] = answer(
      {{"text", "one two three four"},
       {"segments", {{{"start", 2.35}, {"end", 6.35}, {"text", " one  two three four "}, {"confidence", 0.95}}}}});
  // A rejected request for one clip must not end the whole call: `refine` still succeeds and C
  // alone is marked as failed.
  answers[testing_support::chunk_tag(2)] = SpeechReply{.status = 400, .body = R"({"error": "bad audio"})"};

  json a = clip("A", 2000, 6000);
  // Two earlier segments overlap the refined one by 400 ms each: the later one speaks.
  a["transcript"] = {
      {{"speaker", "spk-a"}, {"source_start_ms", 2000}, {"source_end_ms", 2400}, {"is_local_speaker", true}},
      {{"speaker", "spk-b"}, {"source_start_ms", 2450}, {"source_end_ms", 2850}}};
  // The list mixes the two codes that a successful refinement clears, a duplicate "z" and a
  // number. What remains is expected sorted and without repeats, as 5, "a", "z"; JSON ordering
  // puts numbers before strings.
  a["diagnostics"] = {"transcript_unavailable", "z", "caption_refinement_failed", "a", 5, "z"};
  a["evidence_coverage"] = {{"frames", true}};
  json c = clip("C", 20000, 24000);
  c["transcript"] = {{{"text", "estimated"}}};
  json document = {{"clips", {a, clip("B", 10000, 14000), c}}, {"other", 1}};

  // Works on a copy and drops segments from the list while leaving the top-level text alone. The
  // refined result must therefore follow the segments, because the text still contains "(music)".
  auto sanitize = [](const json& doc) {
    json clean = doc;
    json kept = json::array();
    for (const json& s : clean["segments"])
      if (s.value("text", "") != "(music)") kept.push_back(s);
    clean["segments"] = kept;
    return clean;
  };
  auto refined = refine(document, sanitize);
  ASSERT_TRUE(refined.has_value()) << refined.error();
  EXPECT_EQ(requests_for(0), 1u);
  EXPECT_EQ(requests_for(1), 1u);
  // The number of attempts for a rejected request is left open here. It is measured further down
  // and used as the unit for the later runs.
  EXPECT_GE(requests_for(2), 1u);
  EXPECT_EQ(server.requests()[0].field("language"), "en");

  const json& ra = document["clips"][0];
  // The average confidence is (0.8 + 0.9 + 0.7) / 3 = 0.8. The word with empty text is not
  // counted, and "don" joined to "'t" counts as one word, which gives 3. The expected score of
  // 0.92 equals 0.4 * 0.8 + 0.6.
  EXPECT_EQ(ra["caption_refinement"], (json{{"average_confidence", 0.8},
                                            {"model", "whisper-test"},
                                            {"padding_ms", 350},
                                            {"provider", "openai-compatible"},
                                            {"quality_score", 0.92},
                                            {"segment_count", 1},
                                            {"source", "selected_window_asr"},
                                            {"status", "completed"},
                                            {"word_count", 3},
                                            {"word_timestamps", true}}));
  ASSERT_EQ(ra["transcript"].size(), 1u);
  const json& segment = ra["transcript"][0];
  EXPECT_EQ(segment["segment_id"], "refined-asr-1");
  EXPECT_EQ(segment["text"], "don't hello there");
  // The answer's segment starts at 1.65 + 0.05 = 1.70 s, before the clip, and is clamped to 2000.
  // Its end is 1.65 + 1.2 = 2.85 s. Local times count from the clip start, so 2850 becomes 850.
  EXPECT_EQ(segment["source_start_ms"], 2000);
  EXPECT_EQ(segment["source_end_ms"], 2850);
  EXPECT_EQ(segment["local_start_ms"], 0);
  EXPECT_EQ(segment["local_end_ms"], 850);
  EXPECT_EQ(segment["granularity"], "word");
  EXPECT_EQ(segment["refined"], true);
  EXPECT_EQ(segment["confidence"], 0.8);
  EXPECT_EQ(segment["speaker"], "spk-b");
  EXPECT_EQ(segment["is_local_speaker"], false);
  // The joined word keeps the timing and confidence of "'t": 1.65 + 0.25 = 1.90 s is clamped to
  // 2000 and 1.65 + 0.5 gives 2150. The earlier "don" contributes only its letters.
  EXPECT_EQ(segment["words"][0],
            (json{{"confidence", 0.8}, {"source_end_ms", 2150}, {"source_start_ms", 2000}, {"word", "don't"}}));
  EXPECT_EQ(segment["words"][1]["word"], "hello");
  EXPECT_EQ(segment["words"][2]["confidence"], 0.7);
  EXPECT_EQ(ra["diagnostics"], (json{5, "a", "z"}));
  // The transcript flag is added to the coverage that was already there, so the frames entry must
  // survive.
  EXPECT_EQ(ra["evidence_coverage"], (json{{"frames", true}, {"transcript", true}}));
  const json stored = json::parse(testing_support::graph_fixture::read_file(work / "single-clip-captions" / "A" / "asr.json"));
  EXPECT_EQ(stored["segments"].size(), 1u) << "the sanitised answer replaces the stored one";

  const json& rb = document["clips"][1];
  // Without word times the text is cut in proportion to the time inside the clip. The segment runs
  // 12..16 s and the clip ends at 14 s, so two of the four words stay. Runs of spaces are
  // collapsed as well.
  EXPECT_EQ(rb["transcript"][0]["text"], "one two");
  EXPECT_EQ(rb["transcript"][0]["granularity"], "segment");
  EXPECT_FALSE(rb["transcript"][0].contains("words"));
  // B had no earlier transcript to take a speaker from, so the member is left out instead of being
  // written as null.
  EXPECT_FALSE(rb["transcript"][0].contains("speaker"));
  EXPECT_EQ(rb["transcript"][0]["source_start_ms"], 12000);
  EXPECT_EQ(rb["transcript"][0]["source_end_ms"], 14000);
  // The expected 0.59 equals 0.4 * 0.95 + 0.21, well below A's score although the confidence is
  // higher, because the answer has no word times and covers less.
  EXPECT_EQ(rb["caption_refinement"]["quality_score"], 0.59);
  EXPECT_EQ(rb["caption_refinement"]["word_timestamps"], false);
  EXPECT_EQ(rb["diagnostics"], (json{"caption_word_timestamps_unavailable"}));

  const json& rc = document["clips"][2];
  EXPECT_EQ(rc["caption_refinement"]["status"], "failed");
  EXPECT_NE(rc["caption_refinement"]["reason"].get<std::string>().find("400"), std::string::npos)
      << rc["caption_refinement"];
  EXPECT_EQ(rc["transcript"], (json{{{"text", "estimated"}}})) << "a failed clip keeps its transcript";
  EXPECT_EQ(rc["diagnostics"], (json{"caption_refinement_failed"}));

  EXPECT_EQ(json::parse(testing_support::graph_fixture::read_file(work / "single-clip-caption-refinement.json")), document);
  // Windows are cut from the padded clip: A's 1.65 .. 6.35 s.
  EXPECT_EQ(fs::file_size(work / "single-clip-captions" / "A" / "audio.wav"), 44u + 4700u * 32u);

  // One report is made per clip before its work begins, so the fraction counts the clips already
  // dealt with: the third report stands at 2/3 of the span, not at its end.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0].first, "Refining clip captions 1/3");
  EXPECT_DOUBLE_EQ(progress[0].second, 0.5);
  EXPECT_DOUBLE_EQ(progress[2].second, 0.5 + 0.25 * 2.0 / 3.0);

  // A second run leaves the refined clips alone and tries the failed one again.
  const size_t failed_requests = requests_for(2);
  ASSERT_TRUE(refine(document, sanitize).has_value());
  // The sum stays at the two requests of the first run, because a clip with a completed record is
  // passed over.
  EXPECT_EQ(requests_for(0) + requests_for(1), 2u);
  EXPECT_EQ(requests_for(2), 2 * failed_requests);
  // Failed attempts add their code to the list without merging it, so two failed runs leave two
  // entries.
  EXPECT_EQ(document["clips"][2]["diagnostics"], (json{"caption_refinement_failed", "caption_refinement_failed"}));

  // A clip whose record was lost reuses its window and stored answer: nothing is sent.
  document["clips"][0].erase("caption_refinement");
  ASSERT_TRUE(refine(document, sanitize).has_value());
  EXPECT_EQ(requests_for(0) + requests_for(1), 2u) << "only C is asked again";
  EXPECT_EQ(requests_for(2), 3 * failed_requests);
  EXPECT_EQ(document["clips"][0]["caption_refinement"]["status"], "completed");
}

// A clip's cut audio and stored answer are reused only for the window, padding, provider and
// model they were made for: anything else cuts the window again and asks again.
TEST_F(CaptionRefinementTest, StoredClipFilesServeOnlyTheWindowAndModelTheyWereMadeFor) {
  write_audio(30.0, {{1.6, 5.0}});
  const auto spoken = [](const char* text) {
    return answer({{"text", text}, {"segments", {{{"start", 0.5}, {"end", 1.0}, {"text", text}}}}});
  };
  answers[testing_support::chunk_tag(0)] = spoken("first");
  json document = {{"clips", {clip("A", 2000, 6000)}}};
  ASSERT_TRUE(refine(document).has_value());
  ASSERT_EQ(requests_for(0), 1u);
  const fs::path folder = work / "single-clip-captions" / "A";
  EXPECT_TRUE(fs::is_regular_file(folder / "audio.window.json"));

  // From here the server would answer "second", so a transcript that still reads "first" can have
  // come only from the stored answer.
  answers[testing_support::chunk_tag(0)] = spoken("second");
  struct Case {
    const char* name;
    std::function<void()> change;
    size_t asked;
    const char* text;
    uintmax_t audio_bytes;
  };
  // The cases run in order on the same folder and document, and each keeps the changes of those
  // before it. That is why the shorter window (1.65..5.85 s, 4200 ms) and the second model still
  // apply in the later rows. Reordering the rows would change the expected sizes and texts.
  const Case cases[] = {
      {"nothing changed", [] {}, 0, "first", 44u + 4700u * 32u},
      {"a later clip end", [&] { document["clips"][0]["source_end_ms"] = 5500; }, 1, "second", 44u + 4200u * 32u},
      {"another model", [&] { provider = make_provider("whisper-other"); }, 1, "second", 44u + 4200u * 32u},
      {"a damaged record", [&] { testing_support::graph_fixture::write_file(folder / "audio.window.json", "{"); }, 1, "second",
       44u + 4200u * 32u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = requests_for(0);
    c.change();
    // A completed record would make `refine` pass over the clip before it looks at the stored
    // files, so it is removed before every run.
    document["clips"][0].erase("caption_refinement");
    ASSERT_TRUE(refine(document).has_value());
    EXPECT_EQ(requests_for(0) - before, c.asked);
    EXPECT_EQ(document["clips"][0]["caption_refinement"]["status"], "completed");
    EXPECT_EQ(document["clips"][0]["transcript"][0]["text"], c.text);
    EXPECT_EQ(fs::file_size(folder / "audio.wav"), c.audio_bytes);
  }
}

TEST_F(CaptionRefinementTest, ClipsOutsideTheRangeOrWithoutSpeech) {
  // Audio written without regions has tag 0 throughout, so a single reply serves the windows of
  // all the clips.
  write_audio(181.0, {});
  // Tag 0 everywhere: one segment over the first second of every window.
  answers[0] = answer({{"text", "hi"}, {"segments", {{{"start", 0.0}, {"end", 1.0}, {"text", "hi"}}}}});
  json empty_answer = clip("quiet", 150000, 151000);
  // The list takes the range to its edges: exactly 180 s, one millisecond more, no length at all,
  // a start inside the padding, two clips without an id near and past the end of the audio, and an
  // entry that is not an object.
  json document = {{"clips",
                    {clip("full", 0, 180000),
                     clip("long", 0, 180001),
                     clip("none", 5000, 5000),
                     clip("early", 200, 3200),
                     {{"source_start_ms", 180500}, {"source_end_ms", 180900}},
                     {{"source_start_ms", 190000}, {"source_end_ms", 191000}},
                     "not an object"}}};
  ASSERT_TRUE(refine(document).has_value());
  const json& clips = document["clips"];
  EXPECT_EQ(clips[0]["caption_refinement"]["status"], "completed") << "180 s exactly is refined";
  EXPECT_EQ(clips[1]["caption_refinement"], (json{{"model", "whisper-test"},
                                                  {"provider", "openai-compatible"},
                                                  {"reason", "clip duration is outside the refinement range"},
                                                  {"source", "selected_window_asr"},
                                                  {"status", "skipped"}}));
  EXPECT_EQ(clips[2]["caption_refinement"]["status"], "skipped");
  // The window of a clip at 0.2 s starts at 0: the answer's 0..1 s is 0..1 s of the source.
  EXPECT_EQ(clips[3]["transcript"][0]["source_start_ms"], 200);
  // The segment starts at 0 s in the source but the clip at 0.2 s, so the start is clamped to 200
  // and becomes 0 in local time.
  EXPECT_EQ(clips[3]["transcript"][0]["local_start_ms"], 0);
  EXPECT_EQ(clips[3]["transcript"][0]["source_end_ms"], 1000);
  // Ending 0.1 s before the end of the audio: the window ends with the audio (180.15 .. 181 s).
  EXPECT_EQ(fs::file_size(work / "single-clip-captions" / "clip-5" / "audio.wav"), 44u + 850u * 32u);
  // Starting after the end of the audio there is nothing to transcribe.
  EXPECT_EQ(clips[5]["caption_refinement"]["status"], "skipped");
  EXPECT_EQ(clips[5]["caption_refinement"]["reason"], "clip lies past the end of the extracted audio");
  EXPECT_EQ(clips[6], "not an object");
  // Requests come from "full", "early" and the fifth clip. The skipped ones cost no upload.
  EXPECT_EQ(server.requests().size(), 3u);

  // An answer without speech inside the clip is "empty" and keeps the transcript.
  answers[0] = answer({{"text", "   "}, {"segments", json::array()}});
  // The id "quiet" was not used in the document above, so there is no stored answer in its folder
  // that could take the place of the new reply.
  json quiet = {{"clips", {clip("quiet", 150000, 151000)}}};
  quiet["clips"][0]["transcript"] = {{{"text", "kept"}}};
  ASSERT_TRUE(refine(quiet).has_value());
  EXPECT_EQ(quiet["clips"][0]["caption_refinement"]["status"], "empty");
  EXPECT_EQ(quiet["clips"][0]["caption_refinement"]["reason"], "ASR returned no speech in clip window");
  EXPECT_EQ(quiet["clips"][0]["transcript"], (json{{{"text", "kept"}}}));
}

TEST_F(CaptionRefinementTest, WholeCallFailuresAndDocumentsWithoutClips) {
  json document = {{"clips", json::array({clip("a", 0, 1000)})}};
  // No audio file has been written yet, so the call as a whole fails, and the message must name
  // the path that is missing.
  auto missing = refine(document);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find(audio.string()), std::string::npos) << missing.error();

  // The file exists but is just as long as a WAV header, so it holds no samples.
  testing_support::graph_fixture::write_file(audio, std::string(44, '\0'));
  EXPECT_EQ(refine(document).error().message(), "Extracted audio is empty");

  write_audio(5.0, {});
  cancelled = true;
  EXPECT_EQ(refine(document).error().message(), "cancelled");
  // A cancelled call must not leave an output document behind that looks like a finished one.
  EXPECT_FALSE(fs::exists(work / "single-clip-caption-refinement.json"));
  cancelled = false;

  // A `clips` member that is not an array counts as nothing to do: the call succeeds and creates
  // the clip folder but writes no document. An empty array is different, and the unchanged
  // document is written.
  json no_clips = {{"clips", "none"}};
  ASSERT_TRUE(refine(no_clips).has_value());
  EXPECT_TRUE(fs::is_directory(work / "single-clip-captions"));
  EXPECT_FALSE(fs::exists(work / "single-clip-caption-refinement.json"));
  json none = {{"clips", json::array()}};
  ASSERT_TRUE(refine(none).has_value());
  EXPECT_EQ(json::parse(testing_support::graph_fixture::read_file(work / "single-clip-caption-refinement.json")), none);

  services.progress_sink = [](const std::string&, double) -> std::expected<void, common::Error> {
    return std::unexpected(common::Error::failed("progress refused"));
  };
  // An error from the progress sink ends the call with that same error. It comes before the first
  // upload, so the request count for the whole test stays at zero.
  EXPECT_EQ(refine(document).error().message(), "progress refused");
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(CaptionRefinementTest, AContractionJoinsOnlyTheWordSpokenRightBeforeIt) {
  struct Case {
    const char* previous;
    double previous_end;  // window seconds; the clip starts 0.35 s into the window
    const char* suffix;
    const char* expected;
  };
  // "don" ends at 0.25 s, 0.1 s before the clip, and is joined; "we" ends 0.3 s before it and is
  // not. The second row shows that an accented letter, a typographic apostrophe and a capital
  // suffix are accepted, the third that a previous token without letters is not.
  const Case cases[] = {
      {"don", 0.25, "'t", "don't"}, {"Zo\u00EB", 0.3, "\u2019S", "Zo\u00EB\u2019S"},
      {"--", 0.25, "'t", "'t"},     {"we", 0.05, "'re", "'re"},  // ended 0.3 s before the clip
      {"it", 0.25, "'sa", "'sa"},                                // not a suffix
  };
  std::vector<std::pair<double, double>> regions;
  json clips = json::array();
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Clips start 5 s apart and last 2 s, so their padded windows do not overlap and each begins
    // inside the region with its own tag. For the first, the window starts at 1.65 s and the
    // region at 1.6 s.
    const double start = 2.0 + 5.0 * static_cast<double>(i);
    regions.emplace_back(start - 0.4, 4.5);
    // The temporary string lives until the end of this statement, and by then `clip` has copied
    // its characters into the JSON.
    clips.push_back(clip(("c" + std::to_string(i)).c_str(), static_cast<uint64_t>(start * 1000),
                         static_cast<uint64_t>(start * 1000) + 2000));
    const Case& c = cases[i];
    answers[testing_support::chunk_tag(i)] =
        answer({{"segments",
                 {{{"start", 0.0},
                   {"end", 1.0},
                   {"text", "x"},
                   {"words",
                    {{{"word", c.previous}, {"start", 0.0}, {"end", c.previous_end}},
                     {{"word", c.suffix}, {"start", c.previous_end}, {"end", 0.6}}}}}}}});
  }
  write_audio(5.0 * std::size(cases) + 5.0, regions);
  json document = {{"clips", clips}};
  ASSERT_TRUE(refine(document).has_value());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const json& refined = document["clips"][i]["transcript"][0];
    // The first word is the suffix itself when nothing is joined, because the previous word ends
    // before the clip and is dropped.
    EXPECT_EQ(refined["words"][0]["word"], cases[i].expected) << cases[i].previous << cases[i].suffix;
    EXPECT_EQ(refined["words"][0]["source_start_ms"], 2000 + 5000 * i) << "the times stay the suffix's";
  }
}

TEST(CaptionRefinementNames, ClipFolderNames) {
  struct Case {
    json clip;
    size_t position;
    const char* expected;
  };
  // A run of characters that cannot stay becomes one hyphen, and dots and hyphens at the front are
  // removed, so "../../etc" ends up as "etc" and cannot lead out of the folder. If nothing is left
  // the name is "clip". A missing id or one that is not a string falls back to the position.
  const Case cases[] = {
      {{{"clip_id", "Match #3 / final!!"}}, 1, "Match-3-final"},
      {{{"clip_id", "!!!"}}, 1, "clip"},
      {{{"clip_id", "..a.b-_"}}, 1, "a.b-_"},
      {{{"clip_id", "\u00E9t\u00E9 \u200F\U0001F525 clip"}}, 1, "t-clip"},
      {{{"clip_id", "../../etc"}}, 1, "etc"},
      {{{"clip_id", 7}}, 5, "clip-5"},
      {json::object(), 5, "clip-5"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pipeline::documents::clip_folder_name(c.clip, c.position), c.expected) << c.clip;
}

TEST(CaptionRefinementNames, QualityRoundsToFourDecimals) {
  // The comparison is exact, so the rounded value has to be the same double as the literal. Sums
  // like these can carry a small binary remainder that would otherwise show up in the written
  // JSON.
  EXPECT_EQ(pipeline::documents::round4(0.28 + 0.6), 0.88);
  EXPECT_EQ(pipeline::documents::round4(0.28 + 0.21), 0.49);
  EXPECT_EQ(pipeline::documents::round4(0.4 * 0.9 + 0.6), 0.96);
  EXPECT_EQ(pipeline::documents::round4(0.12345), 0.1235) << "halves away from zero";
  EXPECT_EQ(pipeline::documents::round4(-0.00005), -0.0001);
}

}  // namespace
