// Every writer the program has that writes at a path it was given (the promo's report, an
// export's companion, a render), with the output named so that writing it would destroy what
// the run reads: each refuses before any work, and every input is byte for byte what it was.
// Then every writer of a person's folder (those and the highlight, batch, analysis and
// rendered-clip exports) with links planted at every name it writes or once wrote through, and
// on a full disk: no link is written through, and a failure leaves nothing half-written.
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/files/file_identity.hpp"
#include "common/crypto/sha256.hpp"
#include "project/exports/analysis_export.hpp"
#include "project/exports/batch_export.hpp"
#include "project/exports/clip_export.hpp"
#include "project/exports/export_files.hpp"
#include "render/clip_render_job.hpp"
#include "render/render_execution.hpp"
#include "render/rendered_clips.hpp"
#include "runtime/runtime.hpp"
#include "shell/promo/headless_promo.hpp"
#include "state/task_store.hpp"
#include "testing/app_process.hpp"
#include "testing/memory_credential_store.hpp"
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

// ---- every writer of a person's folder -------------------------------------------------------

// What a writer wrote into the folder it was given, or why it did not.
struct Written {
  bool ok = false;
  std::string message;
};

constexpr const char* kPromoScript = R"({"highlights": [
  {"id": "burst-1", "title": "Opening push", "score": 71, "start_sec": 0, "end_sec": 1}]})";
constexpr const char* kPromoSpec = R"({"projectId": "p", "segments": [
  {"highlightId": "burst-1", "title": "Opening push", "targetDurationMs": 1000, "sourceMediaId": "main",
   "sourceStartMs": 0, "sourceEndMs": 1000}]})";

class PersonsFolderWriters : public WriterOutputs {
 protected:
  std::shared_ptr<state::TaskStore> store_ = state::TaskStore::open(
      home_.data_dir() / "state.json", {std::make_shared<testing_support::MemoryCredentialStore>(), {}});
  std::ostringstream out_, err_;
  const std::string id_ = "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b";
  fs::path victim_ = home_.root() / "victim.txt";

  void SetUp() override {
    WriterOutputs::SetUp();
    write_text(victim_, "what the person keeps elsewhere");
    // A finished project of the video, with one rendered clip, that the promo and the
    // rendered-clip export start from.
    const fs::path work = *runtime::task_work_dir(home_.paths(), id_);
    fs::create_directories(work);
    write_text(work / "highlight-script.json", kPromoScript);
    write_text(work / "video-spec.json", kPromoSpec);
    auto identity = common::files::identity_of(video_);
    ASSERT_TRUE(identity);
    ASSERT_TRUE(common::files::record_analysed_recording(work, *identity));
    state::ClipTask task;
    task.localId = id_;
    task.status = "completed";
    task.sourceVideoPath = video_.string();
    task.productionPreferences.analysisMode = "candidate_render";
    task.highlightScriptPath = (work / "highlight-script.json").string();
    task.videoSpecPath = (work / "video-spec.json").string();
    ASSERT_TRUE(store_->upsert_task(task));
    const fs::path master = *render::clip_render_output_path(home_.paths(), id_, "clip-9");
    fs::create_directories(master.parent_path());
    fs::copy_file(video_, master);
  }

  nlohmann::json highlights() const {
    return nlohmann::json::array({{{"id", "a"}, {"title", "Best play"}, {"start_sec", 0}, {"end_sec", 1}}});
  }

