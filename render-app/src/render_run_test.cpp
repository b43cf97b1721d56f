// End-to-end renders: the render app's script (through Node.js, as the program starts it) on
// small media made with ffmpeg, checked with ffprobe, frame grabs and the audio's spectrum.
#include "render_run.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.hpp"
#include "generated_media.hpp"

namespace kestrova::render {
namespace {

namespace fs = std::filesystem;

using kestrova::testing::read_text;

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// command reads it. Existing content is replaced.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// std::system returns a wait status, not an exit code. A normal exit gives its code; death by a
// signal gives 128 plus the signal number, as shells report it, so SIGTERM (15) becomes 143.
int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The string may hold raw bytes, zeros included: frame_at and samples_of take pictures and sound
// from it, so read it by its size and not as text.
std::string capture(const std::string& command) { return kestrova::testing::shell_output(command); }

// Single quotes keep the shell from splitting or expanding the path. The path itself must hold no
// single quote, which would end the quoting early.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// What one run of the script left behind: its status as run() maps it, and the whole of both
// output streams. The -1 stands until the command has run.
struct RenderOutcome {
  int status = -1;
  std::string out;
  std::string err;
};

// The tests share one temporary directory and the two source files made in it before the first
// test. Every test names its own outputs there, because render derives its working files from the
// output's name.
class RenderApp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "render-app-test-XXXXXX").string();
    // mkdtemp writes the real name over the six X's in place, so the pattern has to be a writable
    // string and names the directory only after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // 12 s of moving test picture with a 440 Hz tone, a key frame every second.
    ASSERT_EQ(kestrova::testing::generated_media(
                  "-v error -y -f lavfi -i testsrc2=s=640x360:r=30:d=12 -f lavfi -i sine=f=440:r=48000:d=12 "
                  "-c:v libx264 -preset ultrafast -g 30 -c:a aac -shortest",
                  dir_ / "source.mp4"),
              0);
    // A flat blue picture, for pixel checks.
    ASSERT_EQ(kestrova::testing::generated_media(
                  "-v error -y -f lavfi -i color=c=blue:s=640x360:r=30:d=6 -f lavfi -i sine=f=440:r=48000:d=6 "
                  "-c:v libx264 -preset ultrafast -g 30 -c:a aac -shortest",
                  dir_ / "blue.mp4"),
              0);
  }
  static void TearDownTestSuite() {
    // With an error code, remove_all reports a failure instead of throwing, so a leftover file
    // does not fail a suite that has already run.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Writes the spec to a file, runs the script through the shell and collects what it printed. The
  // source is a file name inside dir_, the output a full path. The prefix is put straight before
  // "node", so it can be a variable assignment, a wrapping command or a separate command ending in
  // ";", and it must end with a space.
  static RenderOutcome render(const std::string& spec, const std::string& source, const fs::path& output,
                              const std::string& prefix = "") {
    // The working files take the output's stem: stack.mp4 gives stack.spec.json, stack.stdout and
    // stack.stderr. Two renders with the same stem overwrite each other's files, which is harmless
    // while they run one after the other and each outcome is read at once.
    fs::path spec_path = dir_ / (output.stem().string() + ".spec.json");
    write_text(spec_path, spec);
    fs::path out = dir_ / (output.stem().string() + ".stdout"), err = dir_ / (output.stem().string() + ".stderr");
    RenderOutcome outcome;
    outcome.status =
        run(prefix + "node " + quoted(fs::path(KESTROVA_RENDER_APP_DIR) / "scripts/render-local-video-spec.mjs") +
            " --spec " + quoted(spec_path) + " --source main=" + quoted(dir_ / source) + " --output " + quoted(output) +
            " >" + quoted(out) + " 2>" + quoted(err));
    // Read after run() has returned, when the script has exited and the redirected files are
    // complete.
    outcome.out = read_text(out);
    outcome.err = read_text(err);
    return outcome;
  }

  // Text that is not JSON yields a discarded value instead of an exception, so a caller can test
  // is_object() first. ffprobe writes some numbers, such as the duration and the sample rate, as
  // JSON strings.
  static nlohmann::json probe(const fs::path& file) {
    std::string text = capture(
        "ffprobe -v error -show_entries stream=codec_type,codec_name,width,height,sample_rate,"
        "channels:format=duration -of json " +
        quoted(file));
    return nlohmann::json::parse(text, nullptr, false);
  }

  // One RGB frame at the given time.
  static std::vector<unsigned char> frame_at(const fs::path& file, double seconds, int width, int height) {
    // With -ss before -i, ffmpeg seeks to the key frame before the time and decodes on to the time
    // itself, so the frame is the one asked for and not merely the nearest key frame.
    std::string data = capture("ffmpeg -v error -ss " + std::to_string(seconds) + " -i " + quoted(file) +
                               " -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
    // rgb24 takes three bytes a pixel without padding, so a 360x640 frame is 691200 bytes. The
    // check is an EXPECT because gtest's fatal ASSERT cannot be used in a function that returns a
    // value; the test goes on after a mismatch.
    EXPECT_EQ(data.size(), static_cast<size_t>(width) * height * 3);
    return std::vector<unsigned char>(data.begin(), data.end());
  }

  // Mono 48 kHz samples of the file's audio.
  static std::vector<float> samples_of(const fs::path& file) {
    // Whatever the file holds is mixed to one channel and resampled to 48000 Hz, so that sample i
    // lies at i / 48000 seconds. power_at and the index arithmetic in the tests depend on this.
    std::string data = capture("ffmpeg -v error -i " + quoted(file) + " -ac 1 -ar 48000 -f f32le -");
    // The division drops an incomplete sample at the end, and the copy below then takes exactly
    // the whole ones.
    std::vector<float> samples(data.size() / sizeof(float));
    std::memcpy(samples.data(), data.data(), samples.size() * sizeof(float));
    return samples;
  }

  // The strength of one frequency in a stretch of samples (Goertzel).
  static double power_at(const std::vector<float>& samples, double from_sec, double to_sec, double hz) {
    // The end is cut to the samples there are. A stretch wholly past the end runs no step and
    // gives 0, so a strict "greater than 100 times" comparison between two such results fails
    // instead of passing on missing sound.
    size_t from = static_cast<size_t>(from_sec * 48000),
           to = std::min(samples.size(), static_cast<size_t>(to_sec * 48000));
    // The filter's coefficient is 2 cos(2 pi hz / 48000), about 1.99668 for 440 Hz. s1 and s2 hold
    // the last two filter outputs and start from silence.
    double coefficient = 2 * std::cos(2 * M_PI * hz / 48000), s1 = 0, s2 = 0;
    for (size_t i = from; i < to; ++i) {
      double s = samples[i] + coefficient * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    // This is the squared magnitude at the frequency divided by the number of samples, so for a
    // steady tone of amplitude A it comes to about A * A * N / 4 and grows with the stretch.
    // Compare two frequencies over the same stretch, as the tests do, and not stretches of
    // different length.
    return (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / std::max<double>(to - from, 1);
  }

  // Set once in SetUpTestSuite and used by the static helpers and the tests to build their paths.
  // Being inline, it needs no definition outside the class.
  static inline fs::path dir_;
};

// Two segments, 3000 ms and 1500 ms long, make an output of 4500 ms. In the first, the top right
// quarter-by-quarter corner of the source (160x90 of 640x360) goes into the upper 32 % of the
// frame and the whole picture into the lower 68 %, so the two rectangles fill the frame without
// overlap. The second has no layout of its own.
const char* kStackSpec = R"({"format": "9:16", "fps": 30, "outputResolution": {"width": 540, "height": 960},
  "sourceMedia": [{"id": "main", "durationMs": 12000}],
  "segments": [
    {"id": "seg-001", "sourceMediaId": "main", "sourceStartMs": 1000, "sourceEndMs": 4000,
     "reframe": {"strategy": "cover", "frames": [
       {"id": "facecam", "zIndex": 2, "fit": "cover", "sourceRegion": {"x": 0.75, "y": 0.0, "width": 0.25, "height": 0.25},
        "outputRect": {"x": 0.0, "y": 0.0, "width": 1.0, "height": 0.32}},
       {"id": "gameplay", "zIndex": 1, "fit": "cover", "sourceRegion": {"x": 0.0, "y": 0.0, "width": 1.0, "height": 1.0},
        "outputRect": {"x": 0.0, "y": 0.32, "width": 1.0, "height": 0.68}}]}},
    {"id": "seg-002", "sourceMediaId": "main", "sourceStartMs": 6000, "sourceEndMs": 7500}],
  "captions": [{"presetId": "popular-04-every-hand", "items": [{"text": "What a shot", "startMs": 500, "endMs": 4000}]}]})";

TEST_F(RenderApp, OutputHasTheSpecsSizeDurationAndAudio) {
  fs::path output = dir_ / "stack.mp4";
  RenderOutcome outcome = render(kStackSpec, "source.mp4", output);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  nlohmann::json info = probe(output);
  ASSERT_TRUE(info.is_object());
  bool video = false, audio = false;
  // The streams are told apart by type, so their order in the file does not matter here; the two
  // flags catch a stream that is absent, for which the loop would check nothing.
  for (const auto& stream : info["streams"]) {
    if (stream["codec_type"] == "video") {
      video = true;
      EXPECT_EQ(stream["codec_name"], "h264");
      EXPECT_EQ(stream["width"], 540);
      EXPECT_EQ(stream["height"], 960);
    } else if (stream["codec_type"] == "audio") {
      audio = true;
      EXPECT_EQ(stream["codec_name"], "aac");
      // ffprobe gives the sample rate as a string but the channel count as a number, and a JSON
      // comparison between the two kinds would be false.
      EXPECT_EQ(stream["sample_rate"], "48000");
      EXPECT_EQ(stream["channels"], 2);
    }
  }
  EXPECT_TRUE(video && audio);
  // 3000 ms + 1500 ms = 4.5 s. The tolerance leaves room for AAC's whole frames of 1024 samples,
  // about 21 ms each at 48 kHz.
  EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 4.5, 0.1);
  // Fast start: the index comes before the media data.
  std::string bytes = read_text(output);
  ASSERT_NE(bytes.find("moov"), std::string::npos);
  EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
  EXPECT_FALSE(fs::exists(output.string() + ".partial"));
  EXPECT_NE(outcome.out.find("render progress=1.000"), std::string::npos);
  EXPECT_NE(outcome.out.find("Encoder: libx264"), std::string::npos);
  // Both segments' audio is there: the source tone throughout.
  std::vector<float> samples = samples_of(output);
  // The cut lies at 3.0 s; both stretches keep 0.2 s away from it and from the ends. 960 Hz is the
  // frequency of the censor tone, so this also shows that a spec without censor windows gets none.
  EXPECT_GT(power_at(samples, 0.2, 2.8, 440), 100 * power_at(samples, 0.2, 2.8, 960));
  EXPECT_GT(power_at(samples, 3.2, 4.3, 440), 100 * power_at(samples, 3.2, 4.3, 960));
}

