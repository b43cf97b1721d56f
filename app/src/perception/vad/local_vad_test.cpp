// Voice activity: the segmentation rules over scripted probabilities, the WAV reader's
// refusals, and the embedded model over speech made with espeak-ng and measured with sox.
#include "perception/vad/local_vad.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "testing/graph_fixture.hpp"
#include "testing/processes.hpp"

namespace fs = std::filesystem;
using perception::vad::SampleSpan;

namespace {

std::vector<float> windows(std::initializer_list<std::pair<size_t, float>> runs) {
  std::vector<float> out;
  for (auto [count, p] : runs) out.insert(out.end(), count, p);
  return out;
}

TEST(VoiceActivitySegmentation, Table) {
  struct Case {
    const char* name;
    std::vector<float> probabilities;
    uint64_t samples;  // 0: 512 per window
    std::vector<SampleSpan> raw;
  } cases[] = {
      {"a long run is cut at the longest segment", windows({{2000, 0.9f}}), 0, {{0, 960000}, {960000, 1024000}}},
      {"four speech windows are too short", windows({{4, 0.9f}, {16, 0.1f}}), 0, {}},
      {"five speech windows are kept", windows({{5, 0.9f}, {16, 0.1f}}), 0, {{0, 2560}}},
      {"twelve silent windows do not split",
       windows({{10, 0.9f}, {12, 0.1f}, {10, 0.9f}, {20, 0.1f}}),
       0,
       {{0, 32 * 512}}},
      {"sixteen silent windows end the segment at the first of them",
       windows({{10, 0.9f}, {16, 0.1f}, {10, 0.9f}, {20, 0.1f}}),
       0,
       {{0, 5120}, {26 * 512, 36 * 512}}},
      {"exactly 0.4 is speech", windows({{5, 0.4f}, {16, 0.1f}}), 0, {{0, 2560}}},
      {"exactly 0.25 is neither", windows({{5, 0.9f}, {16, 0.25f}}), 0, {{0, 21 * 512}}},
      {"not a number changes nothing", windows({{5, 0.9f}, {3, NAN}, {16, 0.1f}}), 0, {{0, 8 * 512}}},
      {"speech at the very end is kept from 2400 samples on", windows({{10, 0.1f}, {5, 0.9f}}), 0, {{5120, 7680}}},
      {"speech at the very end below 2400 samples is dropped", windows({{10, 0.1f}, {4, 0.9f}}), 0, {}},
      {"the last short window ends at the last sample", windows({{10, 0.9f}}), 9 * 512 + 100, {{0, 9 * 512 + 100}}},
  };
  for (const auto& c : cases) {
    const uint64_t n = c.samples ? c.samples : c.probabilities.size() * perception::vad::kWindow;
    EXPECT_EQ(perception::vad::segment_probabilities(c.probabilities, n), c.raw) << c.name;
  }
}

TEST(VoiceActivitySegmentation, PaddingAndMerging) {
  struct Case {
    const char* name;
    std::vector<SampleSpan> raw;
    uint64_t samples;
    std::vector<SampleSpan> merged;
  } cases[] = {
      {"16000 apart: merged", {{10000, 20000}, {36000, 50000}}, 100000, {{5200, 54800}}},
      {"48000 apart: separate, padded", {{10000, 20000}, {68000, 80000}}, 100000, {{5200, 24800}, {63200, 84800}}},
      {"padding stops at the audio", {{1000, 99000}}, 100000, {{0, 100000}}},
      {"padding stops at the neighbours' midpoint", {{10000, 20000}, {22000, 30000}}, 100000, {{5200, 34800}}},
      {"a merge may not pass the longest segment",
       {{0, 950000}, {960000, 970000}},
       2000000,
       {{0, 954800}, {955200, 974800}}},
  };
  for (const auto& c : cases) EXPECT_EQ(perception::vad::pad_and_merge(c.raw, c.samples), c.merged) << c.name;
  EXPECT_EQ(perception::vad::to_seconds({{16000, 24000}}), (perception::vad::Segments{{1.0, 0.5}}));
}

class VoiceActivityFiles : public ::testing::Test {
 protected:
  void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
  double seconds(const std::string& command) { return std::stod(testing_support::command_output(command)); }
  std::string path(const std::string& name) { return (dir_ / name).string(); }
  testing_support::graph_fixture::TempDir tmp_;
  const fs::path& dir_ = tmp_.path;
};

TEST_F(VoiceActivityFiles, RefusesOtherFormats) {
  struct Case {
    const char* sox_format;
  } cases[] = {{"-r 8000 -c 1 -b 16"}, {"-r 16000 -c 2 -b 16"}, {"-r 16000 -c 1 -b 24"}};
  for (const auto& c : cases) {
    run("sox -n " + std::string(c.sox_format) + " '" + path("tone.wav") + "' synth 0.5 sine 440");
    auto segments = perception::vad::speech_segments(path("tone.wav"), {});
    ASSERT_FALSE(segments) << c.sox_format;
    EXPECT_EQ(segments.error().message(), "Silero VAD requires 16 kHz mono PCM16 WAV audio");
  }
  { std::ofstream(path("short.wav")) << "RIFF"; }
  EXPECT_EQ(perception::vad::speech_segments(path("short.wav"), {}).error(),
            common::Error::invalid_input(perception::vad::kFormatError));
  EXPECT_FALSE(perception::vad::speech_segments(path("missing.wav"), {}));

  // A header alone: no samples, no segments.
  run("sox -n -r 16000 -c 1 -b 16 '" + path("empty.wav") + "' trim 0 0");
  ASSERT_EQ(fs::file_size(path("empty.wav")), 44u);
  auto empty = perception::vad::speech_segments(path("empty.wav"), {});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(perception::vad::speech_segments_for_samples({}, {})->empty());
}

TEST_F(VoiceActivityFiles, SpeechSilenceSpeechGivesTwoSegmentsAtTheMeasuredSilence) {
  const std::string format = "-r 16000 -c 1 -b 16";
  run("espeak-ng -w '" + path("a.wav") + "' 'the quick brown fox jumps over the lazy dog'");
  run("espeak-ng -w '" + path("b.wav") + "' 'a second sentence arrives after the pause'");
  run("sox '" + path("a.wav") + "' " + format + " '" + path("a16.wav") + "'");
  run("sox '" + path("b.wav") + "' " + format + " '" + path("b16.wav") + "'");
  run("sox -n " + format + " '" + path("gap.wav") + "' trim 0 3");
  run("sox '" + path("a16.wav") + "' '" + path("gap.wav") + "' '" + path("b16.wav") + "' '" + path("all.wav") + "'");

  // sox's own measure of where the speech stops and starts again: the first part without its
  // trailing silence, and the leading silence of the second part.
  run("sox '" + path("a16.wav") + "' '" + path("a-trim.wav") + "' reverse silence 1 0.02 1% reverse");
  run("sox '" + path("b16.wav") + "' '" + path("b-trim.wav") + "' silence 1 0.02 1%");
  const double speech_ends = seconds("soxi -D '" + path("a-trim.wav") + "'");
  const double speech_resumes = seconds("soxi -D '" + path("a16.wav") + "'") + 3.0 +
                                seconds("soxi -D '" + path("b16.wav") + "'") -
                                seconds("soxi -D '" + path("b-trim.wav") + "'");

  auto segments = perception::vad::speech_segments(path("all.wav"), {});
  ASSERT_TRUE(segments) << segments.error();
  ASSERT_EQ(segments->size(), 2u);
  const double padding = double(perception::vad::kPadding) / perception::vad::kSampleRate;
  const double first_end = (*segments)[0].first + (*segments)[0].second - padding;
  const double second_start = (*segments)[1].first + padding;
  EXPECT_NEAR(first_end, speech_ends, 0.35);
  EXPECT_NEAR(second_start, speech_resumes, 0.35);
  EXPECT_LT((*segments)[0].first, 0.5);
}

}  // namespace
