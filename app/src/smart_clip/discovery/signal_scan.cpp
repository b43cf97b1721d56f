/*
 * Builds the pool of candidate highlight windows from audio and visual activity. Each session goes
 * down one of two paths, chosen by the strategy at its index. Sliding-window sessions are cut into
 * scan windows, measured, turned into prominence scores and kept when the weighted score is high
 * enough; anchor sessions are cut into back-to-back windows whose active runs each offer their
 * strongest point. The measure lists run parallel to the window list, so an index into one is an
 * index into the others, and each window carries the index of its session. A failed audio
 * measurement or progress report ends the scan with that error and no pool.
 */
#include "smart_clip/discovery/signal_scan.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <optional>

#include "smart_clip/discovery/audio_activity.hpp"
#include "smart_clip/discovery/candidate_records.hpp"
#include "smart_clip/discovery/visual_activity.hpp"
#include "smart_clip/discovery/window_merge.hpp"
#include "smart_clip/evidence/transcript_evidence.hpp"
#include "smart_clip/numeric.hpp"
#include "smart_clip/tuning.hpp"

namespace smart_clip::discovery {

namespace {

double session_start(const nlohmann::json& s) { return json_number_at(s, "start_sec").value_or(0); }
// A session without a readable end gets its start as end, so its length is zero and neither path
// cuts windows from it.
double session_end(const nlohmann::json& s) { return json_number_at(s, "end_sec").value_or(session_start(s)); }

// The fallback applies only when the session is not an object or lacks the key. A key that is
// present with a null value is copied as null.
common::json::Value copied_or(const nlohmann::json& session, const char* key, nlohmann::json fallback) {
  if (session.is_object()) {
    auto it = session.find(key);
    if (it != session.end()) return common::json::Value(nlohmann::ordered_json(*it));
  }
  return common::json::Value(nlohmann::ordered_json(fallback));
}

void put_identity(PoolCandidate& entry, const nlohmann::json& session) {
  entry.game_name = copied_or(session, "game_name", "generic");
  entry.genre = copied_or(session, "genre", "generic");
  entry.tags = copied_or(session, "tags", nlohmann::json::array());
}

// Gives the first object in the session's template list, skipping entries of other types, or null
// when any level is missing or has the wrong type. The pointer leads into `session`, so it is
// valid only while that JSON lives unchanged.
const nlohmann::json* clip_template_of(const nlohmann::json& session) {
  if (!session.is_object()) return nullptr;
  auto strategy = session.find("highlight_strategy_json");
  if (strategy == session.end() || !strategy->is_object()) return nullptr;
  auto templates = strategy->find("clip_templates");
  if (templates == strategy->end() || !templates->is_array()) return nullptr;
  for (const auto& t : *templates)
    if (t.is_object()) return &t;
  return nullptr;
}

// Reads a measure list by window index; an index past the end gives a value-initialized T, so a
// list shorter than the windows counts as no activity instead of being read out of bounds.
template <typename T>
T at_or_zero(const std::vector<T>& list, size_t i) {
  return i < list.size() ? list[i] : T{};
}

}  // namespace

std::string_view strategy_name(CandidateStrategy strategy) {
  return strategy == CandidateStrategy::EmotionAnchor ? "emotion_anchor" : "sliding_window";
}

CandidateStrategy strategy_from_name(std::string_view name) {
  return name == "emotion_anchor" ? CandidateStrategy::EmotionAnchor : CandidateStrategy::SlidingWindow;
}

// Names, in the fixed order of the table, the measures above the threshold, then the template if
// it has a usable name, then the strategy. With only audio_burst and visual_change above it, the
// text is "generic highlight signals: audio_burst, visual_change; strategy: sliding_window". If no
// measure passes, the list part stays empty.
std::string candidate_reason(const AudioActivity& audio, const VisualActivity& visual, CandidateStrategy strategy,
                             const nlohmann::json* clip_template) {
  std::pair<const char*, double> fields[] = {
      {"audio_energy", audio.audio_energy},    {"audio_dynamics", audio.audio_dynamics},
      {"audio_burst", audio.audio_burst},      {"visual_change", visual.visual_change},
      {"visual_motion", visual.visual_motion}, {"visual_dynamics", visual.visual_dynamics}};
  std::string list;
  for (const auto& [name, value] : fields) {
    // Written as a negated comparison so that a NaN measure is left out too.
    if (!(value > kReasonMeasureThreshold)) continue;
    if (!list.empty()) list += ", ";
    list += name;
  }
  std::string text = "generic highlight signals: " + list;
  if (clip_template && clip_template->is_object()) {
    auto name = clip_template->find("name");
    if (name != clip_template->end() && name->is_string()) {
      std::string value = name->get<std::string>();
      // An empty name counts as blank as well, since all_of is true for an empty range. The range
      // from tab to carriage return covers the other ASCII whitespace.
      bool blank =
          std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
      if (!blank) text += "; template: " + value;
    }
  }
  text += "; strategy: ";
  text += strategy_name(strategy);
  return text;
}

namespace {

// One active second of an emotion-anchor session.
struct AnchorPoint {
  // Midpoint of the window, in seconds.
  double anchor;
  // Blend of visual and gated audio activity, clamped to 0..1 and not yet rounded.
  double score;
  AudioActivity audio;
  VisualActivity visual;
};

// Runs of consecutive windows whose blended activity reaches kAnchorMinimumScore.
std::vector<std::vector<AnchorPoint>> active_runs(const std::vector<SignalWindow>& windows,
                                                  const std::vector<AudioActivity>& audio,
                                                  const std::vector<VisualActivity>& visual,
                                                  const std::vector<double>& reliability) {
  std::vector<std::vector<AnchorPoint>> runs;
  std::vector<AnchorPoint> current;
  for (size_t j = 0; j < windows.size(); ++j) {
    AudioActivity a = at_or_zero(audio, j);
    VisualActivity v = at_or_zero(visual, j);
    double va = clamp01(v.visual_activity), aa = clamp01(a.audio_activity);
    double g = audio_gate(at_or_zero(reliability, j));
    // Visual activity counts in full, and audio can only fill a share of the room left above it.
    // With va 0.5, aa 0.8 and a gate of 1, audio adds 0.4 times kAudioBlendShare. Unreliable audio
    // is held back by the gate.
    double s = clamp01(va + aa * g * kAudioBlendShare * (1 - va));
    if (s >= kAnchorMinimumScore) {
      current.push_back({(windows[j].start_sec + windows[j].end_sec) / 2, s, a, v});
    } else if (!current.empty()) {
      runs.push_back(std::move(current));
      // A moved-from vector has an unspecified content, so it must be cleared before the next run
      // is collected.
      current.clear();
    }
  }
  // A run that lasts until the final window has no quiet window after it to close it, so it is
  // stored here.
  if (!current.empty()) runs.push_back(std::move(current));
  return runs;
}

// The strongest point of every run (the last of equals), strongest first, each at least
// kAnchorMinimumSpacingSeconds from a stronger one, in time order.
std::vector<AnchorPoint> spaced_peaks(const std::vector<std::vector<AnchorPoint>>& runs) {
  std::vector<AnchorPoint> peaks;
  for (const auto& run : runs) {
    // Starting from index 0 relies on every run having at least one point, which active_runs
    // ensures by storing only non-empty runs.
    size_t best = 0;
    for (size_t p = 1; p < run.size(); ++p)
      if (!total_less(run[p].score, run[best].score)) best = p;
    peaks.push_back(run[best]);
  }
  // The sort must come before the spacing pass, because that pass lets whichever peak comes first
  // claim its surroundings. Being stable, it puts the earlier run first among equal scores.
  std::stable_sort(peaks.begin(), peaks.end(),
                   [](const AnchorPoint& a, const AnchorPoint& b) { return total_less(b.score, a.score); });
  std::vector<AnchorPoint> accepted;
  for (const AnchorPoint& p : peaks) {
    // Distance is checked against accepted peaks only, so a rejected peak blocks nothing. For
    // spacing S and peaks at 0, 0.6 S and 1.2 S in falling strength, the second is dropped and the
    // third is kept, being 1.2 S from the first.
    bool far = std::all_of(accepted.begin(), accepted.end(), [&](const AnchorPoint& q) {
      return std::fabs(p.anchor - q.anchor) >= kAnchorMinimumSpacingSeconds;
    });
    if (far) accepted.push_back(p);
  }
  std::stable_sort(accepted.begin(), accepted.end(),
                   [](const AnchorPoint& a, const AnchorPoint& b) { return total_less(a.anchor, b.anchor); });
  return accepted;
}

// Builds the window around one anchor by cutting it at the session's bounds, not by shifting it.
// In a session from 0 to 100 with a half length of 10, an anchor at 4.5 gives 0 to 14.5, shorter
// than the requested 20.
PoolCandidate anchor_candidate(const AnchorPoint& p, size_t index, const nlohmann::json& session, double half,
                               const nlohmann::json& transcript) {
  double start = std::max(p.anchor - half, session_start(session)),
         end = std::min(p.anchor + half, session_end(session));
  PoolCandidate entry;
  entry.start_sec = start;
  entry.end_sec = end;
  entry.score = round_to(p.score, kScoreDecimals);
  entry.session_index = static_cast<uint64_t>(index);
  entry.reason = candidate_reason(p.audio, p.visual, CandidateStrategy::EmotionAnchor, nullptr);
  entry.signals = pool_signals_of(p.audio, p.visual);  // the pool writes a measure that is not finite as null
  entry.signals.anchor_sec = round_to(p.anchor, kTimeDecimals);
  entry.signals.anchor_score = round_to(p.score, kScoreDecimals);
  put_identity(entry, session);
  entry.evidence_asr_text = smart_clip::evidence::transcript_text_for_window(transcript, start, end);
  return entry;
}

}  // namespace

// Handles only the sessions marked EmotionAnchor; a session with no entry in `strategies` is left
// to the sliding window. Candidates come out in session order and in time order within a session.
// An audio error drops those already gathered.
std::expected<std::vector<PoolCandidate>, common::Error> generate_emotion_anchor_candidates(
    const nlohmann::json& transcript, const std::string& audio_path, const std::vector<TimedFrame>& frames,
    const nlohmann::json& sessions, const std::vector<CandidateStrategy>& strategies, double window_seconds) {
  std::vector<PoolCandidate> out;
  if (!sessions.is_array() || sessions.empty()) return out;
  // NaN needs its own test: std::max compares with less-than, which is false for NaN, and would
  // return the NaN as the length.
  double length = std::isnan(window_seconds) ? kMinimumWindowSeconds : std::max(window_seconds, kMinimumWindowSeconds);
  std::optional<std::vector<FrameChange>> changes;  // measured once, for the first anchor session
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (i >= strategies.size() || strategies[i] != CandidateStrategy::EmotionAnchor) continue;
    const nlohmann::json& session = sessions[i];
    double k = session_start(session), e = session_end(session);
    std::vector<SignalWindow> windows;
    // Step and window length are equal, so the windows touch without overlapping; the last one is
    // cut at the session's end.
    for (double t = k; t < e; t += kAnchorWindowSeconds)
      windows.push_back({i, t, std::min(t + kAnchorWindowSeconds, e)});
    if (windows.empty()) continue;
    auto audio = audio_activity_scores(audio_path, windows);
    if (!audio) return std::unexpected(audio.error());
    if (!changes) changes = frame_changes(frames);
    std::vector<VisualActivity> visual = visual_activity_from_changes(*changes, windows);
    // The windows passed here belong to this session alone, so its audio reliability is judged
    // without the other sessions.
    std::vector<double> reliability = session_audio_reliability_scores(windows, *audio);
    for (const AnchorPoint& p : spaced_peaks(active_runs(windows, *audio, visual, reliability)))
      out.push_back(anchor_candidate(p, i, session, length / 2, transcript));
  }
  return out;
}

