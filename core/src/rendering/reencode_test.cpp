#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

extern "C" {
#include <libavutil/error.h>
}
#include <vector>

#include "kestrova_core.h"
#include "testing/test_support.hpp"

namespace {

using kestrova::testing::ScratchTest;
using kestrova::testing::SharedMedia;
using kestrova::testing::shell_output;

std::string probe_csv(const std::string& file, const std::string& args) {
  return shell_output("ffprobe -v error " + args + " -of csv=p=0 '" + file + "'");
}

// Mono 48 kHz samples of [from, to) seconds of a file's audio.
std::vector<float> audio_samples(const std::string& file, double from, double to) {
  std::string raw = shell_output("ffmpeg -nostdin -v error -i '" + file + "' -ss " + std::to_string(from) + " -t " +
                                 std::to_string(to - from) + " -ac 1 -ar 48000 -f f32le -");
  std::vector<float> out(raw.size() / 4);
  std::memcpy(out.data(), raw.data(), out.size() * 4);
  return out;
}

// The frequency (20 Hz steps, 100..3000 Hz) with the most energy, by Goertzel.
double dominant_frequency(const std::vector<float>& samples) {
  double best = 0, best_power = -1;
  for (double f = 100; f <= 3000; f += 20) {
    double w = 2 * M_PI * f / 48000, coeff = 2 * std::cos(w), s1 = 0, s2 = 0;
    for (float x : samples) {
      double s = x + coeff * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    if (power > best_power) {
      best_power = power;
      best = f;
    }
  }
  return best;
}

std::string hd_source() {
  return SharedMedia::get("hd.mp4",
                          "-f lavfi -i testsrc2=size=1920x1080:rate=30:duration=3 -f lavfi -i "
                          "sine=frequency=440:sample_rate=48000:duration=3 -c:v libx264 -preset ultrafast "
                          "-pix_fmt yuv420p -c:a aac -shortest");
}
std::string ten_seconds_with_audio() {
  return SharedMedia::get("ten.mp4",
                          "-f lavfi -i testsrc2=size=320x240:rate=30:duration=10 -f lavfi -i "
                          "sine=frequency=440:duration=10 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "
                          "-g 300 -c:a aac -shortest");
}
std::string ten_seconds_silent() {
  return SharedMedia::get("ten-silent.mp4",
                          "-f lavfi -i testsrc2=size=320x240:rate=30:duration=10 -c:v libx264 -preset "
                          "ultrafast -pix_fmt yuv420p -g 300");
}

// The types of an MP4 file's top-level boxes, in file order ("?" ends a malformed file).
std::vector<std::string> top_level_boxes(const std::string& file) {
  std::string bytes = kestrova::testing::read_text(file);
  std::vector<std::string> boxes;
  size_t at = 0;
  auto be = [&](size_t from, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(bytes[from + i]);
    return v;
  };
  while (at + 8 <= bytes.size()) {
    uint64_t size = be(at, 4);
    std::string type = bytes.substr(at + 4, 4);
    if (size == 1 && at + 16 <= bytes.size()) size = be(at + 8, 8);
    if (size == 0) size = bytes.size() - at;
    if (size < 8 || at + size > bytes.size()) {
      boxes.push_back("?");
      break;
    }
    boxes.push_back(type);
    at += size;
  }
  return boxes;
}

// True when the index box comes before the media data box.
bool index_first(const std::string& file) {
  auto boxes = top_level_boxes(file);
  auto moov = std::find(boxes.begin(), boxes.end(), "moov");
  auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
  return moov != boxes.end() && mdat != boxes.end() && moov < mdat &&
         std::find(boxes.begin(), boxes.end(), "?") == boxes.end();
}

class ReencodeTest : public ScratchTest {};

TEST_F(ReencodeTest, FilteredPreviewTonesOnlyTheMergedWindows) {
  std::string out = path("preview.mp4");
  VideoAudioCensorWindow windows[] = {{500, 900}, {800, 1200}, {1200, 1300}, {-5, 10}};
  std::vector<std::pair<double, std::string>> reports;
  auto record = [](double f, const char* stage, void* c) {
    static_cast<std::vector<std::pair<double, std::string>>*>(c)->push_back({f, stage});
  };
  std::string work = path("work");
  std::filesystem::create_directories(work);
  ASSERT_EQ(kt_create_filtered_preview(hd_source().c_str(), out.c_str(), work.c_str(), windows, 4, 1, nullptr, record,
                                       &reports),
            0)
      << kt_last_error();
  EXPECT_EQ(probe_csv(out, "-select_streams v -show_entries stream=codec_name,width,height,r_frame_rate"),
            "h264,1280,720,30/1\n");
  EXPECT_EQ(probe_csv(out, "-select_streams a -show_entries stream=codec_name,sample_rate"), "aac,48000\n");
  EXPECT_EQ(dominant_frequency(audio_samples(out, 0.60, 1.25)), 960);
  EXPECT_EQ(dominant_frequency(audio_samples(out, 1.45, 2.60)), 440);
  EXPECT_EQ(dominant_frequency(audio_samples(out, 0.05, 0.45)), 440);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), (std::pair<double, std::string>{1.0, "filtered preview ready"}));
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].first, reports[i - 1].first);
  EXPECT_TRUE(std::filesystem::is_empty(work));  // the scratch folder is gone
}

