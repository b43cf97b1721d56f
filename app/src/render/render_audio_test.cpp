#include "render/render_audio.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "testing/graph_fixture.hpp"

namespace {

namespace fs = std::filesystem;

TEST(RenderAudio, ProbeAndDecoderListings) {
  EXPECT_EQ(render::audio_codecs_from_probe(R"({"streams":[{"codec_name":"AAC"},{},{"codec_name":"opus"}]})").value(),
            (std::vector<std::string>{"aac", "unknown", "opus"}));
  EXPECT_TRUE(render::audio_codecs_from_probe(R"({"programs":[]})").value().empty());
  EXPECT_FALSE(render::audio_codecs_from_probe("{oops").has_value());
  const auto set = render::decodable_audio_codecs(
      "Decoders:\n V..... = Video\n A..... = Audio\n ------\n V....D h264  H.264\n"
      " A....D aac                  AAC (Advanced Audio Coding)\r\n"
      " A....D libopus              libopus Opus decoder (codec opus)\n");
  EXPECT_EQ(set, (std::set<std::string>{"aac", "libopus", "opus"}));
}

// A source whose audio the base's ffmpeg cannot decode gets its needed stretch as PCM; one it
// can decode gets nothing.
TEST(RenderAudio, OverrideOnlyForCodecsTheBaseCannotDecode) {
  testing_support::graph_fixture::TempDir tmp;
  runtime::Runtime rt(common::files::AppPaths::with_data(tmp.path / "data"));
  const fs::path source = tmp.path / "talk.mp4";
  const std::string make =
      "ffmpeg -v error -y -f lavfi -i testsrc=size=64x64:rate=10:duration=4 -f lavfi -i "
      "sine=frequency=440:duration=4 -c:v libx264 -g 10 -pix_fmt yuv420p -c:a aac -shortest '" +
      source.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const fs::path spec = tmp.path / "spec.json";
  std::ofstream(spec) << R"({"segments":[{"sourceMediaId":"main","sourceStartMs":1000,"sourceEndMs":2000}],
                             "sourceMedia":[{"id":"main","durationMs":3000.2}]})";
  const fs::path base = tmp.path / "base";
  fs::create_directories(base / "bin");
  fs::create_symlink("/usr/bin/ffprobe", base / "bin" / "ffprobe");
  fs::create_symlink("/usr/bin/ffmpeg", base / "bin" / "ffmpeg");
  auto none = render::prepare_render_audio_override(rt, base, spec, source);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value()) << "the system's ffmpeg decodes AAC";

  // A base whose ffmpeg knows no AAC decoder.
  fs::remove(base / "bin" / "ffmpeg");
  std::ofstream(base / "bin" / "ffmpeg") << "#!/bin/sh\necho ' A....D pcm_s16le   PCM signed 16-bit little-endian'\n";
  ::chmod((base / "bin" / "ffmpeg").c_str(), 0755);
  auto prepared = render::prepare_render_audio_override(rt, base, spec, source);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  ASSERT_TRUE(prepared->has_value());
  const auto& pcm = (*prepared)->pcm;
  EXPECT_EQ(pcm.filename(), "render-audio.s16le");
  EXPECT_TRUE((*prepared)->dir.filename().string().starts_with("kestrova-render-audio-"));
  EXPECT_EQ((*prepared)->dir.parent_path(), rt.app_paths.temp) << "the program's own temporary folder, not /tmp";
  // From the keyframe at 0 (1000 - 5000 ms is before the start) to the main source's 3001 ms.
  const double seconds = static_cast<double>(fs::file_size(pcm)) / (48000 * 2 * 2);
  EXPECT_NEAR(seconds, 3.001, 0.05);
  fs::remove_all((*prepared)->dir);
}

}  // namespace
