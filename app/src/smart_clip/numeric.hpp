#pragma once
// Small numeric rules used throughout clip finding: the nearest-rank percentile, rounding
// half away from zero, clamping, the audio gate, the total order of doubles, the grouping of scan windows by
// session, and the tolerant reading of numbers out of candidate JSON.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "smart_clip/signal_types.hpp"

namespace smart_clip {

// Nearest-rank percentile: sorted copy (total order), index round(q × (n − 1)) with halves
// away from zero, q clamped to 0..1; an empty list gives 0.
double percentile(const std::vector<double>& values, double q);

// The value at index round(q × (n − 1)) of a list that is already sorted ascending.
double sorted_quantile(const std::vector<double>& sorted, double q);

// round(x × 10^decimals) / 10^decimals with halves away from zero.
double round_to(double x, int decimals);

inline double clamp01(double x) { return x < 0 ? 0 : (x > 1 ? 1 : x); }
// How far a session's audio counts, 0..1, by its reliability: nothing up to the gate's floor,
// rising to everything one span above it.
double audio_gate(double reliability);
// NaN-preserving clamp to [lo, hi] the way max/min of plain comparisons behave.
double clamp_range(double x, double lo, double hi);

// IEEE 754 total order: negative NaN < −∞ < … < −0 < +0 < … < +∞ < positive NaN.
int total_order_compare(double a, double b);
inline bool total_less(double a, double b) { return total_order_compare(a, b) < 0; }

// One ascending list of window positions per session index, positions below `limit` only.
std::map<uint64_t, std::vector<size_t>> session_groups(const std::vector<SignalWindow>& windows, size_t limit);

// A JSON number (unsigned, negative integer or float) as a double; anything else is absent.
std::optional<double> json_number(const nlohmann::json& value);
// `key` of an object as a number; absent when `object` is not an object or the key is missing.
std::optional<double> json_number_at(const nlohmann::json& object, std::string_view key);
// `signals`.`key` as a number.
std::optional<double> signal_number(const nlohmann::json& candidate, std::string_view key);
// The `session_index` of a candidate when it is an unsigned JSON integer.
std::optional<uint64_t> json_unsigned_at(const nlohmann::json& object, std::string_view key);

}  // namespace smart_clip
