#include "media/kestrova_ffi.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "runtime/runtime.hpp"
#include "common/crypto/uuid.hpp"
#include "common/log/logger.hpp"
#include "runtime/task_cancel.hpp"
#include "runtime/task_pause.hpp"
#include "runtime/task_scope.hpp"
#include "testing/runtime_env.hpp"

namespace {

class MediaWrappersTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_;
  runtime::PauseGate& gate_ = rt_.pause;
  // The runtime's words, as the program hands them to media work.
  media::CancelSource words() { return {nullptr, &rt_.cancels, &gate_.native_cancel}; }
  void SetUp() override {
    dir_ = home_.root() / "media";
    std::filesystem::create_directories(dir_);
    ::setenv("KESTROVA_SESSION_LOG", (home_.root() / "native.log").c_str(), 1);
  }
  void TearDown() override { gate_.native_cancel.store(0); }

  // A small file made by ffmpeg with the given input arguments.
  std::filesystem::path make(const std::string& name, const std::string& arguments) {
    auto file = dir_ / name;
    if (std::filesystem::exists(file)) return file;
    std::string command = "ffmpeg -nostdin -y -loglevel error " + arguments + " '" + file.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return file;
  }
  std::filesystem::path video_with_audio() {
    return make("av.mp4",
                "-f lavfi -i testsrc2=size=160x90:rate=30:duration=3 -f lavfi -i sine=duration=3 "
                "-c:v libx264 -preset ultrafast -c:a aac -shortest");
  }

  testing_support::ScratchDataHome home_;
  std::filesystem::path dir_;
};

TEST_F(MediaWrappersTest, ProbeValuesAndHumanizedFailure) {
  auto info = media::probe_media(video_with_audio());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->width, 160);
  EXPECT_NEAR(info->duration_sec, 3.0, 0.1);

  auto missing = dir_ / "missing.mp4";
  auto failed = media::probe_media(missing);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_failed());
  EXPECT_EQ(failed.error().message().rfind("media probe failed (-2): probe_media: open input failed ffmpeg_rc=", 0), 0u)
      << failed.error();
  EXPECT_NE(failed.error().message().find("open failed: " + missing.string()), std::string::npos);
}

TEST_F(MediaWrappersTest, HumanizedForms) {
  // No detail: a successful call leaves the last error empty.
  ASSERT_TRUE(media::query_system_resources_for_gpu(std::nullopt));
  EXPECT_EQ(media::humanize_native_error("x", -7), "x failed: -7");
  EXPECT_EQ(media::humanize_native_error("x", -100), "x internal error (native exception)");
  // With detail.
  ASSERT_FALSE(media::probe_media(dir_ / "none"));
  EXPECT_EQ(media::humanize_native_error("x", -101).rfind("x failed: probe_media: ", 0), 0u);
}

TEST_F(MediaWrappersTest, ExportMessages) {
  auto source = video_with_audio();
  struct {
    double start, end;
    std::string message;
  } cases[] = {
      {2, 1, "Invalid highlight time range"},
      {30, 40, "Could not trim a valid clip from the original video; check the time range"},
  };
  for (auto& c : cases) {
    auto result = media::export_highlight_clip(source, dir_ / "clip.mp4", c.start, c.end);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }
  EXPECT_EQ(media::export_error_message(-1), "Export failed: -1");
  EXPECT_EQ(media::export_error_message(-2), "Original video file not found");
  EXPECT_EQ(media::export_error_message(-42), "Export failed: -42");
  auto ok = media::export_highlight_clip(source, dir_ / "clip.mp4", 0.5, 2.0);
  EXPECT_TRUE(ok) << ok.error();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "clip.mp4"));
}

