#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "kestrova_core.h"
#include "testing/test_support.hpp"

namespace {

using kestrova::testing::ScratchTest;
using kestrova::testing::SharedMedia;

class ProbeTest : public ScratchTest {};

TEST_F(ProbeTest, ReportsTheMainVideoStream) {
  struct {
    const char* name;
    const char* arguments;
    int width, height;
    double fps, duration;
  } cases[] = {
      {"probe-720p.mp4", "-f lavfi -i testsrc2=size=1280x720:rate=30:duration=4 -c:v libx264 -preset ultrafast", 1280,
       720, 30, 4},
      // Matroska keeps no per-stream duration: the container's is reported.
      {"probe-container-duration.mkv",
       "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 -c:v libx264 -preset ultrafast", 320, 240, 25, 3},
  };
  for (auto& c : cases) {
    std::string file = SharedMedia::get(c.name, c.arguments);
    kt_media_info info;
    ASSERT_EQ(kt_probe_media(file.c_str(), &info), 0) << c.name << ": " << kt_last_error();
    EXPECT_EQ(info.width, c.width) << c.name;
    EXPECT_EQ(info.height, c.height) << c.name;
    EXPECT_NEAR(info.frame_rate, c.fps, 0.01) << c.name;
    EXPECT_NEAR(info.duration_sec, c.duration, 0.1) << c.name;
    EXPECT_GT(info.bitrate_bps, 0) << c.name;
  }
  auto lines = log_lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_NE(lines[1].find("probe_media_metadata: extension=.mp4 size_bytes="), std::string::npos);
  EXPECT_NE(lines[1].find(" container=mov,mp4,m4a,3gp,3g2,mj2 stream_count=1 stream_info_rc="), std::string::npos);
  EXPECT_NE(lines[1].find(" video_codec[0]=h264 attached_picture[0]=0 video_streams=1 audio_streams=0"),
            std::string::npos);
  EXPECT_NE(lines[2].find("probe_media_result: duration_sec=4 width=1280 height=720 frame_rate=30 bitrate_bps="),
            std::string::npos);
}

TEST_F(ProbeTest, FailuresZeroTheRecordAndExplain) {
  std::string cover_only =
      SharedMedia::get("probe-cover-only.mp4",
                       "-f lavfi -i sine=duration=1 -f lavfi -i testsrc2=size=64x64:rate=1:duration=1 -map 0:a "
                       "-map 1:v -c:a aac -c:v png -disposition:v:0 attached_pic -frames:v 1");
  // Raw video in Matroska takes its size from the track header alone: with both sizes set to
  // 0 FFmpeg finds the stream but no picture size.
  const std::string sized = SharedMedia::get("probe-raw.mkv", "-f lavfi -i testsrc2=size=64x48:rate=5:duration=1 "
                                                               "-c:v rawvideo -pix_fmt yuv420p");
  const std::string sizeless = path("probe-0x0.mkv");
  {
    std::ifstream in(sized, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* element : {"\xB0\x81\x40", "\xBA\x81\x30"}) {  // PixelWidth 64, PixelHeight 48
      const size_t at = bytes.find(element, 0, 3);
      ASSERT_NE(at, std::string::npos);
      bytes[at + 2] = 0;
    }
    std::ofstream(sizeless, std::ios::binary) << bytes;
  }
  struct {
    std::string path;
    int32_t code;
    std::string error_start;
    std::string error_part;
  } cases[] = {
      {cover_only, -4, "probe_media: video stream not found", ""},
      {sizeless, -3, "probe_media: video stream has no frame size (0x0)", ""},
      {path("missing.mp4"), -2, "probe_media: open input failed ffmpeg_rc=-5 ffmpeg_error=",
       " | ffmpeg_open_input: open failed: " + path("missing.mp4")},
  };
  for (auto& c : cases) {
    kt_media_info info;
    std::memset(&info, 0x33, sizeof info);
    EXPECT_EQ(kt_probe_media(c.path.c_str(), &info), c.code) << c.path;
    std::string error = kt_last_error();
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    EXPECT_EQ(info.width, 0);
    EXPECT_EQ(info.height, 0);
    EXPECT_EQ(info.frame_rate, 0.0);
    EXPECT_EQ(info.bitrate_bps, 0);
    EXPECT_EQ(info.duration_sec, 0.0);
  }
}

}  // namespace
