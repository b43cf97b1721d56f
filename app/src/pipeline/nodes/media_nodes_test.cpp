// The source media nodes on real generated media, executed through the graph engine: frame
// extraction with its checkpoint and vision sample, audio extraction with its availability
// record and placeholder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "pipeline/graph/runner.hpp"
#include "pipeline/nodes/media_audio_extract.hpp"
#include "pipeline/nodes/media_frame_extract.hpp"
#include "pipeline/nodes/registry.hpp"
#include "pipeline/nodes/resources_sync.hpp"
#include "pipeline/nodes/session_segment.hpp"
#include "generated_media.hpp"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

json read_media_json(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return json::parse(s.str());
}

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SourceMediaNodes : public ::testing::Test {
 protected:
  static inline fs::path root, silent_video, sound_video;

  static void SetUpTestSuite() {
    root = fs::temp_directory_path() / ("kestrova-media-nodes-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    silent_video = root / "silent.mp4";
    sound_video = root / "sound.mp4";
    std::string ff = "-hide_banner -loglevel error -y -f lavfi -i testsrc2=size=160x90:rate=10:duration=3 ";
    ASSERT_EQ(kestrova::testing::generated_media(ff + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p", silent_video),
              0);
    ASSERT_EQ(kestrova::testing::generated_media(ff + "-f lavfi -i sine=frequency=440:duration=3 -c:v libx264 -preset "
                                                      "ultrafast -pix_fmt yuv420p -c:a aac -shortest",
                                                 sound_video),
              0);
  }
  static void TearDownTestSuite() { fs::remove_all(root); }

  fs::path dir;
  std::vector<std::pair<std::string, double>> reports;
  std::string fail_on;  // a message prefix whose report fails
  pipeline::graph::NodeServices node;

  void SetUp() override {
    dir = root / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir);
    node.work_dir = dir;
    node.is_cancelled = [] { return false; };
    node.progress_sink = [this](const std::string& message, double fraction) -> std::expected<void, common::Error> {
      reports.emplace_back(message, fraction);
      if (!fail_on.empty() && message.rfind(fail_on, 0) == 0)
        return std::unexpected(common::Error::failed("sink refused"));
      return {};
    };
  }

  // One binding of `type` with the given parameters in a graph of its own, executed once.
  template <class Kind, class Services>
  std::expected<pipeline::graph::NodeResult, common::Error> run(std::string_view type, nlohmann::ordered_json params,
                                                                Services& services) {
    auto binding = pipeline::nodes::definition(type).bind_as(std::string(type), {});
    binding.parameters = common::json::Value(std::move(params));
    pipeline::graph::GraphSpec graph{"media_nodes_test", "1", {binding}};
    auto registry = pipeline::nodes::registry();
    auto runner = pipeline::graph::GraphRunner::start(dir / "store.sqlite3", graph, *registry, "job",
                                                      {.run = pipeline::graph::RunStart::Fresh});
    if (!runner) return std::unexpected(runner.error());
    return runner->execute_node(std::string(type), "supplied", Kind{}, services);
  }

  std::expected<pipeline::graph::NodeResult, common::Error> extract_frames(nlohmann::ordered_json params,
                                                                           const fs::path& video,
                                                                           double duration = 3.0) {
    pipeline::nodes::MediaFrameExtractServices services{
        {node}, video, dir / "frames", dir / "frames.json", dir / "audio.wav", dir / "asr.json", {}, duration};
    return run<pipeline::nodes::MediaFrameExtractNode>("media.frame_extract", std::move(params), services);
  }
  std::expected<pipeline::graph::NodeResult, common::Error> extract_audio(nlohmann::ordered_json params,
                                                                          const fs::path& video) {
    pipeline::nodes::MediaAudioExtractServices services{
        {node}, video, dir / "audio.wav", dir / "availability.json", {}};
    return run<pipeline::nodes::MediaAudioExtractNode>("media.audio_extract", std::move(params), services);
  }
  json checkpoint() { return read_media_json(dir / "frames" / ".kestrova-frame-checkpoint.json"); }
};

}  // namespace

