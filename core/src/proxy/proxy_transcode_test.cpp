#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavutil/error.h>
}

#include "kestrova_core.h"
#include "rendering/part_muxer.hpp"
#include "path_io.hpp"
#include "rendering/segment_encoder.hpp"
#include "test_seams.hpp"
#include "testing/test_support.hpp"
#include "proxy/transcode_parallel.hpp"
#include "transfers/transfer_state.hpp"

namespace {

using namespace kestrova;
using kestrova::testing::read_text;
using kestrova::testing::ScratchTest;
using kestrova::testing::SharedMedia;
using kestrova::testing::shell_output;

constexpr uint64_t GiB = 1073741824ull;

std::string probe(const std::string& file, const std::string& args) {
  return shell_output("ffprobe -v error " + args + " -of csv=p=0 '" + file + "'");
}
int64_t video_frames(const std::string& file) {
  std::string text = probe(file, "-select_streams v -count_packets -show_entries stream=nb_read_packets");
  return text.empty() ? -1 : std::stoll(text);
}
std::string long_source(int seconds) {
  return SharedMedia::get("long-" + std::to_string(seconds) + ".mp4",
                          "-f lavfi -i testsrc2=size=320x180:rate=5:duration=" + std::to_string(seconds) +
                              " -f lavfi -i sine=frequency=300:sample_rate=22050:duration=" + std::to_string(seconds) +
                              " -c:v libx264 -preset ultrafast -g 10 -pix_fmt yuv420p -c:a aac -b:a 32k");
}
std::string short_source(const std::string& name, int fps) {
  return SharedMedia::get(name, "-f lavfi -i testsrc2=size=320x240:rate=" + std::to_string(fps) +
                                    ":duration=4 -c:v libx264 -preset ultrafast -pix_fmt yuv420p");
}
bool log_has(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

TEST(ChooseParallelism, Table) {
  struct Case {
    const char* name;
    uint32_t cpus;
    uint64_t total, available;
    bool memory;
    bool hw_active;
    int32_t cpu_limit, memory_limit, segments;
    uint64_t budget_mb, reserve_mb;
  } cases[] = {
      {"8 cpus software", 8, 16 * GiB, 10 * GiB, true, false, 5, 5, 5, 256, 3276},
      {"8 cpus hardware", 8, 16 * GiB, 10 * GiB, true, true, 5, 5, 5, 384, 3276},
      {"4 cpus", 4, 16 * GiB, 10 * GiB, true, false, 4, 5, 4, 256, 3276},
      {"2 cpus", 2, 16 * GiB, 10 * GiB, true, false, 2, 5, 2, 256, 3276},
      {"1 cpu", 1, 16 * GiB, 10 * GiB, true, false, 1, 5, 1, 256, 3276},
      {"memory unknown", 8, 0, 0, false, false, 5, 1, 1, 256, 0},
      {"little free memory", 16, 4 * GiB, GiB + GiB / 5, true, false, 5, 1, 1, 256, 1024},
      {"large machine", 16, 64 * GiB, 60 * GiB, true, false, 5, 5, 5, 256, 13107},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemResources machine{"cpu", c.cpus, c.total, c.available, c.memory};
    AdaptiveParallelDecision d = choose_parallelism(machine, 1920, 1080, c.hw_active, c.hw_active);
    EXPECT_EQ(d.cpu_limit, c.cpu_limit);
    EXPECT_EQ(d.memory_limit, c.memory_limit);
    EXPECT_EQ(d.segments, c.segments);
    EXPECT_EQ(d.worker_budget / 1048576, c.budget_mb);
    EXPECT_EQ(d.reserve / 1048576, c.reserve_mb);
    EXPECT_FALSE(d.gpu_guard);
  }
  EXPECT_EQ(parallel_part_range(7, 3, 0), (std::pair<int64_t, int64_t>{0, 2}));
  EXPECT_EQ(parallel_part_range(7, 3, 1), (std::pair<int64_t, int64_t>{2, 4}));
  EXPECT_EQ(parallel_part_range(7, 3, 2), (std::pair<int64_t, int64_t>{4, 7}));
}

class SegmentEncoderTest : public ScratchTest {};

// A job over [start, end) seconds (start not negative) or else frames [first, last) at fps,
// writing a fresh file.
SegmentJob segment_job(const std::string& source, const std::string& out, double fps, double start, double end,
                       int64_t first, int64_t last) {
  std::filesystem::remove(out);
  SegmentJob job;
  job.input_path = source;
  job.output_path = out;
  job.fps = fps;
  if (start >= 0)
    job.range = TimeRange{start, end};
  else
    job.range = FrameRange{first, last};
  return job;
}

TEST_F(SegmentEncoderTest, ConstantRateSelection) {
  int32_t cancelled = 1;
  struct Case {
    const char* name;
    std::string source;
    double fps;
    double start, end;
    int64_t first, last;
    int32_t w, h;
    bool require_hw;
    const int32_t* cancel;
    int32_t code;
    int64_t frames;
    std::string size;
  } cases[] = {
      {"30 fps cut to 10 fps", short_source("s30.mp4", 30), 10, 0.5, 2.25, 0, 0, 0, 0, false, nullptr, 0, 18,
       "320,240"},
      {"10 fps source at 30 fps", short_source("s10.mp4", 10), 30, 1, 2, 0, 0, 0, 0, false, nullptr, 0, 30, "320,240"},
      {"range past the end is padded", short_source("s30.mp4", 30), 10, 3, 6, 0, 0, 0, 0, false, nullptr, 0, 30,
       "320,240"},
      {"frame mode", short_source("s30.mp4", 30), 5, -1, -1, 5, 12, 0, 0, false, nullptr, 0, 7, "320,240"},
      {"exact 1x3 is 2x2", short_source("s30.mp4", 30), 10, 0, 1, 0, 0, 1, 3, false, nullptr, 0, 10, "2,2"},
      {"hardware frames required", short_source("s30.mp4", 30), 10, 0, 1, 0, 0, 160, 120, true, nullptr, -78, 0, ""},
      {"cancelled first", short_source("s30.mp4", 30), 10, 0, 1, 0, 0, 0, 0, false, &cancelled, -203, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = path("segment.mp4");
    SegmentJob job = segment_job(c.source, out, c.fps, c.start, c.end, c.first, c.last);
    if (c.w > 0 && c.h > 0)
      job.size = ExactSize{c.w, c.h};
    else
      job.size = SourceSize{};
    job.require_hardware_frames = c.require_hw;
    job.hardware_frames = c.require_hw;
    job.cancel = c.cancel;
    SegmentResult result;
    EXPECT_EQ(transcode_segment_video_only(job, &result), c.code);
    EXPECT_EQ(result.frames_written, c.frames);
    if (c.code == 0) {
      EXPECT_TRUE(result.completed);
      EXPECT_EQ(video_frames(out), c.frames);
      EXPECT_EQ(probe(out, "-select_streams v -show_entries stream=width,height"), c.size + "\n");
    } else if (c.cancel) {
      EXPECT_FALSE(std::filesystem::exists(out));
    }
  }
}

TEST_F(SegmentEncoderTest, SkippingUnusedFramesAndDecoderThreadsKeepTheOutput) {
  // B-frames and short groups of pictures, closed and open (open: pictures shown before a
  // key frame but decoded after it, referring to the group before).
  std::string closed =
      SharedMedia::get("gop-closed.mp4",
                       "-f lavfi -i testsrc2=size=320x180:rate=30:duration=9 -c:v libx264 -preset veryfast "
                       "-bf 3 -g 12 -pix_fmt yuv420p");
  std::string open =
      SharedMedia::get("gop-open.mp4",
                       "-f lavfi -i testsrc2=size=320x180:rate=30:duration=9 -c:v libx264 -preset veryfast "
                       "-bf 3 -g 12 -x264-params open-gop=1 -pix_fmt yuv420p");
  struct Case {
    const char* name;
    std::string source;
    double fps;
    double start, end;  // time mode when start is not negative
    int64_t first, last;
    bool export_quality;
  } cases[] = {
      {"1 fps parts", closed, 1, -1, -1, 0, 9, false},
      {"1 fps later part", closed, 1, -1, -1, 3, 8, false},
      {"2.5 fps", closed, 2.5, -1, -1, 2, 20, false},
      {"1 fps open groups", open, 1, -1, -1, 0, 9, false},
      {"0.7 fps open groups", open, 0.7, -1, -1, 1, 6, false},
      {"export after the key frame", closed, 30, 1.3, 4.1, 0, 0, true},
      {"export after the key frame, open groups", open, 30, 2.9, 5.0, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encode = [&](const std::string& name, bool skip, int32_t threads) {
      std::string out = path(name);
      SegmentJob job = segment_job(c.source, out, c.fps, c.start, c.end, c.first, c.last);
      job.export_quality = c.export_quality;
      job.encoder_name = "libx264";
      job.skip_unused = skip;
      job.decoder_threads = threads;
      SegmentResult result;
      EXPECT_EQ(transcode_segment_video_only(job, &result), 0);
      EXPECT_GT(result.frames_written, 0);
      return read_text(out);
    };
    auto skipped_in_last_segment = [&] {
      std::string skipped;
      for (const std::string& line : log_lines()) {
        size_t at = line.find("transcode_segment_decode: ");
        if (at != std::string::npos) skipped = line.substr(line.find("skipped_packets=", at) + 16);
      }
      return skipped;
    };
    std::string full = encode("full.mp4", false, 1);
    EXPECT_FALSE(full.empty());
    EXPECT_EQ(skipped_in_last_segment(), "0");
    EXPECT_TRUE(encode("lean.mp4", true, 1) == full);
    // At low rates whole groups of pictures between the samples are never decoded.
    if (c.source == closed && !c.export_quality) EXPECT_NE(skipped_in_last_segment(), "0");
    EXPECT_TRUE(encode("lean-threaded.mp4", true, 3) == full);
  }
}

TEST_F(SegmentEncoderTest, PartsAreJoinedInOrderWithTheAudioCut) {
  std::string source = SharedMedia::get("av4.mp4",
                                        "-f lavfi -i testsrc2=size=160x120:rate=30:duration=4 -f lavfi "
                                        "-i sine=duration=4 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac");
  std::vector<std::string> parts;
  std::vector<SegmentResult> results;
  for (int k = 0; k < 2; ++k) {
    SegmentJob job;
    job.input_path = source;
    job.output_path = path("part" + std::to_string(k) + ".mp4");
    job.fps = 30;
    job.range = FrameRange{30 * k, 30 * (k + 1)};
    job.size = SourceSize{};
    SegmentResult result;
    ASSERT_EQ(transcode_segment_video_only(job, &result), 0);
    parts.push_back(job.output_path);
    results.push_back(result);
  }
  bool has_audio = false;
  std::string out = path("joined.mp4");
  ASSERT_EQ(
      mux_parallel_output(source, out, parts, results, AVRational{30, 1}, nullptr, nullptr, nullptr, 2.0, &has_audio),
      0)
      << kestrova::internal::last_native_error();
  EXPECT_TRUE(has_audio);
  EXPECT_EQ(video_frames(out), 60);
  std::string pts = probe(out, "-select_streams v -show_entries packet=pts_time");
  EXPECT_NE(pts.find("1.000000"), std::string::npos);  // first frame of the second part
  EXPECT_NEAR(std::stod(probe(out, "-select_streams a -show_entries stream=duration")), 2.0, 0.05);

  // An audio source without audio gives a video-only file.
  ASSERT_EQ(
      mux_parallel_output(parts[0], out, parts, results, AVRational{30, 1}, nullptr, nullptr, nullptr, 2.0, &has_audio),
      0);
  EXPECT_FALSE(has_audio);
  EXPECT_EQ(probe(out, "-show_entries stream=codec_type"), "video\n");

  EXPECT_EQ(mux_parallel_output(source, out, {}, {}, AVRational{30, 1}, nullptr, nullptr, nullptr, 2.0, nullptr), -22);
  EXPECT_EQ(mux_parallel_output(source, out, parts, results, AVRational{0, 1}, nullptr, nullptr, nullptr, 2.0, nullptr),
            -201);
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(mux_timeout_seconds(10), 180);
  EXPECT_EQ(mux_timeout_seconds(4000), 1000);
  EXPECT_EQ(mux_timeout_seconds(10000), 1800);
  EXPECT_EQ(mux_timeout_seconds(0), 180);
}

class ProxyTranscodeTest : public ScratchTest {
 protected:
  std::string state_dir() { return path("state"); }
  int32_t transcode(const std::string& source, const std::string& out, const int32_t* cancel = nullptr) {
    std::string dir = state_dir();
    kt_transcode_options options{1.0, 480, dir.c_str(), 1, cancel};
    return kt_transcode(source.c_str(), out.c_str(), &options, nullptr, nullptr);
  }
};

// The split follows the source's length as well as the machine: a source of two 30 s parts
// or more is split, as many parts as the processors and memory allow and the length holds.
TEST(ParallelParts, FollowTheSourceLengthAndTheMachine) {
  struct Case {
    double duration;
    int32_t machine, parts;
  } cases[] = {{0, 5, 1},   {std::nan(""), 5, 1}, {59.9, 5, 1}, {60, 5, 2},   {90, 5, 3},
               {180, 3, 3}, {180, 5, 5},          {180, 1, 1},  {3600, 5, 5}, {3600, 9, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.duration) + " s on " + std::to_string(c.machine));
    EXPECT_EQ(parallel_parts_for_length(c.duration, c.machine), c.parts);
  }
}

// Every machine of two processors or more splits: one part per processor, at most five.
TEST(ParallelParts, OnePerProcessor) {
  const std::pair<uint32_t, int32_t> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {8, 5}, {64, 5}};
  for (const auto& [cpus, parts] : cases) EXPECT_EQ(parallel_cpu_share(cpus), parts) << cpus << " cpus";
}

// The parts share the machine's processors as decoding threads.
TEST(ParallelParts, ShareTheProcessorsAsDecoderThreads) {
  struct Case {
    uint32_t cpus;
    int32_t parts, threads;
  } cases[] = {{0, 1, 1}, {1, 1, 1}, {4, 1, 4}, {8, 2, 4}, {8, 3, 3}, {8, 5, 2}, {12, 5, 3}, {16, 5, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cpus) + " cpus, " + std::to_string(c.parts) + " parts");
    EXPECT_EQ(parallel_part_decoder_threads(c.cpus, c.parts), c.threads);
  }
}

TEST_F(ProxyTranscodeTest, SourcesOfTwoPartsOrMoreRunInParallelSegments) {
  for (int seconds : {600, 200}) {
    SCOPED_TRACE(seconds);
    std::string source = long_source(seconds);
    std::string out = path("proxy-" + std::to_string(seconds) + ".mp4");
    const size_t earlier = log_lines().size();  // the lines of this run come after
    ASSERT_EQ(transcode(source, out), 0) << kt_last_error();
    EXPECT_EQ(video_frames(out), seconds);
    EXPECT_EQ(probe(out, "-select_streams v -show_entries stream=width,height"), "854,480\n");
    EXPECT_EQ(probe(out, "-select_streams a -show_entries stream=codec_name,sample_rate"), "aac,22050\n");
    auto lines = log_lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(earlier, lines.size())));
    EXPECT_TRUE(log_has(lines, "hardware preview unavailable; using software fallback"));
    AdaptiveParallelDecision expected = choose_parallelism(query_system_resources(), 320, 180, true, false);
    const int32_t parts = parallel_parts_for_length(seconds, expected.segments);
    EXPECT_TRUE(log_has(lines, "resource decision duration_sec=" + std::to_string(seconds) +
                                   ".0 min_part_sec=30 segments=" + std::to_string(parts) +
                                   " workers=" + std::to_string(parts)));
    if (parts >= 2) {
      EXPECT_TRUE(log_has(lines, "segments done, start mux"));
    } else {
      EXPECT_TRUE(log_has(lines, "single pipeline selected by resource decision"));
    }
    EXPECT_FALSE(std::filesystem::exists(state_dir() + "/parallel-transcode"));
  }
}