TEST_F(RenderApp, ReportsOneExecutionLineOfJson) {
  fs::path output = dir_ / "report.mp4";
  RenderOutcome outcome =
      render(R"({"segments": [{"sourceStartMs": 0, "sourceEndMs": 500}], "format": "16:9"})", "source.mp4", output);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const std::string prefix = "KESTROVA_RENDER_EXECUTION:";
  int lines = 0;
  std::istringstream err(outcome.err);
  for (std::string line; std::getline(err, line);) {
    // rfind with position 0 can match at the start of the line and nowhere else, so this is a
    // "starts with" test that does not search the rest of the line.
    if (line.rfind(prefix, 0) != 0) continue;
    ++lines;
    std::string body = line.substr(prefix.size());
    EXPECT_LE(body.size(), 4096u);
    nlohmann::json report = nlohmann::json::parse(body, nullptr, false);
    ASSERT_TRUE(report.is_object()) << body;
    EXPECT_EQ(report["schemaVersion"], 1);
    EXPECT_EQ(report["cpuFallback"], false);
    EXPECT_TRUE(report["cpuFallbackReasons"].is_array());
    EXPECT_EQ(report["encoder"], "libx264");
  }
  // Checked after the loop, since with no matching line the loop body would have checked nothing,
  // and a second report would otherwise go unnoticed.
  EXPECT_EQ(lines, 1) << outcome.err;
  // Here the video is expected to be the first stream. The spec gives no output resolution, so the
  // width comes from the source.
  EXPECT_EQ(probe(output)["streams"][0]["width"], 640);  // 16:9 from a 640x360 source
}

