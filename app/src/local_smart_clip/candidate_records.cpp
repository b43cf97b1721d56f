/*
 * Describes how pool candidates and their signals are turned into records and read back. Each
 * definition is a table of fields, and each field carries its key, whether the key must be
 * present, and the functions that read and write one member. The small builders at the top add
 * what plain fields lack: numbers that may be null, values kept just as they came, and the
 * prominence signals, which sit in an optional struct in memory but are written flat among the
 * other signals.
 */
#include "local_smart_clip/candidate_records_codec.hpp"

#include <limits>

using json_record::Codec;
using json_record::Field;
using json_record::field;
using json_record::Node;
using json_record::Presence;
using json_record::RecordDefinition;
using local_smart_clip::PoolCandidate;
using local_smart_clip::PoolSignals;
using local_smart_clip::ProminenceSignals;

namespace {

// A number written as null when it is not finite, and read back from null as NaN.
template <class T>
Field<T> measure(std::string_view key, double T::*member) {
  // The key itself is required even though its value may be null, so a missing measurement has to
  // be stated and cannot be left out. The null test comes before the number codec, which would
  // otherwise be handed a node that is no number. Infinity does not survive the round trip: it is
  // written as null and comes back as NaN.
  Field<T> f;
  f.key = key;
  f.presence = Presence::Required;
  f.read = [member](const Node& n, T& out) {
    if (n.kind == Node::Kind::Null) out.*member = std::numeric_limits<double>::quiet_NaN();
    else Codec<double>::read(n, out.*member);
  };
  f.write = [member](const T& in) { return Codec<double>::write(in.*member); };
  return f;
}

// A member of the prominence signals: written only for prominence points; any of its keys
// makes a read candidate one.
Field<PoolSignals> prominence(Field<ProminenceSignals> inner) {
  // Wraps a field of the inner struct. The presence is set to optional here and the inner field's
  // own is not taken over; otherwise a candidate without prominence could not be read. So a record
  // with some of these keys and not others is accepted, and the members not named keep their
  // initial values.
  Field<PoolSignals> f;
  f.key = inner.key;
  f.presence = Presence::Optional;
  f.read = [inner](const Node& n, PoolSignals& out) {
    // The struct is created by the first of its keys and reused by the later ones. Creating it
    // each time would wipe what was read before: after peak_start_sec, reading peak_end_sec would
    // lose the start.
    if (!out.prominence) out.prominence.emplace();
    inner.read(n, *out.prominence);
  };
  // Dereferences without a test, so it relies on `omit` being asked first and on the field being
  // skipped when there are no prominence signals.
  f.write = [inner](const PoolSignals& in) { return inner.write(*in.prominence); };
  f.omit = [](const PoolSignals& in) { return !in.prominence; };
  return f;
}
// The type of the member chooses between this overload and the next; numbers take on the null rule
// of measure().
Field<PoolSignals> prominence(std::string_view key, double ProminenceSignals::*member) {
  return prominence(measure(key, member));
}
// Lists go through the plain field, so the null rule for single numbers is not applied here. The
// required presence given to the inner field has no effect once it is wrapped.
Field<PoolSignals> prominence(std::string_view key, std::vector<double> ProminenceSignals::*member) {
  return prominence(json_record::field(key, member, Presence::Required));
}

// A value copied as it came.
Field<PoolCandidate> copied(std::string_view key, json_value::Value PoolCandidate::*member) {
  // The node's kind is not looked at, so text, a list or null is taken alike and given back as it
  // was; a reader of these members must be ready for any of them.
  Field<PoolCandidate> f;
  f.key = key;
  f.presence = Presence::Required;
  f.read = [member](const Node& n, PoolCandidate& out) { out.*member = json_value::Value(json_record::to_json(n)); };
  f.write = [member](const PoolCandidate& in) { return (in.*member).get(); };
  return f;
}

}  // namespace

// The table is built once, on the first call, and lives until the program ends, so the returned
// reference may be kept.
const RecordDefinition<PoolSignals>& json_record::RecordDef<PoolSignals>::get() {
  using S = PoolSignals;
  using P = ProminenceSignals;
  // Fields made with measure() must be present in a record, while the prominence ones may be
  // missing and are written together or not at all. anchor_score is left out when it has no value,
  // unlike the measurements, which become null. A new member needs a line here, or it is neither
  // written nor read.
  static const RecordDefinition<S> def{
      "PoolSignals",
      {measure("audio_energy", &S::audio_energy),
       measure("emotion_change", &S::emotion_change),
       measure("audio_dynamics", &S::audio_dynamics),
       measure("audio_burst", &S::audio_burst),
       measure("audio_dynamic_range", &S::audio_dynamic_range),
       measure("audio_delta", &S::audio_delta),
       measure("audio_attack", &S::audio_attack),
       measure("audio_activity", &S::audio_activity),
       measure("visual_change", &S::visual_change),
       measure("visual_motion", &S::visual_motion),
       measure("visual_dynamics", &S::visual_dynamics),
       measure("visual_local_motion", &S::visual_local_motion),
       measure("visual_global_motion", &S::visual_global_motion),
       prominence("visual_global_motion_consistency", &P::visual_global_motion_consistency),
       prominence("visual_stable_global_motion", &P::visual_stable_global_motion),
       measure("visual_motion_range", &S::visual_motion_range),
       measure("visual_motion_delta", &S::visual_motion_delta),
       measure("visual_direction_change", &S::visual_direction_change),
       measure("visual_color_change", &S::visual_color_change),
       measure("visual_color_burst", &S::visual_color_burst),
       measure("visual_saturation_change", &S::visual_saturation_change),
       measure("visual_activity", &S::visual_activity),
       prominence("audio_activity_prominence", &P::audio_activity_prominence),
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
       json_record::field_omit_absent("anchor_score", &S::anchor_score),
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
       prominence("weighted_score", &P::weighted_score)},
      /*accept_array=*/false};
  return def;
}

const RecordDefinition<PoolCandidate>& json_record::RecordDef<PoolCandidate>::get() {
  using C = PoolCandidate;
  // Start, end and score may be null and then read as NaN, so code that compares or sorts them
  // must expect that. Name, genre and tags are copied without a check of their type, while the
  // remaining fields are read as their members' types and must be present.
  static const RecordDefinition<C> def{"PoolCandidate",
                                       {measure("start_sec", &C::start_sec),
                                        measure("end_sec", &C::end_sec),
                                        measure("score", &C::score),
                                        field("session_index", &C::session_index, Presence::Required),
                                        field("reason", &C::reason, Presence::Required),
                                        field("signals", &C::signals, Presence::Required),
                                        copied("game_name", &C::game_name),
                                        copied("genre", &C::genre),
                                        copied("tags", &C::tags),
                                        field("evidence_asr_text", &C::evidence_asr_text, Presence::Required)},
                                       /*accept_array=*/false};
  return def;
}