// Every sample of frames n = 0, 40, 80, ... of a video, as 8-bit YUV 4:2:0, with the size.
std::string sampled_pixels(const std::string& file) {
  return shell_output("ffmpeg -nostdin -v error -i '" + file +
                      "' -vf 'select=not(mod(n\\,40))' -vsync 0 -f rawvideo -pix_fmt yuv420p -");
}

TEST_F(ProxyTranscodeTest, FlatGreySourceStaysGreyToTheLastColumn) {
  // 1144x644 to a short side of 480: 852.67 columns, which the encoder and the scale filter
  // must round alike (to 854), or the last columns of every frame hold no picture.
  std::string short_grey =
      SharedMedia::get("grey-1144x644-10s.mp4",
                       "-f lavfi -i color=c=gray:size=1144x644:rate=5:duration=10 -c:v libx264 -preset "
                       "ultrafast -pix_fmt yuv420p");
  std::string long_grey =
      SharedMedia::get("grey-1144x644-301s.mp4",
                       "-f lavfi -i color=c=gray:size=1144x644:rate=1:duration=301 -c:v libx264 -preset "
                       "ultrafast -pix_fmt yuv420p");
  std::string single = path("single.mp4"), parallel = path("parallel.mp4");
  kt_transcode_options options{1.0, 480, nullptr, 0, nullptr};
  ASSERT_EQ(kt_transcode(short_grey.c_str(), single.c_str(), &options, nullptr, nullptr), 0) << kt_last_error();
  EXPECT_TRUE(log_has(log_lines(), "single pipeline forward mode"));
  std::filesystem::create_directories(state_dir());
  ASSERT_EQ(transcode_parallel_adaptive(long_grey.c_str(), parallel.c_str(), 1.0, 480, state_dir().c_str(), 301, 2,
                                        false, nullptr, nullptr, nullptr),
            0)
      << kt_last_error();
  struct Case {
    const char* name;
    std::string file;
    int64_t frames;
  } cases[] = {{"single pipeline", single, 10}, {"parallel segments", parallel, 301}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probe(c.file, "-select_streams v -show_entries stream=width,height"), "854,480\n");
    EXPECT_EQ(video_frames(c.file), c.frames);
    std::string pixels = sampled_pixels(c.file);
    const size_t frame_bytes = 854 * 480 * 3 / 2, luma = 854 * 480;
    ASSERT_GT(pixels.size(), 0u);
    ASSERT_EQ(pixels.size() % frame_bytes, 0u);
    size_t off = 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
      int value = static_cast<unsigned char>(pixels[i]);
      bool chroma = i % frame_bytes >= luma;
      // gray is luma 126 and neutral chroma 128 in limited range
      if (std::abs(value - (chroma ? 128 : 126)) > 4) ++off;
    }
    EXPECT_EQ(off, 0u) << "of " << pixels.size() << " samples";
  }
}

