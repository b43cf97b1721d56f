#include "promo_request.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace kestrova::render {
namespace {

namespace fs = std::filesystem;

TEST(PromoRequest, ReadsOneHighlightAndTheFrame) {
  auto request =
      parse_promo_request(R"({"browser": "", "ffmpeg": "", "height": 1921, "width": 1080, "layout": "portrait",
    "highlights": [{"sourceEndSec": 12.0, "sourceStartSec": 4.0, "title": "Clutch", "video": "/v/master.mp4"}],
    "hook": "Turn gameplay into share-ready highlights", "music": "/m.wav", "output": "/o.mp4", "projectId": "p-c",
    "sourceVideo": "/s.mp4"})");
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(request->video, "/v/master.mp4");
  EXPECT_EQ(request->height, 1920);
  VideoSpec spec = promo_spec(*request, 8000);
  ASSERT_EQ(spec.segments.size(), 1u);
  EXPECT_EQ(spec.segments[0].end_ms, 8000);
  ASSERT_EQ(spec.titles.size(), 1u);
  EXPECT_EQ(spec.titles[0].end_ms, 2500);
  ASSERT_EQ(spec.captions.size(), 1u);
  EXPECT_EQ(spec.captions[0].items[0].start_ms, 2500);

  struct Case {
    const char* text;
    const char* message;
  };
  const Case bad[] = {
      {"[]", "not a JSON object"},
      {R"({"width": 10, "height": 10, "highlights": []})", "no output"},
      {R"({"output": "/o.mp4", "width": 10, "height": 10, "highlights": []})", "exactly one highlight"},
      {R"({"output": "/o.mp4", "width": 1, "height": 10, "highlights": [{"video": "/v"}]})", "invalid width"},
  };
  for (const Case& c : bad) {
    auto parsed = parse_promo_request(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().message().find(c.message), std::string::npos) << parsed.error().message();
  }
}

TEST(PromoRequest, ScriptRendersThePromoAtTheRequestedSize) {
  fs::path app(KESTROVA_RENDER_APP_DIR);
  ASSERT_TRUE(fs::is_regular_file(app / "rodavezezu/assets/demo-beat.wav"));
  std::string pattern = (fs::temp_directory_path() / "promo-test-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  fs::path dir = pattern;
  fs::path video = dir / "master.mp4", output = dir / "promo.tmp.mp4", request = dir / "render-request.json";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=s=320x568:r=30:d=3 -f lavfi -i sine=r=48000:d=3 "
                         "-c:v libx264 -preset ultrafast -c:a aac -shortest '" +
                         video.string() + "'")
                            .c_str()),
            0);
  std::ofstream(request) << R"({"height": 640, "width": 360, "layout": "portrait", "hook": "Watch this",
    "highlights": [{"sourceEndSec": 3.0, "sourceStartSec": 0.0, "title": "Clutch", "video": ")"
                         << video.string() << R"("}], "output": ")" << output.string() << R"("})";
  std::string command = "cd '" + (app / "rodavezezu").string() + "' && node scripts/render-project.mjs --request '" +
                        request.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  FILE* probe = popen(
      ("ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0 '" + output.string() + "'")
          .c_str(),
      "r");
  char line[64] = {0};
  ASSERT_NE(fgets(line, sizeof line, probe), nullptr);
  pclose(probe);
  EXPECT_STREQ(line, "360,640\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrova::render
