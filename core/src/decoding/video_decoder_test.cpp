/*
 * Checks which decoder AV1 and H.264 streams get, using two small generated clips. One test opens
 * the clips directly and compares the chooser's answer with FFmpeg's suggested, default and named
 * decoders. The other runs the library's own thumbnail, analysis, transcode and exact-export calls
 * on the AV1 clip, then reads the decoder name back from the native log for the last three.
 */
#include <string>

#include "kestrova_core.h"
#include "testing/test_support.hpp"
#include "decoding/video_decoder.hpp"

using kestrova::preferred_video_decoder;
using kestrova::testing::ScratchTest;
using kestrova::testing::SharedMedia;

namespace {

// Two seconds at 10 frames per second, 20 frames in all, which covers the 1.5 s export made below.
std::string av1_source() {
  return SharedMedia::get("av1.mkv",
                          "-f lavfi -i testsrc2=size=160x96:rate=10:duration=2 "
                          "-c:v libsvtav1 -preset 12 -pix_fmt yuv420p");
}

std::string h264_source() {
  return SharedMedia::get("h264.mp4",
                          "-f lavfi -i testsrc2=size=160x96:rate=10:duration=2 "
                          "-c:v libx264 -preset ultrafast -pix_fmt yuv420p");
}

// The best video stream of a source and the decoder FFmpeg suggests for it.
struct Opened {
  AVFormatContext* input = nullptr;
  AVStream* stream = nullptr;
  const AVCodec* suggested = nullptr;
  // Any failure returns early and leaves stream null, which the test asserts on before using it.
  // The stream belongs to input, so it is valid only while this object lives.
  explicit Opened(const std::string& path) {
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return;
    if (avformat_find_stream_info(input, nullptr) < 0) return;
    int index = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, &suggested, 0);
    if (index >= 0) stream = input->streams[index];
  }
  ~Opened() { avformat_close_input(&input); }
};

TEST(PreferredVideoDecoderTest, Av1DecodedInSoftwareGoesToDav1d) {
  // Without libdav1d the lookups in the table would give null as the expected decoder, so the test
  // stops here instead.
  ASSERT_NE(avcodec_find_decoder_by_name("libdav1d"), nullptr);
  Opened av1(av1_source());
  Opened h264(h264_source());
  ASSERT_TRUE(av1.stream && av1.suggested && h264.stream && h264.suggested);
  const AVCodec* av1_default = avcodec_find_decoder(AV_CODEC_ID_AV1);
  const AVCodec* h264_default = avcodec_find_decoder(AV_CODEC_ID_H264);
  struct Case {
    const char* name;
    const AVStream* stream;
    const AVCodec* suggested;
    bool hardware;
    const AVCodec* expected;
  } cases[] = {
      {"AV1 in software, suggestion set", av1.stream, av1.suggested, false, avcodec_find_decoder_by_name("libdav1d")},
      {"AV1 in software, no suggestion", av1.stream, nullptr, false, avcodec_find_decoder_by_name("libdav1d")},
      {"AV1 with hardware keeps the suggestion", av1.stream, av1.suggested, true, av1.suggested},
      {"AV1 with hardware, no suggestion", av1.stream, nullptr, true, av1_default},
      {"H.264 keeps the suggestion", h264.stream, h264.suggested, false, h264.suggested},
      {"H.264, no suggestion", h264.stream, nullptr, false, h264_default},
      {"no stream", nullptr, h264.suggested, false, nullptr},
  };
  for (const Case& c : cases)
    EXPECT_EQ(preferred_video_decoder(c.stream, c.suggested, c.hardware), c.expected) << c.name;
}

class Av1PathsTest : public ScratchTest {
 protected:
  // The decoder named by the log event of the path, or "" when it did not log one.
  std::string logged_decoder(const std::string& event) const {
    // The first line that has both the event and a decoder field wins; matching lines without the
    // field are passed over.
    for (const std::string& line : log_lines()) {
      // The leading "] " and trailing ": " make the whole event name match, not just a part of a
      // longer one.
      if (line.find("] " + event + ": ") == std::string::npos) continue;
      size_t at = line.find(" decoder=");
      if (at == std::string::npos) continue;
      // 9 is the length of " decoder=", so start is the first character of the name.
      size_t start = at + 9;
      // From " decoder=libdav1d hardware_active=0" this takes "libdav1d". With no space after the
      // name, find gives npos and substr runs to the end of the line.
      return line.substr(start, line.find(' ', start) - start);
    }
    return "";
  }
};

// Each logged path has its own event name, so the checks can share one log without mistaking one
// path's decoder for another's. The thumbnail call is checked only for success.
TEST_F(Av1PathsTest, EveryVideoPathDecodesAv1WithDav1d) {
  std::string source = av1_source();
  ASSERT_EQ(kt_extract_thumbnail(source.c_str(), path("thumb.jpg").c_str(), 1.0, 160), 0) << kt_last_error();
  int32_t frames = 0;
  ASSERT_EQ(kt_extract_analysis_frames(source.c_str(), path("frames").c_str(), 0.5, 96, 0, nullptr, nullptr, nullptr,
                                       &frames),
            0)
      << kt_last_error();
  EXPECT_GE(frames, 3);
  EXPECT_EQ(logged_decoder("analysis_frames_decoder"), "libdav1d");
  ASSERT_EQ(kt_transcode(source.c_str(), path("proxy.mp4").c_str(), nullptr, nullptr, nullptr), 0) << kt_last_error();
  EXPECT_EQ(logged_decoder("transcode_video_decoder"), "libdav1d");
  ASSERT_EQ(
      kt_export_highlight_video_exact(source.c_str(), path("exact.mp4").c_str(), 0.0, 1.5, 0, 0, nullptr, nullptr), 0)
      << kt_last_error();
  EXPECT_EQ(logged_decoder("transcode_segment_decoder"), "libdav1d");
}

}  // namespace
