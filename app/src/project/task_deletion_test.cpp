// Deleting a project while an export, a thumbnail or a cover of it is being made: the work
// either ends before the project's files go or is refused, nothing of the project is left in
// the data folder, and other projects stay as they were.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "generated_media.hpp"
#include "project/exports/batch_export.hpp"
#include "project/data/covers.hpp"
#include "project/data/thumbnails.hpp"
#include "project/task_lifecycle.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_runner.hpp"
#include "testing/task_harness.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void make_video(const fs::path& path, int seconds) {
  fs::create_directories(path.parent_path());
  ASSERT_EQ(kestrova::testing::generated_media(
                "-nostdin -y -loglevel error -f lavfi -i testsrc2=size=160x90:rate=25:duration=" +
                    std::to_string(seconds) + " -c:v libx264 -preset ultrafast -g 25",
                path),
            0);
}

// A harness whose project "a" was imported from a link (its video lies in its work folder),
// beside a project "other" with a file of its own.
struct DeletionRace {
  DeletionRace() {
    ::setenv("KESTROVA_SESSION_LOG", (h.home.root() / "native.log").c_str(), 1);
    auto task = h.add_task("a", "completed", 1.0);
    source = *runtime::task_work_dir(testing_support::environment_folders(), "a") / "source.mp4";
    make_video(source, 6);
    task.sourceVideoPath = source.string();
    task.projectOrigin = "url_import";
    (void)h.store->upsert_task(task);
    h.add_task("other", "completed", 1.0);
    other_file = *runtime::task_work_dir(testing_support::environment_folders(), "other") / "keep.json";
    fs::create_directories(other_file.parent_path());
    std::ofstream(other_file) << "{}";
  }
  void expect_project_gone_and_other_kept() const {
    EXPECT_FALSE(h.store->task("a"));
    EXPECT_FALSE(fs::exists(*runtime::task_work_dir(testing_support::environment_folders(), "a")));
    EXPECT_FALSE(fs::exists(*runtime::task_temp_dir(h.rt->app_paths, "a")));
    EXPECT_FALSE(fs::exists(h.home.data_dir() / "rendered-clips" / "a"));
    EXPECT_TRUE(h.store->task("other"));
    EXPECT_TRUE(fs::exists(other_file));
    EXPECT_EQ(h.rt->activities.active_count("a"), 0u);
  }
  testing_support::Harness h;
  fs::path source;
  fs::path other_file;
};

}  // namespace

TEST(TaskDeletion, BatchExportRunningDuringTheDeleteEndsBeforeTheProjectGoes) {
  DeletionRace r;
  // The export reads the project's downloaded video and writes into the project's folder.
  const fs::path out = *runtime::task_work_dir(testing_support::environment_folders(), "a") / "exports";
  fs::create_directories(out);
  project::exports::BatchExportHighlightsRequest request;
  request.sourceVideoPath = r.source.string();
  request.outputDir = out.string();
  request.artifacts.manifest = {{"job_id", "j1"},
                                {"highlights", json::array({{{"id", "x"}, {"start_sec", 0.5}, {"end_sec", 2.5}},
                                                            {{"id", "y"}, {"start_sec", 3}, {"end_sec", 5.5}}})}};

  std::promise<void> encoding;
  std::atomic<bool> signalled{false};
  std::atomic<int> order{0};
  int export_ended = 0;
  int delete_ended = 0;
  auto real = project::exports::media_core_exact_export();
  project::exports::ExactExport encode = [&](const fs::path& s, const fs::path& o, double a, double b,
                                             const std::function<void(double)>& progress) {
    if (!signalled.exchange(true)) encoding.set_value();
    return real(s, o, a, b, progress);
  };
  std::expected<fs::path, common::Error> exported = std::unexpected(common::Error::failed("not run"));
  std::thread exporter([&] {
    exported =
        project::exports::batch_export_highlights_blocking(r.h.rt->app_paths, request, {}, encode, &r.h.rt->activities);
    export_ended = ++order;
    if (!signalled.exchange(true)) encoding.set_value();
  });
  encoding.get_future().wait();
  auto left = project::delete_local_project(r.h.services, "a");
  delete_ended = ++order;
  exporter.join();

  ASSERT_TRUE(left) << left.error();
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_LT(export_ended, delete_ended) << "the delete waited for the export that was running";
  r.expect_project_gone_and_other_kept();

  // Once the project is gone, the same export is refused before it writes anything.
  auto again =
      project::exports::batch_export_highlights_blocking(r.h.rt->app_paths, request, {}, encode, &r.h.rt->activities);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Original video not found; cannot batch export");
  EXPECT_FALSE(fs::exists(*runtime::task_work_dir(testing_support::environment_folders(), "a")));
}