  struct Writer {
    const char* name;
    std::function<Written(const fs::path& folder)> write;
  };
  std::vector<Writer> writers() {
    auto result = [](const auto& done) {
      return Written{.ok = done.has_value(), .message = done ? std::string() : done.error().message()};
    };
    return {
        {"headless promo report",
         [this, result](const fs::path& folder) {
           render::RenderActivity activity;
           shell::promo::PromoServices services{
               .store = *store_,
               .rt = rt_,
               .renders = activity,
               .data_dir = home_.data_dir(),
               .resolve_app = [this]() -> std::expected<render::RenderApp, common::Error> {
                 return render::RenderApp{.app_dir = render_app_.dir(),
                                          .base_dir = render_app_.base_dir(),
                                          .node = testing_support::RenderAppStandIn::node()};
               },
               .analyze = [](const shell::promo::FreshAnalysis&,
                             std::ostream&) -> std::expected<shell::promo::AnalysisOutcome, common::Error> {
                 return std::unexpected(common::Error::failed("no fresh analysis in this test"));
               },
               .out = &out_,
               .err = &err_};
           return result(shell::promo::run(
               services,
               {.input = video_.string(), .report_path = (folder / "report.json").string(), .clip_count = 1}));
         }},
        {"export companion",
         [this, result](const fs::path& folder) {
           return result(project::exports::write_companion(folder / "clip.txt", "Highlight 001", video_));
         }},
        {"render",
         [this, result](const fs::path& folder) {
           const render::RenderApp app{.app_dir = render_app_.dir(),
                                       .base_dir = render_app_.base_dir(),
                                       .node = testing_support::RenderAppStandIn::node()};
           std::optional<std::string> report;
           return result(render::render_video_spec_files(rt_, activity_, app, home_.root() / "spec.json", video_,
                                                         folder / "clip_kestrova_final.mp4", report));
         }},
        {"highlight export",
         [this, result](const fs::path& folder) {
           project::exports::ExportHighlightClipRequest r{
               .sourceVideoPath = video_.string(), .outputDir = folder.string(), .startSec = 0, .endSec = 1};
           return result(project::exports::export_highlight_clip_blocking(home_.paths(), r, nullptr));
         }},
        {"batch export",
         [this, result](const fs::path& folder) {
           project::exports::BatchExportHighlightsRequest r;
           r.sourceVideoPath = video_.string();
           r.outputDir = folder.string();
           r.artifacts.manifest = {{"job_id", "j1"}, {"highlights", highlights()}};
           return result(project::exports::batch_export_highlights_blocking(home_.paths(), r, [](const auto&) {}));
         }},
        {"batch export of the clips alone",
         [this, result](const fs::path& folder) {
           project::exports::BatchExportHighlightsRequest r;
           r.sourceVideoPath = video_.string();
           r.outputDir = folder.string();
           r.artifacts.manifest = {{"job_id", "j1"}, {"highlights", highlights()}};
           r.clipsOnly = true;
           return result(project::exports::batch_export_highlights_blocking(home_.paths(), r, [](const auto&) {}));
         }},
        {"analysis export",
         [this, result](const fs::path& folder) {
           project::exports::ExportTaskManifestRequest r{.outputDir = folder.string()};
           r.artifacts.manifest = {{"job_id", "j1"}, {"highlights", highlights()}};
           return result(project::exports::export_task_manifest_blocking(home_.paths(), r, nullptr));
         }},
        {"rendered-clip export",
         [this, result](const fs::path& folder) {
           return result(render::export_rendered_clip(
               home_.paths(), {.localId = id_, .clipId = "clip-9", .outputDir = folder.string()}));
         }},
    };
  }

  // The names below `folder`, links included.
  static std::set<std::string> names_below(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string name = fs::relative(it->path(), folder).string();
      if (name != ".filler") names.insert(name);
    }
    return names;
  }
};

// A link to another file at each name a writer writes (and at "<name>.tmp", "<name>.partial",
// the fixed temporaries writers once used): the writer does its work, and neither the file
// the links point to nor the video is changed.
TEST_F(PersonsFolderWriters, NoWriterWritesThroughALinkAtAnyNameItWrites) {
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(writer.name);
    // The names the writer makes, learnt from a run in a folder of its own.
    const fs::path learn = home_.root() / "learn" / writer.name;
    fs::create_directories(learn);
    const Written first = writer.write(learn);
    ASSERT_TRUE(first.ok) << first.message;
    std::set<std::string> made = names_below(learn);
    ASSERT_FALSE(made.empty());

    const fs::path folder = home_.root() / "planted" / writer.name;
    fs::create_directories(folder);
    for (const std::string& name : made) {
      if (fs::is_directory(learn / name)) continue;
      for (const std::string& planted : {name, name + ".tmp", name + ".partial"}) {
        fs::create_directories((folder / planted).parent_path());
        fs::create_symlink(victim_, folder / planted);
      }
    }
    const std::string victim_before = digest(victim_), video_before = digest(video_);
    const Written again = writer.write(folder);
    EXPECT_TRUE(again.ok) << again.message;
    EXPECT_EQ(digest(victim_), victim_before) << "written through a link";
    EXPECT_EQ(digest(video_), video_before) << "the video changed";
  }
}

// A full disk: each writer fails naming the file it could not write, and leaves the folder as it
// found it.
TEST_F(PersonsFolderWriters, OnAFullDiskEachFailsNamingItsFileAndLeavesNothing) {
  testing_support::SmallFilesystem disk(4 * 1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(writer.name);
    const fs::path folder = disk.root() / "exports";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::set<std::string> before = names_below(folder);
    disk.fill();
    const Written done = writer.write(folder);
    disk.release();
    EXPECT_FALSE(done.ok) << writer.name << " succeeded on a full disk";
    EXPECT_NE(done.message.find(folder.string()), std::string::npos) << "the file is not named: " << done.message;
    EXPECT_EQ(names_below(folder), before) << "something was left: " << done.message;
  }
}

}  // namespace writer_output_cases
}  // namespace