// Counts pixels of the colour in a band of rows (fractions of the height) across the middle half.
int count_in_band(const std::vector<unsigned char>& rgb, int width, int height, double from, double to,
                  bool (*match)(int, int, int)) {
  int count = 0;
  // The first row is included and the last is not. For 0.72 to 0.78 of 640 rows this covers rows
  // 460 to 498, and with columns 90 to 269 of a 360-wide frame that is 7020 pixels, of which the
  // tests ask for more than 50.
  for (int y = static_cast<int>(from * height); y < static_cast<int>(to * height); ++y) {
    for (int x = width / 4; x < width * 3 / 4; ++x) {
      const unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      if (match(p[0], p[1], p[2])) ++count;
    }
  }
  return count;
}

// The limits are wide because encoding and smoothed letter edges shift colours. The two tests
// cannot both match one pixel (blue below 110 against above 200), and the flat blue source matches
// neither, so in renders of blue.mp4 a hit comes from drawn text.
bool yellowish(int r, int g, int b) { return r > 170 && g > 140 && b < 110; }
bool whitish(int r, int g, int b) { return r > 200 && g > 200 && b > 200; }

TEST_F(RenderApp, CaptionsAndIntroTitleSitWhereTheirStylesPlaceThem) {
  fs::path output = dir_ / "captions.mp4";
  RenderOutcome outcome = render(R"({"outputResolution": {"width": 360, "height": 640},
    "segments": [{"sourceStartMs": 0, "sourceEndMs": 4000}],
    "captions": [{"presetId": "popular-04-every-hand", "items": [{"text": "NICE SHOT", "startMs": 1500, "endMs": 3500}]}],
    "elements": [{"type": "intro_title", "text": "Boss fight", "startMs": 0, "endMs": 1000,
                  "position": {"x": 0.5, "y": 0.18}}]})",
                                 "blue.mp4", output);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // First frames: the title near 18 % of the height, no caption yet.
  auto first = frame_at(output, 0.1, 360, 640);
  // Rows 96 to 133, around the title's position of 0.18 * 640 = 115. The frame at 0.1 s lies
  // inside the title's 0 to 1000 ms and before the caption's start at 1500 ms.
  EXPECT_GT(count_in_band(first, 360, 640, 0.15, 0.21, whitish), 50);
  EXPECT_EQ(count_in_band(first, 360, 640, 0.70, 0.80, yellowish), 0);
  // Later: the yellow caption around 75 % of the height, the title gone, the rest blue.
  auto later = frame_at(output, 2.5, 360, 640);
  // 2.5 s lies inside the caption's 1500 to 3500 ms and well after the title's end.
  EXPECT_GT(count_in_band(later, 360, 640, 0.72, 0.78, yellowish), 50);
  EXPECT_EQ(count_in_band(later, 360, 640, 0.15, 0.21, whitish), 0);
  EXPECT_EQ(count_in_band(later, 360, 640, 0.30, 0.60, yellowish), 0);
}

// The rows of the frame that hold pixels of the colour, anywhere across its width.
std::pair<int, int> rows_with(const std::vector<unsigned char>& rgb, int width, int height,
                              bool (*match)(int, int, int)) {
  // The starting values give first > last when no pixel matches: {640, -1} for a 640-row frame.
  // Callers must test for that before they use the rows.
  int first = height, last = -1;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      if (match(p[0], p[1], p[2])) {
        first = std::min(first, y);
        last = std::max(last, y);
      }
    }
  return {first, last};
}

