// Chunked transcription against a loopback speech stand-in: batches, resumption from the
// chunk files, the merge of chunk answers, and answers that are refused.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "runtime/runtime.hpp"
#include "speech/chunked_transcription.hpp"
#include "testing/graph_fixture.hpp"
#include "testing/speech_stand_in.hpp"

namespace {

using nlohmann::json;
using testing_support::chunk_tag;
using testing_support::SpeechReply;
using testing_support::SpeechRequest;
using testing_support::SpeechStandIn;

struct ChunkFixture : ::testing::Test {
  runtime::Runtime rt;
  testing_support::graph_fixture::TempDir dir;
  std::filesystem::path wav = dir.path / "analysis-audio.wav";
  std::filesystem::path chunks = dir.path / "work" / "asr-chunks";
  perception::vad::Segments regions;
  speech::SpeechContext speech;
  SpeechStandIn server;

  void SetUp() override {
    speech.pause = &rt.pause;
    speech.activities = &rt.activities;
    speech.timings = testing_support::fast_speech_timings();
    speech.speech_segments = [this](const std::filesystem::path&) {
      return std::expected<perception::vad::Segments, common::Error>(regions);
    };
  }
  // `count` regions of 1 s, 2 s apart, in a file long enough for them.
  void speak(size_t count) {
    regions.clear();
    for (size_t i = 0; i < count; ++i) regions.emplace_back(1.0 + 2.0 * i, 1.0);
    testing_support::graph_fixture::write_file(wav, testing_support::tagged_wav(2.0 * count + 2.0, regions));
  }
  speech::AsrEndpoint endpoint() const {
    return {.base_url = server.base_url(), .model = "whisper-1", .timeout_seconds = 30};
  }
  std::expected<json, common::Error> run(uint64_t parallelism,
                                         json identity = {{"model", "base"}, {"provider", "local"}}) {
    return speech::transcribe_with_chunks(
        speech, endpoint(),
        {.audio_path = wav, .work_dir = dir.path / "work", .parallelism = parallelism, .identity = identity});
  }
  std::vector<int> tags_sent() const {
    std::vector<int> tags;
    for (const SpeechRequest& r : server.requests()) tags.push_back(r.tag());
    std::sort(tags.begin(), tags.end());
    return tags;
  }
};

TEST_F(ChunkFixture, SevenChunksAtParallelismThreeRunInBatchesOfAtMostThree) {
  speak(7);
  server.hold_requests(std::chrono::milliseconds(60));
  // While a chunk's request is at the stand-in, its thread works for the calling task: the
  // thread and the exchange it waits for are both counted.
  std::atomic<size_t> fewest_activities{SIZE_MAX};
  server.on_transcription([&](const SpeechRequest& r) {
    size_t now = rt.activities.active_count("task-7");
    size_t seen = fewest_activities.load();
    while (now < seen && !fewest_activities.compare_exchange_weak(seen, now)) {
    }
    return SpeechReply{.body = SpeechStandIn::default_answer(r.tag())};
  });
  runtime::ContextGuard task(std::string("task-7"));
  auto document = run(3);
  ASSERT_TRUE(document) << document.error();

  EXPECT_LE(server.max_in_flight(), 3u);
  // A batch never overlaps the next: every chunk of batch k ends before any of batch k+1 starts.
  auto batch_of = [](int tag) { return (tag / 100 - 1) / 3; };
  int ended_batch_members = 0, current = 0;
  for (auto [start, tag] : server.events()) {
    if (start) {
      EXPECT_TRUE(batch_of(tag) == current || (batch_of(tag) == current + 1 && ended_batch_members == 3))
          << "chunk tag " << tag << " started while batch " << current << " ran";
      if (batch_of(tag) == current + 1) {
        current++;
        ended_batch_members = 0;
      }
    } else if (batch_of(tag) == current) {
      ended_batch_members++;
    }
  }
  EXPECT_EQ(current, 2);
  EXPECT_GE(fewest_activities.load(), 2u);

  ASSERT_EQ((*document)["chunks"].size(), 7u);
  ASSERT_EQ((*document)["segments"].size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    const json& segment = (*document)["segments"][i];
    EXPECT_DOUBLE_EQ(segment["start"].get<double>(), regions[i].first);
    EXPECT_DOUBLE_EQ(segment["end"].get<double>(), regions[i].first + 0.5);
    EXPECT_DOUBLE_EQ(segment["offset_sec"].get<double>(), regions[i].first);
    EXPECT_TRUE(std::filesystem::is_regular_file(chunks / ("speech-00" + std::to_string(i) + ".json")));
  }
  EXPECT_EQ((*document)["text"], "chunk 100\nchunk 200\nchunk 300\nchunk 400\nchunk 500\nchunk 600\nchunk 700");
  EXPECT_DOUBLE_EQ((*document)["duration"].get<double>(), 16.0);
  EXPECT_EQ(rt.activities.active_count("task-7"), 0u);
}

TEST_F(ChunkFixture, AFailedChunkKeepsTheOthersFilesAndTheRerunSendsOnlyWhatIsMissing) {
  speak(7);
  server.on_transcription([](const SpeechRequest& r) {
    if (r.tag() == chunk_tag(4)) return SpeechReply{.status = 403, .body = "no"};
    return SpeechReply{.body = SpeechStandIn::default_answer(r.tag())};
  });
  auto failed = run(3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "ASR transcription failed: HTTP 403 Forbidden");
  // Chunks 0-5 were sent (3 and 5 finished alongside 4); chunk 6 never started.
  EXPECT_EQ(tags_sent(), (std::vector<int>{100, 200, 300, 400, 500, 600}));
  for (int i : {0, 1, 2, 3, 5})
    EXPECT_TRUE(std::filesystem::exists(chunks / ("speech-00" + std::to_string(i) + ".json")));
  EXPECT_FALSE(std::filesystem::exists(chunks / "speech-004.json"));

  server.on_transcription(
      [](const SpeechRequest& r) { return SpeechReply{.body = SpeechStandIn::default_answer(r.tag())}; });
  const size_t before = server.requests().size();
  auto document = run(3);
  ASSERT_TRUE(document) << document.error();
  auto requests = server.requests();
  std::vector<int> resent;
  for (size_t i = before; i < requests.size(); ++i) resent.push_back(requests[i].tag());
  std::sort(resent.begin(), resent.end());
  EXPECT_EQ(resent, (std::vector<int>{chunk_tag(4), chunk_tag(6)}));
  EXPECT_EQ((*document)["segments"].size(), 7u);

  // Everything is on disk now: a third call sends nothing, even with a chunk's audio gone.
  const size_t after = server.requests().size();
  std::filesystem::remove(chunks / "speech-002.wav");
  ASSERT_TRUE(run(1));
  EXPECT_EQ(server.requests().size(), after);
  EXPECT_TRUE(std::filesystem::is_regular_file(chunks / "speech-002.wav"));
}

TEST_F(ChunkFixture, ChunkFilesAreReusedOnlyForTheSameWindowProviderAndModel) {
  speak(2);
  ASSERT_TRUE(run(1));
  EXPECT_EQ(server.requests().size(), 2u);
  // Another model: every chunk again.
  ASSERT_TRUE(run(1, {{"model", "large-v3"}, {"provider", "local"}}));
  EXPECT_EQ(server.requests().size(), 4u);
  // The second region moves: only that chunk again, cut from its new window.
  regions[1] = {6.0, 0.5};
  testing_support::graph_fixture::write_file(wav, testing_support::tagged_wav(8.0, regions));
  auto document = run(1, {{"model", "large-v3"}, {"provider", "local"}});
  ASSERT_TRUE(document) << document.error();
  ASSERT_EQ(server.requests().size(), 5u);
  EXPECT_EQ(server.requests().back().tag(), chunk_tag(1));
  EXPECT_EQ(std::filesystem::file_size(chunks / "speech-001.wav"), 44u + 16000u);
  EXPECT_DOUBLE_EQ((*document)["segments"][1]["start"].get<double>(), 6.0);
}

TEST_F(ChunkFixture, AnswersAreMergedWithAbsoluteTimes) {
  struct Case {
    std::string name;
    std::string answer;
    json segments;  // the merged segments of one chunk starting at 1.0 s, lasting 1.0 s
    std::string text;
    std::string summary_text;
  };
  const Case cases[] = {
      {"text only", R"({"text":" hello "})",
       json::parse(R"([{"start":1.0,"end":2.0,"text":" hello ","offset_sec":1.0}])"), "hello", " hello "},
      {"white space only", R"({"text":"  "})", json::array(), "", "  "},
      {"empty segment list", R"({"text":"hi","segments":[]})", json::array(), "hi", "hi"},
      {"integer times and words",
       R"({"text":"a b","segments":[{"start":0,"end":1,"words":[{"word":"a","start":0,"end":1}]}]})",
       json::parse(R"([{"start":1.0,"end":2.0,"words":[{"word":"a","start":1.0,"end":2.0}],"offset_sec":1.0}])"), "a b",
       "a b"},
      {"segment without a start", R"({"text":"x","segments":[{"end":0.5,"text":"x"},null]})",
       json::parse(R"([{"end":1.5,"text":"x","offset_sec":1.0},{"offset_sec":1.0}])"), "x", "x"},
  };
  speak(1);
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir.path / "work");
    server.on_transcription([&](const SpeechRequest&) { return SpeechReply{.body = c.answer}; });
    auto document = run(1);
    ASSERT_TRUE(document) << c.name << ": " << document.error();
    EXPECT_EQ((*document)["segments"], c.segments) << c.name;
    for (const json& segment : (*document)["segments"]) {
      for (const char* key : {"start", "end"})
        if (segment.contains(key)) EXPECT_TRUE(segment[key].is_number_float()) << c.name << " " << key;
    }
    EXPECT_EQ((*document)["text"], c.text) << c.name;
    EXPECT_EQ((*document)["chunks"][0]["text"], c.summary_text) << c.name;
    EXPECT_EQ((*document)["chunks"][0]["start_sec"], 1.0) << c.name;
  }
}

