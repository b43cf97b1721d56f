#include "render/sample_project.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "render/clip_render_queue.hpp"
#include "runtime/runtime.hpp"
#include "state/task_store.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/runtime_env.hpp"
#include "testing/text_files.hpp"

namespace {

namespace fs = std::filesystem;
using state::ClipTask;

using testing_support::read_text;

using testing_support::write_text;

ino_t inode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class SampleProject : public ::testing::Test {
 protected:
  testing_support::ScratchDataHome home_;
  runtime::Runtime rt_{home_.paths()};
  std::shared_ptr<state::TaskStore> store_ = state::TaskStore::open(
      home_.data_dir() / "state.json", {std::make_shared<testing_support::MemoryCredentialStore>(), {}});
  render::ClipRenderQueue queue_{home_.data_dir() / "clip-render-queue.json", rt_.pause};
  fs::path fixture_ = render::fixture_dir(home_.root() / "resources");
  render::Installer installer_;

  void SetUp() override {
    ASSERT_TRUE(store_);
    write_text(fixture_ / "kestrova-sample-fortnite.mp4", "video bytes");
    write_text(fixture_ / "artifacts" / "manifest.json", R"({"highlights":[]})");
    write_text(fixture_ / "artifacts" / "highlight-script.json", "{}");
    write_text(fixture_ / "artifacts" / "clips" / "clip-002" / "video-spec.json", "{}");
    write_text(fixture_ / "artifacts" / ".kept", "dot files are copied too");
    write_text(fixture_ / "rendered" / "clip-002" / "master.mp4", "master bytes");
  }

  fs::path data() const { return home_.data_dir(); }
  fs::path installed_video() const { return data() / "sample-project" / "v1" / "Kestrova Sample - Fortnite.mp4"; }
  fs::path master_of(const std::string& id) const { return data() / "rendered-clips" / id / "clip-002" / "master.mp4"; }
  ClipTask install() {
    auto task = installer_.install(rt_.app_paths, fixture_, *store_, queue_);
    EXPECT_TRUE(task) << task.error();
    return task ? *task : ClipTask{};
  }
};

TEST_F(SampleProject, InstallsACompletedProjectWithItsClipAndReusesIt) {
  const ClipTask task = install();
  const fs::path folder = data() / "tasks" / task.localId;
  EXPECT_EQ(task.localId.size(), 36u);
  EXPECT_EQ(task.status, "completed");
  EXPECT_EQ(task.progress, 1.0);
  EXPECT_EQ(task.message, "2 clips ready");
  EXPECT_EQ(task.projectOrigin, "sample");
  EXPECT_EQ(task.sampleVersion, 1u);
  EXPECT_EQ(task.llmMode, "local");
  EXPECT_FALSE(task.productionPreferences.profanityFilter);
  EXPECT_FALSE(task.productionPreferences.autoRender);
  EXPECT_EQ(task.sourceVideoPath, installed_video().string());
  EXPECT_EQ(task.previewVideoPath, task.sourceVideoPath);
  EXPECT_EQ(task.createdAt, task.updatedAt);
  EXPECT_EQ(task.manifestPath, (folder / "manifest.json").string());
  EXPECT_EQ(task.videoSpecPath, (folder / "video-spec.json").string());
  EXPECT_EQ(store_->task(task.localId), task) << "the record is stored";

  // The large files are links to the resources; the documents are copies.
  EXPECT_EQ(inode(installed_video()), inode(fixture_ / "kestrova-sample-fortnite.mp4"));
  EXPECT_EQ(inode(master_of(task.localId)), inode(fixture_ / "rendered" / "clip-002" / "master.mp4"));
  EXPECT_EQ(read_text(folder / "clips" / "clip-002" / "video-spec.json"), "{}");
  EXPECT_TRUE(fs::exists(folder / ".kept"));
  auto clip = queue_.state_for(task.localId, "clip-002");
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->status, "ready");
  EXPECT_EQ(clip->outputPath, master_of(task.localId).string());

  // A second request finds it: same id, nothing placed again, the clip recorded again.
  const ino_t video_inode = inode(installed_video());
  const ClipTask again = install();
  EXPECT_EQ(again.localId, task.localId);
  EXPECT_EQ(inode(installed_video()), video_inode);
  EXPECT_EQ(store_->tasks().size(), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(data() / "tasks"), fs::directory_iterator()), 1);
}

TEST_F(SampleProject, AnIncompleteFixtureWritesNothing) {
  for (const fs::path missing : {fixture_ / "kestrova-sample-fortnite.mp4", fixture_ / "artifacts" / "manifest.json"}) {
    SetUp();
    fs::remove(missing);
    auto task = installer_.install(rt_.app_paths, fixture_, *store_, queue_);
    ASSERT_FALSE(task) << missing;
    EXPECT_EQ(task.error().message(), "Sample Project resources are incomplete at " + fixture_.string());
    EXPECT_FALSE(fs::exists(data() / "sample-project")) << missing;
    EXPECT_FALSE(fs::exists(data() / "tasks")) << missing;
    EXPECT_TRUE(store_->tasks().empty());
  }
}