TEST_F(ProxyTranscodeTest, ASourceUnderTwoPartsTakesTheSinglePipelineAndAKilledRunStartsOver) {
  std::string source = long_source(50);
  std::string out = path("proxy.mp4");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string dir = state_dir();
    kt_transcode_options options{1.0, 480, dir.c_str(), 0, nullptr};
    auto die_midway = [](double fraction, const char* stage, void*) {
      if (std::string(stage) == "transcoding" && fraction > 0.3) raise(SIGKILL);
    };
    kt_transcode(source.c_str(), out.c_str(), &options, die_midway, nullptr);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::string state_path = transcode_state_path(
      state_dir(), make_transcode_state_key(source, out, 1.0, 480, std::filesystem::file_size(source)));
  TranscodeState state;
  ASSERT_TRUE(read_transcode_state(state_path, state));
  EXPECT_GT(state.output_index, 10);
  EXPECT_FALSE(state.completed);
  EXPECT_TRUE(log_has(log_lines(), "single pipeline (duration 50.0s under two parts of 30s)"));

  ASSERT_EQ(transcode(source, out), 0) << kt_last_error();
  EXPECT_EQ(video_frames(out), 50);
  EXPECT_EQ(probe(out, "-select_streams a -show_entries stream=codec_name"), "aac\n");
  EXPECT_FALSE(std::filesystem::exists(state_path));
}

