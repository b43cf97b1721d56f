#include "smart_clip/discovery/candidate_records_codec.hpp"

#include <limits>

#include "smart_clip/numeric.hpp"

using common::json::Codec;
using common::json::Field;
using common::json::field;
using common::json::Node;
using common::json::Presence;
using common::json::RecordDefinition;
using smart_clip::discovery::PoolCandidate;
using smart_clip::discovery::PoolSignals;
using smart_clip::discovery::ProminenceSignals;

namespace {

// A number written as null when it is not finite, and read back from null as NaN.
template <class T>
Field<T> measure(std::string_view key, double T::*member) {
  Field<T> f;
  f.key = key;
  f.presence = Presence::Required;
  f.read = [member](const Node& n, T& out) {
    if (n.kind == Node::Kind::Null)
      out.*member = std::numeric_limits<double>::quiet_NaN();
    else
      Codec<double>::read(n, out.*member);
  };
  f.write = [member](const T& in) { return Codec<double>::write(in.*member); };
  return f;
}

// A number written as it is (the file writer turns one that is not finite into null), and read
// back from null as NaN.
template <class T>
Field<T> value(std::string_view key, double T::*member) {
  Field<T> f = measure(key, member);
  f.write = [member](const T& in) { return common::json::Json(in.*member); };
  return f;
}

// A member of the prominence signals: written only for prominence points; any of its keys
// makes a read candidate one.
Field<PoolSignals> prominence(Field<ProminenceSignals> inner) {
  Field<PoolSignals> f;
  f.key = inner.key;
  f.presence = Presence::Optional;
  f.read = [inner](const Node& n, PoolSignals& out) {
    if (!out.prominence) out.prominence.emplace();
    inner.read(n, *out.prominence);
  };
  f.write = [inner](const PoolSignals& in) { return inner.write(*in.prominence); };
  f.omit = [](const PoolSignals& in) { return !in.prominence; };
  return f;
}
Field<PoolSignals> prominence(std::string_view key, double ProminenceSignals::*member) {
  return prominence(measure(key, member));
}
Field<PoolSignals> prominence(std::string_view key, std::vector<double> ProminenceSignals::*member) {
  return prominence(common::json::field(key, member, Presence::Required));
}

// A value copied as it came.
template <class T>
Field<T> copied(std::string_view key, common::json::Value T::*member) {
  Field<T> f;
  f.key = key;
  f.presence = Presence::Required;
  f.read = [member](const Node& n, T& out) { out.*member = common::json::Value(common::json::to_json(n)); };
  f.write = [member](const T& in) { return (in.*member).get(); };
  return f;
}

}  // namespace

namespace {

// The window measures of a pool candidate's `signals`, in the order the pool file writes
// them, each with the activity measure it copies (an audio or a visual one).
struct PoolMeasure {
  std::string_view key;
  double PoolSignals::*member;
  double smart_clip::AudioActivity::*audio = nullptr;
  double smart_clip::VisualActivity::*visual = nullptr;
};
using A = smart_clip::AudioActivity;
using V = smart_clip::VisualActivity;
constexpr PoolMeasure kPoolMeasures[] = {
    {"audio_energy", &PoolSignals::audio_energy, &A::audio_energy},
    {"emotion_change", &PoolSignals::emotion_change, &A::audio_dynamics},
    {"audio_dynamics", &PoolSignals::audio_dynamics, &A::audio_dynamics},
    {"audio_burst", &PoolSignals::audio_burst, &A::audio_burst},
    {"audio_dynamic_range", &PoolSignals::audio_dynamic_range, &A::audio_dynamic_range},
    {"audio_delta", &PoolSignals::audio_delta, &A::audio_delta},
    {"audio_attack", &PoolSignals::audio_attack, &A::audio_attack},
    {"audio_activity", &PoolSignals::audio_activity, &A::audio_activity},
    {"visual_change", &PoolSignals::visual_change, nullptr, &V::visual_change},
    {"visual_motion", &PoolSignals::visual_motion, nullptr, &V::visual_motion},
    {"visual_dynamics", &PoolSignals::visual_dynamics, nullptr, &V::visual_dynamics},
    {"visual_local_motion", &PoolSignals::visual_local_motion, nullptr, &V::visual_local_motion},
    {"visual_global_motion", &PoolSignals::visual_global_motion, nullptr, &V::visual_global_motion},
    {"visual_motion_range", &PoolSignals::visual_motion_range, nullptr, &V::visual_motion_range},
    {"visual_motion_delta", &PoolSignals::visual_motion_delta, nullptr, &V::visual_motion_delta},
    {"visual_direction_change", &PoolSignals::visual_direction_change, nullptr, &V::visual_direction_change},
    {"visual_color_change", &PoolSignals::visual_color_change, nullptr, &V::visual_color_change},
    {"visual_color_burst", &PoolSignals::visual_color_burst, nullptr, &V::visual_color_burst},
    {"visual_saturation_change", &PoolSignals::visual_saturation_change, nullptr, &V::visual_saturation_change},
    {"visual_activity", &PoolSignals::visual_activity, nullptr, &V::visual_activity},
};
// A prominence point writes its two global motion measures right after the window's own.
constexpr std::string_view kProminenceMotionAfter = "visual_global_motion";

}  // namespace

