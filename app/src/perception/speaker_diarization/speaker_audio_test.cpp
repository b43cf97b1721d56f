// The speaker audio reader over WAV files written byte by byte: sample widths, the refusals
// and their messages.
#include "perception/speaker_diarization/speaker_audio.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
namespace sd = perception::speaker_diarization;

namespace {

void put(std::string& out, uint32_t value, int width) {
  for (int k = 0; k < width; ++k) out.push_back(static_cast<char>((value >> (8 * k)) & 0xFF));
}

// A WAV file of `data` with the given format; `declared` overrides the data length.
std::string wav(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, const std::string& data,
                std::optional<uint32_t> declared = std::nullopt) {
  std::string out = "RIFF";
  put(out, 36 + static_cast<uint32_t>(data.size()), 4);
  out += "WAVEfmt ";
  put(out, 16, 4);
  put(out, tag, 2);
  put(out, channels, 2);
  put(out, rate, 4);
  put(out, rate * channels * bits / 8, 4);
  put(out, channels * bits / 8, 2);
  put(out, bits, 2);
  out += "data";
  put(out, declared.value_or(static_cast<uint32_t>(data.size())), 4);
  return out + data;
}

std::string pcm16(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) put(out, static_cast<uint32_t>(v), 2);
  return out;
}

// The data length of ten hours of 16 kHz mono 16-bit audio.
constexpr uint32_t kTenHours16Bit = 10u * 3600u * 16000u * 2u;

// The address space the process holds now, in bytes (0 when it cannot be told).
uint64_t address_space_in_use() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // their shadow memory does not live under an address-space limit
#else
constexpr bool kSanitized = false;
#endif

TEST(SpeakerAudio, ReadsAndRefuses) {
  float half = 0.5f;
  uint32_t half_bits;
  std::memcpy(&half_bits, &half, 4);
  std::string f32;
  put(f32, half_bits, 4);
  std::string s24;
  put(s24, 0x800000, 3);
  put(s24, 0x400000, 3);
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<float> samples;
    std::string error;  // "{}" stands for the path
  } cases[] = {
      {"16-bit extremes", wav(1, 1, 16000, 16, pcm16({-32768, 32767, 0})), {-1.0f, 32767.0f / 32768.0f, 0.0f}, ""},
      {"32-bit float", wav(3, 1, 16000, 32, f32), {0.5f}, ""},
      {"24-bit", wav(1, 1, 16000, 24, s24), {-1.0f, 0.5f}, ""},
      {"8-bit is unsigned", wav(1, 1, 16000, 8, std::string("\x00\x80\xc0", 3)), {-1.0f, 0.0f, 0.5f}, ""},
      {"44.1 kHz", wav(1, 1, 44100, 16, pcm16({1})), {},
       "Speaker audio must be mono 16000 Hz WAV after extraction; {} is 44100 Hz with 1 channels"},
      {"stereo with a cut data chunk", wav(1, 2, 16000, 16, pcm16({1}), 400), {},
       "Speaker audio must be mono 16000 Hz WAV after extraction; {} is 16000 Hz with 2 channels"},
      {"no samples", wav(1, 1, 16000, 16, ""), {}, "Speaker audio is empty: {}"},
      {"a cut data chunk", wav(1, 1, 16000, 16, pcm16({1, 2}), 400), {}, "the data chunk ends before its declared length"},
      {"ten hours declared over two samples", wav(1, 1, 16000, 16, pcm16({1, 2}), kTenHours16Bit), {},
       "the data chunk ends before its declared length"},
      {"an odd width", wav(1, 1, 16000, 64, pcm16({1, 2, 3, 4})), {}, "unsupported sample width of 64 bits"},
      {"not a WAV file", "hello", {}, "Could not read speaker audio {}: not a RIFF WAVE file"},
      {"a header only", wav(1, 1, 16000, 16, "").substr(0, 36), {}, "Could not read speaker audio {}: the WAV file has no data chunk"},
  };
  const fs::path path = fs::temp_directory_path() / ("speaker-audio-" + std::to_string(::getpid()) + ".wav");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary) << c.bytes;
    auto read = sd::read_audio_mono_16khz(path);
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, c.samples);
    } else {
      ASSERT_FALSE(read.has_value());
      std::string expected = c.error;
      if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, path.string());
      EXPECT_EQ(read.error().message(), expected);
    }
  }
  // The ten-hour header is refused before anything is allocated for it: under an address-space
  // limit of 256 MB above what the process holds, far below the 2.3 GB its samples would take,
  // the read still ends in that refusal.
  if (!kSanitized) {
    std::ofstream(path, std::ios::binary) << wav(1, 1, 16000, 16, pcm16({1, 2}), kTenHours16Bit);
    const uint64_t in_use = address_space_in_use();
    ASSERT_GT(in_use, 0u);
    auto read_under_limit = [&] {
      const uint64_t bound = in_use + (uint64_t{256} << 20);
      const rlimit limit{bound, bound};
      ::setrlimit(RLIMIT_AS, &limit);
      auto read = sd::read_audio_mono_16khz(path);
      std::_Exit(!read && read.error().message() == "the data chunk ends before its declared length" ? 0 : 1);
    };
    EXPECT_EXIT(read_under_limit(), testing::ExitedWithCode(0), "");
  }
  fs::remove(path);
  auto missing = sd::read_audio_mono_16khz(path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message().rfind("Could not read speaker audio " + path.string() + ": ", 0), 0u);
}

}  // namespace
