#include "render/clip_renders.hpp"

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/runtime.hpp"
#include "runtime/task_pause_session.hpp"
#include "runtime/task_runner.hpp"
#include "state/task_store.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/render_app_stand_in.hpp"
#include "testing/runtime_env.hpp"
#include "testing/text_files.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing_support::read_text;

// The events a test's renders sent, in order.
class Events {
 public:
  // May run on the worker's thread while the test's thread takes the list, hence the lock. An
  // event of another name is dropped; a kept one becomes a short text such as "burst-1:ready", so
  // a whole run compares as one vector.
  void add(const std::string& event, const nlohmann::ordered_json& payload) {
    std::lock_guard lock(mutex_);
    if (event == render::kClipRenderStateEvent)
      seen_.push_back(payload["clipId"].get<std::string>() + ":" + payload["status"].get<std::string>());
  }
  // Empties the list as it returns it, so each expectation covers just the events since the
  // previous call.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Gives each test one completed project with three one-second clips, and a renderer whose host
// callbacks capture this fixture. Because of that capture, a job still running when the fixture
// goes away would call into a destroyed object; tests that start renders call wait_idle first.
class ClipRendersTest : public ::testing::Test {
 protected:
  testing_support::ScratchDataHome home_;
  std::shared_ptr<runtime::Runtime> rt_ = std::make_shared<runtime::Runtime>(home_.paths());
  std::shared_ptr<state::TaskStore> store_ = state::TaskStore::open(
      home_.data_dir() / "state.json", {std::make_shared<testing_support::MemoryCredentialStore>(), {}});
  testing_support::RenderAppStandIn app_{home_.root() / "render-app"};
  Events events_;
  std::mutex reports_mutex_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> reports_;
  std::shared_ptr<render::ClipRenders> renders_;
  const std::string id_ = "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b";
  fs::path source_ = home_.root() / "game.mp4";

  void SetUp() override {
    // Three seconds of test picture, just long enough for the three segments written below: 0 to
    // 1000, 1000 to 2000 and 2000 to 3000 ms. It needs an ffmpeg with libx264 on the PATH.
    const std::string make =
        "ffmpeg -v error -y -f lavfi -i testsrc=size=320x180:rate=10:duration=3 -c:v libx264 -pix_fmt yuv420p '" +
        source_.string() + "'";
    // A fatal failure in SetUp makes the framework skip the test body, so a missing ffmpeg shows
    // up here and not as a puzzling render error.
    ASSERT_EQ(std::system(make.c_str()), 0);
    state::ClipTask t;
    t.localId = id_;
    t.status = "completed";
    t.sourceVideoPath = source_.string();
    ASSERT_TRUE(store_->upsert_task(t));
    const fs::path work = *runtime::task_work_dir(rt_->app_paths, id_);
    fs::create_directories(work);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything can read it. The highlight ids here are the clip ids the tests ask for.
    std::ofstream(work / "video-spec.json") << R"({"projectId":"p","segments":[
      {"highlightId":"burst-1","title":"One","targetDurationMs":1000,"sourceMediaId":"main","sourceStartMs":0,"sourceEndMs":1000},
      {"highlightId":"burst-2","title":"Two","targetDurationMs":1000,"sourceMediaId":"main","sourceStartMs":1000,"sourceEndMs":2000},
      {"highlightId":"burst-3","title":"Three","targetDurationMs":1000,"sourceMediaId":"main","sourceStartMs":2000,"sourceEndMs":3000}]})";
    renders_ = make_renders();
  }

  // Can be called again within a test: the new object gets a fresh queue over the same file and
  // fresh activity, while runtime, store and event list stay. That is how a restart of the program
  // is played out.
  std::shared_ptr<render::ClipRenders> make_renders() {
    render::ClipRenderHost host;
    host.rt = rt_;
    host.store = store_;
    host.queue = std::make_shared<render::ClipRenderQueue>(home_.data_dir() / "clip-render-queue.json", rt_->pause);
    host.activity = std::make_shared<render::RenderActivity>();
    host.resolve_app = [this]() -> std::expected<render::RenderApp, common::Error> {
      return render::RenderApp{
          .app_dir = app_.dir(), .base_dir = app_.base_dir(), .node = testing_support::RenderAppStandIn::node()};
    };
    host.emit = [this](const std::string& event, const nlohmann::ordered_json& payload) { events_.add(event, payload); };
    // The sender receives a function that builds the properties from a configuration, not the
    // finished properties. It is called here with the defaults, and the result is kept for the
    // telemetry test.
    host.report = [this](const state::ClipTask&, std::string_view event, const render::RenderEventProperties& build) {
      state::AppConfig effective = state::AppConfig::defaults({});
      std::lock_guard lock(reports_mutex_);
      reports_.emplace_back(std::string(event), build(effective));
    };
    return render::ClipRenders::create(std::move(host));
  }

  // Waits until the worker has nothing left (the bound only catches a hang).
  void wait_idle() {
    // An ASSERT returns only from the function it stands in, so after a timeout the calling test
    // still goes on to its own checks, with the failure recorded.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!renders_->idle()) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the worker never finished";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Tells whether a run has left its file, not how many there were: two renders also give 1. A
  // test that wants to prove that nothing rendered removes the file first.
  int runs() {
    return fs::exists(app_.dir() / "last-run.json") ? 1 : 0;
  }
};

