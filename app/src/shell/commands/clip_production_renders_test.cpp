// The clips of a project that clip production made from a generated gameplay video, queued
// through the render command: each is queued, rendered and ready once; asking again renders
// nothing.
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/headless_backend.hpp"
#include "pipeline/analysis/analyze.hpp"
#include "render/clip_renders.hpp"
#include "render/single_clip_spec.hpp"
#include "render/promo_render_store.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_runner.hpp"
#include "shell/playback/playback_server.hpp"
#include "shell/commands/render_commands.hpp"
#include "state/task_store.hpp"
#include "testing/command_calls.hpp"
#include "testing/gameplay_video.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/render_app_stand_in.hpp"
#include "testing/runtime_env.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(ClipProductionRenders, EveryProducedClipIsQueuedRenderedAndReadyOnce) {
  testing_support::ScratchDataHome home;
  auto rt = std::make_shared<runtime::Runtime>(home.paths());
  auto store = state::TaskStore::open(home.data_dir() / "state.json",
                                      {std::make_shared<testing_support::MemoryCredentialStore>(), {}});
  const std::string id = "0d7c8e2a-1b3f-4c5d-8e9f-a0b1c2d3e4f5";
  const fs::path source = home.root() / "gameplay.mp4";
  ASSERT_TRUE(testing_support::make_gameplay_video(source, 60, {12, 40}));

  // Clip production in the candidate-render mode, into the project's work folder.
  pipeline::analysis::AnalysisInputs in;
  in.runtime.data_dir = home.data_dir();
  in.source_video = source;
  in.work_dir = *runtime::task_work_dir(testing_support::environment_folders(), id);
  in.task_id = id;
  in.preferences.analysisMode = "candidate_render";
  in.preferences.profanityFilter = false;
  pipeline::analysis::AnalysisServices services;
  services.workers = &rt->workers;
  pipeline::analysis::AnalysisCallbacks callbacks;
  callbacks.progress = [](const std::string&, double) {};
  auto produced = pipeline::analysis::analyze_project(in, services, callbacks);
  ASSERT_TRUE(produced) << produced.error().message();
  state::ClipTask t;
  t.localId = id;
  t.status = "completed";
  t.sourceVideoPath = source.string();
  t.productionPreferences = in.preferences;
  t.videoSpecPath = produced->video_spec_path.string();
  t.highlightScriptPath = produced->highlight_script_path.string();
  t.manifestPath = produced->manifest_path.string();
  ASSERT_TRUE(store->upsert_task(t));
  std::ifstream script_in(produced->highlight_script_path);
  const auto script = nlohmann::ordered_json::parse(script_in);
  std::vector<std::string> clips;
  for (size_t i = 0; i < script["highlights"].size(); ++i)
    clips.push_back(render::single_clip_highlight_id(script["highlights"][i], i));
  ASSERT_FALSE(clips.empty()) << "the generated video has bursts";

  testing_support::RenderAppStandIn app(home.root() / "render-app");
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> seen;  // clip -> statuses in order
  render::ClipRenderHost host;
  host.rt = rt;
  host.store = store;
  host.queue = std::make_shared<render::ClipRenderQueue>(home.data_dir() / "clip-render-queue.json", rt->pause);
  host.activity = std::make_shared<render::RenderActivity>();
  host.resolve_app = [&app]() -> std::expected<render::RenderApp, common::Error> {
    return render::RenderApp{
        .app_dir = app.dir(), .base_dir = app.base_dir(), .node = testing_support::RenderAppStandIn::node()};
  };
  host.emit = [&](const std::string& event, const nlohmann::ordered_json& payload) {
    std::lock_guard lock(mutex);
    if (event == render::kClipRenderStateEvent) seen[payload["clipId"]].push_back(payload["status"]);
  };
  auto renders = render::ClipRenders::create(std::move(host));
  shell::commands::Dispatcher dispatcher{std::make_shared<common::threads::Executor>()};
  shell::commands::register_render_commands(dispatcher, {renders, nullptr, nullptr, nullptr});
  auto backend = std::make_shared<desktop::HeadlessBackend>(std::make_shared<desktop::Services>());
  auto enqueue = [&] {
    auto answer = testing_support::call_command(dispatcher, backend, "enqueue_clip_renders",
                                                {{"request", {{"localId", id}, {"clipIds", clips}}}});
    ASSERT_TRUE(answer.ok) << answer.value;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!renders->idle() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };

  enqueue();
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), clips.size());
    for (const auto& clip : clips)
      EXPECT_EQ(seen[clip], (std::vector<std::string>{"queued", "rendering", "ready"})) << clip;
    seen.clear();
  }
  for (const auto& state : renders->queue().items_for(id)) {
    EXPECT_EQ(state.status, "ready");
    EXPECT_TRUE(fs::is_regular_file(*state.outputPath));
  }
  fs::remove(app.dir() / "last-run.json");
  enqueue();
  std::lock_guard lock(mutex);
  EXPECT_TRUE(seen.empty()) << "a second call renders nothing";
  EXPECT_FALSE(fs::exists(app.dir() / "last-run.json"));
}

}  // namespace
