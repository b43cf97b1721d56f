#include <cmath>

#include "kestrova_core.h"
#include "testing/test_support.hpp"

namespace {

using kestrova::testing::ScratchTest;
using kestrova::testing::SharedMedia;
using kestrova::testing::shell_output;

// 20 s, key frame every 2 s (60 frames), B-frames, AAC audio and a subtitle stream.
std::string source_with_subtitles() {
  static std::string made = [] {
    // The shared media folder, found through a tiny file made in it.
    std::string marker = SharedMedia::get("marker.wav", "-f lavfi -i sine=duration=0.1");
    std::string dir = std::filesystem::path(marker).parent_path().string();
    std::ofstream(dir + "/captions.srt") << "1\n00:00:01,000 --> 00:00:04,000\nhello\n\n"
                                            "2\n00:00:09,000 --> 00:00:12,000\nworld\n";
    return SharedMedia::get("export-source.mkv",
                            "-f lavfi -i testsrc2=size=320x180:rate=30:duration=20 -f lavfi -i sine=duration=20 -i " +
                                dir +
                                "/captions.srt -map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -bf 2 "
                                "-g 60 -keyint_min 60 -sc_threshold 0 -c:a aac -c:s srt");
  }();
  return made;
}

std::string probe_entries(const std::string& file, const std::string& entries) {
  return shell_output("ffprobe -v error -show_entries " + entries + " -of csv=p=0 '" + file + "'");
}

class ExportClipTest : public ScratchTest {};

TEST_F(ExportClipTest, CopiesAudioAndVideoOfTheRangeAndDropsSubtitles) {
  std::string source = source_with_subtitles();
  ASSERT_NE(probe_entries(source, "stream=codec_type").find("subtitle"), std::string::npos);
  std::string out = path("clip.mp4");
  // 5.0 s lies inside the key-frame interval 4..6 s.
  ASSERT_EQ(kt_export_highlight_clip(source.c_str(), out.c_str(), 5.0, 11.0), 0) << kt_last_error();
  EXPECT_EQ(probe_entries(out, "stream=codec_type"), "video\naudio\n");
  double duration = std::stod(probe_entries(out, "format=duration"));
  EXPECT_NEAR(duration, 6.0, 2.0);  // within one group of pictures

  // Every frame decodes: the clip starts at a key frame, not mid-group.
  std::string errors = shell_output("ffmpeg -nostdin -v error -i '" + out + "' -f null - 2>&1");
  EXPECT_EQ(errors, "");
  int frames =
      std::stoi(shell_output("ffprobe -v error -count_frames -select_streams v:0 "
                             "-show_entries stream=nb_read_frames -of csv=p=0 '" +
                             out + "'"));
  // The presented part holds 6 s of 30 fps (the lead-in from the key frame at 4 s sits
  // before the edit list's start).
  EXPECT_NEAR(frames, 180, 35);

  auto lines = log_lines();
  bool saw_enter = false;
  for (auto& line : lines)
    saw_enter |= line.find("export_highlight_clip: enter start=5.000 end=11.000 in=" + source + " out=" + out) !=
                 std::string::npos;
  EXPECT_TRUE(saw_enter);
}

TEST_F(ExportClipTest, FailuresAndNothingLeftBehind) {
  std::string source = source_with_subtitles();
  std::string subtitles_only = SharedMedia::get(
      "subs-only.mkv", "-i " + std::filesystem::path(source).parent_path().string() + "/captions.srt -c:s srt");
  std::string out = path("clip.mp4");
  // A missing output folder is created; one under a regular file cannot be, and a folder
  // in the output's place is refused before anything is opened.
  std::string blocker = path("blocker");
  std::ofstream(blocker) << "x";
  std::string occupied = path("occupied.mp4");
  std::filesystem::create_directories(occupied + "/inside");
  struct {
    const char* source;
    const char* out;
    double start, end;
    int32_t code;
    std::string error;
  } cases[] = {
      {nullptr, out.c_str(), 0, 1, -1, "export_highlight_clip: missing paths"},
      {source.c_str(), out.c_str(), 3, 3, -7, "export_highlight_clip: invalid time range"},
      {source.c_str(), out.c_str(), NAN, 3, -7, "export_highlight_clip: invalid time range"},
      {"/no/such.mkv", out.c_str(), 0, 1, -2, "export_highlight_clip: input not found"},
      {subtitles_only.c_str(), out.c_str(), 0, 1, -4, "export_highlight_clip: no exportable streams"},
      {source.c_str(), out.c_str(), 40, 50, -8, "export_highlight_clip: no packets written"},
      {source.c_str(), occupied.c_str(), 0, 1, -5, "export_highlight_clip: output path is a folder: " + occupied},
  };
  std::string under_file = blocker + "/sub/clip.mp4";
  std::string under_file_error = "export_highlight_clip: cannot create output folder: " + blocker + "/sub";
  EXPECT_EQ(kt_export_highlight_clip(source.c_str(), under_file.c_str(), 0, 1), -5);
  EXPECT_EQ(kt_last_error(), under_file_error);
  for (auto& c : cases) {
    EXPECT_EQ(kt_export_highlight_clip(c.source, c.out, c.start, c.end), c.code) << c.error;
    EXPECT_EQ(kt_last_error(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_TRUE(std::filesystem::is_directory(occupied + "/inside"));
}

}  // namespace
