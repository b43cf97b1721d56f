#pragma once
// The hash behind the front-end asset table's perfect-hash lookup. The table generator and the
// program must agree on it bit for bit, so it lives in one header with no dependencies.
#include <cstdint>
#include <string_view>

namespace desktop {

// 64-bit FNV-1a over the seed's bytes and then the key, finished with a 64-bit mixer.
inline uint64_t key_hash(uint32_t seed, std::string_view key) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (int i = 0; i < 4; ++i) {
    h ^= (seed >> (8 * i)) & 0xff;
    h *= 0x100000001b3ULL;
  }
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

}  // namespace desktop
