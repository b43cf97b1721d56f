#include "smart_clip/precision/precision_payload.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "smart_clip/numeric.hpp"
#include "smart_clip/understanding/understanding_io.hpp"
#include "smart_clip/understanding/visual_regions.hpp"

namespace smart_clip::precision {

using nlohmann::json;

namespace {

constexpr double kConfidentEnough = 0.7;

uint64_t unsigned_or(const json& object, const char* key, uint64_t fallback) {
  return json_unsigned_at(object, key).value_or(fallback);
}

// A JSON number as whole milliseconds: integers as they are, fractions rounded half away
// from zero, negatives 0, beyond the range saturated.
uint64_t ms_value(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return v.get<int64_t>() < 0 ? 0 : v.get<uint64_t>();
  double d = std::round(v.get<double>());
  if (!(d > 0)) return 0;
  if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}

std::optional<double> number_at(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The number under `key` (0 when missing), clamped to 0..1 and rounded to 4 decimals.
double unit_value(const json& object, const char* key) {
  double v = number_at(object, key).value_or(0);
  if (std::isnan(v)) v = 0;
  return round_to(clamp01(v), 4);
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_true(const json& object, const char* key) {
  const json* v = member(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

struct ClipBounds {
  uint64_t start = 0;
  uint64_t end = 0;
};

ClipBounds clip_bounds(const json& clip) {
  ClipBounds b;
  b.start = unsigned_or(clip, "source_start_ms", 0);
  b.end = unsigned_or(clip, "source_end_ms", b.start);
  // A clip that ends before it starts is treated as empty at its start.
  b.end = std::max(b.end, b.start);
  return b;
}

struct Window {
  uint64_t start = 0;
  uint64_t end = 0;
};

std::optional<Window> clamp_window(const json& item, ClipBounds clip) {
  const json* s = member(item, "source_start_ms");
  const json* e = member(item, "source_end_ms");
  if (!s || !e || !s->is_number() || !e->is_number()) return std::nullopt;
  Window w;
  w.start = std::clamp(ms_value(*s), clip.start, clip.end);
  w.end = std::clamp(ms_value(*e), w.start, clip.end);
  if (w.end <= w.start) return std::nullopt;
  return w;
}

void set_times(json& out, Window w, ClipBounds clip) {
  out["source_start_ms"] = w.start;
  out["source_end_ms"] = w.end;
  out["local_start_ms"] = w.start - clip.start;
  out["local_end_ms"] = w.end - clip.start;
}

json normalized_key_moment(const json& moment, ClipBounds clip) {
  const json* time = member(moment, "source_time_ms");
  uint64_t t = time && time->is_number() ? ms_value(*time) : 0;
  if (t < clip.start || t > clip.end) return nullptr;
  auto confidence = number_at(moment, "confidence");
  if (!confidence || !(*confidence >= kConfidentEnough)) return nullptr;
  const json* type = member(moment, "type");
  const json* label = member(moment, "label");
  const json* evidence = member(moment, "evidence");
  json out = json::object();
  out["type"] = type && type->is_string() ? *type : json("key_moment");
  out["source_time_ms"] = t;
  out["local_time_ms"] = t - clip.start;
  out["confidence"] = unit_value(moment, "confidence");
  out["label"] = label && label->is_string() ? *label : (type && type->is_string() ? *type : json("Key moment"));
  out["evidence"] = evidence && evidence->is_array() ? *evidence : json::array();
  if (const json* box = member(moment, "bbox"))
    if (auto normalized = smart_clip::understanding::normalize_bbox(*box)) out["bbox"] = *normalized;
  return out;
}

json normalized_beats(const json* beats, ClipBounds clip) {
  json out = json::array();
  if (!beats || !beats->is_array()) return out;
  uint64_t running_end = clip.start;
  uint64_t position = 0;
  for (const json& beat : *beats) {
    ++position;
    auto window = clamp_window(beat, clip);
    if (!window) continue;
    window->start = std::max(window->start, running_end);
    if (window->end <= window->start) continue;
    running_end = window->end;
    json item = beat;
    item["beat_id"] = "beat-" + smart_clip::understanding::item_number(position);
    set_times(item, *window, clip);
    const json* role = member(beat, "role");
    std::string role_text = role && role->is_string() ? role->get<std::string>() : "context";
    std::string lowered = common::text::to_lower_ascii(role_text);
    const bool known = lowered == "setup" || lowered == "action" || lowered == "payoff" || lowered == "reaction";
    item["role"] = known ? lowered : std::string("context");
    const json* label = member(beat, "label");
    std::string label_text = label && label->is_string() ? label->get<std::string>() : role_text;
    item["label"] = label_text.empty() ? std::string("beat") : label_text;
    item["confidence"] = unit_value(beat, "confidence");
    out.push_back(std::move(item));
  }
  return out;
}

// Motion or reaction windows: clamped, given defaults, ordered by start (stable).
json normalized_windows(const json* items, ClipBounds clip, const char* text_key, const char* text_default,
                        bool with_intensity) {
  json out = json::array();
  if (!items || !items->is_array()) return out;
  for (const json& item : *items) {
    auto window = clamp_window(item, clip);
    if (!window) continue;
    json copy = item;
    set_times(copy, *window, clip);
    copy["confidence"] = unit_value(item, "confidence");
    if (with_intensity) copy["intensity"] = unit_value(item, "intensity");
    const json* text = member(item, text_key);
    copy[text_key] = text && text->is_string() ? *text : json(text_default);
    out.push_back(std::move(copy));
  }
  std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) {
    return unsigned_or(a, "source_start_ms", 0) < unsigned_or(b, "source_start_ms", 0);
  });
  return out;
}

// The stretches of the clip in which the samples show the chosen region: runs of neighbouring
// samples (in time order) whose own region agrees with it. A stretch reaches halfway to the
// samples on either side of it, and to the clip's bounds at its ends; one that holds every
// sample is the whole clip.
std::vector<ClipBounds> facecam_stretches(const std::vector<const json*>& samples, const json& chosen,
                                          ClipBounds clip) {
  std::vector<std::pair<uint64_t, bool>> shown;  // per sample: its time, whether it shows the region
  for (const json* entry : samples) {
    const json& sample = *entry;
    const json* facecam = member(sample, "facecam");
    auto region = facecam ? smart_clip::understanding::normalize_single_region(*facecam, clip.start, clip.end)
                          : std::vector<json>{};
    const bool agrees = !region.empty() && smart_clip::understanding::visual_region_iou(region.front(), chosen) >= 0.5;
    shown.emplace_back(unsigned_or(sample, "source_time_ms", clip.start), agrees);
  }
  std::stable_sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ClipBounds> stretches;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (!shown[i].second) continue;
    size_t last = i;
    while (last + 1 < shown.size() && shown[last + 1].second) ++last;
    const uint64_t start = i == 0 ? clip.start : shown[i - 1].first + (shown[i].first - shown[i - 1].first) / 2;
    const uint64_t end =
        last + 1 == shown.size() ? clip.end : shown[last].first + (shown[last + 1].first - shown[last].first) / 2;
    stretches.push_back({std::max(start, clip.start), std::min(end, clip.end)});
    i = last;
  }
  return stretches;
}

// The facecam region that most samples agree on, or nothing when fewer than a majority do. It is
// given once per stretch of the clip in which the samples show it (see facecam_stretches; the
// frames the face step took between samples where the face moved, `edges`, place the stretches'
// ends more closely), so that a face that moves during the clip has its region only where it is.
json facecam_consensus(const json& samples, const json* edges, ClipBounds clip) {
  const size_t n = samples.size();
  std::vector<json> regions;
  for (const json& sample : samples) {
    const json* facecam = member(sample, "facecam");
    if (!facecam) continue;
    auto region = smart_clip::understanding::normalize_single_region(*facecam, clip.start, clip.end);
    if (!region.empty()) regions.push_back(std::move(region.front()));
  }
  if (regions.empty()) return json::array();
  size_t best = 0, best_support = 0;
  double best_overlap = 0, best_confidence = 0;
  for (size_t i = 0; i < regions.size(); ++i) {
    size_t support = 0;
    double overlap = 0;
    for (const json& other : regions) {
      double iou = smart_clip::understanding::visual_region_iou(regions[i], other);
      if (iou >= 0.5) {
        ++support;
        overlap += iou;
      }
    }
    double confidence = number_at(regions[i], "confidence").value_or(0);
    bool better =
        i == 0 || support > best_support ||
        (support == best_support &&
         (total_order_compare(overlap, best_overlap) > 0 ||
          (total_order_compare(overlap, best_overlap) == 0 && total_order_compare(confidence, best_confidence) >= 0)));
    if (better) {
      best = i;
      best_support = support;
      best_overlap = overlap;
      best_confidence = confidence;
    }
  }
  if (best_support <= n / 2) return json::array();
  json region = regions[best];
  region["sample_support"] = best_support;
  region["sample_count"] = n;
  std::vector<const json*> seen;
  for (const json& sample : samples) seen.push_back(&sample);
  if (edges && edges->is_array())
    for (const json& edge : *edges) seen.push_back(&edge);
  json stretches = json::array();
  for (const ClipBounds& stretch : facecam_stretches(seen, region, clip)) {
    json copy = region;
    copy["source_start_ms"] = stretch.start;
    copy["source_end_ms"] = stretch.end;
    stretches.push_back(std::move(copy));
  }
  return stretches;
}

json region_list(const json& value, ClipBounds clip) {
  json out = json::array();
  for (auto& region : smart_clip::understanding::normalize_single_region(value, clip.start, clip.end))
    out.push_back(std::move(region));
  return out;
}

std::string cut_scalars(std::string_view text, size_t limit) {
  size_t i = 0, count = 0;
  while (i < text.size() && count < limit) {
    i += common::text::decode_utf8_at(text, i).second;
    ++count;
  }
  return std::string(text.substr(0, i));
}

// ---- application ----

struct RequestableField {
  const char* name;
  const char* coverage;
  const char* checked;
};
constexpr RequestableField kFields[] = {
    {"share_copy", "share_copy", "share_copy"},
    {"key_moment", "key_moment", "key_moment_checked"},
    {"beats", "beats", "beats_checked"},
    {"facecam", "facecam", "facecam_checked"},
    {"gameplay_region", "gameplay_region", "gameplay_checked"},
    {"target_roi", "target_roi", "target_checked"},
    {"motion_profile", "motion_profile", "motion_checked"},
    {"reaction_windows", "reaction_windows", "reaction_checked"},
};
// Region field → entry of `visual_regions`.
constexpr std::pair<const char*, const char*> kRegionEntries[] = {
    {"facecam", "facecam"}, {"gameplay_region", "gameplay"}, {"target_roi", "target"}};

const RequestableField* find_field(std::string_view name) {
  for (const auto& f : kFields)
    if (name == f.name) return &f;
  return nullptr;
}

bool non_empty_array(const json* v) { return v && v->is_array() && !v->empty(); }

bool has_confident_region(const json& clip, const char* entry) {
  const json* regions = member(clip, "visual_regions");
  const json* list = regions ? member(*regions, entry) : nullptr;
  if (!list || !list->is_array()) return false;
  for (const json& region : *list) {
    const json* box = member(region, "bbox");
    auto confidence = number_at(region, "confidence");
    if (box && box->is_object() && confidence && *confidence >= kConfidentEnough) return true;
  }
  return false;
}

bool region_entry_present(const json& clip, const char* entry) {
  const json* regions = member(clip, "visual_regions");
  return regions && non_empty_array(member(*regions, entry));
}

bool motion_profile_holds(const json& clip) {
  const json* profile = member(clip, "motion_profile");
  if (!non_empty_array(profile)) return false;
  for (const json& item : *profile) {
    if (!(unsigned_or(item, "source_end_ms", 0) > unsigned_or(item, "source_start_ms", 0))) return false;
    if (!number_at(item, "intensity")) return false;
  }
  return true;
}

bool key_moment_confident(const json& clip) {
  const json* moment = member(clip, "key_moment");
  if (!moment || !moment->is_object()) return false;
  auto confidence = number_at(*moment, "confidence");
  return confidence && *confidence >= kConfidentEnough;
}

bool requested(const json& fields, std::string_view name) {
  for (const json& f : fields)
    if (f.is_string() && f.get_ref<const std::string&>() == name) return true;
  return false;
}

}  // namespace

void sort_unique_diagnostics(json& diagnostics) {
  if (!diagnostics.is_array() || diagnostics.size() < 2) return;
  auto text_of = [](const json& v) -> std::string_view {
    return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
  };
  std::vector<json> items(diagnostics.begin(), diagnostics.end());
  std::stable_sort(items.begin(), items.end(), [&](const json& a, const json& b) { return text_of(a) < text_of(b); });
  items.erase(std::unique(items.begin(), items.end()), items.end());
  diagnostics = json(std::move(items));
}

std::optional<json> normalize_share_copy(const json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  const json* title = member(*value, "title");
  const json* description = member(*value, "description");
  if (!title || !title->is_string() || !description || !description->is_string()) return std::nullopt;
  std::string t = cut_scalars(common::text::trim_white_space(title->get_ref<const std::string&>()), 100);
  std::string d = cut_scalars(common::text::trim_white_space(description->get_ref<const std::string&>()), 1000);
  if (t.empty() || d.empty()) return std::nullopt;
  std::vector<std::string> tags;
  if (const json* hashtags = member(*value, "hashtags"); hashtags && hashtags->is_array()) {
    for (const json& tag : *hashtags) {
      if (!tag.is_string()) continue;
      std::string trimmed(common::text::trim_white_space(tag.get_ref<const std::string&>()));
      if (trimmed.empty()) continue;
      if (trimmed.front() != '#') trimmed.insert(trimmed.begin(), '#');
      tags.push_back(std::move(trimmed));
    }
  }
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  if (tags.size() > 5) tags.resize(5);
  return json{{"title", t}, {"description", d}, {"hashtags", tags}};
}

void normalize_precision_payload(json& payload, const json& clip) {
  const ClipBounds bounds = clip_bounds(clip);

  if (auto it = payload.find("key_moment"); it != payload.end() && it->is_object())
    *it = normalized_key_moment(*it, bounds);

  payload["beats"] = normalized_beats(member(payload, "beats"), bounds);
  payload["motion_profile"] = normalized_windows(member(payload, "motion_profile"), bounds, "direction", "mixed", true);
  payload["reaction_windows"] =
      normalized_windows(member(payload, "reaction_windows"), bounds, "kind", "gameplay", false);

  json layout = json::object();
  if (const json* v = member(payload, "visual_layout"))
    layout = *v;
  else if (const json* r = member(payload, "visual_regions"))
    layout = *r;
  const json facecam =
      smart_clip::understanding::precision_layout_value(layout, smart_clip::understanding::kFacecamLayoutKeys);
  const json gameplay =
      smart_clip::understanding::precision_layout_value(layout, smart_clip::understanding::kGameplayLayoutKeys);
  const json targets =
      smart_clip::understanding::precision_layout_value(layout, smart_clip::understanding::kTargetLayoutKeys);
  std::vector<json> target_candidates;
  if (targets.is_array())
    target_candidates.assign(targets.begin(), targets.end());
  else if (targets.is_object())
    target_candidates.push_back(targets);

  const json* samples = member(payload, "facecam_samples");
  json facecam_list = samples && samples->is_array()
                          ? facecam_consensus(*samples, member(payload, "facecam_edge_samples"), bounds)
                          : region_list(facecam, bounds);
  json target_list = json::array();
  for (const json& candidate : target_candidates)
    for (auto& region : smart_clip::understanding::normalize_single_region(candidate, bounds.start, bounds.end))
      target_list.push_back(region);
  payload["visual_regions"] =
      json{{"facecam", std::move(facecam_list)}, {"gameplay", region_list(gameplay, bounds)}, {"target", target_list}};

  const bool full_samples = samples && samples->is_array() && samples->size() == 5;
  payload["checks"] = json{
      {"key_moment_checked", payload.contains("key_moment")},
      {"beats_checked", is_true(payload, "beats_checked")},
      {"facecam_checked", full_samples || is_true(layout, "facecam_checked") || facecam.is_object()},
      {"gameplay_checked", is_true(layout, "gameplay_checked") || gameplay.is_object()},
      {"target_checked", is_true(layout, "target_checked") || !target_candidates.empty()},
      {"motion_checked", is_true(payload, "motion_checked")},
      {"reaction_checked", is_true(payload, "reaction_checked")},
  };

  if (auto copy = normalize_share_copy(member(payload, "share_copy")))
    payload["share_copy"] = std::move(*copy);
  else
    payload.erase("share_copy");
  for (const char* key : {"visual_layout", "beats_checked", "motion_checked", "reaction_checked"}) payload.erase(key);
}

bool has_reliable_precision_beats(const json& clip) {
  const json* beats = member(clip, "beats");
  if (!beats || !beats->is_array() || beats->size() < 2) return false;
  for (const json& beat : *beats) {
    if (!(unsigned_or(beat, "source_end_ms", 0) > unsigned_or(beat, "source_start_ms", 0))) return false;
    auto confidence = number_at(beat, "confidence");
    if (!confidence || !(*confidence >= kConfidentEnough)) return false;
  }
  return true;
}

std::vector<std::string> precision_evidence_gaps(const json& clip) {
  static const json kNoCoverage = json::object();
  const json* found = member(clip, "evidence_coverage");
  const json& coverage = found && found->is_object() ? *found : kNoCoverage;
  std::vector<std::string> gaps;
  if (!normalize_share_copy(member(clip, "share_copy"))) gaps.push_back("share_copy");
  if (!key_moment_confident(clip) && !is_true(coverage, "key_moment_checked")) gaps.push_back("key_moment");
  if (!has_reliable_precision_beats(clip) && !is_true(coverage, "beats_checked")) gaps.push_back("beats");
  for (const auto& [field, entry] : kRegionEntries)
    if (!has_confident_region(clip, entry) && !is_true(coverage, find_field(field)->checked)) gaps.push_back(field);
  if (!motion_profile_holds(clip) && !is_true(coverage, "motion_checked")) gaps.push_back("motion_profile");
  if (!non_empty_array(member(clip, "reaction_windows")) && !is_true(coverage, "reaction_checked"))
    gaps.push_back("reaction_windows");
  return gaps;
}

namespace {

// The fields the request asked for, taken from the result into the clip.
void take_requested_fields(json& clip, const json& result, const json& fields) {
  if (requested(fields, "share_copy"))
    if (auto copy = normalize_share_copy(member(result, "share_copy"))) {
      clip["title"] = (*copy)["title"];
      clip["summary"] = (*copy)["description"];
      clip["share_copy"] = std::move(*copy);
    }
  if (const json* moment = member(result, "key_moment");
      requested(fields, "key_moment") && moment && moment->is_object())
    clip["key_moment"] = *moment;
  if (const json* beats = member(result, "beats"); requested(fields, "beats") && beats && beats->is_array())
    clip["beats"] = *beats;
  const json* result_regions = member(result, "visual_regions");
  for (const auto& [field, entry] : kRegionEntries) {
    if (!requested(fields, field)) continue;
    if (!clip["visual_regions"].is_object()) clip["visual_regions"] = json::object();
    const json* list = result_regions ? member(*result_regions, entry) : nullptr;
    clip["visual_regions"][entry] = list && list->is_array() ? *list : json::array();
  }
  for (const char* key : {"motion_profile", "reaction_windows"})
    if (requested(fields, key)) {
      const json* value = member(result, key);
      clip[key] = value ? *value : json::array();
    }
}

// The clip's evidence coverage: the result's checks, then what the clip now holds.
json& update_evidence_coverage(json& clip, const json& result) {
  if (!clip["evidence_coverage"].is_object()) clip["evidence_coverage"] = json::object();
  json& coverage = clip["evidence_coverage"];
  if (const json* checks = member(result, "checks"); checks && checks->is_object())
    for (const auto& [key, value] : checks->items()) coverage[key] = value.is_boolean() && value.get<bool>();

  coverage["key_moment"] = member(clip, "key_moment") && clip["key_moment"].is_object();
  coverage["beats"] = has_reliable_precision_beats(clip);
  bool any_region = false;
  for (const auto& [field, entry] : kRegionEntries) {
    bool present = region_entry_present(clip, entry);
    coverage[field] = present;
    any_region = any_region || present;
  }
  coverage["visual_regions"] = any_region;
  coverage["motion_profile"] = non_empty_array(member(clip, "motion_profile"));
  coverage["reaction_windows"] = non_empty_array(member(clip, "reaction_windows"));
  coverage["precision_analysis"] = true;
  coverage["share_copy"] = normalize_share_copy(member(clip, "share_copy")).has_value();
  return coverage;
}

// The requested fields that the coverage now counts as checked, in request order.
std::vector<std::string> checked_fields(const json& fields, const json& coverage) {
  std::vector<std::string> checked;
  for (const json& f : fields) {
    if (!f.is_string()) continue;
    const RequestableField* known = find_field(f.get_ref<const std::string&>());
    if (known && is_true(coverage, known->checked)) checked.push_back(known->name);
  }
  return checked;
}

// The clip's diagnostics after a precision result: earlier failures and what this result
// answered are dropped; a checked field still without coverage is named absent (beats present
// but unreliable as insufficient evidence); an incomplete response names itself and the
// fields it left open.
class PrecisionDiagnostics {
 public:
  PrecisionDiagnostics(const json& fields, const std::vector<std::string>& checked, const json& coverage)
      : fields_(fields), checked_(checked), coverage_(coverage) {}

