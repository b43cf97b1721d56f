// The speaker models' files: the environment overrides, the user's chosen files and the
// downloads through the real resource store from a loopback download host.
#include "perception/speaker_diarization/speaker_models.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "common/crypto/sha256.hpp"
#include "local_ai/resources/resource_manager.hpp"
#include "local_ai/user_files/user_files.hpp"
#include "runtime/runtime.hpp"
#include "testing/download_host.hpp"

namespace fs = std::filesystem;
namespace sd = perception::speaker_diarization;
using local_ai::user_files::ChosenSlot;

namespace {

// Owns a fresh directory for one test and deletes it with its contents. The error_code keeps a
// failed clean-up from throwing out of the destructor.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable string.
    std::string pattern = (fs::temp_directory_path() / "speaker-models-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates the parent folders first, as ofstream does not. The temporary stream closes at the end
// of its statement, so the bytes can be read back straight after the call.
void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The standard fixes the sequence of mt19937, so a seed gives the same bytes on every run, and two
// seeds keep the two models' contents and digests apart.
std::string noise(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xff);
  return out;
}

// The real store on a temporary data directory, whose "speaker-diarization" release is served by
// a loopback host (the segmentation artifact's digest can be made wrong).
struct ModelStore {
  // Member order matters: the directory and the runtime are built before the store and the manager
  // that use them, and are destroyed after them.
  TempDir dir;
  runtime::Runtime rt;
  local_ai::resources::ResourceStore store{rt};
  local_ai::resources::ResourceManager manager = local_ai::resources::ResourceManager::create(store, dir.path);
  testing_support::DownloadHost host;
  std::string segmentation = noise(40000, 1);
  std::string embedding = noise(60000, 2);
  local_ai::user_files::UserFiles user_files{dir.path, {}};

  explicit ModelStore(bool wrong_segmentation_digest = false) {
    host.add("/seg.onnx", segmentation);
    host.add("/emb.onnx", embedding);
    // A wrong digest is the hash of other bytes while the size stays right, so the digest is the
    // one thing that fails to match.
    auto artifact = [&](const char* name, const char* path, const std::string& bytes, bool wrong) {
      auto a = local_ai::resources::ResourceArtifact::downloadable(
          name, host.url(path), wrong ? common::crypto::sha256_hex("other") : common::crypto::sha256_hex(bytes),
          bytes.size());
      // ensure_models_ready derives its returned paths from model_folder and the file name, so the
      // artifact has to be installed at exactly that place.
      a.install_path = sd::model_folder(dir.path) / name;
      return a;
    };
    EXPECT_TRUE(manager.register_current(local_ai::resources::ResourceManifest::create(
        sd::kSpeakerResourceId, "test-release",
        {artifact(sd::kSegmentationModelFile, "/seg.onnx", segmentation, wrong_segmentation_digest),
         artifact(sd::kEmbeddingModelFile, "/emb.onnx", embedding, false)})));
  }

  fs::path installed(const char* file) const { return sd::model_folder(dir.path) / file; }
  // Sums both files, so 0 proves that neither model was requested.
  size_t requests() const { return host.requests("/seg.onnx").size() + host.requests("/emb.onnx").size(); }
  std::expected<sd::SpeakerModelPaths, common::Error> ensure(const sd::ModelChoices& choices) {
    return sd::ensure_models_ready(manager, dir.path, choices, "none");
  }
};

}  // namespace

// Runs on one store in two steps: with both models overridden the narrowed manifest is empty, and
// with the embedding alone overridden it still holds the segmentation artifact.
TEST(SpeakerModels, OverridesAreUsedAsTheyStandAndOnlyTheRestIsDownloaded) {
  ModelStore s;
  const fs::path seg = s.dir.path / "mine" / "seg.onnx";
  const fs::path emb = s.dir.path / "mine" / "emb.onnx";
  write_bytes(seg, "my segmentation");
  write_bytes(emb, "my embedding");

  auto both = s.ensure({seg.string(), emb.string(), nullptr});
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(*both, (sd::SpeakerModelPaths{seg, emb}));
  EXPECT_EQ(s.requests(), 0u) << "nothing is downloaded when both are overridden";

  auto only_embedding = s.ensure({std::nullopt, emb.string(), nullptr});
  ASSERT_TRUE(only_embedding) << only_embedding.error();
  // The paths mix the two sources: the installed file for segmentation, the override as given for
  // embedding.
  EXPECT_EQ(*only_embedding, (sd::SpeakerModelPaths{s.installed(sd::kSegmentationModelFile), emb}));
  EXPECT_EQ(read_bytes(s.installed(sd::kSegmentationModelFile)), s.segmentation);
  // Asserts that there was a request, not how many, so the test does not depend on how the store
  // splits a download.
  EXPECT_FALSE(s.host.requests("/seg.onnx").empty());
  EXPECT_TRUE(s.host.requests("/emb.onnx").empty()) << "the overridden model is never fetched";
}