TEST_F(MediaWrappersTest, PathsThatCannotCrossAreRefusedBeforeTheLibrary) {
  std::string with_nul = (dir_ / "a").string();
  with_nul.push_back('\0');
  with_nul += "b.mp4";
  auto refused = media::probe_media(std::filesystem::path(with_nul));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), common::Error::invalid_input("nul byte found in provided data at position: " +
                                                          std::to_string((dir_ / "a").string().size())));
  auto not_utf8 = media::path_to_cstring(dir_ / std::string("bad\xff.mp4"));
  ASSERT_FALSE(not_utf8);
  EXPECT_TRUE(not_utf8.error().is_invalid_input());
  EXPECT_NE(not_utf8.error().message().find("not valid UTF-8"), std::string::npos);

  auto gpu = media::query_system_resources_for_gpu(std::string_view("gp\0u", 4));
  ASSERT_FALSE(gpu);
  EXPECT_EQ(gpu.error(),
            common::Error::invalid_input("Invalid GPU adapter name: nul byte found in provided data at position: 2"));
}

TEST_F(MediaWrappersTest, AudioPresenceAndRenderAudio) {
  auto with_audio = media::extract_audio_wav_if_present(video_with_audio(), dir_ / "a.wav", 16000, {});
  ASSERT_TRUE(with_audio) << with_audio.error();
  EXPECT_TRUE(*with_audio);
  auto silent =
      make("silent.mp4", "-f lavfi -i testsrc2=size=160x90:rate=30:duration=1 -c:v libx264 -preset ultrafast");
  auto without = media::extract_audio_wav_if_present(silent, dir_ / "b.wav", 16000, {});
  ASSERT_TRUE(without) << without.error();
  EXPECT_FALSE(*without);

  ASSERT_TRUE(media::extract_render_audio_pcm(video_with_audio(), dir_ / "r.pcm", 500, 1500, {}));
  EXPECT_EQ(std::filesystem::file_size(dir_ / "r.pcm"), 48000u * 4);
  auto bad = media::extract_render_audio_pcm(video_with_audio(), dir_ / "r.pcm", 1500, 500, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "render audio extraction failed (-2): extract_render_audio_pcm: invalid audio range");
}

TEST_F(MediaWrappersTest, CancelWordChoice) {
  auto source = video_with_audio();
  // No task on this thread: the pause gate's word stops native work.
  gate_.native_cancel.store(1);
  auto paused = media::extract_audio_wav_if_present(source, dir_ / "p.wav", 16000, words());
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error(), common::Error::failed("audio extraction failed (-203): extract_audio_wav: cancelled"));
  // A call given no words cannot be cancelled.
  auto unstoppable = media::extract_audio_wav_if_present(source, dir_ / "u.wav", 16000, {});
  EXPECT_TRUE(unstoppable) << unstoppable.error();
  gate_.native_cancel.store(0);

  // A task's own word is used on a thread bound to it; the gate's word then does not matter.
  std::string task = "task-" + common::crypto::uuid_v4();
  {
    runtime::ContextGuard bound(task);
    gate_.native_cancel.store(1);
    auto frames = media::extract_analysis_frames(source, dir_ / "frames", 160, false, words(), nullptr, nullptr, 1.0);
    ASSERT_TRUE(frames) << frames.error();
    EXPECT_EQ(*frames, 3);
    gate_.native_cancel.store(0);

    rt_.cancels.request_cancel(task, false);
    auto cancelled =
        media::extract_analysis_frames(source, dir_ / "frames2", 160, false, words(), nullptr, nullptr, 1.0);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), common::Error::cancelled("cancelled"));

    // An explicit word wins over the task's.
    std::atomic<uint32_t> go{0};
    auto explicit_word = media::extract_analysis_frames(
        source, dir_ / "frames3", 160, false, {&go, &rt_.cancels, &gate_.native_cancel}, nullptr, nullptr, 1.0);
    EXPECT_TRUE(explicit_word) << explicit_word.error();
  }
  rt_.cancels.clear(task);
}