TEST_F(ClipRendersTest, EachClipIsQueuedRenderedAndReadyOnceAndASecondCallRendersNothing) {
  // The blanks around both ids are trimmed and the empty clip id is skipped, so three entries give
  // two clips.
  auto states = renders_->enqueue_clip_renders({.localId = " " + id_ + " ", .clipIds = {" burst-1 ", "", "burst-2"}});
  ASSERT_TRUE(states) << states.error();
  wait_idle();
  // Both clips are announced as queued before the first one renders, because the worker is started
  // after the whole request is handled. The two renders then follow one another without
  // overlapping.
  EXPECT_EQ(events_.take(), (std::vector<std::string>{"burst-1:queued", "burst-2:queued", "burst-1:rendering",
                                                      "burst-1:ready", "burst-2:rendering", "burst-2:ready"}));
  auto listed = renders_->queue().items_for(id_);
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& s : listed) {
    EXPECT_EQ(s.status, "ready");
    EXPECT_EQ(read_text(*s.outputPath), read_text(source_)) << "the stand-in copies the source";
  }
  // Reads the queue's file itself, since the listed states could be right in memory and still be
  // lost on a restart.
  const json disk = json::parse(read_text(renders_->queue().path()));
  EXPECT_EQ(disk["items"][1]["status"], "ready");

  fs::remove(app_.dir() / "last-run.json");
  ASSERT_TRUE(renders_->enqueue_clip_renders({.localId = id_, .clipIds = {"burst-1", "burst-2"}}));
  wait_idle();
  EXPECT_TRUE(events_.take().empty()) << "unchanged ready renders send nothing";
  EXPECT_EQ(runs(), 0);

  // Forced, the clip renders again.
  ASSERT_TRUE(renders_->enqueue_clip_renders({.localId = id_, .clipIds = {"burst-2"}, .force = true}));
  wait_idle();
  EXPECT_EQ(events_.take(), (std::vector<std::string>{"burst-2:queued", "burst-2:rendering", "burst-2:ready"}));

  // A master deleted by hand makes its record stale; enqueueing renders it again.
  fs::remove(*listed[0].outputPath);
  // The record turns stale just by being listed, with no command in between: the queue notices
  // that the master is gone. The path used to delete it comes from the list taken earlier.
  EXPECT_EQ(renders_->queue().items_for(id_)[0].status, "stale");
  ASSERT_TRUE(renders_->enqueue_clip_renders({.localId = id_, .clipIds = {"burst-1"}}));
  wait_idle();
  EXPECT_EQ(events_.take(), (std::vector<std::string>{"burst-1:queued", "burst-1:rendering", "burst-1:ready"}));
}

TEST_F(ClipRendersTest, RefusalsQueueNothing) {
  // The cases run in order on one project and are not independent: one moves the source away, the
  // next moves it back and sets the task to running, and that status is still needed after the
  // loop.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> clips;
    std::string message;
  } cases[] = {
      {"a control character", [] {}, {"burst-1", "bad\x07id"}, "Invalid clip ID"},
      {"161 bytes", [] {}, {"burst-1", std::string(161, 'a')}, "Invalid clip ID"},
      {"a promo clip", [] {}, {"burst-1", "rodavezezu-promo-x"}, "RodaVezezu promotional results must use the promotional renderer"},
      {"a moved source", [this] { fs::rename(source_, source_.string() + ".moved"); }, {"burst-1"},
       "Original video not found; cannot render clips"},
      {"a local analysis still running",
       [this] {
         fs::rename(source_.string() + ".moved", source_);
         ASSERT_TRUE(store_->update_task(id_, [](state::ClipTask& t) { t.status = "running"; }));
       },
       {"burst-1"},
       std::string(render::kAnalysisMustFinish)},
  };
  // The refused id comes second after a good "burst-1", so an empty queue shows that the ids are
  // checked before the first clip is queued.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto done = renders_->enqueue_clip_renders({.localId = id_, .clipIds = c.clips});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.message);
    EXPECT_TRUE(renders_->queue().items_for(id_).empty());
    EXPECT_TRUE(events_.take().empty());
  }
  auto unknown = renders_->enqueue_clip_renders({.localId = "nobody", .clipIds = {"burst-1"}});
  EXPECT_EQ(unknown.error().message(), "Task not found");
  // A cloud analysis that still runs may render.
  ASSERT_TRUE(store_->update_task(id_, [](state::ClipTask& t) { t.llmMode = "cloud"; }));
  // The task is still "running" from the last case, so the cloud mode is the one difference
  // between that refusal and this success.
  EXPECT_TRUE(renders_->enqueue_clip_renders({.localId = id_, .clipIds = {"burst-1"}}));
  wait_idle();
  // The other side of the limit: 161 bytes were refused as an invalid id above, while 160 pass
  // that check and fail later, because the project has no such clip.
  auto longest = renders_->enqueue_clip_renders({.localId = id_, .clipIds = {std::string(160, 'a')}});
  ASSERT_FALSE(longest) << "no such clip";
  EXPECT_NE(longest.error().message(), "Invalid clip ID") << "160 bytes are allowed";
}