// The 16:9 picture fitted into the 360x640 frame fills rows 218..420: a four-line caption and
// a caption of one 300-character word are drawn wholly below it, inside the frame.
TEST_F(RenderApp, CaptionsOfAWholePictureLieBelowIt) {
  struct Case {
    const char* name;
    std::string text;
    int lines;  // at least this many lines of type are drawn
  } cases[] = {
      {"four lines", "THE WHOLE LOBBY WENT QUIET AFTER THAT CLUTCH AND THEN EVERYONE STARTED TO SHOUT", 4},
      {"one 300-character word", std::string(300, 'W'), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The line count is part of the file name, so it must differ between cases for each to keep
    // its own output and working files: below-4 and below-2.
    fs::path output = dir_ / (std::string("below-") + std::to_string(c.lines) + ".mp4");
    // The text is pasted into the JSON as it stands, so a case's text must hold no quote,
    // backslash or control character.
    RenderOutcome outcome = render(R"({"outputResolution": {"width": 360, "height": 640},
      "segments": [{"sourceStartMs": 0, "sourceEndMs": 3000}],
      "captions": [{"presetId": "popular-04-every-hand", "items": [{"text": ")" + c.text +
                                       R"(", "startMs": 0, "endMs": 3000}]}]})",
                                   "blue.mp4", output);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    auto frame = frame_at(output, 0.5, 360, 640);
    auto [first, last] = rows_with(frame, 360, 640, yellowish);
    // This has to stop the test before the checks below: the empty result {640, -1} would satisfy
    // both the row 420 check and the bottom margin check.
    ASSERT_GE(last, first) << "no caption drawn";
    // The fitted picture takes 202 rows from row 218, so row 420 is the first one below it.
    EXPECT_GE(first, 420) << "caption pixels over the picture";
    EXPECT_LT(last, 640 - 20) << "caption pixels in the bottom margin";
    // Each line of every-hand's type is about 26 rows high.
    EXPECT_GE(last - first, (c.lines - 1) * 18) << first << ".." << last;
  }
}

TEST_F(RenderApp, CaptionsInEveryScriptAreDrawnAndUndrawableCharactersReplaced) {
  struct Case {
    const char* name;
    const char* text;  // JSON string body
    const char* note;  // expected in the renderer's note, empty: no note
  };
  const Case cases[] = {
      // Emoji, Chinese and Arabic: the installed fonts draw all of them.
      {"scripts", "\\ud83d\\udd25 \\u4f60\\u597d \\u0645\\u0631\\u062d\\u0628\\u0627", ""},
      // A private-use character no font has (twice): replaced, named once, rendered. (Any real
      // script may gain a font on some machine: Debian's game packages bring Noto's hieroglyphs.)
      {"private-use", "GG \\udbff\\udff0\\udbff\\udff0 GG", "U+10FFF0"},
  };
  for (const Case& c : cases) {
    fs::path output = dir_ / (std::string("script-") + c.name + ".mp4");
    RenderOutcome outcome = render(std::string(R"({"outputResolution": {"width": 360, "height": 640},
      "segments": [{"sourceStartMs": 0, "sourceEndMs": 2000}],
      "captions": [{"presetId": "popular-04-every-hand", "items": [{"text": ")") + c.text +
                                       R"(", "startMs": 0, "endMs": 2000}]}]})",
                                   "blue.mp4", output);
    ASSERT_EQ(outcome.status, 0) << c.name << ": " << outcome.err;
    auto frame = frame_at(output, 1.0, 360, 640);
    // In both cases the caption must still appear in its usual place: a character that has to be
    // replaced does not cost the viewer the rest of the text.
    EXPECT_GT(count_in_band(frame, 360, 640, 0.72, 0.78, yellowish), 50) << c.name;
    const std::string note = "no installed font can draw";
    if (*c.note == '\0') {
      EXPECT_EQ(outcome.err.find(note), std::string::npos) << c.name << ": " << outcome.err;
    } else {
      size_t at = outcome.err.find(note);
      ASSERT_NE(at, std::string::npos) << c.name << ": " << outcome.err;
      // Searching again from one past the first match finds a second note if there is one. The
      // character stands twice in the text, so a note per occurrence would show here.
      EXPECT_EQ(outcome.err.find(note, at + 1), std::string::npos) << "one note per clip: " << outcome.err;
      EXPECT_NE(outcome.err.find(c.note), std::string::npos) << outcome.err;
    }
  }
}

// Works on FontCoverage directly, without a render. It needs installed fonts that draw the
// accented letter, the two Chinese characters and U+FFFD itself; without the last, the replacement
// would be "?".
TEST(FontCoverage, ReplacesOnlyWhatNoFontDraws) {
  FontCoverage fonts;
  std::vector<std::string> replaced;
  // U+200B (zero-width space) and U+FE0F (emoji presentation) have nothing to draw, so they must
  // come through unchanged and unreported even if no font lists them.
  EXPECT_EQ(fonts.drawable("gg \u00e9 \u4f60\u597d\u200b\ufe0f", &replaced), "gg \u00e9 \u4f60\u597d\u200b\ufe0f");
  EXPECT_TRUE(replaced.empty());
  EXPECT_EQ(fonts.drawable("a\U0010FFF0b\U0010FFF0", &replaced), "a\ufffdb\ufffd");
  EXPECT_EQ(fonts.drawable("\xff", &replaced), "\ufffd");  // a broken byte is no character
  // The list is added to across calls, in order. U+10FFF0 was replaced twice in one text but is
  // listed once, and the broken byte is listed as U+FFFD.
  EXPECT_EQ(replaced, (std::vector<std::string>{"U+10FFF0", "U+FFFD"}));
}

