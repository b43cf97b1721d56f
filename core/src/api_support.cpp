#include "api_support.hpp"

namespace kestrova::internal {
namespace {

void append_hex_little_endian(std::string& out, uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    auto byte = static_cast<unsigned>((value >> (8 * i)) & 0xff);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
  }
}

}  // namespace

std::string city_hash_state_key(std::string_view text) {
  std::string salted(text);
  salted += "#kestrova";
  uint64_t a = city_hash64_v1(text.data(), text.size());
  uint64_t b = city_hash64_v1(salted.data(), salted.size());
  std::string out;
  out.reserve(64);
  append_hex_little_endian(out, a);
  out.append(16, '0');
  append_hex_little_endian(out, b);
  out.append(16, '0');
  return out;
}

std::string join_url(std::string_view base, std::string_view path) {
  if (base.empty()) return std::string(path);
  if (path.empty()) return std::string(base);
  std::string out(base);
  if (base.back() == '/' && path.front() == '/') path.remove_prefix(1);
  out += path;
  return out;
}

void report_progress(kt_progress_fn progress, void* context, double fraction, const char* stage) {
  if (progress) progress(fraction, stage, context);
}

}  // namespace kestrova::internal