TEST(TaskDeletion, WorkOnAProjectBeingDeletedIsRefusedBeforeItTouchesAnything) {
  DeletionRace r;
  const fs::path out = *runtime::task_work_dir(testing_support::environment_folders(), "other") / "exports";
  fs::create_directories(out);
  project::data::ThumbnailGenerator generator;
  project::data::TaskThumbnailInputs inputs;
  inputs.generator = &generator;
  inputs.activities = &r.h.rt->activities;

  auto removal = r.h.rt->activities.begin_removal("other");
  project::exports::BatchExportHighlightsRequest request;
  request.sourceVideoPath = r.source.string();
  request.outputDir = out.string();
  request.artifacts.manifest = {{"highlights", json::array({{{"start_sec", 0.5}, {"end_sec", 1.5}}})}};
  auto exported = project::exports::batch_export_highlights_blocking(
      r.h.rt->app_paths, request, {}, project::exports::media_core_exact_export(), &r.h.rt->activities);
  EXPECT_EQ(exported ? std::string("<ok>") : exported.error().message(), runtime::kProjectBeingDeleted);
  auto thumbs = project::data::ensure_task_thumbnails(r.h.rt->app_paths, *r.h.store, inputs, {"other", {{"k", 1.0}}});
  EXPECT_EQ(thumbs ? std::string("<ok>") : thumbs.error().message(), runtime::kProjectBeingDeleted);
  auto covers = project::data::ensure_project_cover_thumbnails(r.h.rt->app_paths, *r.h.store, generator, "other",
                                                               nullptr, &r.h.rt->activities);
  EXPECT_EQ(covers ? std::string("<ok>") : covers.error().message(), runtime::kProjectBeingDeleted);
  EXPECT_TRUE(fs::is_empty(out));
  EXPECT_FALSE(fs::exists(*runtime::task_work_dir(testing_support::environment_folders(), "other") / "thumbnails"));

  // The other project is not affected, and the mark ends with its removal.
  auto of_a = project::data::ensure_task_thumbnails(r.h.rt->app_paths, *r.h.store, inputs, {"a", {{"k", 1.0}}});
  ASSERT_TRUE(of_a) << of_a.error();
  ASSERT_EQ(of_a->size(), 1u);
  EXPECT_TRUE((*of_a)[0].path) << (*of_a)[0].error.value_or("");
  removal.reset();
  auto after = project::data::ensure_task_thumbnails(r.h.rt->app_paths, *r.h.store, inputs, {"other", {{"k", 1.0}}});
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(r.h.rt->activities.active_count("other"), 0u);
}

TEST(TaskDeletion, ThumbnailsAndCoversRacingADeleteLeaveNoProjectFolder) {
  DeletionRace r;
  project::data::ThumbnailGenerator generator;
  project::data::TaskThumbnailInputs inputs;
  inputs.generator = &generator;
  inputs.activities = &r.h.rt->activities;

  std::promise<void> first_done;
  std::string last_error;
  int made = 0;
  std::thread page([&] {
    // The page keeps asking for frames (each a new one) until the project is gone.
    for (int i = 0; i < 2000; ++i) {
      std::expected<std::vector<project::data::ThumbnailResult>, common::Error> results =
          i % 3 == 2 ? project::data::ensure_project_cover_thumbnails(r.h.rt->app_paths, *r.h.store, generator, "a",
                                                                      nullptr, &r.h.rt->activities)
                     : project::data::ensure_task_thumbnails(r.h.rt->app_paths, *r.h.store, inputs,
                                                             {"a", {{"k" + std::to_string(i), 0.04 * (i + 1)}}});
      if (!results) {
        last_error = results.error().message();
        break;
      }
      if (made++ == 0) first_done.set_value();
    }
    if (made == 0) first_done.set_value();
  });
  first_done.get_future().wait();
  auto left = project::delete_local_project(r.h.services, "a");
  page.join();

  ASSERT_TRUE(left) << left.error();
  EXPECT_GE(made, 1);
  EXPECT_TRUE(last_error == "Task not found" || last_error == runtime::kProjectBeingDeleted) << last_error;
  r.expect_project_gone_and_other_kept();
}

