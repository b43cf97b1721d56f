#include <cerrno>
#include <cstdlib>
#include <functional>

#include <fcntl.h>
#include <string>
#include <thread>

#include "api_support.hpp"
#include "api/entry_point.hpp"
#include "kestrova_core.h"
#include "path_io.hpp"
#include "testing/test_support.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

using namespace kestrova::internal;
using kestrova::testing::ScratchTest;

namespace {

class NativeLogTest : public ScratchTest {};

// The message part of a native log line, checking the fixed layout before it.
std::string message_of(const std::string& line) {
  // "YYYY-MM-DD HH:MM:SS.mmm [info] [native] "
  EXPECT_GE(line.size(), 40u) << line;
  EXPECT_EQ(line.substr(23, 17), " [info] [native] ") << line;
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[19], '.');
  return line.size() >= 40 ? line.substr(40) : "";
}

TEST_F(NativeLogTest, FailingEntryLeavesEnterErrorAndExitLines) {
  int32_t code = guarded_entry("probe_media", [] { return fail_native(-4, "probe_media", "video stream not found"); });
  EXPECT_EQ(code, -4);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(message_of(lines[0]), "probe_media: enter");
  EXPECT_EQ(message_of(lines[1]), "error: probe_media: video stream not found");
  EXPECT_EQ(message_of(lines[2]), "probe_media: exit rc=-4 | probe_media: video stream not found");
  EXPECT_STREQ(last_native_error(), "probe_media: video stream not found");
}

TEST_F(NativeLogTest, NextEntryClearsTheLastErrorEvenOnSuccess) {
  guarded_entry("a", [] { return fail_native(-2, "a", "broken"); });
  EXPECT_STREQ(kt_last_error(), "a: broken");
  guarded_entry("b", [] { return 0; });
  EXPECT_STREQ(kt_last_error(), "");
  EXPECT_EQ(message_of(log_lines().back()), "b: exit ok");
}

