// The sherpa-onnx runtime as the program ships it: the library of the pinned release opened from
// beside the test program, and diarizers and extractors that cannot be made from the model files
// given, which must end in the initialisation message and never take the process down.
#include "perception/speaker_native.hpp"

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
