#include "project/project_source.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "common/crypto/uuid.hpp"
#include "common/files/file_identity.hpp"
#include "generated_media.hpp"
#include "pipeline/documents/artifacts.hpp"
#include "runtime/task_runner.hpp"
#include "project/task_pause_commands.hpp"
#include "testing/task_harness.hpp"

namespace {

namespace fs = std::filesystem;
using state::ClipTask;

const std::string kGenerated =
    "Source recovery: Choose the original video outside Kestrova's generated files. Rendered clips, previews, and "
    "temporary files cannot be used to restore a project's source.";
const std::string kBusy =
    "Source recovery: Pause this project's analysis and rendering before locating its original video.";

void write_file(const fs::path& path, const std::string& text = "bytes") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Small generated videos, made once for the suite (their folder lies outside every
// generated folder of the program).
class Videos {
 public:
  Videos() : dir_(fs::temp_directory_path() / ("relink-videos-" + common::crypto::uuid_v4())) {
    fs::create_directories(dir_);
  }
  ~Videos() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A 64x36 video of exactly `seconds` (50 frames a second).
  fs::path video(const std::string& seconds) {
    fs::path out = dir_ / ("v" + seconds + ".mp4");
    if (fs::exists(out)) return out;
    const std::string arguments =
        "-nostdin -y -loglevel error -f lavfi -i testsrc2=size=64x36:rate=50:duration=" + seconds +
        " -c:v libx264 -preset ultrafast -pix_fmt yuv420p";
    EXPECT_EQ(kestrova::testing::generated_media(arguments, out), 0)
        << "ffmpeg " << arguments << " '" << out.string() << "'";
    return out;
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

class RelinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { videos_ = new Videos(); }
  static void TearDownTestSuite() {
    delete videos_;
    videos_ = nullptr;
  }

  // A stored project whose original video is gone, expected to last `duration`.
  ClipTask lost_project(const std::string& id, std::optional<double> duration = 120.0,
                        const std::string& status = "failed") {
    h.add_task(id, status);
    auto changed = h.store->update_task(id, [&](ClipTask& t) {
      t.sourceVideoPath = (h.home.root() / "moved-away" / (id + ".mp4")).string();
      t.previewVideoPath = t.sourceVideoPath;
      t.sourceDurationSec = duration;
    });
    return **changed;
  }
  std::expected<ClipTask, common::Error> relink(const std::string& id, const fs::path& video) {
    return project::relink_task_source(h.services, hooks, id, video.string());
  }

  static Videos* videos_;
  testing_support::Harness h;
  project::PauseHooks hooks;
};

Videos* RelinkTest::videos_ = nullptr;

TEST_F(RelinkTest, DurationWithinOneSecondOfTheProjectIsAcceptedAndRecorded) {
  struct Case {
    std::string seconds;
    bool accepted;
  };
  const std::vector<Case> cases = {{"121", true}, {"121.02", false}, {"119", true}, {"118.9", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    const std::string id = "p-" + c.seconds;
    const ClipTask before = lost_project(id, 120.0);
    const fs::path video = videos_->video(c.seconds);
    auto result = relink(id, video);
    const ClipTask after = *h.store->task(id);
    if (!c.accepted) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(),
                "Source recovery: This video's duration does not match the project. Select the same original video "
                "to preserve your edits.");
      EXPECT_EQ(after.sourceVideoPath, before.sourceVideoPath);
      EXPECT_TRUE(h.events("project-source-updated", id).empty());
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(after.sourceVideoPath, video.string());
    EXPECT_EQ(after.previewVideoPath, video.string());
    ASSERT_TRUE(after.sourceDurationSec.has_value());
    EXPECT_NEAR(*after.sourceDurationSec, std::stod(c.seconds), 0.005);
    EXPECT_EQ(after.status, before.status);
    EXPECT_EQ(after.message, before.message);
    auto events = h.events("project-source-updated", id);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["sourceVideoPath"], video.string());
  }
}

TEST_F(RelinkTest, ExpectedDurationFallsBackToTheManifest) {
  const fs::path video = videos_->video("121");
  struct Case {
    std::string name;
    std::optional<double> source_duration;
    std::optional<std::string> manifest;  // none: no manifest path
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"zero duration, manifest 60", 0.0, R"({"duration_sec": 60})", false},
      {"no duration, manifest 121.5", std::nullopt, R"({"duration_sec": 121.5, "clips": []})", true},
      {"no duration, manifest without it", std::nullopt, R"({"clips": []})", true},
      {"no duration, manifest not JSON", std::nullopt, "{not json", true},
      {"no duration, manifest negative", std::nullopt, R"({"duration_sec": -3})", true},
      {"no duration, manifest missing", std::nullopt, std::nullopt, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "m" + std::to_string(n++);
    lost_project(id, c.source_duration);
    const fs::path manifest = h.home.root() / "manifests" / (id + ".json");
    if (c.manifest) write_file(manifest, *c.manifest);
    (void)h.store->update_task(id, [&](ClipTask& t) { t.manifestPath = manifest.string(); });
    auto result = relink(id, video);
    EXPECT_EQ(result.has_value(), c.accepted) << (result ? "" : result.error().message());
  }
}

TEST_F(RelinkTest, FilesThatAreNotVideosOrNotThereAreRefusedBeforeAnyLock) {
  lost_project("p");
  const fs::path text = videos_->dir() / "notes.txt";
  write_file(text, "just some words, no video here\n");
  // A file as long as the project's video, with other bytes.
  const fs::path same_size = videos_->dir() / "same-size.mp4";
  write_file(same_size, std::string(fs::file_size(videos_->video("120")), 'x'));
  // A video on a drive that was removed after it was chosen: its whole folder is gone.
  const fs::path drive = videos_->dir() / "usb-drive";
  fs::create_directories(drive);
  fs::copy_file(videos_->video("120"), drive / "match.mp4");
  fs::remove_all(drive);
  // The operation lock is held: the refusals below come from the checks before it.
  auto held = h.rt->pause.lock_operation();
  ASSERT_TRUE(held.has_value());
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {text.string(), "Source recovery: The selected file is not a readable video."},
      {same_size.string(), "Source recovery: The selected file is not a readable video."},
      {(videos_->dir() / "absent.mp4").string(), "Source recovery: The selected video could not be found."},
      {(drive / "match.mp4").string(), "Source recovery: The selected video could not be found."},
      {videos_->dir().string(), "Source recovery: The selected video could not be found."},
      {(videos_->dir() / "bad\xff\xfename.mp4").string(),
       "Source recovery: The selected video's path is not valid UTF-8. Rename the file or its folder."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = project::relink_task_source(h.services, hooks, "p", c.path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
  }
  // A readable video passes the checks and then meets the held lock.
  auto blocked = relink("p", videos_->video("121"));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "Task processing is already changing state.");
}

TEST_F(RelinkTest, ProjectStateRefusals) {
  const fs::path video = videos_->video("121");
  lost_project("import");
  (void)h.store->update_task("import", [](ClipTask& t) { t.urlImport = state::UrlImportState{}; });
  lost_project("queued", 120.0, "queued");
  lost_project("rendering");
  lost_project("importing");
  lost_project("running");
  h.running->try_mark_running("running");
  h.add_task("present", "completed");
  hooks.render_items_pending = [](const std::string& id) { return id == "rendering"; };
  hooks.import_running = [](const std::string& id) { return id == "importing"; };
  struct Case {
    std::string id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nobody", "Source recovery: This project no longer exists."},
      {"import", "Source recovery: Retry this URL import to restore its video, or create a project from a local video."},
      {"queued", kBusy},
      {"rendering", kBusy},
      {"importing", kBusy},
      {"running", kBusy},
      {"present", "Source recovery: The original video is already available. Refresh the project to continue."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto result = relink(c.id, video);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
  }
  // Admitted work holds the reader side of the admission lock.
  lost_project("free");
  {
    auto admitted = h.rt->pause.admit();
    ASSERT_TRUE(admitted.has_value());
    auto result = relink("free", video);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Task processing is starting. Try again after it has paused.");
  }
  EXPECT_TRUE(relink("free", video).has_value());
}

TEST_F(RelinkTest, AFailureInsideTheGuardedStepAnswersTryAgainAndChangesNothing) {
  lost_project("p");
  hooks.render_running = [](const std::optional<std::string>&) -> bool { throw std::runtime_error("render registry broke"); };
  auto result = relink("p", videos_->video("121"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Source recovery: Could not locate the original video. Try again.");
  EXPECT_EQ(h.store->task("p")->sourceDurationSec, 120.0);
}

TEST_F(RelinkTest, PreviewKeptWhenItIsAnotherExistingFile) {
  const fs::path video = videos_->video("121");
  lost_project("p");
  const fs::path preview = h.home.root() / "tmp" / "own-preview.mp4";
  write_file(preview);
  (void)h.store->update_task("p", [&](ClipTask& t) { t.previewVideoPath = preview.string(); });
  ASSERT_TRUE(relink("p", video).has_value());
  EXPECT_EQ(h.store->task("p")->previewVideoPath, preview.string());
}

// The project's analysis serves only the recording it was made from. A video of the project's
// length that is another recording is taken, but the project is analysed again and offers none
// of its old highlights, so that no clip is cut from the new video at the old times.
TEST_F(RelinkTest, AnotherRecordingOfTheProjectsLengthIsMarkedForANewAnalysis) {
  const fs::path analysed = videos_->video("121");
  const fs::path library = videos_->dir() / "library";
  fs::create_directories(library);
  struct Case {
    std::string name;
    std::function<fs::path()> located;  // the file the person locates
    bool record = true;                 // the project's analysis recorded its recording
    bool another;
  };
  const std::vector<Case> cases = {
      {"the analysed recording, moved",
       [&] {
         const fs::path moved = library / "moved.mp4";
         fs::copy_file(analysed, moved, fs::copy_options::overwrite_existing);
         fs::last_write_time(moved, fs::last_write_time(analysed));
         return moved;
       },
       true, false},
      {"the same size and time, another content",
       [&] {
         const fs::path other = library / "edited.mp4";
         fs::copy_file(analysed, other, fs::copy_options::overwrite_existing);
         {
           std::fstream f(other, std::ios::binary | std::ios::in | std::ios::out);
           // Inside the picture data of the first MiB, which the identity samples.
           f.seekp(static_cast<std::streamoff>(std::min<uintmax_t>(fs::file_size(other) / 2, 1 << 19)));
           f.put('\x5a');
         }
         fs::last_write_time(other, fs::last_write_time(analysed));
         return other;
       },
       true, true},
      {"another recording of the same length", [&] { return videos_->video("121.4"); }, true, true},
      {"any video, for a project that records no recording", [&] { return videos_->video("121.4"); }, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "a" + std::to_string(n++);
    lost_project(id, 121.0, "completed");
    const fs::path work = *runtime::task_work_dir(h.rt->app_paths, id);
    fs::create_directories(work);
    if (c.record) ASSERT_TRUE(common::files::record_analysed_recording(work, *common::files::identity_of(analysed)));
    write_file(work / "manifest.json", R"({"duration_sec": 121})");
    (void)h.store->update_task(id, [&](ClipTask& t) {
      t.manifestPath = (work / "manifest.json").string();
      t.highlightScriptPath = (work / "highlight-script.json").string();
      t.videoSpecPath = (work / "video-spec.json").string();
      t.message = "Task complete";
    });
    const fs::path video = c.located();
    auto result = relink(id, video);
    ASSERT_TRUE(result.has_value()) << result.error();
    const ClipTask after = *h.store->task(id);
    EXPECT_EQ(after.sourceVideoPath, video.string());
    EXPECT_EQ(*result, after) << "the command answers the stored task";
    EXPECT_EQ(pipeline::documents::reanalysis_requested(work), c.another);
    if (!c.another) {
      EXPECT_EQ(after.status, "completed");
      EXPECT_EQ(after.message, "Task complete");
      EXPECT_TRUE(after.manifestPath && after.highlightScriptPath && after.videoSpecPath);
      continue;
    }
    EXPECT_EQ(after.status, "interrupted") << "Continue analyses the located video";
    EXPECT_EQ(after.progress, 0);
    EXPECT_EQ(after.message, video.filename().string() + std::string(project::kAnotherRecording));
    EXPECT_FALSE(after.manifestPath || after.highlightScriptPath || after.videoSpecPath)
        << "the old highlights are no longer offered";
    EXPECT_EQ(h.events("project-source-updated", id).size(), 1u);
  }
}

// The location rules on real folders: the data directory and temporary folders of the harness.
TEST_F(RelinkTest, LocationTable) {
  const fs::path data = h.home.data_dir();
  const fs::path tmp = fs::temp_directory_path();  // the harness's TMPDIR
  auto task_temp = runtime::task_temp_dir(h.rt->app_paths, "p");
  ASSERT_TRUE(task_temp.has_value());
  const fs::path private_tmp = task_temp->parent_path().parent_path().parent_path();
  const fs::path outside = videos_->dir() / "library";

  struct Case {
    std::string name;
    fs::path file;
    std::string local_id;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"rendered clip", data / "rendered-clips" / "p" / "clip-002" / "master.mp4", "p", false},
      {"promo render", data / "roda-vezezu" / "p" / "promo.mp4", "p", false},
      {"preview render", data / "preview-renders" / "x.mp4", "p", false},
      {"per-task temporary folder", *task_temp / "preview.mp4", "p", false},
      {"own source folder", data / "tasks" / "p" / "source" / "stream.mp4", "p", true},
      {"another project's source folder", data / "tasks" / "p" / "source" / "stream.mp4", "q", false},
      {"directly in the task folder", data / "tasks" / "p" / "stream.mp4", "p", false},
      {"sibling named like tasks", data / "tasks-old" / "stream.mp4", "p", true},
      {"unsafe id cannot name its folder", data / "tasks" / "p" / "source" / "stream.mp4", "q/../p", false},
      {"promo work folder", tmp / "kestrova-promo-123" / "v.mp4", "p", false},
      {"render audio work folder, upper case", tmp / "KESTROVA-RENDER-AUDIO-x" / "v.mp4", "p", false},
      {"remotion work folder, nested", tmp / "kestrova-remotion-1" / "a" / "v.mp4", "p", false},
      {"preview face work folder", tmp / "kestrova-preview-face-9" / "v.mp4", "p", false},
      {"rodavezezu work folder", tmp / "kestrova-rodavezezu-z" / "v.mp4", "p", false},
      {"work folder in the private temporary folder", private_tmp / "kestrova-promo-4" / "v.mp4", "p", false},
      {"file named like a work folder, directly in tmp", tmp / "kestrova-promo-5.mp4", "p", true},
      {"other temporary folder", tmp / "kestrova-other" / "v.mp4", "p", true},
      {"file directly in tmp", tmp / "v.mp4", "p", true},
      {"the user's own folder", outside / "stream.mp4", "p", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.file);
    auto result =
        project::ensure_recoverable_source_location(testing_support::environment_folders(), c.file, c.local_id);
    EXPECT_EQ(result.has_value(), c.accepted) << (result ? "accepted" : result.error().message());
    if (!result) {
      EXPECT_EQ(result.error().message(), kGenerated);
    }
  }

  // Links are followed: a link in the user's folder into the rendered clips is refused, a link
  // from the rendered clips to the user's file is accepted.
  const fs::path master = data / "rendered-clips" / "p" / "clip-002" / "master.mp4";
  fs::create_directories(outside);
  fs::create_symlink(master, outside / "link-to-clip.mp4");
  EXPECT_EQ(project::ensure_recoverable_source_location(testing_support::environment_folders(),
                                                        outside / "link-to-clip.mp4", "p")
                .error()
                .message(),
            kGenerated);
  fs::create_directories(outside / "dirs");
  fs::create_directory_symlink(data / "rendered-clips" / "p", outside / "dirs" / "clips");
  EXPECT_EQ(project::ensure_recoverable_source_location(testing_support::environment_folders(),
                                                        outside / "dirs" / "clips" / "clip-002" / "master.mp4", "p")
                .error()
                .message(),
            kGenerated);
  fs::create_symlink(outside / "stream.mp4", data / "rendered-clips" / "back.mp4");
  EXPECT_TRUE(project::ensure_recoverable_source_location(testing_support::environment_folders(),
                                                          data / "rendered-clips" / "back.mp4", "p"));
}

TEST_F(RelinkTest, RelinkRefusesAVideoInsideGeneratedFoldersThroughALink) {
  lost_project("p");
  const fs::path master = h.home.data_dir() / "rendered-clips" / "p" / "clip-002" / "master.mp4";
  fs::create_directories(master.parent_path());
  fs::copy_file(videos_->video("121"), master);
  const fs::path link = videos_->dir() / "looks-innocent.mp4";
  fs::create_symlink(master, link);
  auto result = relink("p", link);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), kGenerated);
  fs::remove(link);
}

TEST(ProjectSourcePaths, CanonicalPathIsWithinComparesWholeComponents) {
  struct Case {
    const char* candidate;
    const char* root;
    bool within;
  };
  const std::vector<Case> cases = {
      {"/a/tasks/x.mp4", "/a/tasks", true},     {"/a/tasks", "/a/tasks", true},
      {"/a/tasks-old/x.mp4", "/a/tasks", false}, {"/a/Tasks/x.mp4", "/a/tasks", false},
      {"/a", "/a/tasks", false},                 {"/b/tasks/x", "/a/tasks", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(project::canonical_path_is_within(c.candidate, c.root), c.within) << c.candidate << " in " << c.root;
}

TEST(ProjectSourcePaths, MissingRootHoldsNothingAndAnUnresolvableRootIsReported) {
  testing_support::ScratchDataHome home;
  EXPECT_EQ(project::source_is_within("/x/y.mp4", home.root() / "absent"), false);
  // A root that is a link to itself cannot be resolved, and is not merely absent.
  fs::create_symlink(home.root() / "loop", home.root() / "loop");
  auto result = project::source_is_within("/x/y.mp4", home.root() / "loop");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "Source recovery: Could not verify the selected video's location. Choose an original video outside "
            "Kestrova's generated files.");
}

}  // namespace
