// Audio and visual activity, prominence, the signal scan, transcript and frame evidence.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "common/json/json_record.hpp"
#include "smart_clip/discovery/audio_activity.hpp"
#include "smart_clip/discovery/candidate_records_codec.hpp"
#include "smart_clip/discovery/signal_scan.hpp"
#include "smart_clip/discovery/visual_activity.hpp"
#include "smart_clip/evidence/evidence_frames.hpp"
#include "smart_clip/evidence/transcript_evidence.hpp"

using nlohmann::json;
using namespace smart_clip::discovery;
namespace fs = std::filesystem;

namespace {

// The pool as the scan node writes it.
std::expected<std::vector<json>, common::Error> as_json(std::expected<std::vector<PoolCandidate>, common::Error> pool) {
  // An error passes through unchanged, so a test can still check its message and its cancelled
  // state on the converted result.
  if (!pool) return std::unexpected(pool.error());
  std::vector<json> out;
  for (const auto& c : *pool) out.push_back(json(common::json::write_json(c)));
  return out;
}

// Gives a test its own directory and deletes it with its contents at the end of scope. The process
// id separates parallel runs and the counter separates instances within one run.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("kestrova-signals-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    // A directory left behind by an earlier process with the same id is emptied first, so stale
    // files cannot reach the test.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Writes a 16-bit PCM WAV with a 44-byte header field by field. Integers go out in the byte order
// of the host, so the files are valid on little-endian machines. The rate, channel and list_chunk
// arguments exist to produce headers that differ from 16 kHz mono in one respect.
void write_wav(const fs::path& path, const std::vector<int16_t>& samples, uint32_t rate = 16000, uint16_t channels = 1,
               bool list_chunk = false) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  // The RIFF size counts what follows its own eight bytes: 36 header bytes plus the samples, plus
  // 12 for the optional chunk (id, size and four bytes of content). For 16000 samples that is
  // 32036, or 32048 with the chunk.
  u32(36 + data + (list_chunk ? 12 : 0));
  out.write("WAVE", 4);
  out.write("fmt ", 4);
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<uint16_t>(channels * 2));
  u16(16);
  // The extra chunk sits between the format and the data, which moves the first sample from byte
  // 44 to byte 56. The file stays valid RIFF but no longer matches the fixed layout.
  if (list_chunk) {
    out.write("LIST", 4);
    u32(4);
    out.write("INFO", 4);
  }
  out.write("data", 4);
  u32(data);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(data));
}

// Noise at `quiet` amplitude with loud noise bursts of one second at the given seconds.
std::vector<int16_t> bursty_audio(double seconds, const std::vector<double>& bursts, int quiet, int loud) {
  // The fixed seed makes the noise repeat from run to run, so the thresholds in the tests are
  // checked against the same samples.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-1000, 1000);
  std::vector<int16_t> out(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < out.size(); ++i) {
    // Sample positions are turned into seconds at 16000 per second, the default rate of write_wav.
    // Writing this audio at another rate would move the bursts.
    double t = i / 16000.0;
    int amplitude = quiet;
    for (double b : bursts)
      if (t >= b && t < b + 1) amplitude = loud;
    // The noise spans -1000 to 1000, so the division makes `amplitude` the peak value: 300 gives
    // samples within ±300 and 20000 within ±20000, which still fits 16 bits.
    out[i] = static_cast<int16_t>(noise(rng) * amplitude / 1000);
  }
  return out;
}

// Asks `pixel` for the color at each position, row by row, and stores the result as a PNG without
// row padding.
void write_png(const fs::path& path, int w, int h, const std::function<std::array<uint8_t, 3>(int, int)>& pixel) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto p = pixel(x, y);
      std::copy(p.begin(), p.end(), rgb.begin() + (y * w + x) * 3);
    }
  // The assertion needs a function returning void, and a failure leaves this helper but not the
  // calling test.
  ASSERT_TRUE(stbi_write_png(path.c_str(), w, h, 3, rgb.data(), w * 3));
}