TEST_F(ProxyTranscodeTest, AnUnfinishedCheckpointKeepsALongSourceOnTheSinglePipeline) {
  std::string source = long_source(600);
  std::string out = path("proxy.mp4");
  std::filesystem::create_directories(state_dir());
  std::string state_path = transcode_state_path(
      state_dir(), make_transcode_state_key(source, out, 1.0, 480, std::filesystem::file_size(source)));
  ASSERT_TRUE(write_transcode_state_atomic(
      state_path,
      {source, out, static_cast<int64_t>(std::filesystem::file_size(source)), 1.0, 480, 600, 5, 5, false, false}));
  std::ofstream(out) << "partial";
  ASSERT_EQ(transcode(source, out), 0) << kt_last_error();
  auto lines = log_lines();
  EXPECT_TRUE(log_has(lines, "resume checkpoint found, skip parallel"));
  EXPECT_FALSE(log_has(lines, "resource decision"));
  EXPECT_TRUE(log_has(lines, "single pipeline forward mode"));
  EXPECT_EQ(video_frames(out), 600);
  EXPECT_FALSE(std::filesystem::exists(state_path));
}

TEST_F(ProxyTranscodeTest, SinglePipelineKeepsTheSourceLengthAtRatesThatAreNotWhole) {
  // 10 s: a frame every 2 s, every 0.4 s, every 0.25 s; the proxy lasts as long as the source.
  struct Case {
    double fps;
    int64_t frames;
    const char* rate;
  } cases[] = {{0.5, 5, "1/2"}, {2.5, 25, "5/2"}, {4.0, 40, "4/1"}};
  std::string source = long_source(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fps);
    std::string out = path("proxy-" + std::to_string(c.frames) + ".mp4");
    kt_transcode_options options{c.fps, 120, nullptr, 0, nullptr};
    ASSERT_EQ(kt_transcode(source.c_str(), out.c_str(), &options, nullptr, nullptr), 0) << kt_last_error();
    EXPECT_EQ(video_frames(out), c.frames);
    EXPECT_EQ(probe(out, "-select_streams v -show_entries stream=r_frame_rate"), std::string(c.rate) + "\n");
    double duration = std::stod(probe(out, "-select_streams v -show_entries stream=duration"));
    EXPECT_NEAR(duration, 10.0, 1.0 / c.fps + 0.001);  // within one frame
  }
}