PoolSignals smart_clip::discovery::pool_signals_of(const AudioActivity& audio, const VisualActivity& visual) {
  PoolSignals s;
  for (const PoolMeasure& m : kPoolMeasures) s.*m.member = m.audio ? audio.*m.audio : visual.*m.visual;
  return s;
}

const RecordDefinition<PoolSignals>& common::json::RecordDef<PoolSignals>::get() {
  using S = PoolSignals;
  using P = ProminenceSignals;
  static const RecordDefinition<S> def = [] {
    std::vector<Field<S>> fields;
    for (const PoolMeasure& m : kPoolMeasures) {
      fields.push_back(measure(m.key, m.member));
      if (m.key != kProminenceMotionAfter) continue;
      fields.push_back(prominence("visual_global_motion_consistency", &P::visual_global_motion_consistency));
      fields.push_back(prominence("visual_stable_global_motion", &P::visual_stable_global_motion));
    }
    // The rest of the signals: the prominence point's, with the anchor among them.
    fields.insert(fields.end(), {prominence("audio_activity_prominence", &P::audio_activity_prominence),
                                 prominence("audio_prominence", &P::audio_prominence),
                                 prominence("audio_reliability", &P::audio_reliability),
                                 prominence("audio_visual_prominence", &P::audio_visual_prominence),
                                 prominence("visual_activity_prominence", &P::visual_activity_prominence),
                                 prominence("visual_motion_prominence", &P::visual_motion_prominence),
                                 prominence("visual_acceleration_prominence", &P::visual_acceleration_prominence),
                                 prominence("visual_change_prominence", &P::visual_change_prominence),
                                 prominence("visual_effect_prominence", &P::visual_effect_prominence),
                                 prominence("visual_prominence", &P::visual_prominence),
                                 prominence("synchronized_prominence", &P::synchronized_prominence),
                                 measure("anchor_sec", &S::anchor_sec),
                                 common::json::field_omit_absent("anchor_score", &S::anchor_score),
                                 prominence("merged_peak_count", &P::merged_peak_count),
                                 prominence("peak_start_sec", &P::peak_start_sec),
                                 prominence("peak_end_sec", &P::peak_end_sec),
                                 prominence("peak_anchors_sec", &P::peak_anchors_sec),
                                 prominence("signal_window_seconds", &P::signal_window_seconds),
                                 prominence("signal_step_seconds", &P::signal_step_seconds),
                                 prominence("window_step_seconds", &P::window_step_seconds),
                                 prominence("base_window_seconds", &P::base_window_seconds),
                                 prominence("window_seconds", &P::window_seconds),
                                 prominence("session_start_sec", &P::session_start_sec),
                                 prominence("session_end_sec", &P::session_end_sec),
                                 prominence("weighted_score", &P::weighted_score)});
    return RecordDefinition<S>{"PoolSignals", std::move(fields), /*accept_array=*/false};
  }();
  return def;
}

const RecordDefinition<PoolCandidate>& common::json::RecordDef<PoolCandidate>::get() {
  using C = PoolCandidate;
  static const RecordDefinition<C> def{
      "PoolCandidate",
      {measure("start_sec", &C::start_sec), measure("end_sec", &C::end_sec), measure("score", &C::score),
       field("session_index", &C::session_index, Presence::Required), field("reason", &C::reason, Presence::Required),
       field("signals", &C::signals, Presence::Required), copied("game_name", &C::game_name),
       copied("genre", &C::genre), copied("tags", &C::tags),
       field("evidence_asr_text", &C::evidence_asr_text, Presence::Required)},
      /*accept_array=*/false};
  return def;
}

