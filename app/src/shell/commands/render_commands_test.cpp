// The render commands through the command table: clip renders with their events, the export
// and playback of a rendered clip, the editor's load and save followed by a real render, and
// promo states.
#include "shell/commands/render_commands.hpp"

#include <httplib.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/headless_backend.hpp"
#include "generated_media.hpp"
#include "media/kestrova_ffi.hpp"
#include "project/project_source.hpp"
#include "project/task_lifecycle.hpp"
#include "project/task_pause_commands.hpp"
#include "render/clip_renders.hpp"
#include "render/promo_render_store.hpp"
#include "render/renderer_runtime.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_runner.hpp"
#include "shell/playback/playback_server.hpp"
#include "state/task_store.hpp"
#include "testing/command_calls.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/render_app_stand_in.hpp"
#include "testing/runtime_env.hpp"
#include "testing/task_harness.hpp"
#include "testing/text_files.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing_support::read_text;

// Runs the commands against real stores and a real render queue under a scratch data folder, with
// a generated video as the project's source. Commands go in through `call`; a render goes on after
// its command has answered, so a test calls `wait_idle` before it looks at the master or the
// events. Member order matters: paths and the pause state come from `home_` and `rt_`, so both
// stand before the members built from them.
class RenderCommandsTest : public ::testing::Test {
 protected:
  testing_support::ScratchDataHome home_;
  std::shared_ptr<desktop::Services> services_ = std::make_shared<desktop::Services>();
  std::shared_ptr<desktop::HeadlessBackend> backend_ = std::make_shared<desktop::HeadlessBackend>(services_);
  std::shared_ptr<runtime::Runtime> rt_ = std::make_shared<runtime::Runtime>(home_.paths());
  std::shared_ptr<state::TaskStore> store_ = state::TaskStore::open(
      home_.data_dir() / "state.json", {std::make_shared<testing_support::MemoryCredentialStore>(), {}});
  testing_support::RenderAppStandIn stand_in_{home_.root() / "render-app"};
  // Read each time the render app is resolved, not once in `SetUp`, so a test can switch to the
  // real renderer in its first line, before it queues anything.
  bool real_renderer_ = false;
  // Guards `events_`: the emit callback writes it while a render goes on, and the test thread
  // reads it through `take_events`.
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::shared_ptr<render::ClipRenders> clips_;
  std::shared_ptr<render::RodaVezezuRenderStore> promos_ =
      std::make_shared<render::RodaVezezuRenderStore>(home_.data_dir() / "roda-vezezu-render-state.json", rt_->pause);
  std::shared_ptr<shell::playback::PlaybackServer> playback_ = *shell::playback::PlaybackServer::start();
  shell::commands::Dispatcher dispatcher_{std::make_shared<common::threads::Executor>()};
  const std::string id_ = "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b";
  fs::path source_ = home_.root() / "game.mp4";