// The first case has two bad overrides and expects the segmentation text, which pins the order of
// the checks. The folder cases show that existing is not enough: the path must be a regular file.
TEST(SpeakerModels, OverridesThatNameNoFileAreRefusedSegmentationFirst) {
  ModelStore s;
  const fs::path folder = s.dir.path / "a-folder";
  fs::create_directories(folder);
  const std::string missing = (s.dir.path / "missing.onnx").string();
  struct Case {
    std::optional<std::string> segmentation;
    std::optional<std::string> embedding;
    std::string error;
  };
  const Case cases[] = {
      {folder.string(), missing, "Configured sherpa-onnx segmentation model does not exist: " + folder.string()},
      {missing, std::nullopt, "Configured sherpa-onnx segmentation model does not exist: " + missing},
      {std::nullopt, folder.string(), "Configured sherpa-onnx embedding model does not exist: " + folder.string()},
  };
  for (const Case& c : cases) {
    auto paths = s.ensure({c.segmentation, c.embedding, nullptr});
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error().message(), c.error);
  }
  // This covers the last case too: its segmentation model is left to the store, yet the bad
  // embedding override is found before any download starts.
  EXPECT_EQ(s.requests(), 0u);
}

TEST(SpeakerModels, TheEnvironmentsEmptyValuesCountAsUnset) {
  auto choices = sd::model_choices("", "/models/emb.onnx", nullptr);
  EXPECT_EQ(choices.segmentation_override, std::nullopt);
  EXPECT_EQ(choices.embedding_override, std::optional<std::string>("/models/emb.onnx"));
}

// Two calls on the same store: the first installs both models, and the second must give the same
// paths without a new request.
TEST(SpeakerModels, InstalledModelsAreNotFetchedAgainAndStalePartialFilesGo) {
  ModelStore s;
  auto first = s.ensure({});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (sd::SpeakerModelPaths{s.installed(sd::kSegmentationModelFile),
                                           s.installed(sd::kEmbeddingModelFile)}));
  EXPECT_EQ(read_bytes(first->embedding), s.embedding);
  const size_t fetched = s.requests();

  // Written after the first call, so that its removal can only be the work of the second. The name
  // must match the one remove_stale_downloads builds: the model file's name plus ".download".
  const fs::path stale = sd::model_folder(s.dir.path) / (std::string(sd::kSegmentationModelFile) + ".download");
  write_bytes(stale, "partial");
  auto second = s.ensure({});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(s.requests(), fetched);
  EXPECT_FALSE(fs::exists(stale));
}

// Only the segmentation artifact has a wrong digest. The test fixes the prefix that
// ensure_models_ready adds and leaves the rest of the text, which is the store's, open.
TEST(SpeakerModels, ADownloadThatFailsItsDigestIsReportedAndNotInstalled) {
  ModelStore s(true);
  auto paths = s.ensure({});
  ASSERT_FALSE(paths);
  EXPECT_TRUE(paths.error().message().starts_with("Failed to prepare speaker diarization models: ")) << paths.error();
  EXPECT_FALSE(fs::exists(s.installed(sd::kSegmentationModelFile)));
}

// Follows one set of chosen files through refusal, use, an override and a change on disk. The
// steps share state and depend on their order.
TEST(SpeakerModels, ChosenFilesAreUsedUntilTheyChangeAndOverridesComeFirst) {
  ModelStore s;
  // Declared before files, because the check captures it by reference and must not outlive it.
  std::vector<std::string> checked;
  // A separate UserFiles with its own model check, which records each path it is given and refuses
  // one known content, so no real ONNX file is needed.
  local_ai::user_files::UserFiles files(
      s.dir.path, {.onnx_check = [&](ChosenSlot, const fs::path& path) -> std::expected<void, common::Error> {
        checked.push_back(path.string());
        if (read_bytes(path) == "not onnx")
          return std::unexpected(common::Error::invalid_input("it is not an ONNX model"));
        return {};
      }});
  const fs::path seg = s.dir.path / "own" / "seg.onnx";
  const fs::path emb = s.dir.path / "own" / "emb.onnx";
  const fs::path bad = s.dir.path / "own" / "bad.onnx";
  write_bytes(seg, "segmentation weights");
  write_bytes(emb, "embedding weights");
  write_bytes(bad, "not onnx");

  auto refused = files.choose_model(ChosenSlot::kSpeakerEmbeddingModel, bad);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("it is not an ONNX model"), std::string::npos) << refused.error().message();
  ASSERT_TRUE(files.choose_model(ChosenSlot::kSpeakerSegmentationModel, seg));
  ASSERT_TRUE(files.choose_model(ChosenSlot::kSpeakerEmbeddingModel, emb));
  // One check per choice, in call order, with the refused file included.
  EXPECT_EQ(checked, (std::vector<std::string>{bad.string(), seg.string(), emb.string()}));
  EXPECT_NE(local_ai::user_files::record_text(files.load()).find("\"speakerEmbeddingModel\""), std::string::npos);

  auto chosen = s.ensure({std::nullopt, std::nullopt, &files});
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(*chosen, (sd::SpeakerModelPaths{seg, emb}));
  // Both models come from the chosen files, so the store has nothing to fetch.
  EXPECT_EQ(s.requests(), 0u);

  const fs::path other = s.dir.path / "other.onnx";
  write_bytes(other, "x");
  // The segmentation model now has both an override and a chosen file, and the override must win.
  // Its content is just "x", since an override is not verified.
  auto overridden = s.ensure({other.string(), std::nullopt, &files});
  ASSERT_TRUE(overridden) << overridden.error();
  EXPECT_EQ(overridden->segmentation, other);

  // The new text is longer than the old one, 28 bytes against 17, so the file differs in size as
  // well as in content.
  write_bytes(emb, "embedding weights, retrained");
  auto changed = s.ensure({std::nullopt, std::nullopt, &files});
  // A changed file must end in an error that asks for a new choice, not in a silent return to the
  // store's model.
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(),
            "The speaker embedding model " + emb.string() +
                " changed after it was chosen; choose your speaker embedding model in Settings again");
}