TEST_F(ReencodeTest, FilteredPreviewRefusals) {
  std::string out = path("p.mp4");
  VideoAudioCensorWindow empty[] = {{100, 100}, {300, 200}, {-1, 50}};
  VideoAudioCensorWindow one[] = {{0, 100}};
  int32_t cancelled = 1;
  struct Case {
    const char* name;
    std::string source;
    const VideoAudioCensorWindow* windows;
    size_t count;
    const int32_t* cancel;
    int32_t code;
    std::string error;
  } cases[] = {
      {"only empty windows", hd_source(), empty, 3, nullptr, -22, "create_filtered_preview: no valid censor windows"},
      {"no array", hd_source(), nullptr, 1, nullptr, -22, "create_filtered_preview: invalid censor windows"},
      {"too many", hd_source(), one, 100001, nullptr, -22, "create_filtered_preview: invalid censor windows"},
      {"no audio", ten_seconds_silent(), one, 1, nullptr, AVERROR_STREAM_NOT_FOUND,
       "filtered_preview: source has no audio stream"},
      {"cancelled", hd_source(), one, 1, &cancelled, -203, "filtered_preview: transcode cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kt_create_filtered_preview(c.source.c_str(), out.c_str(), nullptr, c.windows, c.count, 0, c.cancel,
                                         nullptr, nullptr),
              c.code);
    EXPECT_EQ(std::string(kt_last_error()), c.error);
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

TEST_F(ReencodeTest, ExactExportCutsTheRangeWithASecondKeyFrameInterval) {
  std::string out = path("exact.mp4");
  ASSERT_EQ(
      kt_export_highlight_video_exact(ten_seconds_with_audio().c_str(), out.c_str(), 8, 12, 0, 0, nullptr, nullptr), 0)
      << kt_last_error();
  double duration = std::stod(probe_csv(out, "-select_streams v -show_entries stream=duration"));
  EXPECT_NEAR(duration, 2.0, 1.0 / 30);
  EXPECT_EQ(probe_csv(out, "-select_streams v -count_packets -show_entries stream=nb_read_packets,width,height"),
            "320,240,60\n");
  std::string keys;
  for (char c : probe_csv(out, "-select_streams v -skip_frame nokey -show_entries frame=pts_time")) {
    if (c != ',' && !(c == '\n' && (keys.empty() || keys.back() == '\n'))) keys += c;
  }
  EXPECT_EQ(keys, "0.000000\n1.000000\n");
  EXPECT_EQ(probe_csv(out, "-select_streams a -show_entries stream=codec_name,sample_rate"), "aac,48000\n");
  // With audio the file is joined by the part muxer; its index must still come first.
  EXPECT_TRUE(index_first(out)) << ::testing::PrintToString(top_level_boxes(out));

  std::string silent = path("silent.mp4");
  ASSERT_EQ(
      kt_export_highlight_video_exact(ten_seconds_silent().c_str(), silent.c_str(), 1, 3.5, 160, 120, nullptr, nullptr),
      0)
      << kt_last_error();
  EXPECT_EQ(probe_csv(silent, "-select_streams v -count_packets -show_entries stream=nb_read_packets,width,height"),
            "160,120,75\n");
  EXPECT_TRUE(index_first(silent)) << ::testing::PrintToString(top_level_boxes(silent));
}

// Overwrites the first bytes of the video packet shown at time_sec (its NAL length, so the
// decoder refuses the packet).
void damage_video_packet(const std::string& file, double time_sec) {
  long long position = -1;
  for (const std::string& line :
       kestrova::testing::read_lines_of(probe_csv(file, "-select_streams v -show_entries packet=pts_time,pos"))) {
    double t = 0;
    long long pos = 0;
    if (std::sscanf(line.c_str(), "%lf,%lld", &t, &pos) == 2 && std::fabs(t - time_sec) < 0.001) position = pos;
  }
  ASSERT_GE(position, 0) << "no packet at " << time_sec;
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(position);
  f.write("\xff\xff\xff\xff", 4);
}

TEST_F(ReencodeTest, ExactExportFailsOnlyForDamageInsideTheRange) {
  // A damaged packet at 5.1 s, between the key frame at 5 s and a clip starting at 5.5 s.
  std::string damaged = path("damaged.mp4");
  std::filesystem::copy_file(SharedMedia::get("keys-every-second.mp4",
                                              "-f lavfi -i testsrc2=size=320x240:rate=30:duration=10 -f lavfi -i "
                                              "sine=duration=10 -c:v libx264 -preset ultrafast -g 30 -pix_fmt "
                                              "yuv420p -c:a aac -shortest"),
                             damaged);
  damage_video_packet(damaged, 5.1);
  // A crashed capture: the file ends 60 % of the way through, inside a packet.
  std::string truncated = path("truncated.mp4");
  std::string whole = SharedMedia::get("bframes-faststart.mp4",
                                       "-f lavfi -i testsrc2=size=320x240:rate=30:duration=20 -f lavfi -i "
                                       "sine=duration=20 -c:v libx264 -preset fast -bf 3 -pix_fmt yuv420p -c:a aac "
                                       "-movflags +faststart");
  std::filesystem::copy_file(whole, truncated);
  std::filesystem::resize_file(truncated, std::filesystem::file_size(whole) * 6 / 10);
  struct Case {
    const char* name;
    std::string source;
    double start, end;
    int32_t code;
    const char* frames;
  } cases[] = {
      {"damage before the start", damaged, 5.5, 6.5, 0, "30\n"},
      {"damage inside", damaged, 4.5, 6.0, AVERROR_INVALIDDATA, nullptr},
      {"intact part of a truncated file", truncated, 2, 4, 0, "60\n"},
      {"across the broken tail", truncated, 11, 12.5, KT_ERR_CUT_SHORT, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = path("exact.mp4");
    EXPECT_EQ(kt_export_highlight_video_exact(c.source.c_str(), out.c_str(), c.start, c.end, 0, 0, nullptr, nullptr),
              c.code)
        << kt_last_error();
    if (c.frames) {
      EXPECT_EQ(probe_csv(out, "-select_streams v -count_packets -show_entries stream=nb_read_packets"), c.frames);
    } else {
      EXPECT_FALSE(std::filesystem::exists(out));
    }
    std::filesystem::remove(out);
  }
}

TEST_F(ReencodeTest, ExactExportRefusals) {
  std::string source = ten_seconds_with_audio();
  struct Case {
    const char* name;
    std::string in, out;
    double start, end;
    int32_t w, h;
    int32_t code;
    std::string error;
  } cases[] = {
      {"past the end", source, path("o.mp4"), 10, 12, 0, 0, -22,
       "export_highlight_video: clip starts beyond the end of the source video"},
      {"width only", source, path("o.mp4"), 1, 2, 1280, 0, -22, "export_highlight_video: invalid arguments"},
      {"reversed", source, path("o.mp4"), 3, 2, 0, 0, -22, "export_highlight_video: invalid arguments"},
      {"same file", source, source, 1, 2, 0, 0, -22,
       "export_highlight_video: input and output must be different files"},
      {"missing source", path("none.mp4"), path("o.mp4"), 1, 2, 0, 0, -5, "export_highlight_video: open input failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kt_export_highlight_video_exact(c.in.c_str(), c.out.c_str(), c.start, c.end, c.w, c.h, nullptr, nullptr),
              c.code);
    EXPECT_EQ(std::string(kt_last_error()), c.error);
    EXPECT_FALSE(std::filesystem::exists(path("o.mp4")));
  }
  EXPECT_TRUE(std::filesystem::exists(source));
}

}  // namespace