TEST_F(SampleProject, OnlyTheNewestUsableSampleOfThisVersionIsReused) {
  // Tasks that are not samples of this version are never taken, whatever their files.
  ClipTask other = install();
  for (auto change : {+[](ClipTask& t) { t.sampleVersion = std::nullopt; }, +[](ClipTask& t) { t.sampleVersion = 2; },
                      +[](ClipTask& t) { t.projectOrigin = "local"; }}) {
    ClipTask changed = other;
    change(changed);
    ASSERT_TRUE(store_->upsert_task(changed));
    const ClipTask fresh = install();
    EXPECT_NE(fresh.localId, other.localId);
    ASSERT_TRUE(store_->remove_task(fresh.localId));
  }
  // A hidden, failed sample is reused; one whose manifest copy is gone is replaced and kept.
  other.hidden = true;
  other.status = "failed";
  other.createdAt = "1000";  // times have whole seconds: make it plainly the older one
  ASSERT_TRUE(store_->upsert_task(other));
  EXPECT_EQ(install().localId, other.localId);
  fs::remove(data() / "tasks" / other.localId / "manifest.json");
  const ClipTask replacement = install();
  EXPECT_NE(replacement.localId, other.localId);
  EXPECT_EQ(store_->task(other.localId), other) << "the broken sample stays as it was";
  EXPECT_EQ(install().localId, replacement.localId);
}

TEST_F(SampleProject, LargeFilesArePlacedByTypeAndSize) {
  const fs::path source = fixture_ / "kestrova-sample-fortnite.mp4";  // 11 bytes
  const fs::path target = home_.root() / "placed.mp4";
  struct Case {
    const char* name;
    std::function<void()> before;
    std::string error;
    std::string after;  // the target's bytes
  } cases[] = {
      {"nothing there", [] {}, "", "video bytes"},
      {"same size, other bytes", [&] { write_text(target, "other bytes"); }, "", "other bytes"},
      {"another size", [&] { write_text(target, "short"); }, "", "video bytes"},
      {"a link to nothing", [&] { fs::create_symlink(home_.root() / "gone", target); }, "", "video bytes"},
      {"a folder", [&] { fs::create_directories(target / "inside"); },
       "Unable to replace Sample Project video: Is a directory", ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(target);
    c.before();
    auto placed = render::install_file_if_needed(source, target, render::kVideoLabel);
    if (c.error.empty()) {
      ASSERT_TRUE(placed) << c.name << ": " << placed.error();
      EXPECT_EQ(read_text(target), c.after) << c.name;
    } else {
      ASSERT_FALSE(placed) << c.name;
      EXPECT_EQ(placed.error().message(), c.error) << c.name;
    }
  }
  auto missing = render::install_file_if_needed(home_.root() / "none.mp4", target, render::kRenderLabel);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Unable to read Sample Project render: No such file or directory");
}

TEST_F(SampleProject, TheCoverIndexPointsAtTheCopiedImages) {
  const fs::path folder = home_.root() / "task";
  const fs::path index = folder / "thumbnails" / "project-cover.json";
  EXPECT_TRUE(render::rewrite_thumbnail_index(folder)) << "no index: nothing to do";

  write_text(index, R"([{"key": "cover", "path": "/elsewhere/thumbnails/cover-1.jpg", "error": null}, 5,
                       {"path": 7}, {"path": ""}, {"path": "/up/.."}])");
  ASSERT_TRUE(render::rewrite_thumbnail_index(folder));
  EXPECT_EQ(read_text(index), R"([{"error":null,"key":"cover","path":")" + (folder / "thumbnails" / "cover-1.jpg").string() +
                                  R"("},5,{"path":7},{"path":""},{"path":"/up/.."}])");

  for (const char* bad : {R"({"path": "x"})", "[1,"}) {
    write_text(index, bad);
    auto rewritten = render::rewrite_thumbnail_index(folder);
    ASSERT_FALSE(rewritten) << bad;
    EXPECT_TRUE(rewritten.error().message().starts_with("Unable to read Sample Project cover index: "))
        << rewritten.error().message();
  }
}

TEST_F(SampleProject, TheBundledClipIsOptionalAndRecordedAsPausedWhileWorkIsPaused) {
  fs::remove_all(fixture_ / "rendered");
  const ClipTask without = install();
  EXPECT_FALSE(queue_.state_for(without.localId, "clip-002"));
  EXPECT_TRUE(queue_.items().empty());

  SetUp();
  ASSERT_TRUE(store_->remove_task(without.localId));
  rt_.pause.phase.store(2);  // the program's work is paused
  const ClipTask paused = install();
  EXPECT_EQ(paused.status, "completed");
  auto clip = queue_.state_for(paused.localId, "clip-002");
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->status, "paused");
  rt_.pause.phase.store(0);
}

// The fixture the repository's script makes through the program's own analysis and rendering
// (tools/make-sample-project); run by the test command with the fixture's folder set.
TEST_F(SampleProject, TheGeneratedFixtureInstallsWithItsRenderedClip) {
  const char* generated = std::getenv("KESTROVA_SAMPLE_FIXTURE");
  if (generated == nullptr) GTEST_SKIP() << "KESTROVA_SAMPLE_FIXTURE names no generated fixture";
  auto task = installer_.install(rt_.app_paths, fs::path(generated), *store_, queue_);
  ASSERT_TRUE(task) << task.error();
  const fs::path folder = data() / "tasks" / task->localId;
  for (const char* doc : {"manifest.json", "highlight-script.json", "video-spec.json"}) {
    EXPECT_GT(fs::file_size(folder / doc), 2u) << doc;
  }
  EXPECT_EQ(fs::file_size(installed_video()), fs::file_size(fs::path(generated) / "kestrova-sample-fortnite.mp4"));
  auto clip = queue_.state_for(task->localId, "clip-002");
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->status, "ready");
  EXPECT_GT(fs::file_size(master_of(task->localId)), 10'000u);
}

}  // namespace