TEST_F(ChunkFixture, AnswersWithImpossibleTimesAreRefusedAndNotKept) {
  struct Case {
    std::string name;
    std::string answer;
    std::string message;
  };
  const Case cases[] = {
      {"not an object", R"(["text"])", "Invalid ASR response: the answer is not a JSON object"},
      {"negative start", R"({"segments":[{"start":-1.0,"end":0.5}]})",
       "Invalid ASR response: segment 0 has a negative time"},
      {"out of order", R"({"segments":[{"start":0.5,"end":0.6},{"start":0.2,"end":0.3}]})",
       "Invalid ASR response: segment 1 starts before the segment before it"},
      {"ends before it starts", R"({"segments":[{"start":0.5,"end":0.1}]})",
       "Invalid ASR response: segment 0 ends before it starts"},
      {"time as text", R"({"segments":[{"start":"NaN","end":0.1}]})",
       "Invalid ASR response: segment 0 has a time that is not a finite number"},
      {"negative word", R"({"segments":[{"start":0,"end":1,"words":[{"word":"a","start":-0.1,"end":0.2}]}]})",
       "Invalid ASR response: segment 0 word 0 has a negative time"},
  };
  speak(1);
  for (const Case& c : cases) {
    server.on_transcription([&](const SpeechRequest&) { return SpeechReply{.body = c.answer}; });
    auto document = run(1);
    ASSERT_FALSE(document) << c.name;
    EXPECT_EQ(document.error().message(), c.message) << c.name;
    EXPECT_FALSE(std::filesystem::exists(chunks / "speech-000.json")) << c.name;
  }
}