// The proxy's pictures are the source's, on every way: a video whose pictures end before its
// sound (2 s of pictures, 4 s of sound) gives a proxy whose video ends at the last picture, the
// sound copied whole; a long capture cut short by a crash (an MKV stating 120 s whose data
// ends at about 90 s, long enough for the parallel way on a machine with the processors)
// gives the proxy of its data. Neither repeats the last picture up to the stated length.
TEST_F(ProxyTranscodeTest, TheProxyEndsAtTheSourcesLastPicture) {
  const std::string long_mkv = SharedMedia::get(
      "long-120.mkv",
      "-f lavfi -i testsrc2=size=320x180:rate=5:duration=120 -f lavfi -i sine=frequency=300:sample_rate=22050:"
      "duration=120 -c:v libx264 -preset ultrafast -g 10 -pix_fmt yuv420p -c:a aac -b:a 32k");
  const std::string cut_short = path("cut-short.mkv");
  std::filesystem::copy_file(long_mkv, cut_short);
  std::filesystem::resize_file(cut_short, std::filesystem::file_size(cut_short) * 3 / 4);
  struct Case {
    const char* name;
    std::string source;
    double source_rate;  // the source's frames per second
    double fps;          // the proxy's
    bool state;          // with a state folder: the parallel way is allowed
    double sound_sec;    // NAN: not checked
    const char* line;
  };
  const Case cases[] = {
      {"pictures that end before the sound",
       SharedMedia::get("pictures-end-first.mp4",
                        "-f lavfi -i testsrc2=size=320x180:rate=10:duration=2 -f lavfi -i "
                        "sine=frequency=300:sample_rate=22050:duration=4 -c:v libx264 -preset "
                        "ultrafast -pix_fmt yuv420p -c:a aac"),
       10, 5, false, 4.0, "the source's pictures end at 2.00 s of the planned 4.0"},
      {"a long capture cut short", cut_short, 5, 1, true, NAN,
       "(the recording was cut short): the proxy ends at its last frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = path(std::string(c.name) + ".mp4");
    const std::string dir = state_dir();
    kt_transcode_options options{c.fps, 120, c.state ? dir.c_str() : nullptr, 0, nullptr};
    const size_t earlier = log_lines().size();
    ASSERT_EQ(kt_transcode(c.source.c_str(), out.c_str(), &options, nullptr, nullptr), 0) << kt_last_error();
    const double pictures_sec = static_cast<double>(video_frames(c.source)) / c.source_rate;
    EXPECT_NEAR(static_cast<double>(video_frames(out)), pictures_sec * c.fps, 1.0)
        << "the source's " << pictures_sec << " s of pictures";
    if (!std::isnan(c.sound_sec)) {
      EXPECT_NEAR(std::stod(probe(out, "-select_streams a -show_entries stream=duration")), c.sound_sec, 0.1);
    }
    auto lines = log_lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(earlier, lines.size())));
    EXPECT_TRUE(log_has(lines, c.line)) << "no line says where the pictures end";
  }
}