// A texture whose content is shifted right by `shift` pixels.
std::array<uint8_t, 3> texture(int x, int y, int shift) {
  // Reading the pattern at x - shift puts the content of column 0 into column `shift`, so a
  // positive shift moves the picture to the right.
  int sx = x - shift;
  // The mask keeps the low eight bits, so a negative sx also ends up in 0 to 255. For x = 1, y = 1
  // and no shift the sum is 37 + 91 + 11 = 139, which gives the color {139, 116, 69}.
  uint8_t v = static_cast<uint8_t>((sx * 37 + y * 91 + (sx * y) % 17 * 11) & 0xff);
  return {v, static_cast<uint8_t>(255 - v), static_cast<uint8_t>(v / 2)};
}

}  // namespace

TEST(AudioActivity, FileEdgeCases) {
  TempDir dir;
  std::vector<smart_clip::SignalWindow> windows = {{0, 0, 3}, {0, 1, 4}};
  // Missing, header only, and header plus one byte: zero records, no error.
  auto missing = audio_activity_scores((dir.path() / "none.wav").string(), windows);
  // A missing file still yields one zero record for each window, so callers can index the result
  // by window without a special case for sessions that have no audio.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->size(), 2u);
  EXPECT_EQ((*missing)[0].audio_energy, 0);
  write_wav(dir.path() / "empty.wav", {});
  auto empty = audio_activity_scores((dir.path() / "empty.wav").string(), windows);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)[1].audio_activity, 0);
  {
    std::ofstream(dir.path() / "odd.wav", std::ios::app) << "";
    // The line above has already created odd.wav, so the copy needs overwrite_existing; without it
    // copy_file would throw.
    fs::copy_file(dir.path() / "empty.wav", dir.path() / "odd.wav", fs::copy_options::overwrite_existing);
    // The extra byte is half a 16-bit sample. It must be ignored rather than read as audio or
    // reported as an error.
    std::ofstream(dir.path() / "odd.wav", std::ios::app | std::ios::binary).put('x');
  }
  EXPECT_EQ((*audio_activity_scores((dir.path() / "odd.wav").string(), windows))[0].audio_energy, 0);
  // A file in another layout is refused with a clear message instead of being misread.
  struct Bad {
    const char* name;
    uint32_t rate;
    uint16_t channels;
    bool list_chunk;
  } bad[] = {{"rate.wav", 44100, 1, false}, {"stereo.wav", 16000, 2, false}, {"list.wav", 16000, 1, true}};
  // Each entry departs from the accepted layout in a single way: rate, channel count or chunk
  // order. The samples are non-zero, so a refusal cannot be confused with the handling of empty
  // audio.
  for (const auto& b : bad) {
    write_wav(dir.path() / b.name, std::vector<int16_t>(16000, 100), b.rate, b.channels, b.list_chunk);
    auto r = audio_activity_scores((dir.path() / b.name).string(), windows);
    ASSERT_FALSE(r) << b.name;
    EXPECT_NE(r.error().message().find("is not a canonical 16 kHz mono 16-bit PCM WAV file"), std::string::npos);
    // The message has to name the file, so that a refusal can be traced to its recording.
    EXPECT_NE(r.error().message().find(b.name), std::string::npos);
  }
}