TEST_F(SourceMediaNodes, FrameExtractionWritesTheIndexAndKeepsMatchingFrames) {
  auto r = extract_frames(nlohmann::ordered_json::object(), silent_video, 0.0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->outputs, (std::vector<fs::path>{dir / "frames.json", dir / "frames"}));
  json cp = checkpoint();
  EXPECT_EQ(cp["framesPerSecond"], 1.0);
  EXPECT_EQ(cp["frameHeight"], 360);
  EXPECT_EQ(cp["enableHardwareDecode"], false);
  EXPECT_EQ(cp["extractorVersion"], 2);
  EXPECT_EQ(cp["schemaVersion"], 1);
  EXPECT_FALSE(cp["source"].contains("path")) << "the source by its identity, not its place";
  EXPECT_EQ(cp["source"]["contentSha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(cp["source"]["size"], fs::file_size(silent_video));
  EXPECT_GT(cp["source"]["modifiedMs"].get<uint64_t>(), 0u);

  json index = read_media_json(dir / "frames.json");
  EXPECT_EQ(index["schema_version"], "local-smart-clip-v5");
  EXPECT_EQ(index["duration_sec"], 1.0);  // a duration of 0 is written as 1
  EXPECT_EQ(index["audio_path"], (dir / "audio.wav").string());
  EXPECT_EQ(index["frame_sampling"], json({{"deduplicated", false},
                                           {"fps", 1.0},
                                           {"height", 360},
                                           {"source", "original_video"},
                                           {"width", "auto_even"}}));
  ASSERT_EQ(index["frame_paths"].size(), 3u);
  EXPECT_EQ(index["frame_paths"][1]["time_sec"], 1.0);
  EXPECT_EQ(index["sampled_frames"].size(), 1u);
  EXPECT_EQ(reports.front().first, "Running media.frame_extract");
  EXPECT_EQ(reports[1].first, "Extracting 1 FPS 360p frames from source video");
  bool percent = false;
  for (const auto& [message, fraction] : reports) percent |= message == "Extracting 1 FPS 360p frames (100%)";
  EXPECT_TRUE(percent);

  // Unchanged source and settings keep the directory; a touched source or a corrupt
  // checkpoint makes the next run start from an empty one.
  std::ofstream(dir / "frames" / "marker") << "kept";
  ASSERT_TRUE(extract_frames(nlohmann::ordered_json::object(), silent_video));
  EXPECT_TRUE(fs::exists(dir / "frames" / "marker"));
  std::ofstream(dir / "frames" / ".kestrova-frame-checkpoint.json") << "not json";
  ASSERT_TRUE(extract_frames(nlohmann::ordered_json::object(), silent_video));
  EXPECT_FALSE(fs::exists(dir / "frames" / "marker"));
  std::ofstream(dir / "frames" / "marker") << "kept";
  fs::last_write_time(silent_video, fs::last_write_time(silent_video) + std::chrono::seconds(5));
  ASSERT_TRUE(extract_frames(nlohmann::ordered_json::object(), silent_video));
  EXPECT_FALSE(fs::exists(dir / "frames" / "marker"));
  EXPECT_EQ(read_media_json(dir / "frames.json")["frame_paths"].size(), 3u);
}

TEST_F(SourceMediaNodes, FrameSettingsAreClampedBeforeTheCheckpoint) {
  // A source that exists but is no video: the checkpoint is written, then extraction fails.
  fs::path not_video = dir / "not-a-video.mp4";
  std::ofstream(not_video) << "plain text";
  struct Case {
    nlohmann::ordered_json params;
    double fps;
    int height;
  } cases[] = {{{{"framesPerSecond", 0}, {"frameHeight", 50}}, 0.1, 120},
               {{{"framesPerSecond", 25.0}, {"frameHeight", 4000}}, 10.0, 2160}};
  for (const auto& c : cases) {
    auto r = extract_frames(c.params, not_video);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("analysis frame extraction"), std::string::npos) << r.error();
    EXPECT_EQ(checkpoint()["framesPerSecond"], c.fps);
    EXPECT_EQ(checkpoint()["frameHeight"], c.height);
  }
  auto bad = extract_frames({{"frameHeight", "tall"}}, silent_video);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind(
                "Invalid parameters for pipeline node media.frame_extract (media.frame_extract): ", 0),
            0u);
  auto missing = extract_frames(nlohmann::ordered_json::object(), dir / "missing.mp4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), common::Error::failed("No such file or directory"));
}

TEST_F(SourceMediaNodes, FrameProgressFailureAndCancellation) {
  fail_on = "Extracting 1 FPS 360p frames (";
  auto r = extract_frames(nlohmann::ordered_json::object(), silent_video);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), common::Error::failed("sink refused"));
  size_t after_failure = 0;
  for (const auto& [message, fraction] : reports) after_failure += message.rfind(fail_on, 0) == 0;
  EXPECT_EQ(after_failure, 1u);  // the callback stops reporting after the first refusal
  fail_on.clear();
  node.is_cancelled = [] { return true; };
  EXPECT_EQ(extract_frames(nlohmann::ordered_json::object(), silent_video).error(),
            common::Error::cancelled("cancelled"));
  EXPECT_EQ(extract_audio(nlohmann::ordered_json::object(), silent_video).error(),
            common::Error::cancelled("cancelled"));
}