TEST_F(ProxyTranscodeTest, RefusalsAndCancellation) {
  int32_t cancelled = 1;
  std::string out = path("p.mp4");
  EXPECT_EQ(transcode(long_source(200), out, &cancelled), -203);
  EXPECT_STREQ(kt_last_error(), "transcode_video: cancelled");
  EXPECT_EQ(transcode(path("missing.mp4"), out), -1);
  EXPECT_STREQ(kt_last_error(), "transcode_video: open input failed");
  std::string audio_only = SharedMedia::get("tone.m4a", "-f lavfi -i sine=duration=1 -c:a aac");
  EXPECT_EQ(transcode(audio_only, out), -2);
  EXPECT_STREQ(kt_last_error(), "transcode_video: no video stream");
}

int32_t out_of_memory(const SegmentJob&, SegmentResult* result) { return result->status = -12; }
int32_t cancelled_segment(const SegmentJob&, SegmentResult* result) { return result->status = -203; }

TEST_F(ProxyTranscodeTest, ParallelWorkersRetryWithFewerAfterRunningOutOfMemory) {
  std::string source = long_source(600);
  std::string out = path("p.mp4");
  kestrova::internal::TestSeams seams;
  seams.run_parallel_segment = out_of_memory;
  kestrova::internal::TEST_set_seams(&seams);
  EXPECT_EQ(transcode_parallel_adaptive(source.c_str(), out.c_str(), 1, 480, state_dir().c_str(), 600, 5, false,
                                        nullptr, nullptr, nullptr),
            -12);
  EXPECT_EQ(transcode_parallel_adaptive(source.c_str(), out.c_str(), 1, 480, state_dir().c_str(), 600, 3, false,
                                        nullptr, nullptr, nullptr),
            -12);
  seams.run_parallel_segment = cancelled_segment;
  EXPECT_EQ(transcode_parallel_adaptive(source.c_str(), out.c_str(), 1, 480, state_dir().c_str(), 600, 3, false,
                                        nullptr, nullptr, nullptr),
            -203);
  kestrova::internal::TEST_set_seams(nullptr);
  auto lines = log_lines();
  EXPECT_TRUE(log_has(lines, "retry after ENOMEM previous_segments=5 next_segments=2"));
  EXPECT_TRUE(log_has(lines, "retry after ENOMEM previous_segments=2 next_segments=1"));
  EXPECT_TRUE(log_has(lines, "retry after ENOMEM previous_segments=3 next_segments=1"));
  EXPECT_FALSE(std::filesystem::exists(state_dir() + "/parallel-transcode"));
  EXPECT_FALSE(std::filesystem::exists(out));
  // A source without a length cannot be split (the length itself decides how many parts).
  for (double unknown : {0.0, -1.0, std::nan("")}) {
    EXPECT_EQ(transcode_parallel_adaptive(source.c_str(), out.c_str(), 1, 480, state_dir().c_str(), unknown, 3, false,
                                          nullptr, nullptr, nullptr),
              -22);
  }
}