// The mean absolute difference of two equally sized RGB pictures.
double mean_difference(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  // The result runs from 0 for equal pictures to 255. Empty input gives 0, which looks like a
  // perfect match, so the tests assert equal sizes before they ask for a small difference.
  double sum = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / static_cast<double>(std::max<size_t>(a.size(), 1));
}

// How much neighbouring pixels of rows [from, to) differ: low for a blurred picture.
double roughness(const std::vector<unsigned char>& rgb, int width, int from, int to) {
  // Neighbours are compared along a row, not between rows, hence the start at x = 1. The count
  // goes up once per pixel pair while the sum takes all three channels, so the result can reach
  // 765; use it for comparing parts of a picture.
  double sum = 0;
  int count = 0;
  for (int y = from; y < to; ++y)
    for (int x = 1; x < width; ++x, ++count)
      for (int k = 0; k < 3; ++k)
        sum += std::abs(int(rgb[(static_cast<size_t>(y) * width + x) * 3 + k]) -
                        int(rgb[(static_cast<size_t>(y) * width + x - 1) * 3 + k]));
  return sum / std::max(count, 1);
}

TEST_F(RenderApp, WithoutALayoutTheWholePictureSitsOverABlurredCopy) {
  fs::path output = dir_ / "whole.mp4";
  RenderOutcome outcome = render(R"({"outputResolution": {"width": 360, "height": 640},
    "segments": [{"sourceStartMs": 2000, "sourceEndMs": 4000}]})",
                                 "source.mp4", output);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // The 640x360 source fitted to the width is 360x202, at rows 218..420.
  auto clip = frame_at(output, 1.0, 360, 640);
  // A row is 360 * 3 bytes, so the band is cut out by whole rows: 202 of them, 218160 bytes, the
  // size of the scaled reference below.
  std::vector<unsigned char> band(clip.begin() + 218 * 360 * 3, clip.begin() + 420 * 360 * 3);
  // The clip's 1.0 s is source time 2000 ms + 1.0 s = 3.0 s. The reference is the source's own
  // frame at that time, scaled by ffmpeg to the fitted size.
  std::string scaled = capture("ffmpeg -v error -ss 3.0 -i " + quoted(dir_ / "source.mp4") +
                               " -frames:v 1 -vf scale=360:202 -f rawvideo -pix_fmt rgb24 -");
  ASSERT_EQ(scaled.size(), band.size());
  EXPECT_LT(mean_difference(band, std::vector<unsigned char>(scaled.begin(), scaled.end())), 12.0);
  // Above and below: a darkened, blurred copy, neither black nor sharp.
  std::vector<unsigned char> top(clip.begin(), clip.begin() + 200 * 360 * 3);
  // Compared with an all-black picture, the mean difference is simply the mean brightness, so this
  // fails if the area above the picture was left black.
  EXPECT_GT(mean_difference(top, std::vector<unsigned char>(top.size(), 0)), 8.0);
  // The sharp picture in the middle of the same frame is the yardstick, which avoids a fixed limit
  // that would depend on the test pattern. The rows compared stop about 20 short of the picture on
  // both sides.
  EXPECT_LT(roughness(clip, 360, 0, 200), roughness(clip, 360, 218, 420) / 3);
  EXPECT_LT(roughness(clip, 360, 440, 640), roughness(clip, 360, 218, 420) / 3);
}

// A portrait phone video: stored 640x360 with a flag that turns it a quarter clockwise. A 5 s
// clip of it fills a portrait frame with the upright picture, as ffmpeg shows it.
TEST_F(RenderApp, ARotatedSourceIsRenderedUpright) {
  fs::path rotated = dir_ / "rotated.mp4";
  // ffmpeg's "rotate" tag counts the other way: 270 shows the picture turned clockwise.
  ASSERT_EQ(run("ffmpeg -v error -y -i " + quoted(dir_ / "source.mp4") + " -c copy -metadata:s:v:0 rotate=270 " +
                quoted(rotated)),
            0);
  fs::path output = dir_ / "upright.mp4";
  RenderOutcome outcome = render(R"({"outputResolution": {"width": 360, "height": 640},
    "segments": [{"sourceStartMs": 2000, "sourceEndMs": 7000}]})",
                                 "rotated.mp4", output);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  auto info = probe(output);
  EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 5.0, 0.2);
  auto clip = frame_at(output, 1.0, 360, 640);
  // ffmpeg turns the picture upright by the flag before the scale filter runs. The upright picture
  // is 360x640 already, so the scaling does not distort it. The time is again 2.0 s + 1.0 s.
  std::string shown = capture("ffmpeg -v error -ss 3.0 -i " + quoted(rotated) +
                              " -frames:v 1 -vf scale=360:640 -f rawvideo -pix_fmt rgb24 -");
  ASSERT_EQ(shown.size(), clip.size());
  EXPECT_LT(mean_difference(clip, std::vector<unsigned char>(shown.begin(), shown.end())), 12.0);
}