const RecordDefinition<smart_clip::discovery::EventClusterSignals>&
common::json::RecordDef<smart_clip::discovery::EventClusterSignals>::get() {
  using E = smart_clip::discovery::EventClusterSignals;
  static const RecordDefinition<E> def{
      "EventClusterSignals",
      {value("anchor_sec", &E::anchor_sec),
       value("peak_start_sec", &E::peak_start_sec),
       value("peak_end_sec", &E::peak_end_sec),
       field("peak_anchors_sec", &E::peak_anchors_sec, Presence::Required),
       value("strongest_peak_sec", &E::strongest_peak_sec),
       value("window_seconds", &E::window_seconds),
       value("merged_peak_count", &E::merged_peak_count),
       value("event_cluster_duration_seconds", &E::event_cluster_duration_seconds),
       value("event_cluster_point_density", &E::event_cluster_point_density),
       value("event_cluster_point_count_score", &E::event_cluster_point_count_score),
       value("event_cluster_top_three_mean", &E::event_cluster_top_three_mean),
       value("event_cluster_active_duration_seconds", &E::event_cluster_active_duration_seconds),
       value("event_cluster_signal_diversity", &E::event_cluster_signal_diversity),
       value("event_cluster_audio_visual_sync", &E::event_cluster_audio_visual_sync),
       value("event_cluster_motion_noise", &E::event_cluster_motion_noise),
       value("event_cluster_rank_score", &E::event_cluster_rank_score),
       value("event_cluster_visual_motion_prominence", &E::event_cluster_visual_motion_prominence),
       value("event_cluster_visual_acceleration_prominence", &E::event_cluster_visual_acceleration_prominence),
       value("event_cluster_motion_salience", &E::event_cluster_motion_salience),
       value("event_cluster_visual_change_prominence", &E::event_cluster_visual_change_prominence),
       value("event_cluster_visual_effect_prominence", &E::event_cluster_visual_effect_prominence),
       value("event_cluster_audio_visual_prominence", &E::event_cluster_audio_visual_prominence),
       field("event_cluster_signal_types", &E::event_cluster_signal_types, Presence::Required)},
      /*accept_array=*/false};
  return def;
}

const RecordDefinition<smart_clip::discovery::RefineSourceWindow>&
common::json::RecordDef<smart_clip::discovery::RefineSourceWindow>::get() {
  using W = smart_clip::discovery::RefineSourceWindow;
  static const RecordDefinition<W> def{"RefineSourceWindow",
                                       {value("start_sec", &W::start_sec), value("end_sec", &W::end_sec),
                                        value("score", &W::score), copied("selection_phase", &W::selection_phase)},
                                       /*accept_array=*/false};
  return def;
}

const RecordDefinition<smart_clip::discovery::RefinedFields>&
common::json::RecordDef<smart_clip::discovery::RefinedFields>::get() {
  using R = smart_clip::discovery::RefinedFields;
  static const RecordDefinition<R> def{
      "RefinedFields",
      {value("start_sec", &R::start_sec), value("end_sec", &R::end_sec), value("score", &R::score),
       value("refined_score", &R::refined_score), value("coarse_score", &R::coarse_score),
       field("refine_source_windows", &R::refine_source_windows, Presence::Required),
       field("reason", &R::reason, Presence::Required)},
      /*accept_array=*/false};
  return def;
}

const RecordDefinition<smart_clip::discovery::RefineSignals>&
common::json::RecordDef<smart_clip::discovery::RefineSignals>::get() {
  using S = smart_clip::discovery::RefineSignals;
  static const RecordDefinition<S> def{
      "RefineSignals",
      {field("peak_anchors_sec", &S::peak_anchors_sec, Presence::Required), value("peak_start_sec", &S::peak_start_sec),
       value("peak_end_sec", &S::peak_end_sec), value("window_seconds", &S::window_seconds),
       field("refine_policy_version", &S::refine_policy_version, Presence::Required),
       field("refine_member_count", &S::refine_member_count, Presence::Required),
       value("refine_score_max", &S::refine_score_max), value("refine_score_mean", &S::refine_score_mean)},
      /*accept_array=*/false};
  return def;
}

