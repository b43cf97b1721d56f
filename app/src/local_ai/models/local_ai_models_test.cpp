#include "local_ai/models/local_ai_models.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "testing/model_stand_ins.hpp"

namespace {

namespace fs = std::filesystem;
using local_ai::models::kGemmaModelBytes;
using local_ai::models::kGemmaProjectorBytes;
using local_ai::models::kWhisperExpectedBytes;
using testing_support::write_sparse_file;

struct Paths {
  fs::path whisper, gemma, mmproj;
};
Paths model_paths(const fs::path& data) {
  return {data / "models/whisper/ggml-small.bin", data / "models/gemma-4-e4b/gemma-4-E4B-it-Q4_0.gguf",
          data / "models/gemma-4-e4b/mmproj-gemma-4-E4B-it-Q8_0.gguf"};
}

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

}  // namespace

TEST(ModelFiles, ModelNamesResolveToSmallOnly) {
  struct Case {
    std::string name;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{{"small", true},
                                         {"SMALL", true},
                                         {"  Small\t", true},
                                         {"base", false},
                                         {"", false},
                                         {" medium ", false},
                                         {"small.en", false}}) {
    auto spec = local_ai::models::model_spec(c.name);
    EXPECT_EQ(spec.has_value(), c.accepted) << c.name;
    if (spec) {
      EXPECT_EQ(spec->name, "small");
    } else {
      EXPECT_TRUE(spec.error().is_invalid_input());
      EXPECT_EQ(spec.error().message(), "Unsupported Whisper model: " + c.name + "; only small is available");
    }
  }
}

TEST(ModelFiles, SpeechStatusFollowsTheFileAndTheStore) {
  testing_support::ModelStandIns s;
  const Paths p = model_paths(s.data_dir());
  const fs::path marker = p.whisper.string() + ".verified";

  auto absent = local_ai::models::whisper_model_status(s.files, "Small");
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ(local_ai::models::to_json(*absent).dump(), nlohmann::ordered_json({{"model", "small"},
                                                                               {"installed", false},
                                                                               {"verified", false},
                                                                               {"path", p.whisper.string()},
                                                                               {"sizeBytes", 0},
                                                                               {"expectedSizeBytes", 487601967},
                                                                               {"sha256", nullptr}})
                                                           .dump());
  EXPECT_EQ(s.files.adopt_calls, 0) << "no file: the store is not consulted";

  // A file of the wrong size: installed, not accepted, marker kept, not ready.
  write_sparse_file(p.whisper, 1000);
  touch(marker);
  auto wrong = local_ai::models::whisper_model_status(s.files, "small");
  ASSERT_TRUE(wrong);
  EXPECT_TRUE(wrong->installed);
  EXPECT_FALSE(wrong->verified);
  EXPECT_EQ(wrong->sizeBytes, 1000u);
  EXPECT_EQ(wrong->sha256, std::nullopt);
  EXPECT_TRUE(fs::exists(marker));
  auto not_ready = local_ai::models::ensure_whisper_model_ready(s.files, "SMALL");
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error().message(),
            "Whisper small model is not installed or failed verification; download it or choose your Whisper model in Settings");

  // The right size and accepted: verified with the catalog's digest, marker removed, ready.
  write_sparse_file(p.whisper, kWhisperExpectedBytes);
  auto verified = local_ai::models::whisper_model_status(s.files, "small");
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->verified);
  EXPECT_EQ(verified->sha256, s.files.resource("whisper-small")->artifacts[0].sha256);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(local_ai::models::ensure_whisper_model_ready(s.files, "small").value(), p.whisper);

  // Installed files the store does not accept are never ready.
  s.files.accept = false;
  EXPECT_FALSE(local_ai::models::ensure_whisper_model_ready(s.files, "small"));
  EXPECT_EQ(local_ai::models::whisper_model_status(s.files, "base").error().message(),
            "Unsupported Whisper model: base; only small is available");
}

TEST(ModelFiles, VisualStatusAsksTheStoreOnlyAtTheExactSizes) {
  struct Case {
    const char* name;
    std::optional<uint64_t> model, projector;
    bool installed, verified;
    uint64_t size;
  };
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, false, false, 0},
      {"projector missing", 4096, std::nullopt, false, false, 4096},
      {"model a byte short", kGemmaModelBytes - 1, kGemmaProjectorBytes, true, false, 5150682207ULL},
      {"projector a byte long", kGemmaModelBytes, kGemmaProjectorBytes + 1, true, false, 5150682209ULL},
      {"both exact", kGemmaModelBytes, kGemmaProjectorBytes, true, true, 5150682208ULL},
  };
  for (const Case& c : cases) {
    testing_support::ModelStandIns s;
    const Paths p = model_paths(s.data_dir());
    if (c.model) write_sparse_file(p.gemma, *c.model);
    if (c.projector) write_sparse_file(p.mmproj, *c.projector);
    const fs::path marker = p.gemma.parent_path() / (s.files.resource("gemma-4-e4b")->version + ".verified");
    touch(marker);
    auto status = local_ai::models::gemma_model_status(s.files);
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(status->installed, c.installed) << c.name;
    EXPECT_EQ(status->verified, c.verified) << c.name;
    EXPECT_EQ(status->sizeBytes, c.size) << c.name;
    EXPECT_EQ(status->expectedSizeBytes, 5150682208ULL);
    EXPECT_EQ(status->modelPath, p.gemma.string());
    EXPECT_EQ(status->mmprojPath, p.mmproj.string());
    EXPECT_EQ(s.files.adopt_calls, c.verified ? 1 : 0) << c.name;
    EXPECT_EQ(fs::exists(marker), !c.verified) << c.name;
    auto ready = local_ai::models::ensure_gemma_model_ready(s.files);
    EXPECT_EQ(ready.has_value(), c.verified) << c.name;
    if (!ready) {
      EXPECT_EQ(ready.error().message(),
                "Gemma 4 E4B is not installed or failed verification; download it or choose your language model in Settings");
    }
  }
}

TEST(ModelFiles, SpeechFolderDropsLegacyTinyModelsAndRuntimeConfigReportsTheServer) {
  testing_support::ModelStandIns s;
  const fs::path dir = s.data_dir() / "models/whisper";
  for (const char* name : {"ggml-tiny.bin", "ggml-tiny.bin.download", "tiny.bin", "tiny.bin.download"})
    touch(dir / name);
  fs::create_directories(dir / "tiny.bin.keep");
  touch(dir / "ggml-small.bin.download");

  auto config = local_ai::models::get_local_whisper_runtime_config(s.files, s.runtimes);
  ASSERT_TRUE(config) << config.error();
  EXPECT_FALSE(config->available);
  EXPECT_EQ(config->executablePath, "");
  EXPECT_EQ(config->modelDir, dir.string());
  for (const char* name : {"ggml-tiny.bin", "ggml-tiny.bin.download", "tiny.bin", "tiny.bin.download"})
    EXPECT_FALSE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::exists(dir / "ggml-small.bin.download")) << "only the legacy names go";

  s.runtimes.install("asr");
  config = local_ai::models::get_local_whisper_runtime_config(s.files, s.runtimes);
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->available);
  EXPECT_EQ(config->executablePath, (s.data_dir() / "runtimes/asr/server").string());
  EXPECT_EQ(local_ai::models::to_json(*config).dump(),
            nlohmann::ordered_json(
                {{"available", true}, {"executablePath", config->executablePath}, {"modelDir", dir.string()}})
                .dump());
}
