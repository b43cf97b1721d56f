// CityHash64 as first published (release 1.0). Resumable state files are named by it, so
// the values must never change.
#include <cstring>
#include <utility>

#include "api_support.hpp"

namespace kestrova::internal {
namespace {

constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t k3 = 0xc949d7c7509e6557ULL;
constexpr uint64_t kMul = 0x9ddfea08eb382d69ULL;

uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian host
}
uint64_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t rotr(uint64_t v, int s) { return s == 0 ? v : ((v >> s) | (v << (64 - s))); }
uint64_t rotr_nonzero(uint64_t v, size_t s) { return (v >> s) | (v << (64 - s)); }
uint64_t shift_mix(uint64_t v) { return v ^ (v >> 47); }

uint64_t mix128(uint64_t low, uint64_t high) {
  uint64_t a = (low ^ high) * kMul;
  a ^= a >> 47;
  uint64_t b = (high ^ a) * kMul;
  b ^= b >> 47;
  return b * kMul;
}

uint64_t hash_up_to_16(const char* s, size_t len) {
  if (len > 8) {
    uint64_t a = load64(s);
    uint64_t b = load64(s + len - 8);
    return mix128(a, rotr_nonzero(b + len, len)) ^ b;
  }
  if (len >= 4) {
    uint64_t a = load32(s);
    return mix128(len + (a << 3), load32(s + len - 4));
  }
  if (len > 0) {
    auto a = static_cast<uint8_t>(s[0]);
    auto b = static_cast<uint8_t>(s[len >> 1]);
    auto c = static_cast<uint8_t>(s[len - 1]);
    uint32_t y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
    uint32_t z = static_cast<uint32_t>(len) + (static_cast<uint32_t>(c) << 2);
    return shift_mix(y * k2 ^ z * k3) * k2;
  }
  return k2;
}

uint64_t hash_17_to_32(const char* s, size_t len) {
  uint64_t a = load64(s) * k1;
  uint64_t b = load64(s + 8);
  uint64_t c = load64(s + len - 8) * k2;
  uint64_t d = load64(s + len - 16) * k0;
  return mix128(rotr(a - b, 43) + rotr(c, 30) + d, a + rotr(b ^ k3, 20) - c + len);
}

std::pair<uint64_t, uint64_t> weak32(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a, uint64_t b) {
  a += w;
  b = rotr(b + a + z, 21);
  uint64_t c = a;
  a += x;
  a += y;
  b += rotr(a, 44);
  return {a + z, b + c};
}

std::pair<uint64_t, uint64_t> weak32(const char* s, uint64_t a, uint64_t b) {
  return weak32(load64(s), load64(s + 8), load64(s + 16), load64(s + 24), a, b);
}

uint64_t hash_33_to_64(const char* s, size_t len) {
  uint64_t z = load64(s + 24);
  uint64_t a = load64(s) + (len + load64(s + len - 16)) * k0;
  uint64_t b = rotr(a + z, 52);
  uint64_t c = rotr(a, 37);
  a += load64(s + 8);
  c += rotr(a, 7);
  a += load64(s + 16);
  uint64_t vf = a + z;
  uint64_t vs = b + rotr(a, 31) + c;
  a = load64(s + 16) + load64(s + len - 32);
  z = load64(s + len - 8);
  b = rotr(a + z, 52);
  c = rotr(a, 37);
  a += load64(s + len - 24);
  c += rotr(a, 7);
  a += load64(s + len - 16);
  uint64_t wf = a + z;
  uint64_t ws = b + rotr(a, 31) + c;
  uint64_t r = shift_mix((vf + ws) * k2 + (wf + vs) * k0);
  return shift_mix(r * k0 + vs) * k2;
}

}  // namespace

uint64_t city_hash64_v1(const char* s, size_t len) {
  if (len <= 16) return hash_up_to_16(s, len);
  if (len <= 32) return hash_17_to_32(s, len);
  if (len <= 64) return hash_33_to_64(s, len);

  uint64_t x = load64(s + len - 40);
  uint64_t y = load64(s + len - 16) + load64(s + len - 56);
  uint64_t z = mix128(load64(s + len - 48) + len, load64(s + len - 24));
  auto v = weak32(s + len - 64, len, z);
  auto w = weak32(s + len - 32, y + k1, x);
  x = x * k1 + load64(s);

  len = (len - 1) & ~static_cast<size_t>(63);
  do {
    x = rotr(x + y + v.first + load64(s + 8), 37) * k1;
    y = rotr(y + v.second + load64(s + 48), 42) * k1;
    x ^= w.second;
    y += v.first + load64(s + 40);
    z = rotr(z + w.first, 33) * k1;
    v = weak32(s, v.second * k1, x + w.first);
    w = weak32(s + 32, z + w.second, y + load64(s + 16));
    std::swap(z, x);
    s += 64;
    len -= 64;
  } while (len != 0);
  return mix128(mix128(v.first, w.first) + shift_mix(y) * k1 + z, mix128(v.second, w.second) + x);
}

}  // namespace kestrova::internal