TEST_F(ClipRendersTest, PausedProjectsQueuePausedAndDeferredRendersRunAfterTheAnalysis) {
  runtime::PauseSession session;
  session.taskIds = {id_};
  ASSERT_TRUE(rt_->pause.replace_session(session));
  auto paused = renders_->enqueue_clip_renders({.localId = id_, .clipIds = {"burst-1"}});
  ASSERT_FALSE(paused) << "the pause gate refuses the command";
  // An empty session lifts the pause; the deferred renders below have to pass the same gate.
  ASSERT_TRUE(rt_->pause.replace_session({}));

  // Records the continue command left queued without jobs (their analysis was to run again).
  renders_->queue().finish(id_, "burst-2", "queued", 0, std::nullopt, std::nullopt, std::nullopt);
  // The video spec holds no "burst-9", so its render can't be prepared. It stands beside a good
  // clip to show that one failure is recorded on its own record and doesn't stop the other.
  renders_->queue().finish(id_, "burst-9", "queued", 0, std::nullopt, std::nullopt, std::nullopt);
  renders_->enqueue_deferred_clip_renders(id_);
  wait_idle();
  auto states = renders_->queue().items_for(id_);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].status, "ready");
  EXPECT_EQ(states[1].status, "failed") << "a clip the results no longer hold";
  EXPECT_EQ(states[1].error,
            "This clip is not available in the current project results. Refresh the project and try again.");
}

