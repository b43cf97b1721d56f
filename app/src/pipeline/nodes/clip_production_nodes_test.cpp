// The clip production node kinds run on their own: parameters, the consumed project input,
// the copied production input and the caption refinement's language hint.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "pipeline/nodes/caption_refine.hpp"
#include "pipeline/nodes/clip_production_input.hpp"
#include "pipeline/nodes/content_profanity_filter.hpp"
#include "pipeline/nodes/project_build.hpp"
#include "speech/asr.hpp"
#include "testing/graph_fixture.hpp"

namespace fs = std::filesystem;
using namespace pipeline::nodes;

namespace {

pipeline::graph::NodeExecutionContext context(const char* id, const char* type, nlohmann::ordered_json params) {
  pipeline::graph::NodeExecutionContext ctx;
  ctx.node_id = id;
  ctx.node_type = type;
  ctx.job_id = "task-1";
  ctx.parameters = common::json::Value(std::move(params));
  return ctx;
}

// Records the language of every request; answers with no speech.
class LanguageProbe : public speech::AsrProvider {
 public:
  std::string id() const override { return "probe"; }
  std::string label() const override { return "probe"; }
  std::string model() const override { return "probe"; }
  speech::AsrCapabilities capabilities() const override { return {}; }
  nlohmann::json fingerprint() const override { return {{"provider", "probe"}}; }
  std::expected<nlohmann::json, common::Error> transcribe(const speech::AsrRequest& request) override {
    languages.push_back(request.language.value_or("<none>"));
    return nlohmann::json{{"text", ""}, {"segments", nlohmann::json::array()}};
  }
  std::vector<std::string> languages;
};

}  // namespace

TEST(ClipProductionNodes, ProjectBuildParametersAndConsumedInput) {
  testing_support::graph_fixture::TempDir dir;
  pipeline::graph::NodeServices node{.work_dir = dir.path};
  nlohmann::json speakers = nlohmann::json::object();
  ProjectBuildServices services{
      {node}, smart_clip::highlights::LocalSmartClipOutput{}, dir.path / "v.mp4", "exec", speakers, 0.0, {}};
  auto missing =
      ProjectBuildNode{}.execute(context("project.build.aggregate", "project.build", {{"mode", "x"}}), services);
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().message(),
      "Invalid parameters for pipeline node project.build.aggregate (project.build): missing field `preferences`");
  auto bad_mode = ProjectBuildNode{}.execute(
      context("project.build.aggregate", "project.build", {{"preferences", nlohmann::json::object()}, {"mode", 3}}),
      services);
  ASSERT_FALSE(bad_mode);
  EXPECT_NE(bad_mode.error().message().find("invalid type"), std::string::npos);

  const nlohmann::ordered_json params{{"preferences", nlohmann::json::object()}, {"mode", "candidate_review"}};
  auto built = ProjectBuildNode{}.execute(context("project.build.aggregate", "project.build", params), services);
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_EQ(built->outputs.size(), 7u);
  EXPECT_EQ(built->outputs[0], dir.path / "manifest.json");
  EXPECT_EQ(built->outputs[3], dir.path / "single-clip-understanding.json");
  EXPECT_EQ(built->metadata.get()["mode"], "candidate_review");
  for (const auto& f : built->outputs) EXPECT_TRUE(fs::exists(f)) << f;
  // a duration of 0 reaches the project build as 1 second
  std::ifstream in(dir.path / "manifest.json");
  EXPECT_EQ(nlohmann::json::parse(in)["duration_sec"], 1.0);

  auto again = ProjectBuildNode{}.execute(context("project.build.aggregate", "project.build", params), services);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Project build input was already consumed");
}

