// The ONNX Runtime loader: where the library is looked for, what a failed load says, the
// success line for the log, and the check of `app --verify-onnx-runtime` with the library
// beside a copy of the program and without it.
#include "perception/onnx_runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/app_process.hpp"
#include "testing/graph_fixture.hpp"

namespace fs = std::filesystem;
using testing_support::AppProcess;

namespace {

// The library the build copies beside the program.
fs::path built_library() { return testing_support::app_binary().parent_path() / perception::kLibraryFileName; }

class OnnxRuntimeLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "share");
  }
  testing_support::graph_fixture::TempDir tmp_;
  const fs::path& root_ = tmp_.path;
};

TEST_F(OnnxRuntimeLoad, FindsTheFileBesideTheProgramFirstThenTheResources) {
  const fs::path bin = root_ / "bin", share = root_ / "share";
  EXPECT_FALSE(perception::find_library(bin, share));
  { std::ofstream(share / "libonnxruntime.so") << "x"; }
  EXPECT_EQ(perception::find_library(bin, share), share / "libonnxruntime.so");
  // A folder of that name is not a candidate.
  fs::create_directory(bin / "libonnxruntime.so");
  EXPECT_EQ(perception::find_library(bin, share), share / "libonnxruntime.so");
  fs::remove(bin / "libonnxruntime.so");
  { std::ofstream(bin / "libonnxruntime.so") << "x"; }
  EXPECT_EQ(perception::find_library(bin, share), bin / "libonnxruntime.so");
}

TEST_F(OnnxRuntimeLoad, FailuresAndTheLogLine) {
  std::vector<std::string> lines;
  auto log = [&](const std::string& line) { lines.push_back(line); };
  const fs::path exe = root_ / "bin" / "app";

  auto unresolved = perception::load(std::unexpected(common::Error::failed("No such file")), root_ / "share", log);
  EXPECT_EQ(unresolved.error().message(), "Cannot locate the ONNX Runtime: No such file");
  EXPECT_EQ(perception::load(fs::path("app"), root_ / "share", log).error().message(),
            "Cannot locate the application directory");
  EXPECT_EQ(perception::load(exe, root_ / "share", log).error(),
            common::Error::not_found("The bundled ONNX Runtime is missing. Reinstall Kestrova."));
  { std::ofstream(root_ / "bin" / "libonnxruntime.so") << "not a library"; }
  EXPECT_TRUE(perception::load(exe, root_ / "share", log)
                  .error()
                  .message()
                  .starts_with("Cannot load the bundled ONNX Runtime: "));
  EXPECT_TRUE(lines.empty()) << "only a successful load writes a line";

  // The real library in the resource folder: the line names the file it came from.
  fs::remove(root_ / "bin" / "libonnxruntime.so");
  fs::copy_file(built_library(), root_ / "share" / "libonnxruntime.so");
  auto loaded = perception::load(exe, root_ / "share", log);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->path, root_ / "share" / "libonnxruntime.so");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Loaded ONNX Runtime from " + (root_ / "share" / "libonnxruntime.so").string());
}

TEST_F(OnnxRuntimeLoad, TheProcessSlotKeepsItsOutcome) {
  auto first = perception::ensure_loaded({});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)->path, built_library());
  EXPECT_EQ(*perception::ensure_loaded({}), *first);
  EXPECT_TRUE(*perception::provider_available({}, perception::kCpuProvider));
  EXPECT_FALSE(*perception::provider_available({}, perception::kCoreMlProvider));
  // This build lists only the CPU, so the image models' workers start on it at once.
  EXPECT_EQ(*perception::available_providers({}), std::vector<std::string>{perception::kCpuProvider});
  EXPECT_EQ((*first)->version, "1.28.2");
  EXPECT_FALSE(perception::accelerated_backend_available({}));
}

TEST_F(OnnxRuntimeLoad, SessionsOfBothKinds) {
  const perception::SessionTexts texts{"options: {}", "optimize: {}", "threads: {}", "accelerated: {}", "cpu: {}"};
  EXPECT_EQ(perception::create_accelerated_session({}, "anything", texts).error(),
            common::Error::unavailable("CoreML is not included in the ONNX Runtime build"));
  auto bad = perception::create_cpu_session({}, "not a model", texts, 1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("cpu: ")) << bad.error();
  auto options = perception::common_options({}, texts);
  ASSERT_TRUE(options);
  EXPECT_TRUE(perception::register_coreml(options->get())
                  .error()
                  .message()
                  .starts_with("The bundled ONNX Runtime has no CoreML provider: "));
}

TEST(VerifyOnnxRuntime, MissingAndPresentLibrary) {
  AppProcess app;
  // The resource folder must not hold a library either.
  app.env()["KESTROVA_RESOURCE_DIR"] = (app.home() / "no-resources").string();
  const fs::path without = testing_support::copy_program(app.home() / "without");
  EXPECT_EQ(app.run({"--verify-onnx-runtime"}, without), 1);
  EXPECT_EQ(app.err(), "ONNX Runtime verification failed: The bundled ONNX Runtime is missing. Reinstall Kestrova.\n");
  EXPECT_EQ(app.out(), "");

  const fs::path with = testing_support::copy_program(app.home() / "with", true);
  EXPECT_EQ(app.run({"--verify-onnx-runtime"}, with), 0) << app.err();
  EXPECT_EQ(app.out(), "Bundled ONNX Runtime verified: CPUExecutionProvider is available\n");
  EXPECT_EQ(app.err(), "");
  EXPECT_FALSE(fs::exists(app.data_dir())) << "no log folder, no crash folder";
}

}  // namespace
