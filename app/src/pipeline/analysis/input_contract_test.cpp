// The input contract: what each mode records, the classifier configuration's digests, and
// the comparison with a stored document.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pipeline/analysis/input_contract.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace pipeline::analysis;

namespace {

class InputContract : public ::testing::Test {
 protected:
  fs::path dir, video, config;
  ContractSettings s;
  void SetUp() override {
    dir = fs::temp_directory_path() / ("kestrova-contract-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "config" / "games");
    video = dir / "video.mp4";
    std::ofstream(video) << "0123456789";
    config = dir / "config";
    std::ofstream(config / "games" / "a.json") << "{}";
    std::ofstream(config / "notes.txt") << "ignored";
    s.source_path = video;
    s.whisper_model = "base";
    s.recognition_mode = "local";
    s.candidate_strategy = "auto";
    s.analysis_mode = "full";
    s.duration_sec = 12.3456;
    s.classifier_config = config;
  }
  void TearDown() override { fs::remove_all(dir); }
  json input() {
    auto c = pipeline_input_contract(s);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return c ? (*c)["input"] : json();
  }
};

TEST_F(InputContract, RecordsTheLocalModeAndFingerprintsTheInput) {
  auto c = pipeline_input_contract(s);
  ASSERT_TRUE(c.has_value());
  const json& in = (*c)["input"];
  EXPECT_EQ(in["duration_ms"], 12346);
  EXPECT_EQ(in["asr_language"], "auto");
  EXPECT_EQ(in["candidate_max_per_hour"], 90);
  EXPECT_EQ(in["vision_model"], kDefaultVisionModel);
  EXPECT_EQ(in["source"]["size"], 10);
  EXPECT_FALSE(in["source"].contains("path")) << "the source is named by its identity, not its place";
  EXPECT_EQ(in["source"]["content_sha256"], "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882");
  EXPECT_GT(in["source"]["modified_ms"].get<int64_t>(), 0);
  EXPECT_TRUE(in["target_clip_duration_sec"].is_null());
  EXPECT_FALSE(in.contains("llm_base_url"));
  EXPECT_FALSE(in.contains("llm_context_tokens"));
  EXPECT_EQ((*c)["schema_version"], "1.0");
  EXPECT_EQ((*c)["fingerprint"].get<std::string>().size(), 64u);
  ASSERT_EQ(in["game_config"].size(), 1u);
  EXPECT_EQ(in["game_config"][0]["path"], "games/a.json");
}

TEST_F(InputContract, ModesDecideTheLanguageModelKeys) {
  s.recognition_mode = "custom";
  s.provider_base_url = "  http://host:1/v1// ";
  s.provider_context_tokens = 1000;
  s.provider_model = "   ";
  json in = input();
  EXPECT_EQ(in["llm_base_url"], "http://host:1/v1");
  EXPECT_EQ(in["llm_context_tokens"], 32768);
  EXPECT_EQ(in["vision_model"], kDefaultVisionModel);
  EXPECT_EQ(in["candidate_max_per_hour"], 30);
  s.provider_context_tokens = 100000;
  EXPECT_EQ(input()["llm_context_tokens"], 65536);

  s.recognition_mode = "orvanecloud";
  auto missing = pipeline_input_contract(s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Orvane Cloud LLM credentials are missing");
  s.cloud_llm_base_url = "https://llm", s.cloud_llm_api_key = "k", s.cloud_llm_model = "vision-1";
  s.cloud_asr_base_url = "https://asr", s.cloud_asr_api_key = "k", s.cloud_asr_model = "ears-1";
  s.cloud_candidate_max_per_hour = 0;
  in = input();
  EXPECT_FALSE(in.contains("llm_base_url"));
  EXPECT_EQ(in["llm_context_tokens"], 32768);
  EXPECT_EQ(in["vision_model"], "vision-1");
  EXPECT_EQ(in["asr_model"], "ears-1");
  EXPECT_EQ(in["candidate_max_per_hour"], 1);
}

TEST_F(InputContract, ConfigurationDigestsFollowOnlyJsonAndMarkdown) {
  const json before = input()["game_config"];
  std::ofstream(config / "EDITING-METHOD-notes.MD") << "guide";
  EXPECT_EQ(input()["game_config"], before);
  std::ofstream(config / "README.MD") << "readme";
  const json after = input()["game_config"];
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0]["path"], "README.MD");  // sorted by path
  s.classifier_config = dir / "absent";
  EXPECT_TRUE(input()["game_config"].is_null());
}

TEST_F(InputContract, StoredContractMatchesOnlyWhenEqual) {
  auto c = pipeline_input_contract(s);
  ASSERT_TRUE(c.has_value());
  const std::string text = c->dump(2);
  EXPECT_TRUE(contract_text_matches(text, *c));
  EXPECT_FALSE(contract_text_matches(text.substr(0, text.size() / 2), *c));
  EXPECT_FALSE(contract_text_matches("", *c));
  // Touching the source changes the contract.
  fs::last_write_time(video, fs::last_write_time(video) + std::chrono::seconds(5));
  EXPECT_FALSE(contract_text_matches(text, *pipeline_input_contract(s)));
  s.source_path = dir / "gone.mp4";
  EXPECT_FALSE(pipeline_input_contract(s).has_value());
}

// A relinked project: the same video moved or renamed keeps its contract (and so every finished
// node); a file of the same size with other bytes does not.
TEST_F(InputContract, TheSourceIsKnownByItsIdentityNotItsPath) {
  const json before = *pipeline_input_contract(s);
  struct Case {
    const char* name;
    fs::path place;
    const char* bytes;
    bool same;
  } cases[] = {
      {"moved into another folder", dir / "elsewhere" / "video.mp4", "0123456789", true},
      {"renamed", dir / "match-final.mkv", "0123456789", true},
      {"the same size with other bytes", dir / "other.mp4", "0123456780", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.place.parent_path());
    std::ofstream(c.place, std::ios::binary) << c.bytes;
    fs::last_write_time(c.place, fs::last_write_time(video));  // a move keeps the time
    s.source_path = c.place;
    EXPECT_EQ(*pipeline_input_contract(s) == before, c.same);
  }
}

}  // namespace