TEST_F(ChunkFixture, CachedAnswersAreRewrittenInTheirSanitisedForm) {
  speak(1);
  ASSERT_TRUE(run(1));
  speech.sanitize = [](const json& answer) {
    json out = answer;
    out["text"] = "clean";
    return out;
  };
  auto document = run(1);
  ASSERT_TRUE(document) << document.error();
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(json::parse(testing_support::graph_fixture::read_file(chunks / "speech-000.json"))["text"], "clean");
}

TEST_F(ChunkFixture, AChunkThreadThatFailsUnexpectedlyIsReportedAsPanicked) {
  speak(2);
  speech.sanitize = [](const json&) -> json { throw std::runtime_error("sanitiser bug"); };
  auto document = run(2);
  ASSERT_FALSE(document);
  EXPECT_EQ(document.error().message(), "Parallel ASR worker panicked");
}

TEST_F(ChunkFixture, SilenceGivesTheEmptyDocumentAndNoChunkFolder) {
  // The real voice-activity model over generated silence.
  speech.speech_segments = nullptr;
  std::string command =
      "ffmpeg -v error -f lavfi -i anullsrc=r=16000:cl=mono -t 3 -c:a pcm_s16le -fflags +bitexact "
      "-flags:a +bitexact -map_metadata -1 -y '" +
      wav.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto document = run(1);
  ASSERT_TRUE(document) << document.error();
  EXPECT_EQ((*document)["chunks"], json::array());
  EXPECT_EQ((*document)["segments"], json::array());
  EXPECT_EQ((*document)["text"], "");
  EXPECT_NEAR((*document)["duration"].get<double>(), 3.0, 0.01);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "work"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ChunkFixture, SpokenAudioIsCutAtVoiceActivityAndSent) {
  speech.speech_segments = nullptr;
  std::string command = "espeak-ng -w '" + (dir.path / "voice.wav").string() +
                        "' 'The quick brown fox jumps over the lazy dog.' && ffmpeg -v error -i '" +
                        (dir.path / "voice.wav").string() +
                        "' -af adelay=1000 -ar 16000 -ac 1 -c:a pcm_s16le "
                        "-fflags +bitexact -flags:a +bitexact -map_metadata -1 -y '" +
                        wav.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto document = run(1);
  ASSERT_TRUE(document) << document.error();
  ASSERT_FALSE((*document)["chunks"].empty());
  EXPECT_EQ(server.requests().size(), (*document)["chunks"].size());
  EXPECT_GT((*document)["chunks"][0]["start_sec"].get<double>(), 0.5);
}