TEST_F(SourceMediaNodes, AudioExtractionAndItsPlaceholder) {
  struct Case {
    nlohmann::ordered_json params;
    fs::path video;
    bool has_audio;
    uint32_t rate;
  } cases[] = {{nlohmann::ordered_json::object(), sound_video, true, 16000},
               {nlohmann::ordered_json::object(), silent_video, false, 16000},
               {{{"sampleRate", 4000}}, silent_video, false, 8000},
               {{{"sampleRate", 96000}}, silent_video, false, 48000}};
  for (const auto& c : cases) {
    auto r = extract_audio(c.params, c.video);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->outputs, (std::vector<fs::path>{dir / "audio.wav", dir / "availability.json"}));
    EXPECT_EQ(r->metadata.get(), nlohmann::ordered_json({{"hasAudio", c.has_audio}}));
    EXPECT_EQ(read_media_json(dir / "availability.json"),
              json({{"channels", 1}, {"has_audio", c.has_audio}, {"sample_rate", c.rate}}));
    if (c.has_audio) {
      EXPECT_GT(fs::file_size(dir / "audio.wav"), 1024u);
    } else {
      EXPECT_EQ(bytes_of(dir / "audio.wav"), pipeline::nodes::placeholder_wav(c.rate));
    }
  }
  std::string header = pipeline::nodes::placeholder_wav(16000);
  ASSERT_EQ(header.size(), 44u);
  EXPECT_EQ(header.substr(0, 4), "RIFF");
  EXPECT_EQ(header.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(static_cast<unsigned char>(header[24]) | static_cast<unsigned char>(header[25]) << 8, 16000 & 0xFFFF);
  EXPECT_EQ(header.substr(36, 4), "data");

  fs::path small = dir / "small.wav";
  std::ofstream(small) << std::string(1023, 'x');
  EXPECT_FALSE(pipeline::nodes::usable_audio_file(small));
  std::ofstream(small, std::ios::app) << "x";
  EXPECT_TRUE(pipeline::nodes::usable_audio_file(small));
  EXPECT_FALSE(pipeline::nodes::usable_audio_file(dir));
  auto missing = extract_audio(nlohmann::ordered_json::object(), dir / "missing.mp4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("audio extraction", 0), 0u) << missing.error();
}

TEST_F(SourceMediaNodes, ResourceSyncConfirmsOnlyARegularContractFile) {
  pipeline::nodes::ResourcesSyncServices services{{node}, dir / "local-pipeline-input.json"};
  fs::create_directories(services.contract_path);  // a folder counts as missing
  auto missing = run<pipeline::nodes::ResourcesSyncNode>("resources.sync", nlohmann::ordered_json::object(), services);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Pipeline input contract is missing after resource synchronization");
  fs::remove(services.contract_path);
  std::ofstream(services.contract_path) << "not even json";
  auto ok = run<pipeline::nodes::ResourcesSyncNode>("resources.sync", nlohmann::ordered_json::object(), services);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->outputs, std::vector<fs::path>{services.contract_path});
}

TEST_F(SourceMediaNodes, SessionSegmentationWithoutAModelGivesOneSession) {
  struct Case {
    double duration;
    double end;
  };
  for (const Case c : {Case{0.0, 1.0}, Case{std::nan(""), 1.0}, Case{42.5, 42.5}}) {
    pipeline::nodes::SessionSegmentServices services{
        {node}, {{0.0, "f.jpg"}}, nullptr, dir / "scenes.json", c.duration};
    auto r = run<pipeline::nodes::SessionSegmentNode>("session.segment", nlohmann::ordered_json::object(), services);
    ASSERT_TRUE(r) << r.error();
    json doc = read_media_json(dir / "scenes.json");
    ASSERT_EQ(doc["sessions"].size(), 1u);
    EXPECT_EQ(doc["sessions"][0]["start_sec"], 0.0);
    EXPECT_EQ(doc["sessions"][0]["end_sec"], c.end);
    EXPECT_EQ(doc["classifications"], json::array());
    EXPECT_EQ(doc["backend"], "none");
  }
  node.is_cancelled = [] { return true; };
  pipeline::nodes::SessionSegmentServices services{{node}, {}, nullptr, dir / "other.json", 10.0};
  auto stopped =
      run<pipeline::nodes::SessionSegmentNode>("session.segment", nlohmann::ordered_json::object(), services);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), common::ErrorKind::kCancelled);
  EXPECT_FALSE(fs::exists(dir / "other.json"));
}
