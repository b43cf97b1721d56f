// Fuzz target: analysis audio extraction through the C interface (16 kHz mono WAV), on mutated
// small media files. Every input starts without a resume record.
// Properties: no crash; one of the documented codes; a written file is a canonical WAV whose
// header counts the bytes that follow it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_check.hpp"
#include "fuzz_files.hpp"
#include "kestrova_core.h"

namespace fs = std::filesystem;

namespace {
uint32_t le32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
         uint32_t(uint8_t(s[at + 3])) << 24;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz_file("audio-input", data, size).string();
  const fs::path out = fuzz_work_dir() / "audio.wav";
  std::error_code ec;
  fs::remove(out, ec);
  fs::remove(fs::path(out.string() + ".resume"), ec);
  const int32_t cancel = 0;
  const int32_t rc = kt_extract_audio_wav(path.c_str(), out.c_str(), 16000, &cancel);
  FUZZ_CHECK(rc <= 0 && rc >= -11, std::to_string(rc) + " " + kt_last_error());
  if (rc != 0) return 0;
  std::ifstream in(out, std::ios::binary);
  const std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  FUZZ_CHECK(wav.size() > 44 && wav.compare(0, 4, "RIFF") == 0 && wav.compare(8, 4, "WAVE") == 0, out.string());
  FUZZ_CHECK(le32(wav, 4) == wav.size() - 8 && le32(wav, 40) == wav.size() - 44, out.string());
  return 0;
}