namespace {

// Overlapping scan windows over every session the sliding window covers.
std::vector<SignalWindow> scan_windows(const nlohmann::json& sessions,
                                       const std::vector<CandidateStrategy>& strategies) {
  std::vector<SignalWindow> windows;
  for (size_t i = 0; i < sessions.size(); ++i) {
    // Exact opposite of the test in generate_emotion_anchor_candidates, so each session is covered
    // by one path and never by both. Change the two together.
    if (i < strategies.size() && strategies[i] == CandidateStrategy::EmotionAnchor) continue;
    double s = session_start(sessions[i]), e = session_end(sessions[i]);
    if (!(s < e)) continue;
    // Windows near the end are cut short, not dropped. For illustration, a length of 4 and a step
    // of 2 over a session from 0 to 5 would give 0 to 4, 2 to 5 and 4 to 5.
    for (double t = s; t < e; t += kScanStepSeconds) windows.push_back({i, t, std::min(t + kScanWindowSeconds, e)});
  }
  return windows;
}

// How far each window's measures stand out against the rest of its session.
struct ProminenceSeries {
  std::vector<double> audio, visual, motion, acceleration, change, effect;
  std::vector<double> reliability;  // of the session's audio, per window
};

ProminenceSeries prominence_series(const std::vector<SignalWindow>& windows, const std::vector<AudioActivity>& audio,
                                   const std::vector<VisualActivity>& visual) {
  // Collects one measure over all windows into a list in window order, then scores it against its
  // neighbours in time. The windows go along with the values because they carry the session index
  // and times.
  auto series = [&](auto field_of) {
    std::vector<double> values(windows.size());
    for (size_t j = 0; j < windows.size(); ++j) values[j] = field_of(j);
    return temporal_prominence_scores(windows, values);
  };
  ProminenceSeries p;
  p.audio = series([&](size_t j) { return at_or_zero(audio, j).audio_activity; });
  p.visual = series([&](size_t j) { return at_or_zero(visual, j).visual_activity; });
  p.motion = series([&](size_t j) { return at_or_zero(visual, j).visual_local_motion; });
  p.acceleration = series([&](size_t j) { return at_or_zero(visual, j).visual_motion_delta; });
  p.change = series([&](size_t j) { return at_or_zero(visual, j).visual_change; });
  p.effect = series([&](size_t j) { return at_or_zero(visual, j).visual_saturation_change; });
  p.reliability = session_audio_reliability_scores(windows, audio);
  return p;
}

// The prominence signals of window `j`, up to its weighted score.
ProminenceSignals point_scores(const ProminenceSeries& p, size_t j, const AudioActivity& a, const VisualActivity& v) {
  ProminenceSignals s;
  s.visual_global_motion_consistency = v.visual_global_motion_consistency;
  s.visual_stable_global_motion = v.visual_stable_global_motion;
  // Part of the stable global motion is subtracted, so movement of the whole picture counts less
  // than local action. The difference can go below zero, and the clamp keeps it from reaching the
  // square root as a negative number.
  double pm = clamp01(at_or_zero(p.motion, j)) *
              std::sqrt(clamp01(v.visual_local_motion - kStableGlobalMotionDiscount * v.visual_stable_global_motion));
  double pa = clamp01(at_or_zero(p.acceleration, j)) * std::sqrt(clamp01(v.visual_motion_delta));
  double pc = clamp01(at_or_zero(p.change, j)) * std::sqrt(clamp01(v.visual_change));
  double pe = clamp01(at_or_zero(p.effect, j)) * std::sqrt(clamp01(v.visual_saturation_change));
  double vis = clamp01(kVisualMotionWeight * pm + kVisualAccelerationWeight * pa + kVisualChangeWeight * pc +
                       kVisualEffectWeight * pe);
  double pA = at_or_zero(p.audio, j);
  double aud = clamp01(pA) * std::sqrt(clamp01(a.audio_activity));
  double r = at_or_zero(p.reliability, j);
  double gate = audio_gate(r);
  s.audio_activity_prominence = pA;
  s.audio_prominence = aud;
  s.audio_reliability = r;
  // A product, so it is zero when either side is zero; the synchronized value below instead takes
  // the weaker of the two and ignores the gate.
  s.audio_visual_prominence = aud * gate * std::sqrt(vis);
  s.visual_activity_prominence = at_or_zero(p.visual, j);
  s.visual_motion_prominence = pm;
  s.visual_acceleration_prominence = pa;
  s.visual_change_prominence = pc;
  s.visual_effect_prominence = pe;
  s.visual_prominence = vis;
  s.synchronized_prominence = std::min(aud, vis);
  // The same blend as in active_runs, applied to prominence. With vis 0.6, aud 0.5 and a gate of
  // 1, audio adds 0.2 times kAudioBlendShare.
  s.weighted_score = clamp01(vis + clamp01(aud) * gate * kAudioBlendShare * (1 - vis));
  return s;
}

// The pool candidate of a scan window that stands out: a candidate window of the requested
// length around it, inside its session.
PoolCandidate prominence_candidate(const SignalWindow& w, const nlohmann::json& session, CandidateStrategy strategy,
                                   const AudioActivity& a, const VisualActivity& v, ProminenceSignals s,
                                   double window_seconds, const nlohmann::json& transcript) {
  double base = std::isnan(window_seconds) ? kMinimumWindowSeconds : window_seconds;
  double k = session_start(session), e = session_end(session);
  auto [start, end] = centred_window(k, e, base, (w.start_sec + w.end_sec) / 2);
  PoolCandidate entry;
  entry.start_sec = start;
  entry.end_sec = end;
  entry.score = round_to(s.weighted_score, kScoreDecimals);
  entry.session_index = static_cast<uint64_t>(w.session_index);
  entry.reason = candidate_reason(a, v, strategy, clip_template_of(session)) + "; candidate_shape: prominence_point";
  entry.signals = pool_signals_of(a, v);
  double anchor = round_to((w.start_sec + w.end_sec) / 2, kTimeDecimals);
  entry.signals.anchor_sec = anchor;
  // The candidate starts out as a single peak, so the count is one and the peak range begins and
  // ends at its anchor.
  s.merged_peak_count = 1.0;
  s.peak_start_sec = anchor;
  s.peak_end_sec = anchor;
  s.peak_anchors_sec = {anchor};
  s.signal_window_seconds = round_to(w.end_sec - w.start_sec, kTimeDecimals);
  s.signal_step_seconds = kScanStepSeconds;
  s.window_step_seconds = kScanStepSeconds;
  // Keeps the length as it was requested, whereas window_seconds below holds the length obtained
  // inside the session.
  s.base_window_seconds = window_seconds;
  s.window_seconds = round_to(end - start, kTimeDecimals);
  s.session_start_sec = k;
  s.session_end_sec = e;
  s.weighted_score = round_to(s.weighted_score, kScoreDecimals);
  // `s` is moved away here, so every field of it has to be set, and its score read, before this
  // line.
  entry.signals.prominence = std::move(s);
  put_identity(entry, session);
  entry.evidence_asr_text = smart_clip::evidence::transcript_text_for_window(transcript, start, end);
  return entry;
}

}  // namespace