TEST(AudioActivity, LevelsFramesAndPeaks) {
  TempDir dir;
  fs::path wav = dir.path() / "a.wav";
  // Constant non-zero signal: energy but no dynamics at all.
  write_wav(wav, std::vector<int16_t>(16000 * 4, 6000));
  // A constant level of 6000 pins the energy scale at 0.5. Without any change between frames the
  // other measures must be exactly zero, and the combined activity must not be lifted by loudness
  // alone.
  auto constant = *audio_activity_scores(wav.string(), {{0, 0, 3}});
  EXPECT_DOUBLE_EQ(constant[0].audio_energy, 0.5);
  EXPECT_EQ(constant[0].audio_dynamic_range, 0);
  EXPECT_EQ(constant[0].audio_delta, 0);
  EXPECT_EQ(constant[0].audio_burst, 0);
  EXPECT_EQ(constant[0].audio_activity, 0);
  // A window reaching past the end and one starting beyond it.
  auto edges = *audio_activity_scores(wav.string(), {{0, -2, 0.1}, {0, 3.5, 10}, {0, 5, 8}});
  EXPECT_DOUBLE_EQ(edges[0].audio_energy, 0.5);  // measured from sample 0
  // The audio lasts four seconds, so this window has half a second of samples. Its energy is taken
  // over those and is not diluted by the missing six seconds.
  EXPECT_DOUBLE_EQ(edges[1].audio_energy, 0.5);
  EXPECT_EQ(edges[2].audio_energy, 0);

  // Quiet noise with two clicks of a quarter second: the first click is a peak, peaks too
  // close to it are not counted twice.
  std::vector<int16_t> samples(16000 * 3, 0);
  // The sign alternates from sample to sample, so the background has a steady magnitude of 200 and
  // an average of zero.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i % 2 ? 1 : -1) * 200);
  // 4000 samples at 16 kHz raise the level from 1.0 to 1.25 s.
  for (size_t i = 16000; i < 16000 + 4000; ++i) samples[i] = static_cast<int16_t>((i % 2 ? 1 : -1) * 9000);
  write_wav(wav, samples);
  auto click = *audio_activity_scores(wav.string(), {{0, 0, 3}});
  EXPECT_GT(click[0].audio_burst, 0);
  EXPECT_LE(click[0].audio_burst, 1.0 / 3.0 + 1e-12);  // one peak over three seconds
  EXPECT_GT(click[0].audio_delta, 0.5);
  // The constant signal scored zero, so this asks for any positive activity from the click.
  EXPECT_GT(click[0].audio_activity, constant[0].audio_activity);
}

TEST(AudioActivity, SessionReliability) {
  TempDir dir;
  fs::path wav = dir.path() / "a.wav";
  write_wav(wav, bursty_audio(60, {10, 30, 50}, 300, 20000));
  std::vector<smart_clip::SignalWindow> windows;
  // Three-second windows start one second apart, the last one running from 56 to 59 s, so they
  // overlap and a burst falls into several of them.
  for (int t = 0; t < 57; ++t) windows.push_back({0, double(t), t + 3.0});
  for (int t = 0; t < 20; ++t) windows.push_back({1, 100.0 + t, 103.0 + t});  // beyond the audio: silent
  auto activity = *audio_activity_scores(wav.string(), windows);
  auto rating = session_audio_reliability_scores(windows, activity);
  ASSERT_EQ(rating.size(), windows.size());
  EXPECT_GT(rating[0], 0.6);
  // The rating belongs to the session and is repeated for each of its windows. Windows 0 and 40
  // must therefore agree although their own audio differs.
  EXPECT_EQ(rating[0], rating[40]);
  // Indexes 0 to 56 belong to the first session, so index 60 is a window of the silent second one.
  // The bursts of the first session must not raise its rating.
  EXPECT_EQ(rating[60], 0);
  // A window without an activity record takes no part and keeps no rating.
  activity.resize(10);
  EXPECT_EQ(session_audio_reliability_scores(windows, activity).size(), 10u);
}

TEST(VisualActivity, FrameComparisons) {
  TempDir dir;
  // Both pictures already have the 32 by 20 size used for the comparison, so one pixel of texture
  // shift equals one step of the shift search.
  write_png(dir.path() / "a.png", 32, 20, [](int x, int y) { return texture(x, y, 0); });
  write_png(dir.path() / "b.png", 32, 20, [](int x, int y) { return texture(x, y, 1); });
  auto a = smart_clip::evidence::reduce_image((dir.path() / "a.png").string(), 32, 20,
                                              smart_clip::evidence::ResizeFilter::Triangle);
  auto b = smart_clip::evidence::reduce_image((dir.path() / "b.png").string(), 32, 20,
                                              smart_clip::evidence::ResizeFilter::Triangle);
  ASSERT_TRUE(a && b);
  FrameChange same = compare_reduced_frames(*a, *a);
  EXPECT_EQ(same.shift_x, 0);
  EXPECT_EQ(same.residual, 0);
  EXPECT_EQ(same.color_change, 0);
  // Frame b shows at column x what frame a shows at x - 1, so the expected shift is +1: positive
  // means that the content moved right from the first argument to the second.
  FrameChange moved = compare_reduced_frames(*a, *b);
  EXPECT_EQ(moved.shift_x, 1);
  EXPECT_EQ(moved.shift_y, 0);
  // The magnitude is relative to the longest shift searched, (2, 2) with length 2.828, so one
  // pixel gives about 0.354.
  EXPECT_DOUBLE_EQ(moved.shift_magnitude, 1 / 2.8284271247461903);
  EXPECT_LT(moved.residual, 0.01);

  // An undecodable frame between two good ones is skipped: the good ones are compared.
  std::ofstream(dir.path() / "bad.jpg") << "not an image";
  auto changes = frame_changes({{0, (dir.path() / "a.png").string()},
                                {1, (dir.path() / "bad.jpg").string()},
                                {2, (dir.path() / "b.png").string()}});
  ASSERT_EQ(changes.size(), 2u);
  // The first readable frame has nothing to be compared with. It still gets a record, with no
  // change in it.
  EXPECT_EQ(changes[0].shift_x, 0);
  // The record carries the time of the later frame of the pair, not of the unreadable one between
  // them.
  EXPECT_EQ(changes[1].time_sec, 2);
  EXPECT_EQ(changes[1].shift_x, 1);
}