TEST_F(MediaWrappersTest, SystemResourcesAndCpuModel) {
  auto resources = media::query_system_resources_for_gpu("any adapter");
  ASSERT_TRUE(resources) << resources.error();
  EXPECT_EQ(resources->gpu_memory_architecture, 2u);
  KtSystemResources record{};
  std::strcpy(record.cpu_model, "  Brand \xff CPU \t");
  EXPECT_EQ(media::cpu_model(record), "Brand \xEF\xBF\xBD CPU");
}

TEST_F(MediaWrappersTest, HardwareIdentity) {
  auto identity = media::query_hardware_identity();
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(identity->rfind("kestrova-hardware-identity-v1\n", 0), 0u);

  std::string good = "kestrova-hardware-identity-v1\n1:x\n";
  std::vector<char> buffer(65536, '\0');
  std::memcpy(buffer.data(), good.data(), good.size());
  struct {
    size_t needed;
    std::string prefix;
  } cases[] = {
      {1, "Hardware identity probe returned an invalid length"},
      {65537, "Hardware identity probe returned an invalid length"},
      {good.size(), "Hardware identity probe returned an invalid string: "},      // no NUL at the end
      {good.size() + 2, "Hardware identity probe returned an invalid string: "},  // NUL inside
  };
  for (auto& c : cases) {
    auto result = media::validate_hardware_identity(buffer.data(), buffer.size(), c.needed);
    ASSERT_FALSE(result) << c.needed;
    EXPECT_EQ(result.error().message().rfind(c.prefix, 0), 0u) << result.error();
  }
  EXPECT_EQ(*media::validate_hardware_identity(buffer.data(), buffer.size(), good.size() + 1), good);
  std::string other = "other-format\n";
  std::memcpy(buffer.data(), other.c_str(), other.size() + 1);
  EXPECT_EQ(media::validate_hardware_identity(buffer.data(), buffer.size(), other.size() + 1).error().message(),
            "Hardware identity probe returned an unsupported format");
  buffer[0] = '\xff';
  EXPECT_EQ(media::validate_hardware_identity(buffer.data(), buffer.size(), other.size() + 1)
                .error()
                .message()
                .rfind("Hardware identity probe returned invalid UTF-8: ", 0),
            0u);
}

TEST(NativeLogHandOverTest, NativeLinesFollowTheDailyLogAcrossMidnight) {
  using namespace std::chrono;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  if (common::log::current_log_path()) GTEST_SKIP() << "the log of this process is already open";
  testing_support::ScratchDataHome home;
  auto now = std::make_shared<std::atomic<int64_t>>(
      duration_cast<milliseconds>((sys_days{2026y / 12 / 15} + 23h + 59min + 59s).time_since_epoch()).count());
  auto log = common::log::init_session(
      home.data_dir(), {.clock = [now] { return system_clock::time_point(milliseconds(now->load())); }});
  ASSERT_TRUE(log);
  media::connect_native_log(*log);
  ::unsetenv("KESTROVA_SESSION_LOG");  // the hand-over alone must carry the path

  ASSERT_FALSE(media::probe_media(home.root() / "first.mp4"));
  now->fetch_add(2000);
  common::log::log_event("info", "task", "new day");  // rolls the log over
  ASSERT_FALSE(media::probe_media(home.root() / "second.mp4"));
  common::log::set_rollover_listener(nullptr);
  kt_set_session_log_path(nullptr);

  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  auto logs = home.data_dir() / "logs";
  std::string old_day = read(logs / "client-2026-12-15.log");
  std::string new_day = read(logs / "client-2026-12-16.log");
  EXPECT_NE(old_day.find("[native] probe_media: enter"), std::string::npos);
  EXPECT_NE(old_day.find("first.mp4"), std::string::npos);
  EXPECT_EQ(old_day.find("second.mp4"), std::string::npos);
  EXPECT_NE(new_day.find("second.mp4"), std::string::npos);
}

}  // namespace
