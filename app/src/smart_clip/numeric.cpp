#include "smart_clip/numeric.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "smart_clip/tuning.hpp"

namespace smart_clip {

namespace {
int64_t total_order_key(double x) {
  int64_t bits = std::bit_cast<int64_t>(x);
  // Flip every bit but the sign for negatives so that signed integer order is total order.
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}
}  // namespace

int total_order_compare(double a, double b) {
  int64_t ka = total_order_key(a), kb = total_order_key(b);
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

double sorted_quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0.0;
  if (!(q >= 0)) q = 0;  // NaN behaves as 0
  if (q > 1) q = 1;
  double k = std::round(q * static_cast<double>(sorted.size() - 1));
  size_t index = static_cast<size_t>(k);
  if (index >= sorted.size()) index = sorted.size() - 1;
  return sorted[index];
}

double percentile(const std::vector<double>& values, double q) {
  if (values.empty()) return 0.0;
  std::vector<double> copy = values;
  std::stable_sort(copy.begin(), copy.end(), total_less);
  return sorted_quantile(copy, q);
}

double round_to(double x, int decimals) {
  double scale = std::pow(10.0, decimals);
  return std::round(x * scale) / scale;
}

double audio_gate(double reliability) { return clamp01((clamp01(reliability) - kAudioGateFloor) / kAudioGateSpan); }

double clamp_range(double x, double lo, double hi) {
  if (x < lo) return lo;
  if (x > hi) return hi;
  return x;
}

std::map<uint64_t, std::vector<size_t>> session_groups(const std::vector<SignalWindow>& windows, size_t limit) {
  std::map<uint64_t, std::vector<size_t>> groups;
  size_t n = std::min(windows.size(), limit);
  for (size_t i = 0; i < n; ++i) groups[windows[i].session_index].push_back(i);
  return groups;
}

std::optional<double> json_number(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return static_cast<double>(value.get<uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<int64_t>());
  if (value.is_number_float()) return value.get<double>();
  return std::nullopt;
}

std::optional<double> json_number_at(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return json_number(*it);
}

std::optional<double> signal_number(const nlohmann::json& candidate, std::string_view key) {
  if (!candidate.is_object()) return std::nullopt;
  auto it = candidate.find("signals");
  if (it == candidate.end()) return std::nullopt;
  return json_number_at(*it, key);
}

std::optional<uint64_t> json_unsigned_at(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

}  // namespace smart_clip