// The window counts on the clip's time, not the source's. The segment starts at source 2000 ms, so
// 1000 to 2000 ms of source time would lie before the clip, while the tone is expected from 1 s to
// 2 s of the output.
TEST_F(RenderApp, CensorWindowCarriesTheToneAndTheSourceElsewhere) {
  fs::path output = dir_ / "censor.mp4";
  RenderOutcome outcome = render(R"({"format": "1:1", "segments": [{"sourceStartMs": 2000, "sourceEndMs": 5000}],
    "audioCensorWindows": [{"startMs": 1000, "endMs": 2000}]})",
                                 "source.mp4", output);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::vector<float> samples = samples_of(output);
  ASSERT_GT(samples.size(), 48000u * 2);
  // Each stretch keeps 0.1 s from the window's edges. The strict ratio shows that the tone
  // replaces the source's 440 Hz instead of being mixed over it, and the two checks after it that
  // the source returns on both sides.
  EXPECT_GT(power_at(samples, 1.1, 1.9, 960), 100 * power_at(samples, 1.1, 1.9, 440));
  EXPECT_GT(power_at(samples, 0.1, 0.9, 440), 100 * power_at(samples, 0.1, 0.9, 960));
  EXPECT_GT(power_at(samples, 2.1, 2.9, 440), 100 * power_at(samples, 2.1, 2.9, 960));
}

TEST_F(RenderApp, PreparedAudioReplacesTheSourceFromItsOrigin) {
  // The prepared file starts at the key frame at or before 5 s ahead of the render's start
  // (6 s - 5 s = 1 s, a key frame): it carries 660 Hz for source 6 s to 8 s, silence elsewhere.
  fs::path pcm = dir_ / "override.s16le";
  // Time 0 of this file is source time 1 s, so 5 to 7 s in the expression is 6 to 8 s of the
  // source. The backslashes keep the commas inside the expression from splitting ffmpeg's filter
  // list. Raw PCM has no header, so rate, channels and sample format must match what the renderer
  // assumes.
  ASSERT_EQ(
      run("ffmpeg -v error -y -f lavfi -i \"aevalsrc=if(between(t\\,5\\,7)\\,0.5*sin(2*PI*660*t)\\,0):s=48000:d=11\" "
          "-ac 2 -f s16le " +
          quoted(pcm)),
      0);
  fs::path output = dir_ / "override.mp4";
  RenderOutcome outcome = render(R"({"format": "1:1", "segments": [{"sourceStartMs": 6000, "sourceEndMs": 8000}]})",
                                 "source.mp4", output, "KESTROVA_RENDER_AUDIO_OVERRIDE=" + quoted(pcm) + " ");
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::vector<float> samples = samples_of(output);
  // Reading the file from a wrong origin would meet its silence, at least in part. The comparison
  // with 440 Hz shows that the source's own sound is gone.
  EXPECT_GT(power_at(samples, 0.1, 1.9, 660), 100 * power_at(samples, 0.1, 1.9, 440));
}

// A recording whose first audio track is digital silence and whose second holds the game's
// sound: the clip carries the second track's sound, and the renderer says which track it took.
TEST_F(RenderApp, TheSoundComesFromTheTrackThatHasIt) {
  // The -map options fix the order: stream 0 is the video, stream 1 the silent track, stream 2 the
  // 660 Hz tone.
  fs::path source = dir_ / "two-tracks.mp4";
  ASSERT_EQ(run("ffmpeg -v error -y -f lavfi -i testsrc2=s=320x180:r=30:d=6 -f lavfi -i anullsrc=r=48000:cl=stereo:d=6 "
                "-f lavfi -i sine=f=660:r=48000:d=6 -map 0:v -map 1:a -map 2:a -c:v libx264 -preset ultrafast -g 30 "
                "-c:a aac -shortest " +
                quoted(source)),
            0);
  fs::path output = dir_ / "two-tracks-clip.mp4";
  RenderOutcome outcome =
      render(R"({"format": "1:1", "segments": [{"sourceStartMs": 1000, "sourceEndMs": 3000}]})", "two-tracks.mp4", output);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::vector<float> samples = samples_of(output);
  // Guards the loop below, which reads up to sample 43199, that is from 0.1 s to 0.9 s.
  ASSERT_GT(samples.size(), 48000u);
  double rms = 0;
  for (size_t i = 4800; i < 43200; ++i) rms += samples[i] * samples[i];
  rms = std::sqrt(rms / (43200 - 4800));
  // ffmpeg's sine source has an amplitude of 1/8, and 0.125 / sqrt(2) gives the 0.088.
  EXPECT_GT(rms, 0.05) << "the clip is mute: the silent first track was taken";  // the tone: 0.088
  EXPECT_GT(power_at(samples, 0.2, 1.8, 660), 0.001);
  // The track number counts audio tracks from 1, the stream number counts all streams of the file
  // from 0; that both are 2 here is chance.
  EXPECT_NE(outcome.err.find("source audio track=2/2 stream=2 reason=most_signal"), std::string::npos) << outcome.err;
}