// Calls `progress` before each stage, so it must hold a callable; an error from it stops the work,
// even at the last report.
std::expected<std::vector<PoolCandidate>, common::Error> scan_candidate_signals(
    const nlohmann::json& transcript, const std::string& audio_path, const std::vector<TimedFrame>& frames,
    const nlohmann::json& sessions, const std::vector<CandidateStrategy>& strategies, double window_seconds,
    const ProgressFn& progress) {
  if (auto r = progress("Preparing gameplay signal windows", 0.02); !r) return std::unexpected(r.error());
  // A named local because `list` is a reference: it keeps the empty array alive for the whole
  // function when `sessions` is not an array.
  const nlohmann::json empty = nlohmann::json::array();
  const nlohmann::json& list = sessions.is_array() ? sessions : empty;
  std::vector<SignalWindow> windows = scan_windows(list, strategies);

  if (auto r = progress("Scanning audio activity", 0.10); !r) return std::unexpected(r.error());
  auto audio = audio_activity_scores(audio_path, windows);
  if (!audio) return std::unexpected(audio.error());

  if (auto r = progress("Scanning visual activity", 0.35); !r) return std::unexpected(r.error());
  std::vector<VisualActivity> visual = visual_activity_scores(frames, windows);

  if (auto r = progress("Calculating multimodal signal prominence", 0.75); !r) return std::unexpected(r.error());
  ProminenceSeries series = prominence_series(windows, *audio, visual);
  // Gets the same `list` as scan_windows, so session indexes mean the same in both kinds of
  // candidate.
  auto anchors = generate_emotion_anchor_candidates(transcript, audio_path, frames, list, strategies, window_seconds);
  if (!anchors) return std::unexpected(anchors.error());

  std::vector<PoolCandidate> pool;
  for (size_t j = 0; j < windows.size(); ++j) {
    const SignalWindow& w = windows[j];
    AudioActivity a = at_or_zero(*audio, j);
    VisualActivity v = at_or_zero(visual, j);
    ProminenceSignals scores = point_scores(series, j, a, v);
    // The negated comparison also drops a window whose score is NaN.
    if (!(scores.weighted_score >= kMinimumPoolScore)) continue;
    CandidateStrategy strategy =
        w.session_index < strategies.size() ? strategies[w.session_index] : CandidateStrategy::SlidingWindow;
    pool.push_back(
        prominence_candidate(w, list[w.session_index], strategy, a, v, std::move(scores), window_seconds, transcript));
  }
  // Anchor candidates follow all scan candidates and are not held to kMinimumPoolScore, having
  // passed kAnchorMinimumScore instead. The pool is therefore sorted neither by time nor by score
  // as a whole.
  for (auto& a : *anchors) pool.push_back(std::move(a));
  if (auto r = progress("Finalizing candidate signal pool", 0.98); !r) return std::unexpected(r.error());
  return pool;
}

}  // namespace smart_clip::discovery
