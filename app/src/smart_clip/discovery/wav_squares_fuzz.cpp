// Fuzz target: the analysis WAV reader. The input is the file; when it opens, sums over a few
// ranges (whole file, blocks, single samples) are checked against a direct sum.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "fuzz_files.hpp"
#include "smart_clip/discovery/wav_squares.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz_file("audio.wav", data, size).string();
  smart_clip::discovery::WavSquares::OpenStatus status{};
  auto wav = smart_clip::discovery::WavSquares::open(path, &status);
  if (!wav || !*wav) return 0;
  smart_clip::discovery::WavSquares& w = **wav;
  const uint64_t n = w.sample_count();
  FUZZ_CHECK(size >= 44 && n == (size - 44) / 2, path);
  auto direct = [&](uint64_t a, uint64_t b) {
    uint64_t sum = 0;
    for (uint64_t i = a; i < b; ++i) {
      const int64_t x = static_cast<int16_t>(uint16_t(data[44 + 2 * i] | data[45 + 2 * i] << 8));
      sum += static_cast<uint64_t>(x * x);
    }
    return sum;
  };
  const uint64_t points[] = {0, 1, n / 3, n / 2, n > 0 ? n - 1 : 0, n, 4096 < n ? 4096 : n, 4097 < n ? 4097 : n};
  for (uint64_t a : points)
    for (uint64_t b : points)
      if (a <= b) FUZZ_CHECK(w.sum_of_squares(a, b) == direct(a, b), std::to_string(a) + ".." + std::to_string(b));
  return 0;
}
