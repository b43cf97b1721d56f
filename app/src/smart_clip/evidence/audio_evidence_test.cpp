// Audio evidence clips of candidate windows, cut from a synthetic analysis WAV whose samples
// count up, so every clip shows which samples it holds.
#include "smart_clip/evidence/audio_evidence.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "testing/graph_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using smart_clip::evidence::attach_candidate_audio_evidence;

uint32_t u32_at(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
  return v;
}
uint16_t sample_at(const std::string& bytes, size_t index) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[44 + 2 * index]) |
                               (static_cast<uint8_t>(bytes[45 + 2 * index]) << 8));
}

// `seconds` of mono 16 kHz samples 0, 1, 2, ... behind a canonical header.
std::string counting_wav(double seconds) {
  const size_t count = static_cast<size_t>(seconds * 16000);
  std::string header = "RIFF....WAVEfmt ";
  header += std::string("\x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0", 20);
  header += "data....";
  std::string wav = header;
  for (size_t i = 0; i < count; ++i) {
    wav += static_cast<char>(i & 0xFF);
    wav += static_cast<char>((i >> 8) & 0xFF);
  }
  return wav;
}

TEST(CandidateAudioEvidenceTest, ClipsHoldTheirWindowsSamples) {
  testing_support::graph_fixture::TempDir dir;
  const fs::path wav = dir.path / "analysis-audio.wav";
  testing_support::graph_fixture::write_file(wav, counting_wav(3));  // 48000 samples
  struct Case {
    nlohmann::json candidate;
    std::string name;
    uint64_t first_sample;
    uint64_t samples;
  };
  const std::vector<Case> cases = {
      {{{"start_sec", 1.0}, {"end_sec", 1.5}}, "candidate-v2-000001000-000001500.wav", 16000, 8000},
      {{{"start_sec", 0.00003}, {"end_sec", 0.0001}}, "candidate-v2-000000000-000000000.wav", 0, 2},
      {{{"start_sec", -4}, {"end_sec", 0.5}}, "candidate-v2-000000000-000000500.wav", 0, 8000},
      {{{"start_sec", 2.5}, {"end_sec", 9}}, "candidate-v2-000002500-000009000.wav", 40000, 8000},
      {{{"start_sec", 5}, {"end_sec", 6}}, "candidate-v2-000005000-000006000.wav", 48000, 0},
      {{{"start_sec", 2}, {"end_sec", 1}}, "candidate-v2-000002000-000002000.wav", 32000, 0},
      {{{"reason", "no times"}}, "candidate-v2-000000000-000000000.wav", 0, 0},
      {{{"start_sec", 2}, {"end_sec", "late"}}, "candidate-v2-000002000-000002000.wav", 32000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<nlohmann::json> candidates = {c.candidate};
    candidates[0]["evidence_audio_path"] = "stale";
    ASSERT_TRUE(attach_candidate_audio_evidence(dir.path, wav, candidates));
    const fs::path expected = dir.path / "candidate-audio-evidence" / c.name;
    EXPECT_EQ(candidates[0]["evidence_audio_path"], expected.string());
    const std::string clip = testing_support::graph_fixture::read_file(expected);
    ASSERT_EQ(clip.size(), 44 + 2 * c.samples);
    EXPECT_EQ(clip.substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(clip, 4), 2 * c.samples + 36);
    EXPECT_EQ(clip.substr(8, 32), counting_wav(0).substr(8, 32));
    EXPECT_EQ(u32_at(clip, 40), 2 * c.samples);
    if (c.samples > 0) {
      EXPECT_EQ(sample_at(clip, 0), static_cast<uint16_t>(c.first_sample));
      EXPECT_EQ(sample_at(clip, c.samples - 1), static_cast<uint16_t>(c.first_sample + c.samples - 1));
    }
    EXPECT_FALSE(fs::exists(fs::path(expected.string() + ".tmp")));
  }
  EXPECT_EQ(smart_clip::evidence::candidate_audio_file_name(12.3456, 45.0), "candidate-v2-000012345-000045000.wav");
}

TEST(CandidateAudioEvidenceTest, UnchangedWindowsAreReusedAndBadInputStops) {
  testing_support::graph_fixture::TempDir dir;
  const fs::path wav = dir.path / "analysis-audio.wav";
  testing_support::graph_fixture::write_file(wav, counting_wav(2));
  std::vector<nlohmann::json> candidates = {{{"start_sec", 0.5}, {"end_sec", 1.0}}};
  ASSERT_TRUE(attach_candidate_audio_evidence(dir.path, wav, candidates));
  const fs::path clip = candidates[0]["evidence_audio_path"].get<std::string>();
  const auto written = fs::last_write_time(clip);
  fs::last_write_time(clip, written - std::chrono::hours(1));
  ASSERT_TRUE(attach_candidate_audio_evidence(dir.path, wav, candidates));
  EXPECT_EQ(fs::last_write_time(clip), written - std::chrono::hours(1));  // not rewritten

  // A file of the wrong size is replaced; a changed window gets a new file beside the old.
  testing_support::graph_fixture::write_file(clip, "short");
  candidates.push_back({{"start_sec", 0.5}, {"end_sec", 1.25}});
  ASSERT_TRUE(attach_candidate_audio_evidence(dir.path, wav, candidates));
  EXPECT_EQ(fs::file_size(clip), 44u + 2 * 8000);
  EXPECT_TRUE(fs::exists(dir.path / "candidate-audio-evidence" / "candidate-v2-000000500-000001250.wav"));

  // No samples: nothing happens; no file: its error.
  const fs::path header_only = dir.path / "empty.wav";
  testing_support::graph_fixture::write_file(header_only, counting_wav(0));
  testing_support::graph_fixture::TempDir other;
  std::vector<nlohmann::json> untouched = {{{"start_sec", 1}, {"end_sec", 2}}};
  ASSERT_TRUE(attach_candidate_audio_evidence(other.path, header_only, untouched));
  EXPECT_FALSE(untouched[0].contains("evidence_audio_path"));
  EXPECT_FALSE(fs::exists(other.path / "candidate-audio-evidence"));
  auto missing = attach_candidate_audio_evidence(other.path, other.path / "none.wav", untouched);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos) << missing.error();

  // The folder cannot be made: a file stands in its way.
  testing_support::graph_fixture::write_file(other.path / "candidate-audio-evidence", "x");
  EXPECT_FALSE(attach_candidate_audio_evidence(other.path, wav, untouched));
}

}  // namespace
