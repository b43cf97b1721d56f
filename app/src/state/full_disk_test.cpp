// Writers on a disk that fills up: the state files, the graph's JSON artifacts, the run store
// and the media core. Each must fail with a message that names the lack of space, leave the
// previous file as it was (and no temporary file behind), and succeed once space is freed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <set>

#include "common/files/atomic_file.hpp"
#include "shell/services/desktop_behavior.hpp"
#include "media/kestrova_ffi.hpp"
#include "pipeline/graph/node.hpp"
#include "pipeline/graph/runner.hpp"
#include "state/publishing_store.hpp"
#include "state/task_store.hpp"
#include "testing/graph_fixture.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/own_namespace.hpp"
#include "testing/processes.hpp"
#include "testing/small_filesystem.hpp"

namespace fs = std::filesystem;
using testing_support::graph_fixture::read_file;

namespace {

constexpr std::string_view kNoSpace = "No space left on device";

// Names of the files below `folder` (the filler left out).
std::set<std::string> names_below(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    if (name != ".filler") names.insert(name);
  }
  return names;
}

constexpr const char* kInOwnNamespace = "KESTROVA_FULL_DISK_IN_OWN_NAMESPACE";

// Without the right to mount, a test runs again in a child with a user and mount namespace of
// its own (`unshare --map-root-user --mount`, where it may mount), and the child's result is
// the test's; where that is refused too, the test is skipped and says why.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (disk_.mounted()) return;
    using testing_support::Rerun;
    const auto child = testing_support::rerun_in_own_namespace(kInOwnNamespace, "--map-root-user --mount");
    if (child.outcome == Rerun::InChild) GTEST_SKIP() << disk_.error();
    if (child.outcome == Rerun::Passed) {
      ran_in_child_ = true;
    } else if (child.outcome == Rerun::Failed) {
      FAIL() << child.detail;
    } else {
      GTEST_SKIP() << disk_.error() << "; " << child.detail;
    }
  }
  // The child ran the test (and passed).
  bool ran_in_child() const { return ran_in_child_; }

  testing_support::SmallFilesystem disk_{2 * 1024 * 1024};
  bool ran_in_child_ = false;
};

// The text of a refused write, whichever error the writer returns.
std::string message_of(const std::string& error) { return error; }
std::string message_of(const common::Error& error) { return error.message(); }

state::ClipTask task_named(const std::string& id) {
  state::ClipTask t;
  t.localId = id;
  t.userId = "anonymous";
  t.serverUrl = state::builtin_service_url();
  t.sourceVideoPath = "/videos/" + id + ".mp4";
  t.status = "queued";
  t.message = "Task created";
  t.createdAt = "1700000000";
  t.updatedAt = "1700000000";
  return t;
}