TEST_F(NativeLogTest, EscapedExceptionsBecomeCodes) {
  struct Case {
    std::function<int32_t()> body;
    int32_t code;
    const char* error;
  } cases[] = {
      {[]() -> int32_t { throw std::runtime_error("disk on fire"); }, -100, "op: disk on fire"},
      {[]() -> int32_t { throw 42; }, -101, "op: unknown exception"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(guarded_entry("op", c.body), c.code);
    EXPECT_STREQ(kt_last_error(), c.error);
    EXPECT_EQ(message_of(log_lines().back()), "op: exit rc=" + std::to_string(c.code) + " | " + c.error);
  }
}

TEST_F(NativeLogTest, ExitWithoutErrorHasNoSeparatorAndNullNamesHaveDefaults) {
  clear_last_native_error();
  log_native_exit("op", -2);
  report_native_failure(nullptr, nullptr);
  log_native_event("op", nullptr);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(message_of(lines[0]), "op: exit rc=-2");
  EXPECT_EQ(message_of(lines[1]), "error: native: unknown");
  EXPECT_EQ(message_of(lines[2]), "op: ");
}

TEST_F(NativeLogTest, LineBreaksInMessagesAreEscaped) {
  log_native_event("op", "first\nsecond\r\\third");
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(message_of(lines[0]), "op: first\\nsecond\\r\\\\third");
}

TEST_F(NativeLogTest, LogFileLocation) {
  // A missing folder of the session log is created.
  std::string nested = path("deep/er/session.log");
  setenv("KESTROVA_SESSION_LOG", nested.c_str(), 1);
  log_native_event("op", "one");
  EXPECT_EQ(kestrova::testing::read_lines(nested).size(), 1u);

  // An empty session log falls back to the user data folder.
  std::string home = path("home");
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const char* saved_xdg = std::getenv("XDG_DATA_HOME");
  std::string saved_xdg_text = saved_xdg ? saved_xdg : "";
  setenv("KESTROVA_SESSION_LOG", "", 1);
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", home.c_str(), 1);
  log_native_event("op", "two");
  EXPECT_EQ(kestrova::testing::read_lines(home + "/.local/share/Kestrova/logs/native.log").size(), 1u);

  // With nothing usable the operation still works and nothing is written.
  unsetenv("KESTROVA_SESSION_LOG");
  unsetenv("HOME");
  EXPECT_TRUE(native_log_path().empty());
  EXPECT_EQ(guarded_entry("op", [] { return fail_native(-3, "op", "x"); }), -3);
  EXPECT_STREQ(kt_last_error(), "op: x");

  setenv("HOME", saved_home.c_str(), 1);
  if (saved_xdg) setenv("XDG_DATA_HOME", saved_xdg_text.c_str(), 1);
}

TEST_F(NativeLogTest, SessionLogHandedOverByTheProgramWinsOverTheEnvironment) {
  std::string rolled = path("client-2026-12-16.log");
  kt_set_session_log_path(rolled.c_str());
  log_native_event("op", "after rollover");
  kt_set_session_log_path(nullptr);
  log_native_event("op", "environment again");
  ASSERT_EQ(kestrova::testing::read_lines(rolled).size(), 1u);
  EXPECT_EQ(message_of(kestrova::testing::read_lines(rolled)[0]), "op: after rollover");
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_EQ(message_of(log_lines()[0]), "op: environment again");
}

TEST_F(NativeLogTest, LastErrorIsPerThread) {
  fail_native(-1, "main", "mine");
  std::string seen_before, seen_after;
  std::thread worker([&] {
    seen_before = last_native_error();
    fail_native(-1, "worker", "theirs");
    seen_after = last_native_error();
  });
  worker.join();
  EXPECT_EQ(seen_before, "");
  EXPECT_EQ(seen_after, "worker: theirs");
  EXPECT_STREQ(last_native_error(), "main: mine");
  EXPECT_EQ(copy_last_native_error(), "main: mine");
}

TEST_F(NativeLogTest, FfmpegErrorsGoToTheNativeLogAndNothingToStandardError) {
  std::string source = path("source.mp4"), exact = path("exact.mp4");
  ASSERT_TRUE(
      kestrova::testing::shell("ffmpeg -nostdin -y -f lavfi -i testsrc2=size=160x120:rate=30:duration=2 "
                               "-f lavfi -i sine=duration=2 -c:v libx264 -preset ultrafast -c:a aac '" +
                               source + "'"));
  ::testing::internal::CaptureStderr();
  // libx264 and the AAC encoder print their statistics at information level.
  int32_t exported = kt_export_highlight_video_exact(source.c_str(), exact.c_str(), 0, 1, 0, 0, nullptr, nullptr);
  // A message in two pieces, as FFmpeg's parts build one line; and a warning.
  av_log(nullptr, AV_LOG_ERROR, "first half, ");
  av_log(nullptr, AV_LOG_ERROR, "second half %d\n", 42);
  av_log(nullptr, AV_LOG_WARNING, "only a warning\n");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(exported, 0) << kt_last_error();
  EXPECT_EQ(err, "");
  std::vector<std::string> ffmpeg_lines;
  for (const auto& line : log_lines()) {
    std::string message = message_of(line);
    if (message.rfind("ffmpeg: ", 0) == 0) ffmpeg_lines.push_back(message);
  }
  EXPECT_EQ(ffmpeg_lines, std::vector<std::string>{"ffmpeg: first half, second half 42"});
}

TEST(StateKeyTest, ShapeAndKnownValues) {
  // CityHash64 release 1.0 of the empty text is its constant k2.
  EXPECT_EQ(city_hash64_v1("", 0), 0x9ae16a3b2f90404fULL);
  std::string empty = city_hash_state_key("");
  EXPECT_EQ(empty.substr(0, 16), "4f40902f3b6ae19a");  // k2, little-endian bytes
  for (std::string text :
       {std::string(), std::string("a"), std::string(20, 'x'), std::string(50, 'y'), std::string(300, 'z')}) {
    std::string key = city_hash_state_key(text);
    ASSERT_EQ(key.size(), 64u);
    EXPECT_EQ(key.substr(16, 16), std::string(16, '0'));
    EXPECT_EQ(key.substr(48, 16), std::string(16, '0'));
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // Every length class hashes differently and the salt changes the second half.
  EXPECT_NE(city_hash_state_key("/videos/a.mp4"), city_hash_state_key("/videos/b.mp4"));
  std::string key = city_hash_state_key("/videos/a.mp4");
  EXPECT_NE(key.substr(0, 16), key.substr(32, 16));
  // Stable: a state file named by this key is found again.
  EXPECT_EQ(city_hash_state_key(std::string(300, 'z')), city_hash_state_key(std::string(300, 'z')));
}

TEST(StateKeyTest, KnownKeysOfEveryLengthClass) {
  // Upload and transcode state files already on disk are named by these keys.
  struct Case {
    std::string text;
    const char* key;
  } cases[] = {
      {"", "4f40902f3b6ae19a00000000000000006b6cd73fdc2b5d3d0000000000000000"},
      {"a", "faac03d02c6620240000000000000000642fea9d7ef7bff90000000000000000"},
      {"/videos/a.mp4", "ac74b8a7a4afa6150000000000000000cfd66522b255bfa40000000000000000"},
      {std::string(20, 'x'), "87a7855b2ad8e461000000000000000024535a82ece97c1d0000000000000000"},
      {std::string(50, 'y'), "e377b119e4f5b64e0000000000000000e68218d2cae761550000000000000000"},
      {std::string(300, 'z'), "10c860dedc786bef0000000000000000af19126857897f180000000000000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(city_hash_state_key(c.text), c.key) << c.text.size() << " characters";
}

TEST(NativeCodesTest, NamedCodesKeepTheirValues) {
  // The program and stored task errors know these codes by value; a name never moves one.
  struct Case {
    const char* name;
    int32_t code, value;
  };
#define KT_CODE_CASE(name, value) \
  { #name, name, value }
  const Case cases[] = {
      KT_CODE_CASE(KT_ERR_INVALID_ARGUMENT, -1),
      KT_CODE_CASE(KT_ERR_INVALID_WINDOWS, -22),
      KT_CODE_CASE(KT_ERR_REENCODE_UNSUPPORTED, -78),
      KT_CODE_CASE(KT_ERR_EXCEPTION, -100),
      KT_CODE_CASE(KT_ERR_UNKNOWN_EXCEPTION, -101),
      KT_CODE_CASE(KT_ERR_PART_JOIN_FAILED, -201),
      KT_CODE_CASE(KT_ERR_PART_JOIN_TIMEOUT, -202),
      KT_CODE_CASE(KT_ERR_CANCELLED, -203),
      KT_CODE_CASE(KT_ERR_CUT_SHORT, -204),
      KT_CODE_CASE(KT_PROBE_ERR_OPEN, -2),
      KT_CODE_CASE(KT_PROBE_ERR_STREAM_INFO, -3),
      KT_CODE_CASE(KT_PROBE_ERR_NO_VIDEO, -4),
      KT_CODE_CASE(KT_FRAME_ERR_TIME, -2),
      KT_CODE_CASE(KT_FRAME_ERR_NOT_FOUND, -3),
      KT_CODE_CASE(KT_FRAME_ERR_OPEN, -4),
      KT_CODE_CASE(KT_FRAME_ERR_NO_VIDEO, -5),
      KT_CODE_CASE(KT_FRAME_ERR_DECODER, -6),
      KT_CODE_CASE(KT_FRAME_ERR_DECODE, -7),
      KT_CODE_CASE(KT_FRAME_ERR_ENCODE, -8),
      KT_CODE_CASE(KT_FRAME_ERR_WRITE, -9),
      KT_CODE_CASE(KT_CLIP_ERR_NOT_FOUND, -2),
      KT_CODE_CASE(KT_CLIP_ERR_OPEN, -3),
      KT_CODE_CASE(KT_CLIP_ERR_NO_STREAM, -4),
      KT_CODE_CASE(KT_CLIP_ERR_OUTPUT, -5),
      KT_CODE_CASE(KT_CLIP_ERR_HEADER, -6),
      KT_CODE_CASE(KT_CLIP_ERR_RANGE, -7),
      KT_CODE_CASE(KT_CLIP_ERR_EMPTY, -8),
      KT_CODE_CASE(KT_CLIP_ERR_WRITE, -9),
      KT_CODE_CASE(KT_AUDIO_ERR_ARGUMENT, -2),
      KT_CODE_CASE(KT_AUDIO_ERR_NOT_FOUND, -3),
      KT_CODE_CASE(KT_AUDIO_ERR_OPEN, -4),
      KT_CODE_CASE(KT_AUDIO_ERR_NO_AUDIO, -5),
      KT_CODE_CASE(KT_AUDIO_ERR_DECODER, -6),
      KT_CODE_CASE(KT_AUDIO_ERR_RESAMPLER, -7),
      KT_CODE_CASE(KT_AUDIO_ERR_OUTPUT, -8),
      KT_CODE_CASE(KT_AUDIO_ERR_WRITE, -9),
      KT_CODE_CASE(KT_AUDIO_ERR_NO_SAMPLES, -10),
      KT_CODE_CASE(KT_AUDIO_ERR_CUT_SHORT, -204),
      KT_CODE_CASE(KT_IDENTITY_ERR_BUFFER_TOO_SMALL, -2),
      KT_CODE_CASE(KT_TRANSCODE_ERR_OPEN, -1),
      KT_CODE_CASE(KT_TRANSCODE_ERR_NO_VIDEO, -2),
      KT_CODE_CASE(KT_TRANSCODE_ERR_DECODER, -3),
      KT_CODE_CASE(KT_TRANSCODE_ERR_FILTER, -4),
      KT_CODE_CASE(KT_TRANSCODE_ERR_OUTPUT, -5),
      KT_CODE_CASE(KT_UPLOAD_ERR_LOCAL, -2),
      KT_CODE_CASE(KT_UPLOAD_ERR_CLIENT, -3),
      KT_CODE_CASE(KT_UPLOAD_ERR_START, -4),
      KT_CODE_CASE(KT_UPLOAD_ERR_READ, -5),
      KT_CODE_CASE(KT_UPLOAD_ERR_CHUNK, -6),
      KT_CODE_CASE(KT_UPLOAD_ERR_COMPLETE_SEND, -7),
      KT_CODE_CASE(KT_UPLOAD_ERR_COMPLETE_REFUSED, -8),
      KT_CODE_CASE(KT_UPLOAD_ERR_NO_FILE_NAME, -9),
      KT_CODE_CASE(KT_ANALYSIS_ERR_LOCAL, -2),
      KT_CODE_CASE(KT_ANALYSIS_ERR_SEND, -3),
      KT_CODE_CASE(KT_ANALYSIS_ERR_STATUS, -4),
      KT_CODE_CASE(KT_ANALYSIS_ERR_NO_JOB_ID, -5),
      KT_CODE_CASE(KT_DOWNLOAD_ERR_OUTPUT, -2),
      KT_CODE_CASE(KT_DOWNLOAD_ERR_CLIENT, -3),
      KT_CODE_CASE(KT_DOWNLOAD_ERR_TRANSFER, -4),
      KT_CODE_CASE(KT_DOWNLOAD_ERR_STATUS, -5),
  };
#undef KT_CODE_CASE
  for (const Case& c : cases) EXPECT_EQ(c.code, c.value) << c.name;
  // The internal FFmpeg-style codes the core returns keep the values it always returned.
  EXPECT_EQ(AVERROR(ENOENT), -2);
  EXPECT_EQ(AVERROR(EIO), -5);
  EXPECT_EQ(AVERROR(ENOMEM), -12);
  EXPECT_EQ(AVERROR(EINVAL), -22);
}

TEST(JoinUrlTest, Table) {
  struct {
    const char *base, *path, *joined;
  } cases[] = {
      {"http://h/", "/v1/x", "http://h/v1/x"}, {"http://h", "v1/x", "http://hv1/x"}, {"", "/v1/x", "/v1/x"},
      {"http://h/", "", "http://h/"},          {"http://h", "/v1", "http://h/v1"},   {"http://h/", "v1", "http://h/v1"},
  };
  for (auto& c : cases) EXPECT_EQ(join_url(c.base, c.path), c.joined) << c.base << " + " << c.path;
}

TEST(ProgressTest, NullCallbackIsIgnoredAndContextIsHandedBack) {
  report_progress(nullptr, nullptr, 0.5, "x");
  struct Seen {
    double fraction = -1;
    std::string stage;
  } seen;
  report_progress(
      [](double f, const char* s, void* c) {
        auto* out = static_cast<Seen*>(c);
        out->fraction = f;
        out->stage = s;
      },
      &seen, 0.25, "stage");
  EXPECT_EQ(seen.fraction, 0.25);
  EXPECT_EQ(seen.stage, "stage");
}

class PathIoTest : public ScratchTest {};

TEST_F(PathIoTest, PathHelpersNeverThrow) {
  std::string file = path("a.bin");
  { std::ofstream(file) << "12345"; }
  EXPECT_TRUE(path_exists_utf8(file.c_str()));
  EXPECT_FALSE(path_exists_utf8(path("none").c_str()));
  EXPECT_FALSE(path_exists_utf8(nullptr));
  EXPECT_EQ(path_file_size_utf8(file.c_str()), 5);
  EXPECT_EQ(path_file_size_utf8(path("none").c_str()), -1);
  EXPECT_EQ(path_file_size_utf8(nullptr), -1);
  EXPECT_TRUE(create_directories_utf8(path("x/y/z").c_str()));
  EXPECT_TRUE(std::filesystem::is_directory(path("x/y/z")));
  EXPECT_FALSE(create_directories_utf8((file + "/sub").c_str()));  // a file is in the way
}

TEST_F(PathIoTest, OpenFailures) {
  AVFormatContext* input = nullptr;
  EXPECT_EQ(ffmpeg_open_input(nullptr, "x"), -22);
  EXPECT_EQ(ffmpeg_open_input(&input, nullptr), -22);
  EXPECT_EQ(ffmpeg_open_input(&input, path("none.mp4").c_str()), -5);
  EXPECT_EQ(copy_last_native_error(), "ffmpeg_open_input: open failed: " + path("none.mp4"));

  std::string text = path("notes.txt");
  { std::ofstream(text) << "hello"; }
  int rc = ffmpeg_open_input(&input, text.c_str());
  EXPECT_LT(rc, 0);
  EXPECT_EQ(input, nullptr);
  EXPECT_NE(copy_last_native_error().find(" path=" + text), std::string::npos);

  AVFormatContext* output = avformat_alloc_context();
  EXPECT_EQ(ffmpeg_open_output(nullptr, "x", false), -22);
  EXPECT_EQ(ffmpeg_open_output(output, path("missing.mp4").c_str(), true), -5);
  EXPECT_EQ(copy_last_native_error(), "ffmpeg_open_output: open append failed: " + path("missing.mp4"));
  EXPECT_EQ(ffmpeg_open_output(output, path("no/such/dir/out.mp4").c_str(), false), -5);
  EXPECT_EQ(copy_last_native_error(), "ffmpeg_open_output: open write failed: " + path("no/such/dir/out.mp4"));
  avformat_free_context(output);
}

TEST_F(PathIoTest, WritingContextFlushesEveryByteOnClose) {
  std::string out = path("out.bin");
  { std::ofstream(out) << "old content that must go"; }
  AVFormatContext* context = avformat_alloc_context();
  ASSERT_EQ(ffmpeg_open_output(context, out.c_str(), false), 0);
  std::string payload(100000, 'k');  // larger than the 32 KiB buffer
  avio_write(context->pb, reinterpret_cast<const unsigned char*>(payload.data()), static_cast<int>(payload.size()));
  ffmpeg_close_output(context);
  EXPECT_EQ(context->pb, nullptr);
  avformat_free_context(context);
  EXPECT_TRUE(kestrova::testing::read_text(out) == payload);

  // Append keeps the content and writes where the caller seeks.
  context = avformat_alloc_context();
  ASSERT_EQ(ffmpeg_open_output(context, out.c_str(), true), 0);
  avio_seek(context->pb, avio_size(context->pb), SEEK_SET);
  avio_write(context->pb, reinterpret_cast<const unsigned char*>("tail"), 4);
  ffmpeg_close_output(context);
  avformat_free_context(context);
  EXPECT_TRUE(kestrova::testing::read_text(out) == payload + "tail");
}

TEST_F(PathIoTest, WriteAllLoopsOverShortWrites) {
  // A pipe takes at most its capacity per write; a reader drains it meanwhile.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string payload(1 << 20, 'p');
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, n);
  });
  int written =
      io_write_all(fds[1], reinterpret_cast<const uint8_t*>(payload.data()), static_cast<int>(payload.size()));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(written, static_cast<int>(payload.size()));
  EXPECT_EQ(received.size(), payload.size());

  // A failing device reports the system error instead of a byte count.
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  EXPECT_EQ(io_write_all(full, reinterpret_cast<const uint8_t*>("x"), 1), -ENOSPC);
  close(full);
}

}  // namespace
