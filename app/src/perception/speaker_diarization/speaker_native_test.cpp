// The sherpa-onnx runtime as the program ships it: the library of the pinned release opened from
// beside the test program, and diarizers and extractors that cannot be made from the model files
// given, which must end in the initialisation message and never take the process down.
#include "perception/speaker_diarization/speaker_native.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
namespace sd = local_speaker_diarization;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "speaker-native-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

fs::path test_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_bytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Protocol buffer pieces of a hand-made ONNX model.
std::string varint(uint64_t value) {
  std::string out;
  do {
    uint8_t byte = value & 0x7f;
    value >>= 7;
    out.push_back(static_cast<char>(value ? byte | 0x80 : byte));
  } while (value);
  return out;
}
std::string field_int(int field, uint64_t value) { return varint(static_cast<uint64_t>(field) << 3) + varint(value); }
std::string field_bytes(int field, const std::string& bytes) {
  return varint((static_cast<uint64_t>(field) << 3) | 2) + varint(bytes.size()) + bytes;
}

// The smallest model ONNX Runtime opens (y = Identity(x), x float [1]), with `metadata` as its
// metadata_props.
std::string identity_model(const std::vector<std::string>& metadata) {
  auto tensor_info = [](const std::string& name) {
    std::string shape = field_bytes(1, field_int(1, 1));
    return field_bytes(1, name) + field_bytes(2, field_bytes(1, field_int(1, 1) + field_bytes(2, shape)));
  };
  std::string node = field_bytes(1, "x") + field_bytes(2, "y") + field_bytes(3, "copy") + field_bytes(4, "Identity");
  std::string graph = field_bytes(1, node) + field_bytes(2, "g") + field_bytes(11, tensor_info("x")) +
                      field_bytes(12, tensor_info("y"));
  std::string model = field_int(1, 8) + field_bytes(7, graph) + field_bytes(8, field_bytes(1, "") + field_int(2, 17));
  for (const std::string& key : metadata) model += field_bytes(14, field_bytes(1, key) + field_bytes(2, "1"));
  return model;
}

std::unique_ptr<sd::SherpaLibrary> bundled() {
  auto library = sd::SherpaLibrary::open(test_dir(), "/nonexistent");
  EXPECT_TRUE(library) << library.error();
  return library ? std::move(*library) : nullptr;
}

}  // namespace

TEST(SherpaRuntime, TheBundledLibraryIsThePinnedRelease) {
  auto library = bundled();
  ASSERT_TRUE(library);
  EXPECT_EQ(library->version(), sd::kSherpaVersion);
  EXPECT_EQ(library->path(), test_dir() / "sherpa-onnx" / "libsherpa-onnx-c-api.so");
}

TEST(SherpaRuntime, AMissingOrForeignLibraryIsAClearError) {
  TempDir dir;
  auto missing = sd::SherpaLibrary::open(dir.path, dir.path / "resources");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "The sherpa-onnx runtime (sherpa-onnx/libsherpa-onnx-c-api.so) is missing. Reinstall Kestrova.");

  fs::create_directories(dir.path / "sherpa-onnx");
  write_bytes(dir.path / "sherpa-onnx" / "libsherpa-onnx-c-api.so", "not a library");
  auto broken = sd::SherpaLibrary::open(dir.path, dir.path);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Cannot load the sherpa-onnx runtime: ")) << broken.error();

  // A real library that is not sherpa-onnx lacks its entry points.
  auto foreign = sd::SherpaLibrary::open_file(test_dir() / "libonnxruntime.so");
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().find("lacks SherpaOnnx"), std::string::npos) << foreign.error();
}