// A finished analysis renders its highlights by itself, best first, when the project asks for
// it; a project that does not, or whose manifest lists nothing, renders nothing.
TEST_F(ClipRendersTest, ACompletedProjectWithAutoRenderQueuesItsHighlightsBestFirst) {
  const fs::path manifest = home_.root() / "manifest.json";
  // The scores are out of order on purpose: 0.4, 0.9, 0.6 must queue as burst-3, burst-2, burst-1.
  // The last two entries lack times or an id; with a score of 1.0 they would come first if they
  // were let through.
  std::ofstream(manifest) << R"({"highlights":[
    {"id":"burst-1","score":0.4,"start_sec":0,"end_sec":1},
    {"id":"burst-3","score":0.9,"start_sec":2,"end_sec":3},
    {"id":"burst-2","score":0.6,"start_sec":1,"end_sec":2},
    {"id":"no-times","score":1.0},
    {"score":1.0,"start_sec":0,"end_sec":1}]})";
  // A copy: the preference and the manifest path are changed on it alone and handed straight to
  // the call, and the stored task stays as it was.
  state::ClipTask task = *store_->task(id_);
  task.manifestPath = manifest.string();

  struct Case {
    const char* name;
    bool auto_render;
    std::optional<std::string> manifest;
    std::vector<std::string> queued;
  };
  // The case that renders comes last, so the earlier ones start from an empty queue and its three
  // ready masters are there for the reuse check below.
  const Case cases[] = {
      {"off", false, manifest.string(), {}},
      {"no manifest", true, std::nullopt, {}},
      {"unreadable manifest", true, (home_.root() / "missing.json").string(), {}},
      {"on", true, manifest.string(), {"burst-3:queued", "burst-2:queued", "burst-1:queued"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    task.productionPreferences.autoRender = c.auto_render;
    task.manifestPath = c.manifest;
    renders_->render_highlights_automatically(task);
    wait_idle();
    std::vector<std::string> queued;
    for (const auto& event : events_.take())
      if (event.ends_with(":queued")) queued.push_back(event);
    EXPECT_EQ(queued, c.queued);
  }
  for (const auto& s : renders_->queue().items_for(id_)) EXPECT_EQ(s.status, "ready") << s.clipId;
  EXPECT_EQ(renders_->queue().items_for(id_).size(), 3u);

  // Renders that still match are reused: a second completion renders nothing again.
  fs::remove(app_.dir() / "last-run.json");
  task.productionPreferences.autoRender = true;
  task.manifestPath = manifest.string();
  renders_->render_highlights_automatically(task);
  wait_idle();
  EXPECT_EQ(runs(), 0);
}

TEST_F(ClipRendersTest, ContinueRequeuesInterruptedRendersAfterARestart) {
  ASSERT_TRUE(renders_->enqueue_clip_renders({.localId = id_, .clipIds = {"burst-1"}}));
  wait_idle();
  // The second render was running when the program ended: the next start finds it interrupted.
  renders_->queue().finish(id_, "burst-2", "rendering", 0.5, std::nullopt, std::nullopt, std::nullopt);
  // The old queue's file says "rendering" at 0.5 with no job behind it. A new queue that reads
  // this can't have a running render, so it lists the clip as interrupted.
  renders_ = make_renders();
  EXPECT_EQ(renders_->queue().state_for(id_, "burst-2")->status, "interrupted");
  // Drops the events of the first render; the list belongs to the fixture and outlives the
  // restart.
  events_.take();
  fs::remove(app_.dir() / "last-run.json");
  auto states = renders_->continue_clip_renders(id_);
  ASSERT_TRUE(states) << states.error();
  wait_idle();
  // "burst-1" is missing here because it was already ready: continuing touches just the renders
  // that did not end.
  EXPECT_EQ(events_.take(), (std::vector<std::string>{"burst-2:queued", "burst-2:rendering", "burst-2:ready"}));
  EXPECT_TRUE(renders_->continue_clip_renders(id_));
  EXPECT_TRUE(events_.take().empty()) << "nothing left to continue";

  auto master = renders_->rendered_master(id_, "burst-2");
  ASSERT_TRUE(master) << master.error();
  EXPECT_EQ(renders_->rendered_master(id_, "  ").error().message(), "Clip ID is required");
  EXPECT_EQ(renders_->rendered_master(id_, "burst-3").error().message(),
            "Rendered master not found; render the clip first");
}

TEST_F(ClipRendersTest, EachRenderReportsItsStartAndOutcome) {
  // The render app's report names no encoder, which is why the event is expected to carry a null
  // encoder further down.
  app_.behave({{"mode", "copy"},
               {"report", R"({"schemaVersion":1,"cpuFallback":false,"cpuFallbackReasons":[]})"},
               {"reportStream", "stdout"}});
  ASSERT_TRUE(renders_->enqueue_clip_renders({.localId = id_, .clipIds = {"burst-1"}}));
  wait_idle();
  app_.behave({{"mode", "fail"}});
  ASSERT_TRUE(renders_->enqueue_clip_renders({.localId = id_, .clipIds = {"burst-2"}}));
  wait_idle();
  // Held to the end of the test, because the names bound below refer to entries inside the shared
  // list.
  std::lock_guard lock(reports_mutex_);
  // Two renders, each with a start and an outcome: entries 0 and 1 belong to "burst-1", 2 and 3 to
  // "burst-2".
  ASSERT_EQ(reports_.size(), 4u);
  const auto& [started, start_props] = reports_[0];
  const auto& [completed, done_props] = reports_[1];
  EXPECT_EQ(started, "render_started");
  EXPECT_EQ(completed, "render_completed");
  // The attempt id is what ties an outcome to its start.
  EXPECT_EQ(start_props["renderAttemptId"], done_props["renderAttemptId"]);
  EXPECT_TRUE(start_props["durationMs"].is_null());
  EXPECT_TRUE(done_props["durationMs"].is_number_unsigned());
  EXPECT_EQ(done_props["sourceProjectId"], id_);
  EXPECT_EQ(done_props["clipId"], "burst-1");
  EXPECT_EQ(done_props["generatedSpecHash"].get<std::string>().size(), 64u);
  EXPECT_EQ(done_props["generatedSpecHash"], done_props["renderedSpecHash"]) << "no edit: the same spec";
  EXPECT_EQ(done_props["renderExecution"]["encoder"], nullptr);
  EXPECT_FALSE(start_props.contains("renderExecution"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : done_props.items()) keys.push_back(key);
  // Compared as a list, so this fixes the order of the properties as well as their names; a new
  // property has to be added here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"sourceProjectId", "clipId", "renderAttemptId", "generatedSpecHash",
                                            "renderedSpecHash", "durationMs", "errorCode", "sourceDurationSec",
                                            "recognitionMode", "candidateStrategy", "renderExecution"}));
  EXPECT_EQ(reports_[3].first, "render_failed");
  EXPECT_EQ(reports_[3].second["errorCode"], "clip_render_failed");
}

}  // namespace
