#include "smart_clip/highlights/moments.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "smart_clip/highlights/highlights.hpp"

namespace {

using nlohmann::json;
using smart_clip::highlights::ActivityCurve;
using smart_clip::highlights::ClipRules;
using smart_clip::highlights::find_moments;
using smart_clip::highlights::Moment;
using smart_clip::highlights::MomentClip;
using smart_clip::highlights::place_moment_clips;

// A curve of `seconds` values at a quiet level, with bursts [from, to) at a busy level; the
// centre of value i is i + 0.5 s, as the scan's 3 s windows starting every second put them.
struct Burst {
  double from, to;
  double level = 0.8;
};
ActivityCurve curve_of(size_t seconds, std::vector<Burst> bursts, double quiet = 0.05) {
  ActivityCurve c;
  c.first_sec = 0.5;
  c.values.assign(seconds, quiet);
  for (const Burst& b : bursts)
    for (size_t i = 0; i < seconds; ++i)
      if (c.time_of(i) >= b.from && c.time_of(i) < b.to) c.values[i] = b.level;
  return c;
}

std::vector<size_t> all_of(const std::vector<Moment>& moments) {
  std::vector<size_t> order;
  for (size_t i = 0; i < moments.size(); ++i) order.push_back(i);
  return order;
}

// Whether a clip's edge lies inside a moment; the picture's own start and end cut nothing.
bool cuts(const MomentClip& clip, const Moment& m, double picture_end = 1e9) {
  auto inside = [&](double t) { return t > 0 && t < picture_end && m.start_sec < t && t < m.end_sec; };
  return inside(clip.start_sec) || inside(clip.end_sec);
}

TEST(Moments, AStretchOfActivityIsOneMomentAcrossShortDips) {
  struct Case {
    const char* name;
    ActivityCurve curve;
    std::vector<std::pair<double, double>> want;  // start, end
  };
  // A burst whose middle dips for 3 s (the change at its start and end stands out, not its
  // sustained middle) is one moment; one that dips for 4 s is two.
  ActivityCurve dipping = curve_of(120, {{40, 60}});
  for (size_t i = 0; i < dipping.values.size(); ++i)
    if (dipping.time_of(i) >= 48 && dipping.time_of(i) < 51) dipping.values[i] = 0.1;
  ActivityCurve split = curve_of(120, {{40, 60}});
  for (size_t i = 0; i < split.values.size(); ++i)
    if (split.time_of(i) >= 48 && split.time_of(i) < 52) split.values[i] = 0.1;
  ActivityCurve faint = curve_of(120, {{20, 30}, {70, 80, 0.2}});
  Case cases[] = {
      {"one burst", curve_of(120, {{40, 48}}), {{39, 49}}},
      {"dip of three seconds", dipping, {{39, 61}}},
      {"dip of four seconds", split, {{39, 49}, {51, 61}}},
      {"two bursts a second apart", curve_of(120, {{40, 45}, {46, 50}}), {{39, 51}}},
      // A stretch that never reaches the seed level is no moment.
      {"a faint stretch", faint, {{19, 31}}},
      {"at the first and the last second", curve_of(60, {{0, 2}, {59, 61}}), {{-1, 3}, {58, 61}}},
      {"no activity", curve_of(120, {}), {}},
      {"all of it one level", curve_of(120, {}, 0.6), {{-1, 121}}},
      {"empty", ActivityCurve{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto moments = find_moments(c.curve);
    ASSERT_EQ(moments.size(), c.want.size());
    for (size_t i = 0; i < moments.size(); ++i) {
      EXPECT_DOUBLE_EQ(moments[i].start_sec, c.want[i].first) << i;
      EXPECT_DOUBLE_EQ(moments[i].end_sec, c.want[i].second) << i;
      EXPECT_GE(moments[i].strength, 0) << i;
    }
  }
}

TEST(Moments, TheLevelsFollowTheVideosOwnSpread) {
  // A busy match: much movement at 0.3, fights at 0.9; the movement is not a moment there,
  // while in a quiet video the same 0.3 stands out.
  ActivityCurve busy = curve_of(600, {{100, 110, 0.9}, {300, 315, 0.9}, {500, 505, 0.9}}, 0.3);
  for (size_t i = 0; i < busy.values.size(); i += 7) busy.values[i] = 0.35;
  auto moments = find_moments(busy);
  ASSERT_EQ(moments.size(), 3u);
  EXPECT_GT(moments[1].strength, moments[0].strength) << "a longer fight holds more activity";
  EXPECT_GT(moments[0].strength, moments[2].strength);
  EXPECT_EQ(find_moments(curve_of(600, {{100, 110, 0.35}}, 0.05)).size(), 1u);
}

TEST(Moments, TheCurveIsTheScoreOfTheSlidingWindowsWhereTheSoundDoesNotCount) {
  auto window = [](double anchor, double score) {
    return json{{"score", score},
                {"start_sec", anchor - 15},
                {"end_sec", anchor + 15},
                {"signals", {{"anchor_sec", anchor}, {"signal_window_seconds", 3.0}}}};
  };
  std::vector<json> pool = {
      window(1.5, 0.2), window(2.5, 0.4), window(5.5, 0.9),
      window(5.5, 0.7),                                                   // another session's window: the higher counts
      json{{"score", 1.0}, {"signals", {{"anchor_sec", 3.5}}}},            // an emotion anchor: not a scan window
      json{{"score", 1.0}, {"signals", {{"anchor_sec", "x"}, {"signal_window_seconds", 3.0}}}},
      json("not an object"), window(4.5, 7.0),                            // clamped to 1
  };
  auto curve = ActivityCurve::from_pool(pool);
  EXPECT_DOUBLE_EQ(curve.first_sec, 1.5);
  ASSERT_EQ(curve.values.size(), 5u);
  EXPECT_EQ(curve.values[0], 0.2);
  EXPECT_EQ(curve.values[1], 0.4);
  EXPECT_DOUBLE_EQ(curve.values[2], 0.7) << "a second without a window between two with one";
  EXPECT_EQ(curve.values[3], 1.0);
  EXPECT_EQ(curve.values[4], 0.9);
  EXPECT_DOUBLE_EQ(curve.at(2.0), 0.3);
  EXPECT_DOUBLE_EQ(curve.at(100), 0.0);
  EXPECT_TRUE(ActivityCurve::from_pool({}).values.empty());
}

// The scan keeps no window under its score floor, and a sound that stays loud through a fight
// stands out from nothing around it: a few seconds without a window inside a fight are not a
// quiet gap for a clip edge to fall into. A longer run without windows stays quiet.
TEST(Moments, AFewSecondsWithoutAWindowAreNotSilence) {
  auto pool_of = [](const std::vector<std::pair<double, double>>& windows) {
    std::vector<json> pool;
    for (auto [anchor, score] : windows)
      pool.push_back(json{{"score", score}, {"signals", {{"anchor_sec", anchor}, {"signal_window_seconds", 3.0}}}});
    return pool;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> windows;
    std::vector<double> values;
  };
  const Case cases[] = {
      {"one missing second", {{0.5, 0.8}, {2.5, 0.6}}, {0.8, 0.7, 0.6}},
      {"three missing seconds", {{0.5, 0.8}, {4.5, 0.4}}, {0.8, 0.7, 0.6, 0.5, 0.4}},
      {"four missing seconds stay quiet", {{0.5, 0.8}, {5.5, 0.8}}, {0.8, 0, 0, 0, 0, 0.8}},
      {"a gap after a gap", {{0.5, 0.2}, {2.5, 0.4}, {4.5, 0.2}}, {0.2, 0.3, 0.4, 0.3, 0.2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto curve = ActivityCurve::from_pool(pool_of(c.windows));
    ASSERT_EQ(curve.values.size(), c.values.size());
    for (size_t i = 0; i < c.values.size(); ++i) EXPECT_NEAR(curve.values[i], c.values[i], 1e-12) << i;
  }
  // A fight 40 s long whose windows were dropped here and there is one moment, and no second of
  // it reads as quiet.
  std::vector<std::pair<double, double>> fight;
  for (int s = 0; s < 200; ++s) {
    const bool loud = s >= 80 && s < 120;
    if (s > 80 && s < 119 && (s % 7 == 3 || s == 101 || s == 102)) continue;  // no window kept
    fight.push_back({s + 0.5, loud ? 0.9 : 0.05});
  }
  const auto curve = ActivityCurve::from_pool(pool_of(fight));
  const auto moments = find_moments(curve);
  ASSERT_EQ(moments.size(), 1u);
  for (double t = 80.5; t < 120; t += 1) EXPECT_GE(curve.at(t), 0.9 - 1e-12) << t;
}

// Where the sound can be trusted, the activity is its loudness against the video's own loud
// level: a fight is loud all through, while the score (how the picture stands out) peaks at a
// respawn's flash. Audio the gate lets count in part gives a blend; audio it shuts out leaves
// the score; a quietly recorded game gives the same moments as a loud one.
TEST(Moments, TheActivityIsTheLoudnessWhereTheSoundCounts) {
  auto window = [](double anchor, double score, double loudness, double reliability) {
    return json{{"score", score},
                {"signals",
                 {{"anchor_sec", anchor},
                  {"signal_window_seconds", 3.0},
                  {"audio_energy", loudness},
                  {"audio_reliability", reliability}}}};
  };
  struct Case {
    double reliability;
    double want;
  };
  // The loud window is the video's loud level: its loudness counts as 1 as far as the gate lets it.
  for (const Case& c : {Case{0.98, 1.0}, Case{0.6, 1.0}, Case{0.45, 0.6}, Case{0.3, 0.2}, Case{0.0, 0.2}}) {
    SCOPED_TRACE(c.reliability);
    auto curve = ActivityCurve::from_pool({window(1.5, 0.2, 0.8, c.reliability), window(2.5, 0.2, 0.4, c.reliability)});
    ASSERT_EQ(curve.values.size(), 2u);
    EXPECT_NEAR(curve.values[0], c.want, 1e-12);
  }

  // A loud fight at 40-60 s under a quiet picture, and a bright flash at 90 s in silence; the
  // same match recorded at a quarter of the level.
  for (double level : {1.0, 0.25}) {
    SCOPED_TRACE(level);
    std::vector<json> pool;
    for (int i = 0; i < 120; ++i) {
      const double t = i + 0.5;
      const bool fight = t >= 40 && t < 60, flash = t >= 90 && t < 93;
      pool.push_back(window(t, flash ? 0.9 : 0.1, level * (fight ? 0.8 : 0.2), 0.98));
    }
    auto moments = find_moments(ActivityCurve::from_pool(pool));
    ASSERT_EQ(moments.size(), 1u);
    EXPECT_DOUBLE_EQ(moments[0].start_sec, 39.0);
    EXPECT_DOUBLE_EQ(moments[0].end_sec, 61.0);
  }
}

// Every clip of these videos keeps the rules: inside the picture, holding its own moment whole
// with a build-up and a pay-off, cutting no moment, sharing at most 2 s with another clip, and
// no moment in two clips.
TEST(MomentClips, EachMomentIsHeldWholeOnceAndNoClipCutsOne) {
  struct Case {
    const char* name;
    size_t seconds;
    std::vector<Burst> bursts;
    size_t fewest_clips, most_clips;  // a clip may hold a close neighbour whole
  };
  const Case cases[] = {
      {"eight minutes, three bursts", 480, {{95, 102}, {250, 258}, {400, 405}}, 3, 3},
      {"ninety seconds, 27 s apart", 90, {{20, 25}, {47, 52}, {74, 79}}, 3, 3},
      {"fifteen seconds apart", 90, {{20, 25}, {35, 40}, {50, 55}}, 2, 3},
      {"twenty seconds apart", 720, {{241, 246}, {261, 266}}, 2, 2},
      // Five seconds apart the two cannot both have a build-up and a pay-off: one clip holds both.
      {"five seconds apart", 120, {{40, 45}, {50, 55}}, 1, 1},
      {"a burst in the first and in the last second", 60, {{0, 1}, {59, 60}}, 2, 2},
      {"shorter than a clip", 20, {{8, 12}}, 1, 1},
      {"one burst all through", 120, {{0, 120}}, 1, 1},
      {"ten equal bursts", 600, {{30, 35}, {90, 95}, {150, 155}, {210, 215}, {270, 275},
                                 {330, 335}, {390, 395}, {450, 455}, {510, 515}, {570, 575}}, 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ActivityCurve curve = curve_of(c.seconds, c.bursts);
    const auto moments = find_moments(curve);
    const ClipRules rules{.target_sec = 30, .picture_start_sec = 0, .picture_end_sec = static_cast<double>(c.seconds)};
    const auto clips = place_moment_clips(moments, all_of(moments), curve, rules);
    ASSERT_GE(clips.size(), c.fewest_clips);
    ASSERT_LE(clips.size(), c.most_clips);
    std::vector<int> holders(moments.size(), 0);
    for (size_t i = 0; i < clips.size(); ++i) {
      const MomentClip& clip = clips[i];
      EXPECT_GE(clip.start_sec, 0) << i;
      EXPECT_LE(clip.end_sec, rules.picture_end_sec) << i;
      EXPECT_LE(clip.end_sec - clip.start_sec, 30 + 2 * 4 + 1e-9) << i;
      const Moment& own = moments[clip.moment];
      const bool fits = own.end_sec - own.start_sec + 6 <= 30;
      if (fits) {
        EXPECT_LE(clip.start_sec, std::max(own.start_sec - 3, 0.0)) << i << " no build-up";
        EXPECT_GE(clip.end_sec, std::min(own.end_sec + 3, rules.picture_end_sec)) << i << " no pay-off";
      }
      for (size_t k = 0; k < moments.size(); ++k)
        if (k != clip.moment || fits)
          EXPECT_FALSE(cuts(clip, moments[k], rules.picture_end_sec)) << i << " cuts moment " << k;
      for (size_t k : clip.held) ++holders[k];
      for (size_t j = 0; j < i; ++j) {
        const double shared = std::min(clip.end_sec, clips[j].end_sec) - std::max(clip.start_sec, clips[j].start_sec);
        EXPECT_LE(shared, 2 + 1e-9) << i << " and " << j;
      }
    }
    for (size_t k = 0; k < moments.size(); ++k) EXPECT_EQ(holders[k], 1) << "moment " << k;
  }
}

TEST(MomentClips, EdgesFindTheQuietAndLeaveANeighbourWholeOrOut) {
  // A short burst in quiet footage with a busier patch where the clip would start: the start
  // moves off the busy patch, within reach.
  ActivityCurve curve = curve_of(200, {{100, 104}});
  for (size_t i = 0; i < curve.values.size(); ++i)
    if (curve.time_of(i) >= 85 && curve.time_of(i) < 89) curve.values[i] = 0.14;
  auto moments = find_moments(curve);
  ASSERT_EQ(moments.size(), 1u);
  auto clips = place_moment_clips(moments, {0}, curve, {.target_sec = 30, .picture_end_sec = 200});
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_TRUE(clips[0].start_sec <= 85 || clips[0].start_sec >= 89) << clips[0].start_sec;
  EXPECT_LE(std::abs(clips[0].start_sec - 87.2), 4 + 1e-9) << "an edge moves within reach";

  // A neighbour 9 s after the burst, where the clip would end: taken in whole, not cut.
  curve = curve_of(200, {{100, 104}, {113, 118}});
  moments = find_moments(curve);
  ASSERT_EQ(moments.size(), 2u);
  clips = place_moment_clips(moments, {0, 1}, curve, {.target_sec = 30, .picture_end_sec = 200});
  ASSERT_FALSE(clips.empty());
  EXPECT_FALSE(cuts(clips[0], moments[1]));

  // A long neighbour ending 4 s before the burst, where the build-up would be: the start gives
  // up build-up to leave it out, rather than the clip growing to take 25 s more in.
  curve = curve_of(200, {{74, 96}, {100, 110}});
  moments = find_moments(curve);
  ASSERT_EQ(moments.size(), 2u);
  clips = place_moment_clips(moments, {1}, curve, {.target_sec = 30, .picture_end_sec = 200});
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_FALSE(cuts(clips[0], moments[0]));
  EXPECT_GE(clips[0].start_sec, moments[0].end_sec) << clips[0].start_sec;
  EXPECT_LE(clips[0].start_sec, moments[1].start_sec);
  EXPECT_GE(clips[0].end_sec, moments[1].end_sec + 3);
  EXPECT_LE(clips[0].end_sec - clips[0].start_sec, 30 + 2 * 4 + 1e-9);
}

TEST(MomentClips, ALongMomentGetsOneClipOnItsStrongestPart) {
  ActivityCurve curve = curve_of(300, {{50, 150, 0.5}, {120, 130, 0.95}});
  auto moments = find_moments(curve);
  ASSERT_EQ(moments.size(), 1u);
  auto clips = place_moment_clips(moments, {0}, curve, {.target_sec = 30, .picture_end_sec = 300});
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_LE(clips[0].start_sec, 120 - 3 + 4);
  EXPECT_GE(clips[0].end_sec, 130 + 3 - 4);
  EXPECT_LE(clips[0].end_sec - clips[0].start_sec, 38);
  EXPECT_TRUE(place_moment_clips(moments, {0, 0}, curve, {.target_sec = 30, .picture_end_sec = 300}).size() == 1)
      << "a moment gets one clip however often it is asked";
}

TEST(MomentClips, NoClipReachesPastThePicture) {
  // Activity where the sound runs on after the picture ended: the clip stops with the picture.
  ActivityCurve curve = curve_of(100, {{75, 80}, {92, 97}});
  auto moments = find_moments(curve);
  auto clips = place_moment_clips(moments, all_of(moments), curve, {.target_sec = 30, .picture_end_sec = 90});
  ASSERT_FALSE(clips.empty());
  for (const auto& clip : clips) {
    EXPECT_GE(clip.start_sec, 0);
    EXPECT_LE(clip.end_sec, 90);
  }
  EXPECT_TRUE(place_moment_clips(moments, all_of(moments), curve, {.target_sec = 30, .picture_end_sec = 0}).empty());
}

// The highlights: one per moment, the strongest first, shown as the best candidate of the moment,
// else as the pool's strongest window in it.
TEST(MomentHighlights, OneHighlightPerMomentTheStrongestFirst) {
  auto window = [](double anchor, double score) {
    return json{{"score", score},
                {"session_index", 0},
                {"start_sec", anchor - 15},
                {"end_sec", anchor + 15},
                {"reason", "window at " + std::to_string(static_cast<int>(anchor))},
                {"signals", {{"anchor_sec", anchor}, {"signal_window_seconds", 3.0}}}};
  };
  std::vector<json> pool;
  for (int s = 0; s < 300; ++s) {
    double score = 0.05;
    if (s >= 40 && s < 46) score = 0.7;    // a short moment
    if (s >= 150 && s < 170) score = 0.8;  // the long, strong one
    if (s >= 250 && s < 254) score = 0.6;  // one no candidate found
    pool.push_back(window(s + 0.5, score));
  }
  auto candidate = [](double peak, double score, const char* reason) {
    return json{{"score", score},
                {"start_sec", peak - 15},
                {"end_sec", peak + 15},
                {"reason", reason},
                {"signals", {{"anchor_sec", peak}, {"strongest_peak_sec", peak}}}};
  };
  // Two candidates in the long moment: one highlight, from the better ranked.
  const std::vector<json> candidates = {candidate(43, 0.9, "short"), candidate(155, 0.8, "long, first"),
                                        candidate(165, 0.7, "long, second")};
  const auto activity = ActivityCurve::from_pool(pool);
  const ClipRules rules{.target_sec = 30, .picture_end_sec = 300};
  auto out = smart_clip::highlights::moment_highlights({candidates, pool, activity}, rules, std::nullopt);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]["reason"], "long, first");
  EXPECT_EQ(out[1]["reason"], "short");
  EXPECT_EQ(out[2]["reason"], "window at 250") << "the first of the strongest windows of the moment";
  EXPECT_GT(out[0]["score"].get<double>(), out[1]["score"].get<double>());
  for (const auto& h : out) {
    EXPECT_EQ(h["candidate_only"], true);
    EXPECT_EQ(h["highlight_type"], "candidate");
    EXPECT_EQ(h["score"], h["confidence"]);
    EXPECT_EQ(h["title"], "Candidate at " + h["time_range"].get<std::string>().substr(0, h["time_range"].get<std::string>().find('-')));
  }
  EXPECT_EQ(smart_clip::highlights::moment_highlights({candidates, pool, activity}, rules, 1).size(), 1u);
  const std::vector<json> none;
  EXPECT_TRUE(smart_clip::highlights::moment_highlights({candidates, none, ActivityCurve{}}, rules, std::nullopt).empty());
}

}  // namespace