// Each case hands the same unusable file to both models; the diarizer and the extractor are
// created and destroyed with the real library, and refuse with the initialisation message.
TEST(SherpaRuntime, ModelFilesThatCannotBeUsedGiveTheInitialisationMessage) {
  auto library = bundled();
  ASSERT_TRUE(library);
  TempDir dir;
  const std::string other_model = read_bytes(KESTROVA_TEST_OTHER_MODEL);
  ASSERT_GT(other_model.size(), 1000u);
  fs::create_directories(dir.path / "folder.onnx");
  write_bytes(dir.path / "empty.onnx", "");
  write_bytes(dir.path / "noise.onnx", std::string(5000, '\x5a'));
  write_bytes(dir.path / "truncated.onnx", other_model.substr(0, other_model.size() / 2));
  write_bytes(dir.path / "other.onnx", other_model);

  struct Case {
    const char* file;
    const char* provider;
  };
  const Case cases[] = {
      {"missing.onnx", "cpu"},   {"folder.onnx", "cpu"},    {"empty.onnx", "cpu"},
      {"noise.onnx", "cpu"},     {"truncated.onnx", "cpu"}, {"other.onnx", "cpu"},
      {"other.onnx", "directml"},
  };
  const std::vector<float> second(sd::kSampleRate, 0.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path model = dir.path / c.file;
    std::vector<std::string> details;
    auto run = sd::run_diarization(*library, second, model, model, 1, c.provider,
                                   [&](const std::string& text) { details.push_back(text); });
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), std::string("Native sherpa-onnx diarization failed (") + c.provider +
                               ": initialization failed)");
    sd::ExtractorConfig config{model.string(), 1, false, c.provider};
    EXPECT_EQ(sd::create_extractor(*library, config), nullptr);
    if (fs::exists(model)) {
      ASSERT_EQ(details.size(), 1u);
      EXPECT_NE(details[0].find(model.string()), std::string::npos) << details[0];
    }
  }
}

TEST(SherpaRuntime, TheThreadCountIsTheAvailableCoresUpToFour) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(sd::diarization_thread_count(), std::min(CPU_COUNT(&set), 4));
}

// The check before sherpa-onnx: an ONNX model carrying every key sherpa-onnx reads passes; one
// key fewer, or the keys of the other kind, fail and name what is missing.
TEST(SherpaRuntime, TheModelCheckAsksForTheMetadataSherpaOnnxReads) {
  TempDir dir;
  const std::vector<std::string> segmentation = {"sample_rate",          "window_size",          "window_shift",
                                                 "receptive_field_size", "receptive_field_shift", "num_speakers",
                                                 "powerset_max_classes", "num_classes"};
  const std::vector<std::string> embedding = {"framework", "sample_rate", "output_dim", "normalize_samples",
                                              "feature_normalize_type"};
  struct Case {
    std::vector<std::string> keys;
    sd::SpeakerModelKind kind;
    std::string missing;  // empty: the check passes
  } cases[] = {
      {segmentation, sd::SpeakerModelKind::Segmentation, ""},
      {embedding, sd::SpeakerModelKind::Embedding, ""},
      {{segmentation.begin(), segmentation.end() - 1}, sd::SpeakerModelKind::Segmentation, "num_classes"},
      {embedding, sd::SpeakerModelKind::Segmentation, "window_size"},
      {segmentation, sd::SpeakerModelKind::Embedding, "framework"},
      {{}, sd::SpeakerModelKind::Embedding, "framework"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    const fs::path model = dir.path / "model.onnx";
    write_bytes(model, identity_model(c.keys));
    auto checked = sd::check_model_file(model, c.kind);
    if (c.missing.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_NE(checked.error().find("its metadata has no \"" + c.missing + "\""), std::string::npos) << checked.error();
    }
  }

  // The library remembers a file that passed until it changes.
  auto library = bundled();
  ASSERT_TRUE(library);
  const fs::path model = dir.path / "remembered.onnx";
  write_bytes(model, identity_model(embedding));
  EXPECT_TRUE(library->check_once(model, sd::SpeakerModelKind::Embedding));
  EXPECT_TRUE(library->check_once(model, sd::SpeakerModelKind::Embedding));
  EXPECT_FALSE(library->check_once(model, sd::SpeakerModelKind::Segmentation)) << "checked per kind";
  write_bytes(model, identity_model({"framework"}));
  EXPECT_FALSE(library->check_once(model, sd::SpeakerModelKind::Embedding));
}