TEST_F(RenderApp, BadInputFailsClearlyAndKeepsThePreviousOutput) {
  struct Case {
    const char* name;
    const char* spec;
    int status;
    const char* message;
  };
  // Status 3 marks input that cannot be rendered, against 1 for a failed write in the full-disk
  // test. In the overlapping case the second segment starts at 2000 ms, before the first ends at
  // 3000 ms; in the out-of-order case it lies wholly before the first. The source is 12 s long, so
  // an end of 14000 ms is past it.
  const Case cases[] = {
      {"out of order",
       R"({"segments": [{"sourceStartMs": 5000, "sourceEndMs": 6000}, {"sourceStartMs": 1000, "sourceEndMs": 2000}]})",
       3, "out of order"},
      {"overlapping",
       R"({"segments": [{"sourceStartMs": 1000, "sourceEndMs": 3000}, {"sourceStartMs": 2000, "sourceEndMs": 4000}]})",
       3, "overlaps"},
      {"past the end", R"({"segments": [{"sourceStartMs": 10000, "sourceEndMs": 14000}]})", 3, "past the end"},
      {"zero length", R"({"segments": [{"sourceStartMs": 1000, "sourceEndMs": 1000}]})", 3, "zero length"},
      {"not json", R"({"segments": )", 3, "Invalid video spec"},
  };
  fs::path output = dir_ / "kept.mp4";
  for (const Case& c : cases) {
    // Written anew for each case, so that a case which damaged the file cannot affect the next
    // one.
    write_text(output, "previous render");
    RenderOutcome outcome = render(c.spec, "source.mp4", output);
    EXPECT_EQ(outcome.status, c.status) << c.name << ": " << outcome.err;
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << c.name << ": " << outcome.err;
    EXPECT_EQ(read_text(output), "previous render") << c.name;
    EXPECT_FALSE(fs::exists(output.string() + ".partial")) << c.name;
  }
  RenderOutcome missing = render(R"({"segments": [{"sourceStartMs": 0, "sourceEndMs": 1000}]})", "absent.mp4", output);
  EXPECT_EQ(missing.status, 3);
  EXPECT_NE(missing.err.find("Cannot open the source video"), std::string::npos) << missing.err;
}

// A source that is a playlist or a list of other files is refused before anything it names
// is opened: no connection reaches the listener, and the local file it names is not read.
TEST_F(RenderApp, ASourceThatNamesOtherFilesIsRefused) {
  // Non-blocking, so that accept further down returns at once when nobody has connected instead of
  // hanging the test.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port was left at 0, so the system picks a free one, and getsockname below reads it back
  // for the playlist's address.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string web = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // A real, playable video under its own name: if the renderer did follow a list, opening it would
  // succeed and be noticed. The copy is finished before the watch is set, so the copying itself
  // raises no event.
  fs::copy_file(dir_ / "source.mp4", dir_ / "named.mp4", fs::copy_options::overwrite_existing);
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"playlist.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:12\n#EXTINF:12,\n" + web + "/segment.ts\n#EXT-X-ENDLIST\n"},
      {"playlist.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:12\n#EXTINF:12,\nnamed.mp4\n#EXT-X-ENDLIST\n"},
      {"list.ffconcat", "ffconcat version 1.0\nfile named.mp4\n"},
  };
  for (const Case& c : cases) {
    write_text(dir_ / c.name, c.text);
    // A fresh watch for each case, set before the render starts. The kernel queues opens and reads
    // of the file, so they can be looked up after the renderer has exited.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(::inotify_add_watch(watch, (dir_ / "named.mp4").c_str(), IN_OPEN | IN_ACCESS), 0);
    RenderOutcome outcome =
        render(R"({"segments": [{"sourceStartMs": 0, "sourceEndMs": 1000}]})", c.name, dir_ / "refused.mp4");
    EXPECT_EQ(outcome.status, 3) << c.name << ": " << outcome.err;
    EXPECT_NE(outcome.err.find("names other files or addresses"), std::string::npos) << c.name << ": " << outcome.err;
    EXPECT_FALSE(fs::exists(dir_ / "refused.mp4")) << c.name;
    char events[4096];
    // With no event queued, the non-blocking read returns -1. A positive count means that the file
    // was opened or read.
    EXPECT_LE(::read(watch, events, sizeof events), 0) << c.name << ": the named file was opened";
    ::close(watch);
    // The kernel completes connections into the listen queue without accept being called, so one
    // made during the render would still be waiting here.
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << c.name << ": a connection was made";
  }
  ::close(listener);
}

TEST_F(RenderApp, AFullDiskFailsTheRenderAndLeavesNoPartialFile) {
  fs::path output = dir_ / "full.mp4";
  write_text(output, "previous render");
  // A 64 KiB file size limit makes the writes fail as a full disk does.
  RenderOutcome outcome = render(R"({"segments": [{"sourceStartMs": 0, "sourceEndMs": 6000}], "format": "16:9"})",
                                 "source.mp4", output, "ulimit -f 64; ");
  // Status 1, not 3: the input is good and the writing failed. The limit is set in the shell that
  // runs this render, so it does not reach the test process or later commands.
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_NE(outcome.err.find("Failed to write the rendered video"), std::string::npos) << outcome.err;
  EXPECT_EQ(read_text(output), "previous render");
  EXPECT_FALSE(fs::exists(output.string() + ".partial"));
}