const RecordDefinition<smart_clip::discovery::PointSignals>&
common::json::RecordDef<smart_clip::discovery::PointSignals>::get() {
  using P = smart_clip::discovery::PointSignals;
  static const RecordDefinition<P> def{
      "PointSignals",
      {value("anchor_sec", &P::anchor_sec), value("peak_start_sec", &P::peak_start_sec),
       value("peak_end_sec", &P::peak_end_sec), field("peak_anchors_sec", &P::peak_anchors_sec, Presence::Required),
       field("point_signal_types", &P::point_signal_types, Presence::Required),
       value("point_signal_diversity", &P::point_signal_diversity)},
      /*accept_array=*/false};
  return def;
}

const RecordDefinition<smart_clip::discovery::MergedEventFields>&
common::json::RecordDef<smart_clip::discovery::MergedEventFields>::get() {
  using M = smart_clip::discovery::MergedEventFields;
  static const RecordDefinition<M> def{"MergedEventFields",
                                       {value("start_sec", &M::start_sec), value("end_sec", &M::end_sec),
                                        value("score", &M::score), field("reason", &M::reason, Presence::Required)},
                                       /*accept_array=*/false};
  return def;
}

const RecordDefinition<smart_clip::discovery::MergedEventSignals>&
common::json::RecordDef<smart_clip::discovery::MergedEventSignals>::get() {
  using M = smart_clip::discovery::MergedEventSignals;
  static const RecordDefinition<M> def{
      "MergedEventSignals",
      {value("anchor_sec", &M::anchor_sec), value("peak_start_sec", &M::peak_start_sec),
       value("peak_end_sec", &M::peak_end_sec), field("peak_anchors_sec", &M::peak_anchors_sec, Presence::Required),
       value("window_seconds", &M::window_seconds), value("merged_peak_count", &M::merged_peak_count),
       value("event_cluster_duration_seconds", &M::event_cluster_duration_seconds),
       field("event_cluster_signal_types", &M::event_cluster_signal_types, Presence::Required),
       value("event_cluster_rank_score", &M::event_cluster_rank_score),
       value("event_cluster_visual_change_prominence", &M::event_cluster_visual_change_prominence),
       value("event_cluster_motion_salience", &M::event_cluster_motion_salience),
       value("event_cluster_visual_effect_prominence", &M::event_cluster_visual_effect_prominence),
       value("event_cluster_audio_visual_prominence", &M::event_cluster_audio_visual_prominence)},
      /*accept_array=*/false};
  return def;
}

const RecordDefinition<smart_clip::discovery::SelectionSignals>&
common::json::RecordDef<smart_clip::discovery::SelectionSignals>::get() {
  using S = smart_clip::discovery::SelectionSignals;
  static const RecordDefinition<S> def{
      "SelectionSignals",
      {field("candidate_selection_phase", &S::candidate_selection_phase, Presence::Required),
       common::json::field_omit_absent("candidate_selection_lane", &S::candidate_selection_lane),
       common::json::field_omit_absent("candidate_selection_bucket_seconds", &S::candidate_selection_bucket_seconds)},
      /*accept_array=*/false};
  return def;
}

const RecordDefinition<smart_clip::discovery::EventClusterFields>&
common::json::RecordDef<smart_clip::discovery::EventClusterFields>::get() {
  using F = smart_clip::discovery::EventClusterFields;
  static const RecordDefinition<F> def{"EventClusterFields",
                                       {value("start_sec", &F::start_sec), value("end_sec", &F::end_sec),
                                        field("reason", &F::reason, Presence::Required)},
                                       /*accept_array=*/false};
  return def;
}

const RecordDefinition<smart_clip::discovery::CandidateEvidence>&
common::json::RecordDef<smart_clip::discovery::CandidateEvidence>::get() {
  using E = smart_clip::discovery::CandidateEvidence;
  static const RecordDefinition<E> def{
      "CandidateEvidence",
      {field("evidence_asr_text", &E::evidence_asr_text, Presence::Required),
       field("evidence_frame_timestamps_sec", &E::evidence_frame_timestamps_sec, Presence::Required)},
      /*accept_array=*/false};
  return def;
}