TEST(VisualActivity, SummariesAndSustainedScore) {
  // The top quarter is the single value 1 and adds 0.35. One value in four lies above the floor
  // and adds 0.2 * 0.25 = 0.05, which makes 0.4.
  EXPECT_DOUBLE_EQ(sustained_visual_change_score({0, 0, 0, 1}), 0.4);
  EXPECT_EQ(sustained_visual_change_score({}), 0);
  // With fewer than four values the score is twice the mean: 2 * 0.15 = 0.3.
  EXPECT_DOUBLE_EQ(sustained_visual_change_score({0.1, 0.2}), 0.3);
  FrameChange one;
  one.residual = 0.2;
  one.luma_change = 0.4;
  one.shift_x = 1;
  one.shift_magnitude = 1 / 2.8284271247461903;
  smart_clip::VisualActivity v = summarize_visual_activity({one});
  // A single residual of 0.2 takes the short-series path and is doubled to 0.4.
  EXPECT_DOUBLE_EQ(v.visual_change, 0.4);
  // Delta and direction change need two neighbouring records, so one record leaves them at zero.
  EXPECT_EQ(v.visual_motion_delta, 0);
  EXPECT_EQ(v.visual_direction_change, 0);
  // One moving record agrees with itself and its magnitude has no spread, so the consistency is (1
  // - 0) * 1.
  EXPECT_EQ(v.visual_global_motion_consistency, 1);
  // Without a shift the record has no direction and drops out of the consistency, although
  // shift_magnitude keeps its old value.
  one.shift_x = 0;
  EXPECT_EQ(summarize_visual_activity({one}).visual_global_motion_consistency, 0);
  EXPECT_EQ(summarize_visual_activity({}).visual_activity, 0);

  // Window membership: a record at a window's end is outside, at its start inside.
  std::vector<FrameChange> records(3);
  records[0].time_sec = 0;
  records[1].time_sec = 3;
  records[1].residual = 0.3;
  records[1].luma_change = 0.6;
  records[2].time_sec = 6;
  auto windows = visual_activity_from_changes(records, {{0, 0, 3}, {0, 3, 6}});
  EXPECT_EQ(windows[0].visual_motion, 0);
  EXPECT_DOUBLE_EQ(windows[1].visual_motion, 0.6);
}

TEST(TemporalProminence, Table) {
  std::vector<smart_clip::SignalWindow> one = {{0, 0, 3}};
  // A lone value equals its own median, so it has no rise above its surroundings. It ranks 1 of 1,
  // and the 0.25 is the full rank share.
  EXPECT_DOUBLE_EQ(temporal_prominence_scores(one, {0.7})[0], 0.25);
  std::vector<smart_clip::SignalWindow> many;
  for (int i = 0; i < 40; ++i) many.push_back({0, double(i), i + 3.0});
  std::vector<double> flat(40, 0.3);
  // Equal values share the highest rank, 40 of 40, so a flat session gives the same 0.25 as a lone
  // window.
  for (double p : temporal_prominence_scores(many, flat)) EXPECT_DOUBLE_EQ(p, 0.25);
  std::vector<double> spike(40, 0.1);
  spike[20] = 0.9;
  auto p = temporal_prominence_scores(many, spike);
  // The spike earns the full rise and the full rank share, which together make 1.
  EXPECT_DOUBLE_EQ(p[20], 1.0);
  // A background value has no rise. Its rank is 39 of 40, which gives 2 * (0.975 - 0.5) = 0.95 of
  // the rank share, about 0.24.
  EXPECT_LT(p[10], 0.3);
  // Fewer values than windows: the rest take no part.
  EXPECT_EQ(temporal_prominence_scores(many, {0.5, 0.5}).size(), 2u);
}