TEST(WavChunk, WindowsAreCutFromTheSamplesWithCorrectSizes) {
  testing_support::graph_fixture::TempDir dir;
  std::string input = testing_support::tagged_wav(10.0, {});
  for (size_t k = 0; k < 160000; ++k) {
    input[44 + 2 * k] = static_cast<char>(k & 0xFF);
    input[45 + 2 * k] = static_cast<char>((k >> 8) & 0xFF);
  }
  struct Case {
    double start, duration;
    size_t first_sample, samples;
  };
  const Case cases[] = {
      {1.0, 0.5, 16000, 8000}, {9.5, 2.0, 152000, 8000}, {12.0, 1.0, 160000, 0}, {-1.0, 1.5, 0, 8000}};
  for (const Case& c : cases) {
    auto path = dir.path / "chunk.wav";
    ASSERT_TRUE(speech::write_wav_chunk(input, path, c.start, c.duration));
    std::string out = testing_support::graph_fixture::read_file(path);
    ASSERT_EQ(out.size(), 44 + 2 * c.samples) << c.start;
    auto le32 = [&](size_t at) {
      uint32_t v = 0;
      for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(out[at + i])) << (8 * i);
      return v;
    };
    EXPECT_EQ(le32(4), 2 * c.samples + 36);
    EXPECT_EQ(le32(40), 2 * c.samples);
    EXPECT_EQ(out.substr(44), input.substr(44 + 2 * c.first_sample, 2 * c.samples));
  }
  EXPECT_FALSE(speech::write_wav_chunk(input, dir.path / "bad.wav", 1.0, -0.5));
}

}  // namespace
