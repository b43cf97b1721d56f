#pragma once
// The moments of a video and the clips that hold them, for the highlights of the analysis that
// needs no language model (highlights made from candidates alone).
//
// The signal scan measures a 3 s window every second; second by second, those windows give the
// video's activity: the loudness of the window's sound where the session's audio can be trusted,
// else its score. Loudness, not the score: the score rests on how far a window's picture stands
// out from its neighbours, which in a game peaks at deaths, respawns and menus and stays low all
// through a long fight, while the game's sound is loud for as long as the fight lasts. A moment
// is one continuous stretch of activity: the seconds at or above the
// stretch level, joined across short dips, holding at least one second at or above the seed
// level. Both levels follow the video's own spread of activity (with a floor), so a busy match
// and a quiet one are cut alike. However many peaks the selection found in one stretch, it is
// one moment, and it gets at most one clip.
//
// A moment's clip holds it whole with a build-up before it and a pay-off after it, placed as the
// target length allows; a moment longer than that gets the clip on its strongest part. Then each
// edge moves, within a few seconds, to the quietest point around it that lies in no moment, so
// that no stretch the clip touches is cut in two (a neighbour is either held whole or left out).
// Clips stay inside the picture, share at most a couple of seconds with each other, and never
// hold a moment an earlier clip holds.
//
//   ActivityCurve curve = ActivityCurve::from_pool(pool);
//   std::vector<Moment> moments = find_moments(curve);
//   // strongest first: each moment gets a clip unless an earlier clip holds it already
//   std::vector<MomentClip> clips = place_moment_clips(moments, order, curve, {.target_sec = 30,
//                                                                             .picture_end_sec = 600});
//
// Pure functions of their arguments; nothing fails (an empty curve has no moments).
#include <cstddef>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace smart_clip::highlights {

// A video's activity: that of the scan window centred on each second.
struct ActivityCurve {
  double first_sec = 0;        // the centre of the window of values[0]
  // One a second, each 0..1. A second the scan kept no window for reads as the line between its
  // measured neighbours when at most a few such seconds lie between them, else as 0.
  std::vector<double> values;

  // The sliding windows of a signal pool (each entry's `signals.anchor_sec`, `audio_energy` and
  // `audio_reliability` and its `score`): the loudness as far as the audio gate lets it count,
  // the score for the rest. Where windows of several sessions share a second, the highest counts.
  static ActivityCurve from_pool(const std::vector<nlohmann::json>& pool);
  // The activity at t: between two centres it runs straight from one to the other; 0 outside.
  double at(double t) const;
  double time_of(size_t i) const { return first_sec + static_cast<double>(i); }
};

// One stretch of activity.
struct Moment {
  double start_sec = 0;  // where the first window of the stretch begins
  double end_sec = 0;    // where its last one ends
  double peak_sec = 0;   // the centre of its strongest window
  double peak = 0;       // that window's score
  double strength = 0;   // the activity it holds above the stretch level, in score-seconds
};

// The moments of a curve, in time order.
std::vector<Moment> find_moments(const ActivityCurve& curve);

// A moment's rank as a score, 0..1, rising with its strength.
double moment_score(const Moment& moment);

// What a clip may use.
struct ClipRules {
  double target_sec = 30;       // the clip length asked for; the edges may move a few seconds off it
  double picture_start_sec = 0;  // no clip starts before the picture…
  double picture_end_sec = 0;    // …or ends after it
};

struct MomentClip {
  size_t moment = 0;  // index into the moments given
  double start_sec = 0, end_sec = 0;
  std::vector<size_t> held;  // every moment the clip holds whole, its own among them
};

// The clips of `moments` taken in `order` (indexes, best first): a moment an earlier clip holds
// whole gets none, and one no clip can hold without breaking the rules above is skipped. In the
// order of `order`.
std::vector<MomentClip> place_moment_clips(const std::vector<Moment>& moments, const std::vector<size_t>& order,
                                           const ActivityCurve& curve, const ClipRules& rules);

}  // namespace smart_clip::highlights