TEST(TranscriptEvidence, PlainAndStrict) {
  // The last segment starts before the second one and splits one word into two pieces, which
  // exercises ordering and word joining.
  json t = json::parse(R"({"local_speaker_id":"me","segments":[
    {"start":0,"end":2,"text":"hello"},
    {"start":2,"end":6,"text":"one two three four","speaker":"me","confidence":1.7},
    {"start":6,"end":8,"text":"x"},
    {"start":1.0,"end":1.4,"text":"it's","words":[{"word":"it","start":1.0,"end":1.2},{"word":"'s","start":1.2,"end":1.35}]}]})");
  // The neighbours end at 2 and start at 6. Touching a window border does not count as overlap.
  EXPECT_EQ(smart_clip::evidence::transcript_text_for_window(t, 2, 6), "one two three four");
  // Plain text takes whole segments even when the window cuts them, in the order of the
  // transcript: "it's" starts at 1.0 but stays last.
  EXPECT_EQ(smart_clip::evidence::transcript_text_for_window(t, 1, 7), "hello one two three four x it's");
  EXPECT_EQ(smart_clip::evidence::transcript_text_for_window(json::object(), 0, 10), "");
  auto strict = smart_clip::evidence::strict_asr_segments_for_windows(t, {{3.0, 5.0}});
  ASSERT_EQ(strict.size(), 1u);
  // The segment has no word times, so its four words are spread evenly over 2 to 6 s, one second
  // each. The window from 3 to 5 keeps the second and third.
  EXPECT_EQ(strict[0]["text"], "two three");
  // The input confidence of 1.7 is limited to 1.
  EXPECT_EQ(strict[0]["confidence"], 1.0);
  EXPECT_EQ(strict[0]["speaker_label"], "You");
  EXPECT_EQ(strict[0]["is_local_speaker"], true);
  auto joined = smart_clip::evidence::strict_asr_segments_for_windows(t, {{1.25, 1.4}});
  // "hello" runs from 0 to 2 and also overlaps this window, so "it's" is the second segment.
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(joined[1]["words"][0]["word"], "it's");
  // The joined word begins at 1.0 and its start is cut to the window.
  EXPECT_EQ(joined[1]["words"][0]["start"], 1.25);
  // Repeated windows are not merged, so their text appears once per window.
  EXPECT_EQ(smart_clip::evidence::strict_asr_text_for_windows(t, {{3.0, 5.0}, {3.0, 5.0}}), "two three two three");
}