TEST(TranscodeStateFile, ReadsDefaultsAndRefusesWrongTypes) {
  std::string dir = ::testing::TempDir();
  std::string file = dir + "/state.transcode.json";
  std::ofstream(file) << R"({"input_path":"a","output_path":"b","fps":2.0,"output_index":4})";
  TranscodeState state;
  ASSERT_TRUE(read_transcode_state(file, state));
  EXPECT_EQ(state.short_side, 480);
  EXPECT_EQ(state.fps, 2.0);
  EXPECT_EQ(state.output_index, 4);
  EXPECT_TRUE(transcode_state_matches(state, "a", "b", 2.0005, 480, 0));
  EXPECT_FALSE(transcode_state_matches(state, "a", "b", 2.01, 480, 0));
  std::ofstream(file) << R"({"short_side":"480"})";
  EXPECT_FALSE(read_transcode_state(file, state));
  std::ofstream(file) << "{";
  EXPECT_FALSE(read_transcode_state(file, state));
  EXPECT_NE(make_transcode_state_key("a", "b", 1.0, 480, 1), make_transcode_state_key("a", "b", 1.0, 480, 2));
  ASSERT_TRUE(write_transcode_state_atomic(file, state));
  std::string text = read_text(file);
  EXPECT_LT(text.find("\"audio_copied\""), text.find("\"completed\""));
  EXPECT_NE(text.find("\n  \"fps\": 2.0,"), std::string::npos);
}

}  // namespace
