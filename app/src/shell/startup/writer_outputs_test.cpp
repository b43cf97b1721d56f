// Every writer the program has that writes at a path it was given (the promo's report, an
// export's companion, a render), with the output named so that writing it would destroy what
// the run reads: each refuses before any work, and every input is byte for byte what it was.
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto/sha256.hpp"
#include "project/exports/export_files.hpp"
#include "render/render_execution.hpp"
#include "runtime/runtime.hpp"
#include "testing/app_process.hpp"
#include "testing/render_app_stand_in.hpp"
#include "testing/runtime_env.hpp"
#include "testing/small_filesystem.hpp"

namespace {
// Named, so that the helpers below never meet those of the files batched with this one.
namespace writer_output_cases {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string digest(const fs::path& path) { return common::crypto::file_sha256_hex(path).value_or("unreadable"); }

// What a writer did with an output it was given.
struct Outcome {
  bool refused = false;
  std::string message;
  bool worked = false;  // it started work before refusing (an analysis, a render)
};

class WriterOutputs : public ::testing::Test {
 protected:
  testing_support::ScratchDataHome home_;
  fs::path dir_ = home_.root() / "videos";
  fs::path video_ = dir_ / "in.mp4";
  runtime::Runtime rt_{home_.paths()};
  render::RenderActivity activity_;
  testing_support::RenderAppStandIn render_app_{home_.root() / "render-app"};

  void SetUp() override {
    fs::create_directories(dir_);
    const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc=size=64x64:rate=10:duration=1 -c:v libx264 "
                             "-pix_fmt yuv420p '" + video_.string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    render_app_.behave({{"mode", "copy"}});
    write_text(home_.root() / "spec.json",
               R"({"segments":[{"sourceMediaId":"main","sourceStartMs":0,"sourceEndMs":1000}]})");
  }
  void TearDown() override { (void)rt_.workers.terminate_owned(std::nullopt); }

  Outcome promo_report(const fs::path& input, const fs::path& output) const {
    testing_support::AppProcess app;
    auto code = app.run({"--headless-auto-promo", "--input", input.string(), "--report", output.string()});
    return {.refused = code == 2 && app.err().find("Headless promo failed: ") != std::string::npos,
            .message = app.err(),
            .worked = fs::exists(app.data_dir() / "tasks") || app.out().find("Starting") != std::string::npos};
  }

  static Outcome export_companion(const fs::path& input, const fs::path& output) {
    auto written = project::exports::write_companion(output, "Highlight 001", input);
    return {.refused = !written, .message = written ? std::string() : written.error().message()};
  }

  Outcome render(const fs::path& input, const fs::path& output) {
    const render::RenderApp app{.app_dir = render_app_.dir(),
                                .base_dir = render_app_.base_dir(),
                                .node = testing_support::RenderAppStandIn::node()};
    std::optional<std::string> report;
    auto done = render::render_video_spec_files(rt_, activity_, app, home_.root() / "spec.json", input, output, report);
    return {.refused = !done,
            .message = done ? std::string() : done.error().message(),
            .worked = fs::exists(render_app_.dir() / "last-run.json")};
  }
};

TEST_F(WriterOutputs, EachRefusesAnOutputThatWouldHarmItsInputBeforeAnyWork) {
  struct Writer {
    const char* name;
    std::function<Outcome(const fs::path& input, const fs::path& output)> write;
  } writers[] = {
      {"headless promo report", [this](const fs::path& i, const fs::path& o) { return promo_report(i, o); }},
      {"export companion", [](const fs::path& i, const fs::path& o) { return export_companion(i, o); }},
      {"render", [this](const fs::path& i, const fs::path& o) { return render(i, o); }},
  };
  struct Names {
    fs::path input, output;
  };
  testing_support::SmallFilesystem read_only(256 * 1024);
  const bool have_read_only = read_only.mounted() && read_only.make_read_only();
  struct Place {
    const char* name;
    std::function<std::optional<Names>()> arrange;  // none: the case cannot be made here
  } places[] = {
      {"the input", [&] { return Names{video_, video_}; }},
      {"another spelling of it",
       [&] {
         fs::create_directories(dir_ / "sub");
         return Names{video_, dir_ / "sub" / ".." / "." / "in.mp4"};
       }},
      {"a link to it",
       [&] {
         fs::create_symlink(video_, dir_ / "link.json");
         return Names{video_, dir_ / "link.json"};
       }},
      {"<output>.tmp being the input",
       [&] {
         fs::copy_file(video_, dir_ / "report.json.tmp");
         return Names{dir_ / "report.json.tmp", dir_ / "report.json"};
       }},
      {"a link at the temporary's name",
       [&] {
         fs::create_symlink(video_, dir_ / "report.json.tmp");
         return Names{video_, dir_ / "report.json"};
       }},
      {"a folder",
       [&] {
         fs::create_directories(dir_ / "reports");
         return Names{video_, dir_ / "reports"};
       }},
      {"a read-only folder",
       [&]() -> std::optional<Names> {
         if (!have_read_only) return std::nullopt;
         return Names{video_, read_only.root() / "report.json"};
       }},
  };
  for (const auto& place : places) {
    for (const auto& writer : writers) {
      SCOPED_TRACE(std::string(writer.name) + " with the output named as " + place.name);
      for (const auto& name : {"sub", "link.json", "report.json", "report.json.tmp", "reports"})
        fs::remove_all(dir_ / name);
      fs::remove_all(render_app_.dir() / "last-run.json");
      auto names = place.arrange();
      if (!names) {
        std::cout << "[  SKIPPED ] " << place.name << ": " << read_only.error() << "\n";
        continue;
      }
      const std::string before = digest(names->input);
      const bool output_existed = fs::exists(fs::symlink_status(names->output));
      const Outcome outcome = writer.write(names->input, names->output);
      EXPECT_TRUE(outcome.refused) << outcome.message;
      EXPECT_FALSE(outcome.worked) << "work started before the refusal";
      EXPECT_FALSE(outcome.message.empty());
      EXPECT_EQ(digest(names->input), before) << "the input changed";
      if (!output_existed) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(names->output))) << "an output was made";
      }
    }
  }
}

}  // namespace writer_output_cases
}  // namespace