namespace {

using smart_clip::discovery::Candidate;
using smart_clip::discovery::CandidateSource;

// The numbers a candidate's source holds, by their keys at the top of the document and in
// its `signals`.
struct SourceNumber {
  std::string_view key;
  std::optional<double> CandidateSource::*member;
};
using CS = CandidateSource;
constexpr SourceNumber kTopNumbers[] = {
    {"start_sec", &CS::start_sec},
    {"end_sec", &CS::end_sec},
    {"score", &CS::score},
};
constexpr SourceNumber kSignalNumbers[] = {
    {"anchor_sec", &CS::anchor_sec},
    {"peak_start_sec", &CS::peak_start_sec},
    {"peak_end_sec", &CS::peak_end_sec},
    {"strongest_peak_sec", &CS::strongest_peak_sec},
    {"base_window_seconds", &CS::base_window_seconds},
    {"session_start_sec", &CS::session_start_sec},
    {"session_end_sec", &CS::session_end_sec},
    {"merged_peak_count", &CS::merged_peak_count},
    {"audio_reliability", &CS::audio_reliability},
    {"visual_stable_global_motion", &CS::visual_stable_global_motion},
    {"visual_motion_prominence", &CS::visual_motion_prominence},
    {"visual_acceleration_prominence", &CS::visual_acceleration_prominence},
    {"audio_visual_prominence", &CS::audio_visual_prominence},
    {"visual_change_prominence", &CS::visual_change_prominence},
    {"visual_effect_prominence", &CS::visual_effect_prominence},
    {"event_cluster_rank_score", &CS::event_cluster_rank_score},
    {"event_cluster_visual_change_prominence", &CS::event_cluster_visual_change_prominence},
    {"event_cluster_motion_salience", &CS::event_cluster_motion_salience},
    {"event_cluster_visual_effect_prominence", &CS::event_cluster_visual_effect_prominence},
    {"event_cluster_audio_visual_prominence", &CS::event_cluster_audio_visual_prominence},
};

// The strings of the array at `key`; empty when the key holds something else.
std::optional<std::vector<std::string>> strings_at(const nlohmann::json& signals, std::string_view key) {
  auto it = signals.find(key);
  if (it == signals.end()) return std::nullopt;
  std::vector<std::string> out;
  if (it->is_array())
    for (const auto& v : *it)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// The candidate's `signals` object, made one when it is something else.
nlohmann::json& signals_of(nlohmann::json& candidate) {
  nlohmann::json& s = candidate["signals"];
  if (!s.is_object()) s = nlohmann::json::object();
  return s;
}

}  // namespace

Candidate smart_clip::discovery::read_candidate(const nlohmann::json& document) {
  Candidate c;
  c.document = common::json::Value(nlohmann::ordered_json(document));
  if (!document.is_object()) return c;
  CandidateSource& s = c.source;
  for (const SourceNumber& n : kTopNumbers) s.*n.member = json_number_at(document, n.key);
  s.session_index = json_unsigned_at(document, "session_index");
  if (auto r = document.find("reason"); r != document.end() && r->is_string()) s.reason = r->get<std::string>();
  auto signals = document.find("signals");
  if (signals == document.end() || !signals->is_object()) return c;
  for (const SourceNumber& n : kSignalNumbers) s.*n.member = json_number_at(*signals, n.key);
  if (auto a = signals->find("peak_anchors_sec"); a != signals->end() && a->is_array())
    for (const auto& v : *a)
      if (auto x = json_number(v)) s.peak_anchors_sec.push_back(*x);
  s.event_cluster_signal_types = strings_at(*signals, "event_cluster_signal_types");
  s.point_signal_types = strings_at(*signals, "point_signal_types");
  return c;
}

std::vector<Candidate> smart_clip::discovery::read_candidates(const std::vector<nlohmann::json>& documents) {
  std::vector<Candidate> out;
  out.reserve(documents.size());
  for (const auto& d : documents) out.push_back(read_candidate(d));
  return out;
}

nlohmann::json smart_clip::discovery::write_candidate(const Candidate& c) {
  nlohmann::json out(c.document.get());
  if (c.point) overlay(signals_of(out), *c.point);
  if (c.cluster) {
    overlay(out, c.cluster->fields);
    overlay(signals_of(out), c.cluster->signals);
  }
  if (c.merged) {
    overlay(out, c.merged->fields);
    overlay(signals_of(out), c.merged->signals);
  }
  if (c.selection) overlay(signals_of(out), *c.selection);
  if (c.evidence) overlay(out, *c.evidence);
  return out;
}

nlohmann::json smart_clip::discovery::write_candidates(const std::vector<Candidate>& candidates) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& c : candidates) out.push_back(write_candidate(c));
  return out;
}