  void SetUp() override {
    // Four seconds of test picture, long enough for both segments of the spec below: 0 to 2000 ms
    // and 2000 to 4000 ms.
    ASSERT_EQ(
        kestrova::testing::generated_media(
            "-v error -y -f lavfi -i testsrc2=size=320x180:rate=10:duration=4 -c:v libx264 -pix_fmt yuv420p", source_),
        0);
    state::ClipTask t;
    t.localId = id_;
    t.status = "completed";
    t.sourceVideoPath = source_.string();
    ASSERT_TRUE(store_->upsert_task(t));
    // The task's work folder is where the spec has to lie; it is asked for with the same id the
    // commands are called with.
    const fs::path work = *runtime::task_work_dir(testing_support::environment_folders(), id_);
    fs::create_directories(work);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any render can read it.
    std::ofstream(work / "video-spec.json") << R"({"projectId":"p","segments":[
      {"highlightId":"burst-1","title":"One","targetDurationMs":2000,"sourceMediaId":"main","sourceStartMs":0,"sourceEndMs":2000},
      {"highlightId":"burst-2","title":"Two","targetDurationMs":2000,"sourceMediaId":"main","sourceStartMs":2000,"sourceEndMs":4000}]})";
    render::ClipRenderHost host;
    host.rt = rt_;
    host.store = store_;
    // Shares `rt_->pause` with the promo store, so both queues work from the same pause state.
    host.queue = std::make_shared<render::ClipRenderQueue>(home_.data_dir() / "clip-render-queue.json", rt_->pause);
    host.activity = std::make_shared<render::RenderActivity>();
    host.resolve_app = [this]() -> std::expected<render::RenderApp, common::Error> {
      if (real_renderer_)
        return render::renderer_root_runtime(KESTROVA_RENDER_APP_DIR, std::getenv("PATH"), rt_->ffmpeg);
      return render::RenderApp{.app_dir = stand_in_.dir(),
                               .base_dir = stand_in_.base_dir(),
                               .node = testing_support::RenderAppStandIn::node()};
    };
    // Flattens each event to "event:clip:status", for example "clip-render-state:burst-1:ready",
    // so a whole render can be compared as one ordered list of strings.
    host.emit = [this](const std::string& event, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(event + ":" + payload["clipId"].get<std::string>() + ":" + payload["status"].get<std::string>());
    };
    // `host` is moved from here on; tests reach the queue through `clips_->queue()`.
    clips_ = render::ClipRenders::create(std::move(host));
    // Must follow the creation of `clips_`, because the objects are handed over by shared pointer
    // at this call. The asset callback accepts any path, so playback does not depend on a page
    // being there.
    shell::commands::register_render_commands(
        dispatcher_,
        {clips_, promos_, playback_, [](const fs::path&) -> std::expected<void, common::Error> { return {}; }});
  }

  testing_support::Answer call(const std::string& name, json args) {
    return testing_support::call_command(dispatcher_, backend_, name, std::move(args));
  }
  // Empties the list under the same lock that reads it, so the next call returns just the events
  // that came after this one.
  std::vector<std::string> take_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  // Polls every 20 ms until the worker is idle. The failed assertion at the five-minute limit
  // leaves this helper only; the calling test goes on to its own checks.
  void wait_idle() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!clips_->idle()) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the worker never finished";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Where the finished render of a clip of this project belongs, whether or not it exists yet.
  fs::path master(const std::string& clip) {
    return *render::clip_render_output_path(testing_support::environment_folders(), id_, clip);
  }
};

