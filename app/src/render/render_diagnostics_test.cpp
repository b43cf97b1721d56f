#include "render/render_diagnostics.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "testing/graph_fixture.hpp"

namespace {

namespace fs = std::filesystem;

TEST(RenderDiagnostics, KeyframeSearchAndToolMessages) {
  runtime::Runtime rt;
  testing_support::graph_fixture::TempDir tmp;
  const fs::path video = tmp.path / "gop.mp4";
  // 10 frames per second with a keyframe every 20 frames: keyframes at 0, 2 and 4 s.
  const std::string make =
      "ffmpeg -v error -y -f lavfi -i testsrc=size=64x64:rate=10:duration=5 -c:v libx264 -g 20 "
      "-keyint_min 20 -sc_threshold 0 -pix_fmt yuv420p '" +
      video.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  struct Case {
    int64_t at;
    int64_t want;
  } cases[] = {{0, 0},       {-5, 0},      {1998, 0},   {1999, 2000},
               {2000, 2000}, {3998, 2000}, {4001, 4000}};  // 1999: within the 1 ms tolerance
  for (const auto& c : cases) {
    auto got = render::find_render_keyframe(rt, "ffprobe", video, c.at);
    ASSERT_TRUE(got.has_value()) << c.at << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.at;
  }
  auto missing = render::find_render_keyframe(rt, "ffprobe", tmp.path / "missing.mp4", 1000);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("ffprobe failed: ")) << missing.error();

  auto blank = render::run_render_media_tool(rt, "sh", {"-c", "echo '   ' >&2; exit 1"});
  EXPECT_EQ(blank.error().message(), "sh failed: ");
  auto absent = render::run_render_media_tool(rt, "/nonexistent/ffmpeg", {});
  EXPECT_TRUE(absent.error().message().starts_with("Failed to run /nonexistent/ffmpeg: ")) << absent.error();

  // The diagnostics line: versions from package.json, the source described by ffmpeg.
  std::ofstream(tmp.path / "package.json") << R"({"version": 7, "dependencies": {"@remotion/cli": "4.0.1"}})";
  const std::string line =
      render::local_render_diagnostics(rt, tmp.path, "/nonexistent/node", video, fs::path("ffmpeg"));
  EXPECT_NE(line.find("runtime_version=unknown "), std::string::npos) << line;
  EXPECT_NE(line.find("renderer_cli_version=4.0.1 "), std::string::npos) << line;
  EXPECT_NE(line.find("node_version=unknown "), std::string::npos) << line;
  EXPECT_NE(line.find("source_metadata=\"Input #0"), std::string::npos) << line;
  EXPECT_NE(line.find("\\n"), std::string::npos) << "line feeds are escaped: " << line;
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(render::local_render_diagnostics(rt, tmp.path / "none", "node", video, std::nullopt)
                .find("source_metadata=\"ffmpeg-unavailable\""),
            std::string::npos);
  EXPECT_EQ(render::escaped_quoted("a\"b\\c\x01"), "\"a\\\"b\\\\c\\u{1}\"");
}

}  // namespace