TEST(ClipProductionNodes, InputCancellationAndFilterParameters) {
  testing_support::graph_fixture::TempDir dir;
  bool cancelled = false;
  pipeline::graph::NodeServices node{.work_dir = dir.path, .is_cancelled = [&] { return cancelled; }};
  const nlohmann::json document{{"clips", {{{"clip_id", "a"}}}}};
  ClipProductionInputServices input{{node}, document, dir.path / "clip-production-input.json"};
  ASSERT_TRUE(ClipProductionInputNode{}.execute(context("clip.production_input.aggregate", "clip.production_input", {}),
                                                input));
  std::ifstream in(dir.path / "clip-production-input.json");
  EXPECT_EQ(nlohmann::json::parse(in), document);

  cancelled = true;
  auto stopped =
      ClipProductionInputNode{}.execute(context("clip.production_input.aggregate", "clip.production_input", {}), input);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is_cancelled());
  cancelled = false;

  std::ofstream(dir.path / "video-spec.base.json") << R"({"captions":[]})";
  ContentProfanityFilterServices filter{
      {node}, dir.path / "video-spec.base.json", dir.path / "video-spec.json", dir.path / "profanity-list.json"};
  auto absent = ContentProfanityFilterNode{}.execute(
      context("content.profanity_filter.aggregate", "content.profanity_filter", nlohmann::ordered_json::object()),
      filter);
  ASSERT_TRUE(absent) << absent.error().message();
  EXPECT_EQ(absent->metadata.get(),
            nlohmann::ordered_json::parse(R"({"enabled":false,"matches":0,"listVersion":null,"language":null})"));
  auto wrong = ContentProfanityFilterNode{}.execute(
      context("content.profanity_filter.aggregate", "content.profanity_filter", {{"profanityFilter", "yes"}}), filter);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with(
      "Invalid parameters for pipeline node content.profanity_filter.aggregate (content.profanity_filter): "));
}

TEST(ClipProductionNodes, CaptionLanguageNullAndAbsentAreTheSame) {
  testing_support::graph_fixture::TempDir dir;
  {
    // one second of 16 kHz mono silence
    std::string wav = "RIFF";
    auto u32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) wav.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    u32(36 + 32000);
    wav += "WAVEfmt ";
    u32(16);
    wav += std::string("\x01\x00\x01\x00", 4);
    u32(16000);
    u32(32000);
    wav += std::string("\x02\x00\x10\x00", 4);
    wav += "data";
    u32(32000);
    wav.append(32000, '\0');
    std::ofstream(dir.path / "analysis-audio.wav", std::ios::binary) << wav;
  }
  auto probe = std::make_shared<LanguageProbe>();
  pipeline::graph::NodeServices node{.work_dir = dir.path};
  struct Case {
    nlohmann::ordered_json params;
  } cases[] = {{{{"asrLanguage", nullptr}}}, {nlohmann::ordered_json::object()}, {{{"asrLanguage", "en"}}}};
  int n = 0;
  for (const auto& c : cases) {
    nlohmann::json document{
        {"clips", {{{"clip_id", "c" + std::to_string(n++)}, {"source_start_ms", 0}, {"source_end_ms", 800}}}}};
    CaptionRefineServices services{
        {node}, probe, dir.path / "analysis-audio.wav", document, dir.path / "single-clip-caption-refinement.json",
        nullptr};
    auto r = CaptionRefineNode{}.execute(context("caption.refine.aggregate", "caption.refine", c.params), services);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(fs::exists(dir.path / "single-clip-caption-refinement.json"));
  }
  EXPECT_EQ(probe->languages, (std::vector<std::string>{"<none>", "<none>", "en"}));

  // the priority pass writes its own checkpoint and leaves the aggregate pass's alone
  fs::remove(dir.path / "single-clip-caption-refinement.json");
  nlohmann::json document{{"clips", {{{"clip_id", "p"}, {"source_start_ms", 0}, {"source_end_ms", 800}}}}};
  CaptionRefineServices priority{{node},
                                 probe,
                                 dir.path / "analysis-audio.wav",
                                 document,
                                 dir.path / "single-clip-caption-refinement.priority.json",
                                 nullptr};
  auto r = CaptionRefineNode{}.execute(
      context("caption.refine.priority", "caption.refine", nlohmann::ordered_json::object()), priority);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(fs::exists(dir.path / "single-clip-caption-refinement.priority.json"));
  EXPECT_FALSE(fs::exists(dir.path / "single-clip-caption-refinement.json"));
}