  json after(const json& clip, const json& result) const {
    json diagnostics = json::array();
    if (const json* old = member(clip, "diagnostics"); old && old->is_array())
      for (const json& entry : *old)
        if (!entry.is_string() || !answered(entry.get<std::string>())) diagnostics.push_back(entry);
    for (const json& f : fields_) {
      if (!f.is_string()) continue;
      const std::string& name = f.get_ref<const std::string&>();
      if (std::find(checked_.begin(), checked_.end(), name) == checked_.end()) continue;
      if (is_true(coverage_, find_field(name)->coverage)) continue;
      if (name == "beats" && non_empty_array(member(clip, "beats")))
        diagnostics.push_back("beats_checked_insufficient_evidence");
      else
        diagnostics.push_back(name + "_checked_absent");
    }
    sort_unique_diagnostics(diagnostics);
    if (const json* status = member(result, "status"); status && *status == "incomplete_response") {
      diagnostics.push_back("precision_incomplete_response");
      if (const json* open = member(result, "unresolved_fields"); open && open->is_array())
        for (const json& f : *open) diagnostics.push_back(f);
      sort_unique_diagnostics(diagnostics);
    }
    return diagnostics;
  }

 private:
  // Whether an earlier diagnostic no longer holds once this result is applied.
  bool answered(const std::string& entry) const {
    if (entry == "precision_analysis_failed" || entry == "precision_incomplete_response") return true;
    if (entry == "visual_regions_unavailable" && is_true(coverage_, "visual_regions")) return true;
    for (const json& f : fields_) {
      if (!f.is_string()) continue;
      const std::string& name = f.get_ref<const std::string&>();
      if (entry == name + "_checked_absent" || entry == name + "_checked_insufficient_evidence") return true;
    }
    for (const auto& name : checked_)
      if (entry == name + "_unavailable") return true;
    return false;
  }

  const json& fields_;
  const std::vector<std::string>& checked_;
  const json& coverage_;
};

}  // namespace

void apply_precision_result(json& clip, const json& result) {
  if (!clip.is_object()) clip = json::object();
  const json* found = member(result, "requested_fields");
  const json fields = found && found->is_array() ? *found : json::array();
  if (!fields.empty()) take_requested_fields(clip, result, fields);
  const json& coverage = update_evidence_coverage(clip, result);
  const std::vector<std::string> checked = checked_fields(fields, coverage);
  json diagnostics = PrecisionDiagnostics(fields, checked, coverage).after(clip, result);
  clip["diagnostics"] = std::move(diagnostics);
  clip["precision"] = result;
}

}  // namespace smart_clip::precision
