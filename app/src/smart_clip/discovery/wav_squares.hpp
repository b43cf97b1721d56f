#pragma once
// Exact sums of squared samples over any range of the analysis WAV without holding the audio
// in memory: 64-bit integer checkpoints every block, and a small cache of decoded blocks.
// A 3-hour file needs about 350 KB of checkpoints instead of gigabytes of prefix sums.
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"

namespace smart_clip::discovery {

class WavSquares {
 public:
  enum class OpenStatus { Ok, NoAudio };
  // Opens and checks the file. NoAudio: missing, unreadable or without samples. An error
  // (invalid input): the file is there but is not canonical 16 kHz mono 16-bit PCM.
  static std::expected<std::unique_ptr<WavSquares>, common::Error> open(const std::string& path, OpenStatus* status);
  ~WavSquares();

  uint64_t sample_count() const { return samples_; }
  // Σ x² over samples [a, b); a ≤ b ≤ sample_count().
  uint64_t sum_of_squares(uint64_t a, uint64_t b);

 private:
  WavSquares() = default;
  uint64_t prefix(uint64_t k);
  const std::vector<uint64_t>& block(uint64_t index);

  static constexpr uint64_t kBlock = 4096;
  static constexpr size_t kCachedBlocks = 64;
  int fd_ = -1;
  uint64_t samples_ = 0;
  std::vector<uint64_t> checkpoints_;  // Σ x² before sample k × kBlock
  std::list<uint64_t> lru_;
  std::unordered_map<uint64_t, std::pair<std::vector<uint64_t>, std::list<uint64_t>::iterator>> cache_;
};

}  // namespace smart_clip::discovery