// Follows one clip from the queue to its uses: states, export, ranged playback and publishing. The
// steps build on each other, since everything after the first wait needs the master of burst-1,
// while burst-2 stays unrendered until the last call.
TEST_F(RenderCommandsTest, ARenderedClipExportsByteForByteAndPlaysWithRanges) {
  auto queued = call("enqueue_clip_renders", {{"request", {{"localId", id_}, {"clipIds", {"burst-1"}}}}});
  ASSERT_TRUE(queued.ok) << queued.value;
  wait_idle();
  EXPECT_EQ(take_events(), (std::vector<std::string>{"clip-render-state:burst-1:queued",
                                                      "clip-render-state:burst-1:rendering",
                                                      "clip-render-state:burst-1:ready"}));
  // One entry although the spec has two clips: a clip that was never queued has no state.
  auto listed = call("get_clip_render_states", {{"localId", id_}});
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["status"], "ready");
  // A request without the clip list is refused with the name of the missing field, and is not
  // taken as "all clips" or "no clips".
  auto bad = call("enqueue_clip_renders", {{"request", {{"localId", id_}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.value.get<std::string>().find("missing field `clipIds`"), std::string::npos) << bad.value;

  const fs::path out = home_.root() / "exports";
  fs::create_directories(out);
  services_->choices->record(out, desktop::DialogChoices::Kind::Folder);  // the person's folder dialog
  // A name of nothing but spaces counts as no name, so the file gets the default made from the
  // clip id: burst-1_kestrova_final.mp4.
  auto first = call("export_rendered_clip",
                    {{"request", {{"localId", id_}, {"clipId", "burst-1"}, {"outputDir", out.string()}, {"fileName", "  "}}}});
  ASSERT_TRUE(first.ok) << first.value;
  auto second = call("export_rendered_clip",
                     {{"request", {{"localId", id_}, {"clipId", "burst-1"}, {"outputDir", out.string()}, {"fileName", "mine"}}}});
  ASSERT_TRUE(second.ok) << second.value;
  EXPECT_NE(first.value, second.value);
  EXPECT_EQ(fs::path(first.value.get<std::string>()).filename(), "burst-1_kestrova_final.mp4");
  EXPECT_EQ(read_text(first.value.get<std::string>()), read_text(master("burst-1"))) << "byte for byte";
  EXPECT_EQ(read_text(second.value.get<std::string>()), read_text(master("burst-1")));
  // burst-2 is in the spec but has no master yet. Export refuses it instead of rendering it,
  // unlike the publishing command at the end of this test.
  auto unrendered = call("export_rendered_clip",
                         {{"request", {{"localId", id_}, {"clipId", "burst-2"}, {"outputDir", out.string()}, {"fileName", ""}}}});
  EXPECT_EQ(unrendered.value, "Rendered master not found; render the clip first");

  auto url = call("resolve_rendered_clip_playback_url", {{"localId", id_}, {"clipId", "burst-1"}});
  ASSERT_TRUE(url.ok) << url.value;
  const std::string text = url.value.get<std::string>();
  // Splits the address into what the client connects to and what it requests. The search for the
  // slash starts two characters after the position of "//", past both of them, so it finds the
  // first slash of the path and not one of the scheme.
  const std::string base = text.substr(0, text.find('/', text.find("//") + 2));
  const std::string target = text.substr(base.size());
  httplib::Client client(base);
  const std::string bytes = read_text(master("burst-1"));
  // Both ends of a byte range are inclusive, so 0-99 asks for 100 bytes, and a partial answer has
  // status 206.
  auto part = client.Get(target, {{"Range", "bytes=0-99"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, bytes.substr(0, 100));
  // The last valid offset is the size minus one; a range that starts at the size itself holds no
  // byte and gets 416.
  auto beyond = client.Get(target, {{"Range", "bytes=" + std::to_string(bytes.size()) + "-"}});
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 416);
  // A clip id of one space is treated as missing, before any file is looked for.
  EXPECT_EQ(call("resolve_rendered_clip_playback_url", {{"localId", id_}, {"clipId", " "}}).value,
            "Clip ID is required");

  // The publishing clip of a current master answers at once, without a render.
  fs::remove(stand_in_.dir() / "last-run.json");
  auto publishing = call("prepare_project_publishing_clip", {{"request", {{"localId", id_}, {"clipId", "burst-1"}}}});
  ASSERT_TRUE(publishing.ok) << publishing.value;
  EXPECT_EQ(publishing.value["sourceVideoPath"], master("burst-1").string());
  EXPECT_EQ(publishing.value["sizeBytes"], bytes.size());
  EXPECT_FALSE(fs::exists(stand_in_.dir() / "last-run.json"));
  // For a clip without a master it renders one.
  auto fresh = call("prepare_project_publishing_clip", {{"request", {{"localId", id_}, {"clipId", "burst-2"}}}});
  ASSERT_TRUE(fresh.ok) << fresh.value;
  EXPECT_TRUE(fs::exists(master("burst-2")));
}

// Renders a clip, saves an edit with a later end and a caption, renders again and compares the two
// masters. Between the renders it also checks which edits are refused and what a good save
// changes.
TEST_F(RenderCommandsTest, AnEditedCaptionAndEndReachTheNextRender) {
  // Set before the first enqueue, because the app is resolved for the render and not beforehand.
  real_renderer_ = true;
  ASSERT_TRUE(call("enqueue_clip_renders", {{"request", {{"localId", id_}, {"clipIds", {"burst-1"}}}}}).ok);
  wait_idle();
  // The second render writes to the same master path, so the first result is copied away for the
  // comparison at the end.
  const fs::path old_master = home_.root() / "old.mp4";
  fs::copy_file(master("burst-1"), old_master);
  auto old_info = media::probe_media(old_master);
  ASSERT_TRUE(old_info);
  EXPECT_NEAR(old_info->duration_sec, 2.0, 0.3);

  auto bundle = call("load_edit_project", {{"localId", id_}, {"clipId", "burst-1"}});
  ASSERT_TRUE(bundle.ok) << bundle.value;
  // Nothing was saved yet, so there is no edit project; the spec in the bundle is what the edit
  // starts from.
  EXPECT_TRUE(bundle.value["editProject"].is_null());
  EXPECT_EQ(bundle.value["playbackAudioPreprocessed"], false);
  EXPECT_EQ(bundle.value["clipId"], "burst-1");
  json spec = bundle.value["videoSpec"];
  // The source end and the target duration move together, from 2000 to 3000 ms, which still lies
  // inside the four-second video.
  spec["segments"][0]["sourceEndMs"] = 3000;
  spec["segments"][0]["targetDurationMs"] = 3000;
  // The caption runs from 500 to 2500 ms, inside the new 3000 ms clip, and covers the 1 s mark at
  // which the frames are taken later.
  spec["captions"] = json::array({{{"id", "main-captions"},
                                   {"enabled", true},
                                   {"items", {{{"text", "BIG PLAY"}, {"startMs", 500}, {"endMs", 2500}}}}}});
  const json project = {{"version", 1}, {"spec", spec}};

  // Times outside the clip and segments out of order are refused before anything is written.
  struct Case {
    const char* name;
    // Breaks one thing in a copy of the valid spec; `message` is the full text the save must then
    // answer with.
    std::function<void(json&)> spoil;
    std::string message;
  } cases[] = {
      {"a caption after the end", [](json& s) { s["captions"][0]["items"][0]["endMs"] = 9000; },
       "Caption 1 of track main-captions lies outside the clip (9000 ms of 3000 ms)"},
      {"a segment ending before it starts", [](json& s) { s["segments"][0]["sourceEndMs"] = 0; },
       "Segment 1 ends at 0 ms, not after its start at 0 ms"},
      {"segments out of order",
       [](json& s) {
         // The copy of the first segment becomes segment 2. It starts at 0 ms while the segment
         // ahead of it ends at 3000 ms, hence the numbers in the message.
         s["segments"].push_back(s["segments"][0]);
       },
       "Segment 2 starts at 0 ms, before the segment ahead of it ends at 3000 ms"},
      {"no spec", [](json& s) { s = json::array(); }, "编辑工程缺少有效的 VideoSpec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that one case's damage does not reach the next and each
    // message has a single cause.
    json spoiled = spec;
    c.spoil(spoiled);
    auto refused = call("save_edit_project",
                        {{"request", {{"localId", id_}, {"clipId", "burst-1"}, {"project", {{"spec", spoiled}}}}}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, c.message);
    // No save has succeeded yet at this point, so a file found here could come only from a refused
    // one.
    EXPECT_FALSE(fs::exists(*render::single_clip_edit_dir(testing_support::environment_folders(), id_, "burst-1") /
                            "edit-project.json"));
  }

  // Drops the events of the first render, so the exact comparison after the save sees only what
  // the save emitted.
  take_events();
  // The spaces around the clip id are deliberate: the event below carries the trimmed id, and the
  // reload with the plain id finds the saved project.
  auto saved = call("save_edit_project", {{"request", {{"localId", id_}, {"clipId", " burst-1 "}, {"project", project}}}});
  ASSERT_TRUE(saved.ok) << saved.value;
  // The save does not render by itself. It marks the existing master as out of date, and the clip
  // has to be queued again.
  EXPECT_EQ(take_events(), std::vector<std::string>{"clip-render-state:burst-1:stale"});
  EXPECT_FALSE(store_->task(id_)->editedVideoSpecPath.has_value()) << "a clip save leaves the task alone";
  auto reloaded = call("load_edit_project", {{"localId", id_}, {"clipId", "burst-1"}});
  EXPECT_EQ(reloaded.value["editProject"]["spec"]["segments"][0]["sourceEndMs"], 3000);

  ASSERT_TRUE(call("enqueue_clip_renders", {{"request", {{"localId", id_}, {"clipIds", {"burst-1"}}}}}).ok);
  wait_idle();
  EXPECT_EQ(clips_->queue().state_for(id_, "burst-1")->status, "ready");
  auto info = media::probe_media(master("burst-1"));
  ASSERT_TRUE(info);
  // With a tolerance of 0.3 s the old length of 2 s cannot pass for the new one.
  EXPECT_NEAR(info->duration_sec, 3.0, 0.3) << "the new end";
  const fs::path before = home_.root() / "before.png", after = home_.root() / "after.png";
  // Takes the frame at 1 s from both masters. Both clips start at 0 ms of the source, so the same
  // source picture lies under both frames, and the caption is the edit that shows there.
  for (const auto& [video, frame] : {std::pair{old_master, before}, std::pair{master("burst-1"), after}}) {
    const std::string cmd = "ffmpeg -v error -y -ss 1.0 -i '" + video.string() + "' -frames:v 1 '" + frame.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  EXPECT_NE(read_text(before), read_text(after)) << "the caption shows at 1 s";
}

// Uses the pause hooks directly on records of two projects. The records are put into the stores by
// hand and not through the enqueue command, and they stay queued because no worker is asked to
// take them.
TEST_F(RenderCommandsTest, PauseHooksReachBothQueues) {
  project::PauseHooks hooks;
  auto activity = std::make_shared<render::RenderActivity>();
  shell::commands::add_render_pause_hooks(hooks, clips_, promos_, activity);
  // Writes a "queued" state straight into the clip's record, which is enough for the hooks to
  // count it as pending.
  clips_->queue().finish(id_, "burst-1", "queued", 0, std::nullopt, std::nullopt, std::nullopt);
  clips_->queue().enqueue("other", "x", "");
  ASSERT_TRUE(promos_->mark_queued(id_, "rodavezezu-promo-a"));
  EXPECT_TRUE(hooks.render_items_pending(id_));
  // Both projects are listed, since this hook takes no project id; the pause below is given one
  // and must keep to it.
  EXPECT_EQ(hooks.render_projects(), (std::set<std::string>{id_, "other"}));
  auto events = hooks.pause_renders(id_);
  // One event for each record that was paused: the clip first, then the promo. The clip of "other"
  // adds none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "clip-render-state");
  EXPECT_EQ(events[1].first, "roda-vezezu-render-state");
  EXPECT_EQ(clips_->queue().state_for("other", "x")->status, "queued") << "another project is not paused";
  // Nothing was ever taken from the queue, so there was no running job to stop.
  EXPECT_FALSE(hooks.render_running(id_));
  auto resumed = hooks.resume_renders({id_}, {});
  EXPECT_EQ(resumed.size(), 2u);
  // Continuing puts the promo back to "queued", the state it had before the pause, so it can still
  // be rendered.
  EXPECT_EQ(promos_->state_for(id_, "rodavezezu-promo-a")->status, "queued");
}

// Locating a project's original video is refused while a clip of it waits in the clip render
// queue or renders, through the hooks the program gives the relink guard; once its renders are
// done the same video is taken.
TEST(RenderHooksOfTheRelinkGuard, AClipRenderOfTheProjectRefusesTheRelinkUntilItIsDone) {
  testing_support::Harness h;
  h.add_task("lost", "failed");
  // The video lies in a new folder, while the task is given a path under "moved-away", which is
  // never created.
  const fs::path video = h.home.root() / "found" / "stream.mp4";
  fs::create_directories(video.parent_path());
  const std::string make =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x36:rate=10:duration=4 "
      "-c:v libx264 -preset ultrafast -pix_fmt yuv420p '" +
      video.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // The recorded duration of 4.0 s matches the generated video, so the file offered later fits
  // what the task knows of its source.
  ASSERT_TRUE(h.store->update_task("lost", [&](state::ClipTask& t) {
    t.sourceVideoPath = (h.home.root() / "moved-away" / "stream.mp4").string();
    t.previewVideoPath = t.sourceVideoPath;
    t.sourceDurationSec = 4.0;
  }));
  render::ClipRenderHost host;
  host.rt = h.rt;
  host.store = h.store;
  host.queue = std::make_shared<render::ClipRenderQueue>(h.home.data_dir() / "clip-render-queue.json", h.rt->pause);
  host.activity = std::make_shared<render::RenderActivity>();
  // `host` is copied, not moved, because its `activity` is needed again for the hooks. No app or
  // emit callback is set: the test moves the queue by hand and starts no render.
  auto clips = render::ClipRenders::create(host);
  auto promos =
      std::make_shared<render::RodaVezezuRenderStore>(h.home.data_dir() / "roda-vezezu-render-state.json", h.rt->pause);
  project::PauseHooks hooks;
  shell::commands::add_render_pause_hooks(hooks, clips, promos, host.activity);
  const std::string busy =
      "Source recovery: Pause this project's analysis and rendering before locating its original video.";

  clips->queue().enqueue("lost", "burst-1", "");
  auto refused = project::relink_task_source(h.services, hooks, "lost", video.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), busy) << "a queued clip";
  // Moves the clip from waiting to rendering, as the worker would, so the next refusal covers the
  // second busy state.
  ASSERT_TRUE(clips->queue().take_next_if_idle());
  refused = project::relink_task_source(h.services, hooks, "lost", video.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), busy) << "a rendering clip";
  // Neither refusal may have touched the task: it still has the old path.
  EXPECT_EQ(h.store->task("lost")->sourceVideoPath, (h.home.root() / "moved-away" / "stream.mp4").string());

  // A failed render also counts as done; what blocks the relink is a waiting or running clip, not
  // the lack of a master.
  clips->queue().finish("lost", "burst-1", "failed", 0, std::nullopt, std::nullopt, "gone");
  auto relinked = project::relink_task_source(h.services, hooks, "lost", video.string());
  ASSERT_TRUE(relinked) << relinked.error();
  EXPECT_EQ(h.store->task("lost")->sourceVideoPath, video.string());
}


// Deleting a project whose clips render: the program's deletion hooks over a real clip render
// queue and worker, with the stand-in render app.
class RenderHooksOfTheDeletion : public ::testing::Test {
 protected:
  testing_support::Harness h;
  testing_support::RenderAppStandIn app{h.home.root() / "render-app"};
  std::shared_ptr<render::ClipRenders> clips;
  std::mutex mutex;
  std::vector<std::string> events;  // "clip:status" of project "a"

  void SetUp() override {
    auto task = h.add_task("a", "completed", 1.0);
    const fs::path video = h.home.root() / "a.mp4";
    const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x36:rate=10:duration=4 "
                             "-c:v libx264 -preset ultrafast -pix_fmt yuv420p '" + video.string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    task.sourceVideoPath = video.string();
    // `add_task` gave back a copy, so the source path reaches the store only through this upsert.
    ASSERT_TRUE(h.store->upsert_task(task));
    const fs::path work = *runtime::task_work_dir(testing_support::environment_folders(), "a");
    fs::create_directories(work);
    json segments = json::array();
    // Four segments end to end over the four-second video; i = 2 gives burst-3 from 2000 to 3000
    // ms.
    for (int i = 0; i < 4; ++i)
      segments.push_back({{"highlightId", "burst-" + std::to_string(i + 1)}, {"title", "One"},
                          {"targetDurationMs", 1000}, {"sourceMediaId", "main"}, {"sourceStartMs", i * 1000},
                          {"sourceEndMs", i * 1000 + 1000}});
    std::ofstream(work / "video-spec.json") << json{{"projectId", "p"}, {"segments", segments}}.dump();
    render::ClipRenderHost host;
    host.rt = h.rt;
    host.store = h.store;
    host.queue = std::make_shared<render::ClipRenderQueue>(h.home.data_dir() / "clip-render-queue.json", h.rt->pause);
    host.activity = std::make_shared<render::RenderActivity>();
    host.resolve_app = [this]() -> std::expected<render::RenderApp, common::Error> {
      return render::RenderApp{
          .app_dir = app.dir(), .base_dir = app.base_dir(), .node = testing_support::RenderAppStandIn::node()};
    };
    host.emit = [this](const std::string&, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mutex);
      events.push_back(payload["clipId"].get<std::string>() + ":" + payload["status"].get<std::string>());
    };
    // Passed as a copy, since the hooks below must get the same `activity` object that the renders
    // use.
    clips = render::ClipRenders::create(host);
    auto promos = std::make_shared<render::RodaVezezuRenderStore>(
        h.home.data_dir() / "roda-vezezu-render-state.json", h.rt->pause);
    shell::commands::add_render_task_hooks(*h.services, clips, promos, host.activity);
  }
  // Returns a copy and leaves the list as it is, so a test can look at the whole history at once.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
  // A deleted project must be gone from four places: the task store, the render queue's records,
  // the folder of its rendered clips and its work folder.
  void expect_project_gone() {
    EXPECT_FALSE(h.store->task("a"));
    EXPECT_TRUE(clips->queue().items_for("a").empty());
    EXPECT_FALSE(fs::exists(h.home.data_dir() / "rendered-clips" / "a"));
    EXPECT_FALSE(fs::exists(*runtime::task_work_dir(testing_support::environment_folders(), "a")));
  }
};

// The render of the first clip is cancelled (the stand-in would run for five minutes) and the
// three clips that wait behind it never start.
TEST_F(RenderHooksOfTheDeletion, CancelsTheRunningRenderAndStartsNoneOfTheQueuedClips) {
  // Has to be set before the enqueue, which may start the first render at once.
  app.behave({{"mode", "hang"}});
  auto queued = clips->enqueue_clip_renders({.localId = "a", .clipIds = {"burst-1", "burst-2", "burst-3", "burst-4"}});
  ASSERT_TRUE(queued) << queued.error();
  // The marker file proves that the render process is running. Without this wait the deletion
  // could come while burst-1 is still queued, and no running render would be cancelled.
  ASSERT_TRUE(h.wait_for([&] { return fs::exists(app.dir() / "started"); })) << "the first render started";
  auto deleted = project::delete_local_project(h.services, "a");
  ASSERT_TRUE(deleted) << deleted.error();
  expect_project_gone();
  // The worker may still be winding up when the deletion returns; the events are read only once it
  // can add no more.
  ASSERT_TRUE(h.wait_for([&] { return clips->idle(); })) << "the worker has nothing left";
  const auto states = seen();
  // Exactly one start of burst-1: the cancelled render was not tried again.
  EXPECT_EQ(std::count(states.begin(), states.end(), "burst-1:rendering"), 1) << ::testing::PrintToString(states);
  for (const char* clip : {"burst-2", "burst-3", "burst-4"})
    EXPECT_EQ(std::count(states.begin(), states.end(), std::string(clip) + ":rendering"), 0) << clip;
  EXPECT_EQ(states.back(), "burst-1:interrupted") << "a render stopped by the deletion did not fail";
  EXPECT_TRUE(h.store->tasks().empty());
}

// The project's render ends in the moment its deletion begins: the deletion waits for the
// render to be recorded, then removes its clip with the project, and the clips that wait behind
// it never start.
TEST_F(RenderHooksOfTheDeletion, ARenderEndingAsTheDeletionBeginsLeavesNothingAndStartsNothing) {
  // Filled through the queue itself and not through `enqueue_clip_renders`, so the test decides
  // when the render starts and ends.
  for (const char* clip : {"burst-1", "burst-2", "burst-3", "burst-4"}) clips->queue().enqueue("a", clip, "");
  auto taken = clips->queue().take_next_if_idle();  // the worker took the first clip
  ASSERT_TRUE(taken);
  const fs::path master =
      *render::clip_render_output_path(testing_support::environment_folders(), "a", taken->first.clipId);
  fs::create_directories(master.parent_path());
  // Stands for the output of a render that finished just before it was recorded, so the deletion
  // has a real file to remove.
  std::ofstream(master) << "the finished clip";
  // On its own thread because the deletion blocks until the taken clip is finished, and that
  // happens further down in this thread.
  auto deletion = std::async(std::launch::async, [&] { return project::delete_local_project(h.services, "a"); });
  // Three is the four queued clips less the one taken. Once they are interrupted, the deletion is
  // known to have begun, and the render can end in the middle of it.
  ASSERT_TRUE(h.wait_for([&] {
    const auto items = clips->queue().items_for("a");
    return std::count_if(items.begin(), items.end(), [](const auto& s) { return s.status == "interrupted"; }) == 3;
  })) << "the deletion dropped the waiting clips";
  // A wait of zero only asks for the state; timeout means that the deletion has not returned.
  EXPECT_EQ(deletion.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "it waits for the render";
  // Records the render as ready, which is what the deletion waits for. It must come before
  // `deletion.get()`, or both threads would wait for each other.
  clips->queue().finish("a", taken->first.clipId, "ready", 1.0, master.string(), std::nullopt, std::nullopt);
  // Asked while the deletion may still be going on: the finished clip has freed the worker's
  // place, yet none of the three others may move up.
  EXPECT_FALSE(clips->queue().take_next_if_idle()) << "no clip of the project starts";
  auto deleted = deletion.get();
  ASSERT_TRUE(deleted) << deleted.error();
  expect_project_gone();
  // The master was complete and recorded as ready, and it still goes with the project.
  EXPECT_FALSE(fs::exists(master));
  EXPECT_FALSE(clips->queue().has_work());
}

}  // namespace