TEST_F(RenderApp, SourcesWithoutSoundOrWithAStartOffsetRenderTheirSegments) {
  struct Case {
    const char* name;
    const char* make;
  };
  // The second file's timestamps start near 10 s. Segment times count from the source's start, so
  // 1000 to 3000 ms must still find pictures there; taken as raw timestamps they would lie before
  // the first frame.
  const Case cases[] = {
      {"silent.mp4", "-f lavfi -i testsrc2=s=640x360:r=30:d=5 -c:v libx264 -preset ultrafast"},
      {"offset.ts",
       "-f lavfi -i testsrc2=s=640x360:r=30:d=6 -f lavfi -i sine=r=48000:d=6 -c:v libx264 -preset ultrafast -c:a aac "
       "-output_ts_offset 10"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(run(std::string("ffmpeg -v error -y ") + c.make + " " + quoted(dir_ / c.name)), 0) << c.name;
    // The source's whole name is kept in the output's, so the output cannot overwrite the source
    // in the same directory.
    fs::path output = dir_ / (std::string(c.name) + ".out.mp4");
    RenderOutcome outcome =
        render(R"({"format": "1:1", "segments": [{"sourceStartMs": 1000, "sourceEndMs": 3000}]})", c.name, output);
    ASSERT_EQ(outcome.status, 0) << c.name << ": " << outcome.err;
    nlohmann::json info = probe(output);
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 2.0, 0.1) << c.name;
    EXPECT_EQ(info["streams"].size(), 2u) << c.name;  // a silent track where the source has none
  }
}

// A source cut short (a copy or download that stopped, its index still whole) renders up to
// its last frame that is there; a picture too small to render says so.
TEST_F(RenderApp, DamagedSourcesRenderWhatIsThereOrSayWhatIsWrong) {
  ASSERT_EQ(run("ffmpeg -v error -y -f lavfi -i testsrc2=s=320x180:r=30:d=10 -f lavfi -i sine=f=440:r=48000:d=10 "
                "-c:v libx264 -preset ultrafast -g 30 -c:a aac -shortest -movflags +faststart " +
                quoted(dir_ / "cut.mp4")),
            0);
  // The index was put at the front by +faststart, so cutting off the last 40 % of the bytes loses
  // media data but leaves the index whole, still promising 10 s.
  fs::resize_file(dir_ / "cut.mp4", fs::file_size(dir_ / "cut.mp4") * 6 / 10);
  // The time of the last video packet that can still be read. The numeric sort picks the greatest
  // time, since packets are listed in file order, which need not be display order.
  const double readable =
      std::stod(capture("ffprobe -v quiet -select_streams v -show_entries packet=pts_time "
                        "-of csv=p=0 " +
                        quoted(dir_ / "cut.mp4") + " | sort -g | tail -n 1"));
  // These bounds make the two renders below meaningful: the one from 2.0 s has at least a second
  // of data, and the one from 8.8 s starts after the data has ended.
  ASSERT_GT(readable, 3.0);
  ASSERT_LT(readable, 8.0);

  fs::path output = dir_ / "from-cut.mp4";
  RenderOutcome outcome =
      render(R"({"format": "16:9", "segments": [{"sourceStartMs": 2000, "sourceEndMs": 9500}]})", "cut.mp4", output);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  nlohmann::json info = probe(output);
  EXPECT_EQ(info["streams"].size(), 2u);
  // The spec asks for 7.5 s. With data up to 6.0 s, for example, the clip should be about 4.0 s
  // long.
  EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), readable - 2.0, 0.5)
      << "the clip ends with the source's last frame";

  RenderOutcome past = render(R"({"format": "16:9", "segments": [{"sourceStartMs": 8800, "sourceEndMs": 9500}]})",
                              "cut.mp4", dir_ / "past-cut.mp4");
  // With nothing at all to show, the cut source counts as bad input, whereas the render above,
  // which had some frames, succeeds.
  EXPECT_EQ(past.status, 3) << past.err;
  EXPECT_NE(past.err.find("The source video is cut short: its data ends before this clip"), std::string::npos)
      << past.err;

  // yuv444p keeps a colour sample for every pixel, which lets a 1x1 picture exist in the source
  // file.
  ASSERT_EQ(run("ffmpeg -v error -y -f lavfi -i color=c=red:s=16x16:r=10:d=2,format=yuv444p,scale=1:1 -c:v ffv1 " +
                quoted(dir_ / "dot.mkv")),
            0);
  RenderOutcome dot =
      render(R"({"segments": [{"sourceStartMs": 0, "sourceEndMs": 1000}]})", "dot.mkv", dir_ / "dot.mp4");
  EXPECT_EQ(dot.status, 3);
  EXPECT_NE(dot.err.find("The source video's picture is too small (1x1 pixels); at least 2x2 are needed"),
            std::string::npos)
      << dot.err;
}

TEST_F(RenderApp, AStoppedRenderLeavesNoPartialFile) {
  fs::path output = dir_ / "stopped.mp4";
  write_text(output, "previous render");
  // The script passes the stop signal on; the renderer removes its partial output and says so.
  RenderOutcome outcome = render(
      R"({"segments": [{"sourceStartMs": 0, "sourceEndMs": 11000}], "outputResolution": {"width": 1080, "height": 1920}})",
      "source.mp4", output, "timeout -s TERM 0.8 ");
  // The exact code is left open, because timeout reports its own status, 124 in GNU's version,
  // when the time ran out.
  EXPECT_NE(outcome.status, 0);
  EXPECT_EQ(read_text(output), "previous render");
  EXPECT_FALSE(fs::exists(output.string() + ".partial"));
}

}  // namespace
}  // namespace kestrova::render