TEST_F(FullDisk, StateFilesAndArtifactsKeepTheirPreviousBytes) {
  if (ran_in_child()) return;
  auto credentials = std::make_shared<testing_support::MemoryCredentialStore>();
  const fs::path root = disk_.root();
  auto tasks = state::TaskStore::open(root / "state.json", {credentials, {}});
  auto publishing = state::PublishingStore::create(root / "publishing-state.json", credentials);
  using Save = std::function<std::expected<void, std::string>(int version)>;
  auto done = [](const auto& result) -> std::expected<void, std::string> {
    if (!result) return std::unexpected(message_of(result.error()));
    return {};
  };
  struct Case {
    std::string name;
    fs::path file;
    Save save;
  };
  const Case cases[] = {
      {"atomic file", root / "plain.json",
       [&](int v) { return done(common::files::write_atomically(root / "plain.json", std::string(3000, 'a' + v))); }},
      {"state.json", root / "state.json",
       [&](int v) { return done(tasks->upsert_task(task_named("task-" + std::to_string(v)))); }},
      {"publishing-state.json", root / "publishing-state.json",
       [&](int v) {
         state::PublishingSettings settings;
         settings.last_platform = "platform-" + std::to_string(v);
         return done(publishing->replace_settings(settings));
       }},
      {"desktop-behavior.json", root / "desktop-behavior.json",
       [&](int v) {
         shell::services::DesktopBehavior behavior;
         behavior.hardwareCheckCompletedVersion = static_cast<uint32_t>(v);
         return done(shell::services::save_preferences(root / "desktop-behavior.json", behavior));
       }},
      {"JSON artifact", root / "artifacts" / "scores.json",
       [&](int v) {
         return done(pipeline::graph::write_json_artifact(
             root / "artifacts" / "scores.json", nlohmann::json{{"version", v}, {"pad", std::string(3000, 'x')}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = c.save(1);
    ASSERT_TRUE(first) << first.error();
    const std::string before = read_file(c.file);
    const auto files = names_below(root);

    disk_.fill();
    auto refused = c.save(2);
    ASSERT_FALSE(refused) << "a save on a full disk reported success";
    EXPECT_NE(refused.error().find(kNoSpace), std::string::npos) << refused.error();
    EXPECT_EQ(read_file(c.file), before) << "the previous file changed";
    EXPECT_EQ(names_below(root), files) << "a temporary file was left";

    disk_.release();
    auto again = c.save(3);
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(read_file(c.file), before);
    EXPECT_EQ(names_below(root), files);
  }
  // What the stores wrote last reads back.
  EXPECT_TRUE(state::TaskStore::open(root / "state.json", {credentials, {}})->task("task-3"));
  EXPECT_EQ(state::PublishingStore::create(root / "publishing-state.json", credentials)->state().settings.last_platform,
            "platform-3");
  EXPECT_EQ(shell::services::read_preferences(root / "desktop-behavior.json").hardwareCheckCompletedVersion, 3u);
}

TEST_F(FullDisk, RunStoreRefusesClearlyAndStaysWhole) {
  if (ran_in_child()) return;
  const fs::path store = disk_.root() / "node-pipeline.sqlite3";
  const std::string first = testing_support::graph_fixture::start(store).graph_run_id();

  disk_.fill();
  std::string refusal;
  // SQLite may still place a few pages in space it holds; a fresh run per try takes more.
  for (int i = 0; i < 50 && refusal.empty(); ++i) {
    auto started = pipeline::graph::GraphRunner::start(store, testing_support::graph_fixture::three_node_graph(),
                                                       testing_support::graph_fixture::registry(), "job-full",
                                                       {.run = pipeline::graph::RunStart::Fresh});
    if (!started) refusal = started.error().message();
  }
  ASSERT_FALSE(refusal.empty()) << "every start succeeded on a full disk";
  EXPECT_TRUE(refusal.find("database or disk is full") != std::string::npos ||
              refusal.find(kNoSpace) != std::string::npos)
      << refusal;

  disk_.release();
  EXPECT_EQ(testing_support::graph_fixture::query(store, "pragma integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(testing_support::graph_fixture::query(store, "select count(*) from graph_runs where graph_run_id='" + first + "'"),
            std::vector<std::string>{"1"});
  auto after = pipeline::graph::GraphRunner::start(store, testing_support::graph_fixture::three_node_graph(),
                                                   testing_support::graph_fixture::registry(), "job-after",
                                                   {.run = pipeline::graph::RunStart::Fresh});
  ASSERT_TRUE(after) << after.error();
}

TEST_F(FullDisk, MediaCoreWritersFailAndWriteAgainOnceSpaceIsFreed) {
  if (ran_in_child()) return;
  testing_support::graph_fixture::TempDir media;
  const fs::path source = media.path / "source.mp4";
  ASSERT_EQ(testing_support::command_output(
                "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=160x90:rate=10:duration=3 "
                "-f lavfi -i sine=frequency=440:sample_rate=16000:duration=3 -c:v libx264 -preset ultrafast "
                "-pix_fmt yuv420p -c:a aac -shortest '" +
                source.string() + "' && echo made"),
            "made\n");
  const fs::path root = disk_.root();
  using Write = std::function<std::expected<void, std::string>(const fs::path& output)>;
  auto done = [](const auto& result) -> std::expected<void, std::string> {
    if (!result) return std::unexpected(common::message_only(result.error()));
    return {};
  };
  struct Case {
    std::string name;
    std::string file;
    bool resumable;  // what was written stays for the next attempt to go on from
    bool published;  // written beside and renamed: a rewrite of the same path keeps the old file
    Write write;
    bool names_file = false;  // its message names the file it could not write
  };
  const Case cases[] = {
      {"thumbnail", "thumb.jpg", false, true,
       [&](const fs::path& out) { return done(media::extract_thumbnail(source, out, 1.0, 160)); }, true},
      {"stream-copy export", "clip.mp4", false, false,
       [&](const fs::path& out) { return done(media::export_highlight_clip(source, out, 0.0, 2.0)); }, true},
      // Three seconds hold no checkpoint: the partial WAV goes like any other partial output.
      {"WAV extraction", "audio.wav", false, false,
       [&](const fs::path& out) { return done(media::extract_audio_wav_if_present(source, out, 16000, {})); }, true},
      {"render audio", "render-audio.s16le", false, false,
       [&](const fs::path& out) { return done(media::extract_render_audio_pcm(source, out, 0, 2000, {})); }, true},
      {"proxy transcode", "proxy.mp4", false, false,
       [&](const fs::path& out) -> std::expected<void, std::string> {
         if (kt_transcode(source.c_str(), out.c_str(), nullptr, nullptr, nullptr) != 0)
           return std::unexpected(std::string(kt_last_error()));
         return {};
       },
       true},
      {"analysis frames", "frames", true, true,
       [&](const fs::path& out) {
         return done(media::extract_analysis_frames(source, out, 90, false, {}, nullptr, nullptr, 1.0));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path kept = root / ("kept-" + c.file);
    auto first = c.write(kept);
    ASSERT_TRUE(first) << first.error();
    const auto kept_files = names_below(root);

    const std::string kept_bytes = fs::is_regular_file(kept) ? read_file(kept) : std::string();

    disk_.fill();
    auto refused = c.write(root / c.file);
    ASSERT_FALSE(refused) << "a write on a full disk reported success";
    const std::string reason = kt_last_error();
    EXPECT_NE(reason.find(kNoSpace), std::string::npos) << refused.error() << " / " << reason;
    if (!c.resumable) EXPECT_FALSE(fs::exists(root / c.file)) << "a partial output was left";
    EXPECT_FALSE(fs::exists(root / (c.file + ".resume"))) << "a checkpoint without its output";
    if (c.names_file) {
      EXPECT_NE(reason.find((root / c.file).string()), std::string::npos) << reason;
    }
    if (c.published && fs::is_regular_file(kept)) {
      EXPECT_FALSE(c.write(kept));
      EXPECT_EQ(read_file(kept), kept_bytes) << "a rewrite over the old file damaged it";
    }
    disk_.release();
    EXPECT_EQ(fs::is_regular_file(kept) ? read_file(kept) : std::string(), kept_bytes);
    for (const auto& name : kept_files) EXPECT_TRUE(fs::exists(root / name)) << name;

    auto again = c.write(root / c.file);
    ASSERT_TRUE(again) << again.error();
    if (fs::is_regular_file(kept)) EXPECT_EQ(read_file(root / c.file), read_file(kept)) << "the retry wrote it whole";
  }
}

}  // namespace
