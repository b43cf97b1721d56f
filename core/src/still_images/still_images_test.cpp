// Thumbnails, the JPEG writer and analysis frames.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>

#include "still_images/analysis_frames.hpp"
#include "system_resources.hpp"
#include "decoding/hardware_seam.hpp"
#include "still_images/jpeg_writer.hpp"
#include "kestrova_core.h"
#include "path_io.hpp"
#include "test_seams.hpp"
#include "testing/test_support.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

namespace {

using kestrova::ImageSize;
using kestrova::jpeg_output_size;
using kestrova::JpegSizeMode;
using kestrova::testing::ScratchTest;
using kestrova::testing::SharedMedia;
using kestrova::testing::shell_output;

std::string clip_10s() {
  return SharedMedia::get("frames-10s.mp4",
                          "-f lavfi -i testsrc2=size=320x180:rate=30:duration=10 -c:v libx264 "
                          "-preset ultrafast -g 30");
}

std::string clip_600s() {
  // Long but cheap to decode: tiny frames at a low rate.
  return SharedMedia::get("frames-600s.mp4",
                          "-f lavfi -i testsrc2=size=192x108:rate=5:duration=600 -c:v libx264 "
                          "-preset ultrafast -g 25");
}

ImageSize jpeg_size(const std::string& path) {
  std::string out = shell_output(
      "ffprobe -v error -select_streams v:0 -show_entries "
      "stream=width,height -of csv=p=0 '" +
      path + "'");
  ImageSize size;
  std::sscanf(out.c_str(), "%d,%d", &size.width, &size.height);
  return size;
}

std::set<std::string> files_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  if (!std::filesystem::exists(dir)) return names;
  for (auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST(JpegSizeTest, Table) {
  struct {
    int w, h, requested;
    JpegSizeMode mode;
    int out_w, out_h;
  } cases[] = {
      {1920, 1080, 360, JpegSizeMode::Analysis, 640, 360},
      {1280, 720, 0, JpegSizeMode::Thumbnail, 1280, 720},
      {321, 181, 0, JpegSizeMode::Thumbnail, 320, 180},     // own size, even sides
      {1920, 1080, 100, JpegSizeMode::Thumbnail, 160, 90},  // at least 160 on the long side
      {100, 50, 100, JpegSizeMode::Thumbnail, 100, 50},     // never enlarged
      {3840, 2160, 5000, JpegSizeMode::Thumbnail, 1920, 1080},
      {320, 180, 5000, JpegSizeMode::Analysis, 3412, 1920},  // analysis mode enlarges
      {1080, 1920, 361, JpegSizeMode::Analysis, 202, 360},   // odd height rounds down to even
      {4, 1, 160, JpegSizeMode::Analysis, 640, 160},
  };
  for (auto& c : cases) {
    ImageSize size = jpeg_output_size(c.w, c.h, c.requested, c.mode);
    EXPECT_EQ(size.width, c.out_w) << c.w << "x" << c.h << " @" << c.requested;
    EXPECT_EQ(size.height, c.out_h) << c.w << "x" << c.h << " @" << c.requested;
  }
}

class ThumbnailTest : public ScratchTest {};

TEST_F(ThumbnailTest, WritesTheFrameNearTheTime) {
  std::string source = clip_10s();
  std::string out = path("thumbs/cover.jpg");
  ASSERT_EQ(kt_extract_thumbnail(source.c_str(), out.c_str(), 4.5, 200), 0) << kt_last_error();
  ImageSize size = jpeg_size(out);
  EXPECT_EQ(size.width, 200);
  EXPECT_EQ(size.height, 112);
  ASSERT_EQ(kt_extract_thumbnail(source.c_str(), out.c_str(), 0.0, 0), 0) << kt_last_error();
  EXPECT_EQ(jpeg_size(out).width, 320);
}

TEST_F(ThumbnailTest, Failures) {
  std::string source = clip_10s();
  std::string audio = SharedMedia::get("audio-only.m4a", "-f lavfi -i sine=duration=2 -c:a aac");
  std::string out = path("t.jpg");
  struct {
    const char* source;
    double time;
    int32_t code;
    std::string error;
  } cases[] = {
      {nullptr, 1, -1, "extract_thumbnail: missing paths"},
      {source.c_str(), -1, -2, "extract_thumbnail: invalid thumbnail time"},
      {source.c_str(), NAN, -2, "extract_thumbnail: invalid thumbnail time"},
      {"/no/such/file.mp4", 1, -3, "extract_thumbnail: input not found"},
      {audio.c_str(), 1, -5, "extract_thumbnail: input has no video stream"},
      {source.c_str(), 60, -7, "extract_thumbnail: no decodable frame near requested time: codec=h264 decoder=h264"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(kt_extract_thumbnail(c.source, out.c_str(), c.time, 100), c.code) << c.error;
    EXPECT_EQ(std::string(kt_last_error()).rfind(c.error, 0), 0u) << kt_last_error();
  }
  EXPECT_FALSE(std::filesystem::exists(out));
}

class PublishTest : public ScratchTest {};

TEST_F(PublishTest, ReplacesAnExistingFrameLeavingNoSiblings) {
  std::string out = path("frames/frame-000000000000ms.jpg");
  std::filesystem::create_directories(path("frames"));
  std::ofstream(out) << "old";
  AVPacket* packet = av_packet_alloc();
  ASSERT_EQ(av_new_packet(packet, 5), 0);
  std::memcpy(packet->data, "fresh", 5);
  EXPECT_EQ(kestrova::write_image_packet("extract_thumbnail", packet, out.c_str(), true), 0);
  EXPECT_EQ(kestrova::testing::read_text(out), "fresh");
  EXPECT_EQ(files_in(path("frames")), std::set<std::string>{"frame-000000000000ms.jpg"});
  packet->size = 0;
  EXPECT_EQ(kestrova::write_image_packet("extract_thumbnail", packet, out.c_str(), true), -9);
  EXPECT_STREQ(kestrova::internal::last_native_error(), "extract_thumbnail: image encoder returned an empty packet");
  av_packet_free(&packet);
}

class AnalysisFramesTest : public ScratchTest {
 protected:
  int32_t extract(const std::string& source, const std::string& dir, double interval, const int32_t* cancel = nullptr,
                  kt_progress_fn progress = nullptr, void* context = nullptr) {
    int32_t count = -1;
    int32_t rc =
        kt_extract_analysis_frames(source.c_str(), dir.c_str(), interval, 120, 0, cancel, progress, context, &count);
    last_count_ = count;
    return rc;
  }
  int32_t last_count_ = -1;
};

TEST_F(AnalysisFramesTest, TenSecondsAtTwoSecondIntervalsAndRerunWritesNothing) {
  // With a frame at or after 10 s there are six samples; a clip of exactly 10 s at 30 fps
  // ends at 9.967 s and has five.
  std::string longer =
      SharedMedia::get("frames-10.1s.mp4",
                       "-f lavfi -i testsrc2=size=320x180:rate=30:duration=10.1 -c:v libx264 -preset ultrafast -g 30");
  struct {
    std::string source;
    int files;
  } cases[] = {{longer, 6}, {clip_10s(), 5}};
  for (auto& c : cases) {
    std::string dir = path("frames-" + std::to_string(c.files));
    struct Progress {
      std::vector<double> fractions;
      std::vector<std::string> stages;
    } seen;
    auto record = [](double f, const char* stage, void* context) {
      auto* p = static_cast<Progress*>(context);
      p->fractions.push_back(f);
      p->stages.push_back(stage);
    };
    ASSERT_EQ(extract(c.source, dir, 2.0, nullptr, record, &seen), 0) << kt_last_error();
    std::set<std::string> expected = {"frame-000000000000ms.jpg", "frame-000000002000ms.jpg",
                                      "frame-000000004000ms.jpg", "frame-000000006000ms.jpg",
                                      "frame-000000008000ms.jpg", "frame-000000010000ms.jpg"};
    if (c.files == 5) expected.erase("frame-000000010000ms.jpg");
    EXPECT_EQ(files_in(dir), expected);
    EXPECT_EQ(last_count_, c.files);
    ASSERT_FALSE(seen.fractions.empty());
    EXPECT_EQ(seen.fractions.back(), 1.0);
    EXPECT_EQ(seen.stages.back(), "analysis frames extracted");
    for (size_t i = 0; i + 1 < seen.fractions.size(); ++i) EXPECT_LE(seen.fractions[i], 0.99);
    ImageSize size = jpeg_size(dir + "/frame-000000004000ms.jpg");
    EXPECT_EQ(size.height, 160);  // the smallest analysis height
    EXPECT_EQ(size.width, 284);

    auto before = std::filesystem::last_write_time(dir + "/frame-000000002000ms.jpg");
    ASSERT_EQ(extract(c.source, dir, 2.0), 0) << kt_last_error();
    EXPECT_EQ(last_count_, c.files);
    EXPECT_EQ(files_in(dir), expected);
    EXPECT_EQ(std::filesystem::last_write_time(dir + "/frame-000000002000ms.jpg"), before);
  }
}

TEST_F(AnalysisFramesTest, LongSourceGivesTheSameFramesWithOneWorkerAndSeveral) {
  std::string source = clip_600s();
  std::string parallel = path("parallel"), single = path("single");
  ASSERT_EQ(extract(source, parallel, 10.0), 0) << kt_last_error();
  int32_t parallel_count = last_count_;
  bool saw_workers = false;
  std::string chosen;
  for (auto& line : log_lines()) {
    size_t at = line.find(" workers=");
    if (at == std::string::npos) continue;
    std::string workers = line.substr(at + 9, line.find(' ', at + 9) - at - 9);
    if (line.find("analysis_frames_parallel: ") != std::string::npos) chosen = workers;
    if (line.find("analysis_frames_complete: ") != std::string::npos) {
      saw_workers = true;
      // One segment per worker, at most one per processor and five.
      cpu_set_t set;
      sched_getaffinity(0, sizeof set, &set);
      int bound = std::max(1, std::min(CPU_COUNT(&set), 5));
      EXPECT_EQ(workers, chosen) << line;
      EXPECT_LE(std::stoi(workers), bound) << line;
      if (CPU_COUNT(&set) >= 2) EXPECT_GE(std::stoi(workers), 2) << line;
    }
  }
  EXPECT_TRUE(saw_workers);

  // One processor: one worker.
  cpu_set_t saved, one;
  sched_getaffinity(0, sizeof saved, &saved);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  int32_t rc = extract(source, single, 10.0);
  sched_setaffinity(0, sizeof saved, &saved);
  ASSERT_EQ(rc, 0) << kt_last_error();
  bool single_worker = false;
  for (auto& line : log_lines())
    single_worker |= line.find("analysis_frames_complete: frames=60 workers=1 ") != std::string::npos;
  EXPECT_TRUE(single_worker);

  // 61 samples; the source's last frame is just before 600 s, so 60 files.
  EXPECT_EQ(parallel_count, 60);
  EXPECT_EQ(last_count_, 60);
  auto names = files_in(parallel);
  EXPECT_EQ(names, files_in(single));
  EXPECT_EQ(names.size(), 60u);
  // Same frames chosen: the images are identical.
  for (auto& name : names)
    EXPECT_TRUE(kestrova::testing::read_text(parallel + "/" + name) ==
                kestrova::testing::read_text(single + "/" + name))
        << name;
}

TEST_F(AnalysisFramesTest, CancelKeepsWrittenFramesAndTheRerunCompletes) {
  std::string source = clip_600s();
  std::string dir = path("frames");
  int32_t cancel = 0;
  struct Context {
    int32_t* cancel;
  } context{&cancel};
  std::atomic<bool> returned{false};
  std::thread canceller([&] {
    // Cancel once some frames exist, however long the machine takes to write them.
    while (!returned.load() && files_in(dir).size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    __atomic_store_n(&cancel, 1, __ATOMIC_RELEASE);
  });
  int32_t rc = extract(source, dir, 2.0, &cancel);
  returned = true;
  canceller.join();
  EXPECT_EQ(rc, -203);
  EXPECT_STREQ(kt_last_error(), "");
  EXPECT_EQ(last_count_, 0);
  size_t kept = files_in(dir).size();
  EXPECT_GE(kept, 3u);
  EXPECT_LT(kept, 301u);
  for (auto& name : files_in(dir)) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;

  // A writer killed between its temporary file and the rename leaves the temporary behind;
  // the rerun takes it away (and only what a frame writer names so).
  std::ofstream(dir + "/frame-000000002000ms.jpg.1818976096406-7.tmp") << "partial";
  std::ofstream(dir + "/notes.tmp") << "not ours";

  ASSERT_EQ(extract(source, dir, 2.0), 0) << kt_last_error();
  EXPECT_EQ(last_count_, 300);
  EXPECT_EQ(files_in(dir).size(), 301u);
  EXPECT_EQ(files_in(dir).count("notes.tmp"), 1u);
  for (auto& name : files_in(dir)) EXPECT_FALSE(name.starts_with("frame-") && name.ends_with(".tmp")) << name;
}

TEST_F(AnalysisFramesTest, Failures) {
  std::string audio = SharedMedia::get("audio-only.m4a", "-f lavfi -i sine=duration=2 -c:a aac");
  std::string source = clip_10s();
  std::string blocker = path("blocker");
  std::ofstream(blocker) << "x";
  struct {
    std::string source, dir;
    double interval;
    int32_t code;
    std::string error;
  } cases[] = {
      {source, path("f"), 0, -2, "extract_analysis_frames: invalid frame interval"},
      {source, path("f"), INFINITY, -2, "extract_analysis_frames: invalid frame interval"},
      {path("none.mp4"), path("f"), 1, -3, "extract_analysis_frames: input not found"},
      {source, blocker + "/sub", 1, -9, "extract_analysis_frames: cannot create analysis frame directory"},
      {audio, path("f"), 1, -5, "extract_analysis_frames: input has no video stream"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(extract(c.source, c.dir, c.interval), c.code) << c.error;
    EXPECT_EQ(std::string(kt_last_error()), c.error);
    EXPECT_EQ(last_count_, 0);
  }
  int32_t count = 0;
  EXPECT_EQ(
      kt_extract_analysis_frames(source.c_str(), path("f").c_str(), 1, 120, 0, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_STREQ(kt_last_error(), "extract_analysis_frames: missing paths or output count");
  (void)count;
}

TEST_F(AnalysisFramesTest, DroppingUnusedFramesKeepsEveryWrittenFrameIdentical) {
  // B-frames (some of them not referenced) between the samples.
  std::string source = SharedMedia::get(
      "frames-bframes.mp4",
      "-f lavfi -i testsrc2=size=320x180:rate=30:duration=12 -c:v libx264 -preset veryfast -bf 3 -g 90");
  std::atomic<int32_t> counter{0};
  auto run = [&](const std::string& dir, bool discard, int32_t threads) {
    std::filesystem::create_directories(dir);
    kestrova::AnalysisSegmentJob job{source, dir, 0.7, 160, 0, 17, false, nullptr, &counter};
    job.discard_unused = discard;
    job.decoder_threads = threads;
    kestrova::AnalysisSegmentResult result;
    EXPECT_EQ(kestrova::extract_analysis_segment(job, result), 0) << result.message;
    return result.frames_written;
  };
  std::string full = path("full");
  EXPECT_EQ(run(full, false, 1), 17);
  // Dropping unused frames and decoding on several threads choose the same frames.
  struct Case {
    const char* name;
    bool discard;
    int32_t threads;
  } cases[] = {{"lean", true, 1}, {"threaded", false, 3}, {"lean-threaded", true, 3}};
  for (const Case& c : cases) {
    std::string dir = path(c.name);
    EXPECT_EQ(run(dir, c.discard, c.threads), 17) << c.name;
    auto names = files_in(dir);
    EXPECT_EQ(names, files_in(full)) << c.name;
    for (auto& name : names)
      EXPECT_TRUE(kestrova::testing::read_text(dir + "/" + name) == kestrova::testing::read_text(full + "/" + name))
          << c.name << " " << name;
  }
}

TEST(AnalysisWorkersTest, SegmentsShareTheProcessorBudgetAsDecoderThreads) {
  struct Case {
    uint32_t cpus;
    int64_t segments;
    int32_t threads;
  } cases[] = {{1, 1, 1},   {2, 1, 2},  {4, 1, 4},  {8, 1, 8},   {8, 2, 4}, {8, 3, 2},
               {12, 1, 12}, {12, 2, 6}, {12, 5, 2}, {16, 1, 16}, {0, 1, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(kestrova::choose_analysis_decoder_threads(c.cpus, c.segments), c.threads)
        << c.cpus << " cpus, " << c.segments << " segments";
  }
}

// Starts workers as std::thread does until the start numbered fail_at, which fails as the
// system does when it has no thread to give.
std::atomic<int> worker_starts{0};
std::atomic<int> fail_worker_at{0};
std::thread start_or_fail(std::function<void()> work) {
  if (worker_starts.fetch_add(1) == fail_worker_at.load())
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread start");
  return std::thread(std::move(work));
}

TEST_F(AnalysisFramesTest, AWorkerThatCannotStartFailsTheCallAfterTheOthersAreJoined) {
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  const bool several_workers = CPU_COUNT(&set) >= 5;  // (processors - 1) / 2 of at least 2
  struct Case {
    int fail_at;
  } cases[] = {{0}, {1}};
  kestrova::internal::TestSeams seams;
  seams.start_analysis_worker = start_or_fail;
  kestrova::internal::TEST_set_seams(&seams);
  for (const Case& c : cases) {
    if (c.fail_at > 0 && !several_workers) continue;
    SCOPED_TRACE(c.fail_at);
    worker_starts = 0;
    fail_worker_at = c.fail_at;
    std::string dir = path("frames-" + std::to_string(c.fail_at));
    EXPECT_EQ(extract(clip_600s(), dir, 10.0), -100);
    EXPECT_EQ(std::string(kt_last_error()),
              "extract_analysis_frames: cannot start analysis frame worker: thread start: Resource temporarily unavailable");
    EXPECT_EQ(last_count_, 0);
    // No start after the failed one; the started workers finished their segments.
    EXPECT_EQ(worker_starts.load(), c.fail_at + 1);
    for (auto& name : files_in(dir)) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
  kestrova::internal::TEST_set_seams(nullptr);
  // The frames written stay and the next call completes them.
  ASSERT_EQ(extract(clip_600s(), path("frames-1"), 10.0), 0) << kt_last_error();
  EXPECT_EQ(last_count_, 60);
}

// Plays a hardware decoder in place of the platform's (the frames stay in system memory)
// and fails on demand: from the decoded frame numbered fail_at on, every frame is a
// hardware decoding failure. Optionally sets the cancel word when it fails.
class FailingHardware final : public kestrova::internal::HardwareServices {
 public:
  explicit FailingHardware(int64_t fail_at, int32_t* cancel_on_failure = nullptr)
      : fail_at_(fail_at), cancel_(cancel_on_failure) {}
  bool available() const override { return true; }
  bool attach_decoder(AVCodecContext*, const AVCodec*, AVBufferRef** device, int* format) override {
    *device = nullptr;
    *format = -1;
    ++attached;
    return true;
  }
  int check_decoded_frame(const AVFrame*) override {
    if (decoded.fetch_add(1) < fail_at_) return 0;
    ++failures;
    if (cancel_) __atomic_store_n(cancel_, 1, __ATOMIC_RELEASE);
    return AVERROR_EXTERNAL;
  }
  std::atomic<int> attached{0}, failures{0};
  std::atomic<int64_t> decoded{0};

 private:
  int64_t fail_at_;
  int32_t* cancel_;
};

TEST_F(AnalysisFramesTest, AFailedHardwareSegmentIsRedoneInSoftwareWithoutItsFrames) {
  std::string source = clip_10s();
  std::string software = path("software");
  ASSERT_EQ(extract(source, software, 2.0), 0) << kt_last_error();
  auto expected = files_in(software);
  ASSERT_EQ(expected.size(), 5u);
  auto hardware_run = [&](FailingHardware& double_services, const std::string& dir, const int32_t* cancel) {
    kestrova::internal::TestSeams seams;
    seams.hardware = &double_services;
    kestrova::internal::TEST_set_seams(&seams);
    int32_t count = -1;
    int32_t rc = kt_extract_analysis_frames(source.c_str(), dir.c_str(), 2.0, 120, 1, cancel, nullptr, nullptr, &count);
    kestrova::internal::TEST_set_seams(nullptr);
    last_count_ = count;
    return rc;
  };
  auto same_as_software = [&](const std::string& dir) {
    EXPECT_EQ(files_in(dir), expected);
    for (auto& name : expected)
      EXPECT_TRUE(kestrova::testing::read_text(dir + "/" + name) == kestrova::testing::read_text(software + "/" + name))
          << name;
  };
  auto log_count = [&](const std::string& text) {
    int n = 0;
    for (auto& line : log_lines()) n += line.find(text) != std::string::npos;
    return n;
  };

  // A hardware decoder that never fails: the segment counts as a hardware worker.
  FailingHardware sound(INT64_MAX);
  ASSERT_EQ(hardware_run(sound, path("sound"), nullptr), 0) << kt_last_error();
  EXPECT_EQ(last_count_, 5);
  same_as_software(path("sound"));
  EXPECT_EQ(log_count("analysis_frames_complete: frames=5 workers=1 hardware_workers=1"), 1);

  // Failing half-way through the frames that segment decodes (frames that no sample uses are
  // not decoded), after the frames at 0 s and 2 s: the segment is redone in software and the
  // result matches a software run.
  const int64_t half_way = sound.decoded.load() / 2;
  ASSERT_GE(half_way, 2);
  FailingHardware failing(half_way);
  ASSERT_EQ(hardware_run(failing, path("redone"), nullptr), 0) << kt_last_error();
  EXPECT_EQ(failing.failures.load(), 1);
  EXPECT_EQ(last_count_, 5);
  same_as_software(path("redone"));
  EXPECT_EQ(log_count("analysis_frames_hw_fallback: hardware frame decode failed: Generic error in an external "
                      "library"),
            1);
  // (the software run at the start logged the same line)
  EXPECT_EQ(log_count("analysis_frames_complete: frames=5 workers=1 hardware_workers=0"), 2);

  // The same failure with the cancel word set by it: the software redo stops at once, and
  // the first attempt's frames are gone.
  int32_t cancel = 0;
  FailingHardware cancelling(half_way, &cancel);
  EXPECT_EQ(hardware_run(cancelling, path("cancelled"), &cancel), -203);
  EXPECT_EQ(cancelling.failures.load(), 1);
  EXPECT_TRUE(files_in(path("cancelled")).empty());
  EXPECT_EQ(log_count("analysis_frames_hw_fallback: "), 2);
}

TEST(AnalysisWorkersTest, ShortSourcesUseOneWorker) {
  EXPECT_EQ(kestrova::choose_analysis_worker_count(59, 1920, 1080, false, nullptr), 1);
  // A source of three minutes is split on every machine of two processors or more (as far as
  // its memory allows one worker per part).
  const kestrova::SystemResources machine = kestrova::query_system_resources();
  const int workers = kestrova::choose_analysis_worker_count(180, 1920, 1080, false, nullptr);
  if (machine.logical_cpu_count >= 2 && machine.memory_valid &&
      machine.available_memory_bytes > 2 * std::max<uint64_t>(machine.total_memory_bytes / 5, 1ull << 30)) {
    EXPECT_GE(workers, 2);
  }
  EXPECT_LE(workers, std::min<int>(static_cast<int>(machine.logical_cpu_count), 5));
  EXPECT_EQ(kestrova::analysis_frame_path("/d", 0.5, 3), "/d/frame-000000001500ms.jpg");
  EXPECT_EQ(kestrova::analysis_frame_path("/d", 1.0 / 3, 1), "/d/frame-000000000333ms.jpg");
}

}  // namespace
