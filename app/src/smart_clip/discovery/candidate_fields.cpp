#include "smart_clip/discovery/candidate_fields.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "smart_clip/numeric.hpp"
#include "smart_clip/tuning.hpp"

namespace smart_clip {

double candidate_start(const nlohmann::json& c) { return json_number_at(c, "start_sec").value_or(0); }
double candidate_end(const nlohmann::json& c) { return json_number_at(c, "end_sec").value_or(candidate_start(c)); }
double candidate_score(const nlohmann::json& c) { return json_number_at(c, "score").value_or(0); }

double candidate_anchor(const nlohmann::json& c) {
  if (auto a = signal_number(c, "anchor_sec")) return *a;
  return (candidate_start(c) + candidate_end(c)) / 2;
}

double candidate_metric(const nlohmann::json& c, std::string_view key) {
  if (key == "score") return candidate_score(c);
  return signal_number(c, key).value_or(0);
}

double candidate_peak_start(const nlohmann::json& c) {
  return signal_number(c, "peak_start_sec").value_or(candidate_anchor(c));
}
double candidate_peak_end(const nlohmann::json& c) {
  return signal_number(c, "peak_end_sec").value_or(candidate_anchor(c));
}
double candidate_base_window(const nlohmann::json& c) {
  auto w = signal_number(c, "base_window_seconds");
  if (!w) return tuning::kDefaultBaseWindowSeconds;
  return std::max(*w, tuning::kMinimumWindowSeconds);
}

std::vector<double> candidate_peak_anchors(const nlohmann::json& c) {
  std::vector<double> out;
  if (c.is_object()) {
    auto s = c.find("signals");
    if (s != c.end() && s->is_object()) {
      auto a = s->find("peak_anchors_sec");
      if (a != s->end() && a->is_array()) {
        for (const auto& v : *a)
          if (auto x = json_number(v)) out.push_back(*x);
      }
    }
  }
  if (out.empty()) out.push_back(candidate_anchor(c));
  return out;
}

double candidate_strongest_peak(const nlohmann::json& c) {
  if (auto p = signal_number(c, "strongest_peak_sec"); p && std::isfinite(*p)) return *p;
  const double anchor = candidate_anchor(c);
  double nearest = anchor;
  double distance = INFINITY;
  for (double a : candidate_peak_anchors(c)) {
    if (std::fabs(a - anchor) < distance) {
      distance = std::fabs(a - anchor);
      nearest = a;
    }
  }
  return nearest;
}

std::set<std::string> candidate_signal_types(const nlohmann::json& c) {
  std::set<std::string> out;
  if (!c.is_object()) return out;
  auto s = c.find("signals");
  if (s == c.end() || !s->is_object()) return out;
  auto v = s->find("event_cluster_signal_types");
  if (v == s->end()) v = s->find("point_signal_types");
  if (v == s->end() || !v->is_array()) return out;
  for (const auto& t : *v)
    if (t.is_string()) out.insert(t.get<std::string>());
  return out;
}

nlohmann::json& signals_of(nlohmann::json& candidate) {
  nlohmann::json& s = candidate["signals"];
  if (!s.is_object()) s = nlohmann::json::object();
  return s;
}

}  // namespace smart_clip