TEST(TaskDeletion, ExportsOutsideProjectFoldersAreNotCountedForAnyProject) {
  testing_support::Harness h;
  EXPECT_EQ(runtime::task_folder_owner(testing_support::environment_folders(), h.home.root() / "elsewhere" / "x.mp4"),
            std::nullopt);
  EXPECT_EQ(runtime::task_folder_owner(testing_support::environment_folders(), h.home.data_dir() / "tasks"),
            std::nullopt);
  EXPECT_EQ(runtime::task_folder_owner(testing_support::environment_folders(),
                                       h.home.data_dir() / "tasks" / "p1" / "exports"),
            "p1");
  EXPECT_EQ(runtime::task_folder_owner(testing_support::environment_folders(),
                                       h.home.data_dir() / "tasks" / "p1" / ".." / "p2" / "x"),
            "p2");
  EXPECT_EQ(runtime::task_folder_owner(testing_support::environment_folders(),
                                       h.home.data_dir() / "rendered-clips" / "p3" / "c.mp4"),
            "p3");
  EXPECT_EQ(runtime::task_folder_owner(testing_support::environment_folders(),
                                       *runtime::task_temp_dir(h.rt->app_paths, "p4") / "part.wav"),
            "p4");
  // A link into a project's folder counts for that project.
  fs::create_directories(h.home.data_dir() / "tasks" / "p5");
  fs::create_symlink(h.home.data_dir() / "tasks" / "p5", h.home.root() / "link");
  EXPECT_EQ(runtime::task_folder_owner(testing_support::environment_folders(), h.home.root() / "link" / "out"), "p5");
  auto held = runtime::hold_task_folders(testing_support::environment_folders(), &h.rt->activities,
                                         {"", h.home.root() / "x", h.home.root() / "link"});
  ASSERT_TRUE(held);
  EXPECT_EQ(held->size(), 1u);
  EXPECT_EQ(h.rt->activities.active_count("p5"), 1u);
}

// Files of one project's folders that other projects name: a project started from one of its
// rendered clips, another whose final video lies in its work folder, one whose source lies
// deeper in it, and a copy of it (whose source is the imported video in its work folder).
TEST(TaskDeletion, VideosOtherProjectsNameSurviveTheDeleteOfTheProjectWhoseFoldersHoldThem) {
  testing_support::Harness h;
  h.queue->pause();
  ::setenv("KESTROVA_SESSION_LOG", (h.home.root() / "native.log").c_str(), 1);
  const fs::path work = *runtime::task_work_dir(testing_support::environment_folders(), "a");
  const fs::path imported = work / "source.mp4";
  make_video(imported, 2);
  auto original = h.add_task("a", "completed", 1.0);
  original.sourceVideoPath = imported.string();
  original.projectOrigin = "url_import";
  ASSERT_TRUE(h.store->upsert_task(original));
  std::ofstream(work / "highlight-script.json") << "{}";

  const fs::path clip = h.home.data_dir() / "rendered-clips" / "a" / "clip-1" / "master.mp4";
  const fs::path final_video = work / "exports" / "final.mp4";
  const fs::path deep = work / "deep" / "er" / "video.mp4";
  struct Case {
    const char* id;
    fs::path file;
    bool as_final;
  } const cases[] = {{"from-clip", clip, false}, {"final-inside", final_video, true}, {"deep", deep, false}};
  for (const auto& c : cases) {
    make_video(c.file, 1);
    auto t = h.add_task(c.id, "completed", 1.0);
    if (c.as_final)
      t.finalVideoPath = " " + c.file.string() + " ";
    else
      t.sourceVideoPath = c.file.string();
    ASSERT_TRUE(h.store->upsert_task(t));
  }
  auto copy = project::copy_task_with_strategy(h.services, {"a", "auto"}, nullptr, "t");
  ASSERT_TRUE(copy) << copy.error();
  const fs::path copied = copy->sourceVideoPath;
  EXPECT_EQ(copied,
            *runtime::task_work_dir(testing_support::environment_folders(), copy->localId) / "source" / "source.mp4");
  EXPECT_TRUE(fs::equivalent(copied, imported)) << "a hard link, not a second copy";

  auto left = project::delete_local_project(h.services, "a");
  ASSERT_TRUE(left) << left.error();
  EXPECT_FALSE(h.store->task("a"));
  for (const auto& c : cases) EXPECT_TRUE(fs::is_regular_file(c.file)) << c.id;
  EXPECT_TRUE(fs::is_regular_file(copied));
  EXPECT_EQ(std::system(("ffprobe -v error '" + copied.string() + "'").c_str()), 0) << "the copy's video is whole";
  // Everything else of the deleted project is gone, its own imported video too.
  EXPECT_FALSE(fs::exists(imported));
  EXPECT_FALSE(fs::exists(work / "highlight-script.json"));
  EXPECT_FALSE(fs::exists(*runtime::task_temp_dir(h.rt->app_paths, "a")));

  // A final video that lies in another project's folder is that project's, named or not.
  const fs::path others =
      *runtime::task_work_dir(testing_support::environment_folders(), "deep") / "render" / "final.mp4";
  make_video(others, 1);
  auto x = h.add_task("x", "completed", 1.0);
  x.finalVideoPath = others.string();
  ASSERT_TRUE(h.store->upsert_task(x));
  ASSERT_TRUE(project::delete_local_project(h.services, "x"));
  EXPECT_TRUE(fs::is_regular_file(others));
  h.queue->pause_and_drain();
}
