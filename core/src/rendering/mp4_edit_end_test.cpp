#include "rendering/mp4_edit_end.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/test_support.hpp"

namespace {

using kestrova::testing::ScratchTest;
using kestrova::testing::shell;
using kestrova::testing::shell_output;

std::vector<uint8_t> bytes_of(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file's top-level "moov" box.
std::vector<uint8_t> moov_of(const std::string& file) {
  std::vector<uint8_t> b = bytes_of(file);
  for (size_t at = 0; at + 8 <= b.size();) {
    size_t size = (size_t{b[at]} << 24) | (size_t{b[at + 1]} << 16) | (size_t{b[at + 2]} << 8) | b[at + 3];
    if (size < 8 || at + size > b.size()) break;
    if (std::string(b.begin() + at + 4, b.begin() + at + 8) == "moov")
      return {b.begin() + at, b.begin() + at + size};
    at += size;
  }
  return {};
}

class Mp4EditEndTest : public ScratchTest {
 protected:
  // A 10 fps stream copy cut from 1.3 s of a source with B-frames: its video has an edit list.
  std::string copy_with_edit_list(const char* name, const char* streams) {
    std::string source = path(std::string("source-") + name);
    std::string copy = path(name);
    EXPECT_TRUE(shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x64:rate=10:duration=4 -f lavfi -i "
                      "sine=sample_rate=8000:duration=4 -c:v libx264 -preset ultrafast -bf 2 -g 10 -c:a aac " +
                      std::string(streams) + " '" + source + "'"));
    EXPECT_TRUE(shell("ffmpeg -nostdin -v error -y -ss 1.3 -i '" + source + "' -c copy -t 2 '" + copy + "'"));
    return copy;
  }
};

TEST_F(Mp4EditEndTest, AVideoShownToTheEndAskedFor) {
  std::string clip = copy_with_edit_list("clip.mp4", "");
  ASSERT_TRUE(kestrova::end_video_edits_in_file(clip, 0.5));
  // Five pictures of 10 fps are shown, the decoder still gets every packet.
  EXPECT_EQ(shell_output("ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames "
                         "-of csv=p=0 '" + clip + "'"),
            "5\n");
  EXPECT_EQ(shell_output("ffmpeg -nostdin -v error -i '" + clip + "' -f null - 2>&1"), "");
  // The movie lasts as its longest track: the sound was not cut.
  double movie = std::stod(shell_output("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + clip + "'"));
  EXPECT_GT(movie, 1.5);
}

TEST_F(Mp4EditEndTest, BoxesItCannotReadAreLeftAsTheyAre) {
  const std::vector<uint8_t> moov = moov_of(copy_with_edit_list("good.mp4", ""));
  ASSERT_GT(moov.size(), 100u);
  std::vector<uint8_t> cut_in_half(moov.begin(), moov.begin() + moov.size() / 2);
  std::vector<uint8_t> longer_than_said = moov;
  longer_than_said.push_back(0);
  std::vector<uint8_t> not_moov = moov;
  not_moov[4] = 'f';
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    double end_sec;
  } cases[] = {
      {"empty", {}, 1.0},
      {"cut in half", cut_in_half, 1.0},
      {"a byte after the box", longer_than_said, 1.0},
      {"another box", not_moov, 1.0},
      {"sound only", moov_of(copy_with_edit_list("sound.m4a", "-vn")), 1.0},
      {"no end", moov, 0.0},
      {"end not a number", moov, NAN},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = c.bytes;
    EXPECT_FALSE(kestrova::end_video_edits(bytes, c.end_sec));
    EXPECT_EQ(bytes, c.bytes);
  }
}

}  // namespace