TEST(EvidenceFrames, ChoiceTable) {
  // Both ends are included and the rest is spaced between them: 9 / 3 gives steps of 3. A single
  // pick takes the middle instead, and asking for more than exists returns each index once.
  EXPECT_EQ(smart_clip::evidence::evenly_spaced_indexes(10, 4), (std::vector<uint64_t>{0, 3, 6, 9}));
  EXPECT_EQ(smart_clip::evidence::evenly_spaced_indexes(10, 1), (std::vector<uint64_t>{5}));
  EXPECT_EQ(smart_clip::evidence::evenly_spaced_indexes(3, 5), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_TRUE(smart_clip::evidence::evenly_spaced_indexes(0, 5).empty());

  TempDir dir;
  // Ten frames; frame 7 differs sharply from frame 6, everything else is calm.
  std::vector<smart_clip::TimedFrame> frames;
  for (int i = 0; i < 10; ++i) {
    fs::path p = dir.path() / ("f" + std::to_string(i) + ".png");
    // Frames 0 to 6 brighten by one grey level at a time, from 20 to 26, and frames 7 to 9 stay at
    // 230. The jump is therefore at frame 7.
    uint8_t level = i >= 7 ? 230 : static_cast<uint8_t>(20 + i);
    write_png(p, 32, 32, [&](int, int) { return std::array<uint8_t, 3>{level, level, level}; });
    frames.push_back({double(i), p.string()});
  }
  auto times = [](const std::vector<smart_clip::TimedFrame>& f) {
    std::vector<double> out;
    for (const auto& x : f) out.push_back(x.time_sec);
    return out;
  };
  // A growing budget adds the first frame, the middle one, the strongest change and then the last
  // one. The result is in time order whatever the order of choice.
  EXPECT_EQ(times(smart_clip::evidence::select_frames_by_visual_evidence(frames, 1)), (std::vector<double>{0}));
  EXPECT_EQ(times(smart_clip::evidence::select_frames_by_visual_evidence(frames, 2)), (std::vector<double>{0, 5}));
  EXPECT_EQ(times(smart_clip::evidence::select_frames_by_visual_evidence(frames, 3)), (std::vector<double>{0, 5, 7}));
  EXPECT_EQ(times(smart_clip::evidence::select_frames_by_visual_evidence(frames, 4)),
            (std::vector<double>{0, 5, 7, 9}));
  EXPECT_TRUE(smart_clip::evidence::select_frames_by_visual_evidence(frames, 0).empty());
  // Undecodable frames: anchors, then evenly spaced positions.
  std::vector<smart_clip::TimedFrame> broken;
  // With no readable image there is no change to rank. Positions 0, 5 and 9 are the anchors, and 2
  // and 4 fill the budget of five.
  for (int i = 0; i < 10; ++i) broken.push_back({double(i), (dir.path() / "missing.jpg").string()});
  EXPECT_EQ(times(smart_clip::evidence::select_frames_by_visual_evidence(broken, 5)),
            (std::vector<double>{0, 2, 4, 5, 9}));
  // Window frames: inclusive bounds, every second frame.
  EXPECT_EQ(times(smart_clip::evidence::select_window_frames(frames, 10, 2, 8)), (std::vector<double>{2, 4, 6, 8}));
  EXPECT_TRUE(smart_clip::evidence::select_window_frames(frames, 10, 8, 2).empty());
}

TEST(SignalScan, WindowsEntriesAndProgress) {
  TempDir dir;
  fs::path wav = dir.path() / "a.wav";
  write_wav(wav, bursty_audio(100, {40}, 300, 20000));
  // Frames: calm texture, with a hard change at 40..42 s.
  std::vector<smart_clip::TimedFrame> frames;
  for (int t = 0; t < 100; ++t) {
    fs::path p = dir.path() / ("frame-" + std::to_string(t) + ".png");
    // The flash coincides with the audio burst at 40 s and the spoken line at 39 to 41 s, so the
    // signals agree on one moment.
    int shift = (t >= 40 && t <= 42) ? t * 7 : 0;
    bool flash = t >= 40 && t <= 42;
    write_png(p, 64, 40, [&](int x, int y) {
      auto c = texture(x, y, shift);
      if (flash) c = {uint8_t(255 - c[0]), 40, uint8_t(200)};
      return c;
    });
    frames.push_back({double(t), p.string()});
  }
  // The sessions cover a normal one without a game name, one that ends before it starts, and one
  // shorter than the requested clip. The third lists a number before its named template.
  json sessions = json::parse(R"([{"start_sec":0,"end_sec":100,"game_name":null},{"start_sec":5,"end_sec":2},
     {"start_sec":0,"end_sec":2.5,"highlight_strategy_json":{"clip_templates":[3,{"name":"Clutch"}]}}])");
  json transcript = json::parse(R"({"segments":[{"start":39,"end":41,"text":"no way"}]})");
  std::vector<std::pair<std::string, double>> reports;
  ProgressFn progress = [&](const std::string& m, double f) -> std::expected<void, common::Error> {
    // Returning an empty result tells the scan to go on; the reports are kept to check their
    // number and texts.
    reports.emplace_back(m, f);
    return {};
  };
  auto pool = as_json(scan_candidate_signals(transcript, wav.string(), frames, sessions,
                                             {CandidateStrategy::SlidingWindow}, 30, progress));
  ASSERT_TRUE(pool) << pool.error();
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_EQ(reports[0], (std::pair<std::string, double>{"Preparing gameplay signal windows", 0.02}));
  EXPECT_EQ(reports[4], (std::pair<std::string, double>{"Finalizing candidate signal pool", 0.98}));
  ASSERT_FALSE(pool->empty());
  const json* best = nullptr;
  for (const auto& e : *pool) {
    EXPECT_GE(e["score"].get<double>(), 0.05);
    EXPECT_EQ(e["score"], e["signals"]["weighted_score"]);
    // The key count is exact, so adding or removing a signal in the written record means changing
    // this number.
    EXPECT_EQ(e["signals"].size(), 46u);
    if (e["session_index"] == 0) {
      EXPECT_TRUE(e["game_name"].is_null());
      EXPECT_EQ(e["genre"], "generic");
      // The 30 passed to the scan is the clip length. The third session cannot hold such a clip,
      // so this holds for the first session.
      EXPECT_EQ(e["end_sec"].get<double>() - e["start_sec"].get<double>(), 30.0);
    }
    if (!best || e["score"].get<double>() > (*best)["score"].get<double>()) best = &e;
  }
  // The strongest candidate must be anchored near the planned event, with some room for window
  // width.
  double anchor = (*best)["signals"]["anchor_sec"].get<double>();
  EXPECT_GT(anchor, 38);
  EXPECT_LT(anchor, 45);
  // The short third session: its windows end at the session end, and take the template.
  bool saw_short = false;
  for (const auto& e : *pool) {
    // The index refers to the position in the input list, so the invalid session before it still
    // counts.
    if (e["session_index"] != 2) continue;
    saw_short = true;
    EXPECT_EQ(e["start_sec"], 0.0);
    EXPECT_EQ(e["end_sec"], 2.5);
    EXPECT_NE(e["reason"].get<std::string>().find(
                  "; template: Clutch; strategy: sliding_window; candidate_shape: prominence_point"),
              std::string::npos);
  }
  (void)saw_short;

  // A failing progress report ends the scan with its message and kind.
  ProgressFn cancelled = [](const std::string& m, double) -> std::expected<void, common::Error> {
    if (m == "Scanning visual activity") return std::unexpected(common::Error::cancelled());
    return {};
  };
  auto stopped = as_json(scan_candidate_signals(transcript, wav.string(), frames, sessions, {}, 30, cancelled));
  ASSERT_FALSE(stopped);
  // Both the text and the cancelled kind must survive, because callers tell a cancelled scan from
  // a failed one by the kind.
  EXPECT_EQ(stopped.error().message(), "cancelled");
  EXPECT_TRUE(stopped.error().is_cancelled());

  // Emotion anchors only: the pool holds anchor entries with the small signals object.
  auto anchors = as_json(scan_candidate_signals(transcript, wav.string(), frames, json::array({sessions[0]}),
                                                {CandidateStrategy::EmotionAnchor}, 30, progress));
  ASSERT_TRUE(anchors);
  for (const auto& e : *anchors) {
    // Anchor entries carry a smaller signals object, and their score is copied from anchor_score
    // instead of weighted_score.
    EXPECT_EQ(e["signals"].size(), 22u);
    EXPECT_EQ(e["signals"]["anchor_score"], e["score"]);
    EXPECT_NE(e["reason"].get<std::string>().find("; strategy: emotion_anchor"), std::string::npos);
  }
}

TEST(SignalScan, ReasonTexts) {
  smart_clip::AudioActivity a;
  smart_clip::VisualActivity v;
  // With no active signal the list between the colon and the semicolon is empty, and a null
  // template adds no template part.
  EXPECT_EQ(candidate_reason(a, v, CandidateStrategy::SlidingWindow, nullptr),
            "generic highlight signals: ; strategy: sliding_window");
  a.audio_energy = 0.5;
  v.visual_change = 0.2;
  // A name made of spaces counts as no name, so the template part is left out here too.
  json blank = {{"name", "  "}};
  EXPECT_EQ(candidate_reason(a, v, CandidateStrategy::EmotionAnchor, &blank),
            "generic highlight signals: audio_energy, visual_change; strategy: emotion_anchor");
}
