// A program killed with SIGKILL in the middle of a clip render: the render's processes die with
// it, the next start finds the render interrupted, and continuing renders every queued clip to
// the end exactly once.
//
// The killed program is this test binary started again on the child test below, which queues
// the project's clips and renders until it is killed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/files/paths.hpp"
#include "render/clip_renders.hpp"
#include "media/kestrova_ffi.hpp"
#include "render/renderer_runtime.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_runner.hpp"
#include "state/task_store.hpp"
#include "testing/processes.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/render_app_stand_in.hpp"
#include "testing/runtime_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The child's render app folder, or "real" for the build's render app.
constexpr const char* kChildSwitch = "KESTROVA_CLIP_RENDER_KILL_CHILD";
constexpr std::string_view kRealRenderApp = "real";
constexpr const char* kProject = "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b";

// Each run appends its clip folder to "runs.txt"; while the file "hang" exists the run of the
// second clip removes it, writes part of its output and waits to be killed.
constexpr const char* kRenderScript = R"JS(
import fs from 'node:fs';
import path from 'node:path';
const args = process.argv.slice(2);
const value = (name) => args[args.indexOf(name) + 1];
const here = process.cwd();
const clip = path.basename(path.dirname(value('--spec') ?? args[1]));
fs.appendFileSync(path.join(here, 'runs.txt'), clip + '\n');
const output = value('--output');
if (clip === 'burst-2' && fs.existsSync(path.join(here, 'hang'))) {
  fs.rmSync(path.join(here, 'hang'));
  fs.writeFileSync(output, 'partial');
  fs.writeFileSync(path.join(here, 'started'), `${process.pid}\n`);
  setInterval(() => {}, 1000);
} else {
  fs.copyFileSync(value('--source').replace(/^main=/, ''), output);
}
)JS";

std::shared_ptr<render::ClipRenders> clip_renders(const fs::path& data_dir, const fs::path& app_dir,
                                                  std::shared_ptr<runtime::Runtime> rt,
                                                  std::shared_ptr<state::TaskStore> store) {
  render::ClipRenderHost host;
  host.rt = rt;
  host.store = std::move(store);
  host.queue = std::make_shared<render::ClipRenderQueue>(data_dir / "clip-render-queue.json", rt->pause);
  host.activity = std::make_shared<render::RenderActivity>();
  host.resolve_app = [app_dir, rt]() -> std::expected<render::RenderApp, common::Error> {
    if (app_dir == kRealRenderApp)
      return render::renderer_root_runtime(KESTROVA_RENDER_APP_DIR, std::getenv("PATH"), rt->ffmpeg);
    const fs::path base = app_dir.parent_path() / (app_dir.filename().string() + "-base");  // the stand-in's
    return render::RenderApp{.app_dir = app_dir, .base_dir = base, .node = testing_support::RenderAppStandIn::node()};
  };
  return render::ClipRenders::create(std::move(host));
}

std::map<std::string, int> runs(const fs::path& app_dir) {
  std::map<std::string, int> out;
  std::ifstream in(app_dir / "runs.txt");
  for (std::string line; std::getline(in, line);) ++out[line];
  return out;
}

// A process is gone once it has exited (a zombie no one reaps counts as gone).
bool gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  const auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

// The live processes whose command line names `text`.
std::vector<pid_t> processes_naming(const std::string& text) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    const pid_t pid = std::stoi(name);
    if (cmdline.find(text) != std::string::npos && pid != ::getpid() && !gone(pid)) out.push_back(pid);
  }
  return out;
}

// Waits until `done` holds, bounded only against a hang.
template <typename Done>
bool wait_for(Done done) {
  return testing_support::wait_until(testing_support::kHangBound, done);
}

// This test binary started again on the child test, rendering from `app_dir`.
pid_t start_child(const std::string& app_dir) {
  ::setenv(kChildSwitch, app_dir.c_str(), 1);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/proc/self/exe", "render_tests", "--gtest_filter=ClipRenderKillChild.*", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::unsetenv(kChildSwitch);
  return child;
}

// The files under `folder` whose names say they are a render's temporary.
std::vector<std::string> temporaries_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(".tmp.") != std::string::npos || name.ends_with(".partial")) out.push_back(name);
  }
  return out;
}

// The killed program: queues three clips and renders them until it is killed.
TEST(ClipRenderKillChild, QueuesAndRendersUntilKilled) {
  const char* app_dir = std::getenv(kChildSwitch);
  if (!app_dir) GTEST_SKIP() << "started only by ClipRenderKill";
  // The child is a program of its own: its folders come from the environment it was started in.
  const auto folders = common::files::AppPaths::from_environment();
  auto rt = std::make_shared<runtime::Runtime>(folders);
  const fs::path data_dir = *folders.data_dir();
  auto store =
      state::TaskStore::open(data_dir / "state.json", {std::make_shared<testing_support::MemoryCredentialStore>(), {}});
  auto renders = clip_renders(data_dir, app_dir, rt, store);
  ASSERT_TRUE(renders->enqueue_clip_renders({.localId = kProject, .clipIds = {"burst-1", "burst-2", "burst-3"}}));
  std::this_thread::sleep_for(10min);
}

TEST(ClipRenderKill, AKilledRenderIsRenderedAgainAndEveryClipOnce) {
  testing_support::ScratchDataHome home;
  const fs::path source = home.root() / "game.mp4", app_dir = home.root() / "render-app";
  const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc=size=160x90:rate=10:duration=3 -c:v libx264 "
                           "-pix_fmt yuv420p '" + source.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  testing_support::RenderAppStandIn stand_in(app_dir);
  std::ofstream(app_dir / "scripts" / "render-local-video-spec.mjs", std::ios::trunc) << kRenderScript;
  std::ofstream(app_dir / "hang") << "1";
  {
    auto store = state::TaskStore::open(home.data_dir() / "state.json",
                                        {std::make_shared<testing_support::MemoryCredentialStore>(), {}});
    state::ClipTask t;
    t.localId = kProject;
    t.status = "completed";
    t.sourceVideoPath = source.string();
    ASSERT_TRUE(store->upsert_task(t));
    const fs::path work = *runtime::task_work_dir(home.paths(), kProject);
    fs::create_directories(work);
    std::ofstream(work / "video-spec.json") << R"({"projectId":"p","segments":[
      {"highlightId":"burst-1","targetDurationMs":1000,"sourceMediaId":"main","sourceStartMs":0,"sourceEndMs":1000},
      {"highlightId":"burst-2","targetDurationMs":1000,"sourceMediaId":"main","sourceStartMs":1000,"sourceEndMs":2000},
      {"highlightId":"burst-3","targetDurationMs":1000,"sourceMediaId":"main","sourceStartMs":2000,"sourceEndMs":3000}]})";
  }

  // The first start, killed while the second clip renders; the render app dies with it.
  const pid_t child = start_child(app_dir.string());
  ASSERT_GE(child, 0);
  const auto give_up = std::chrono::steady_clock::now() + testing_support::kHangBound;
  ASSERT_TRUE(wait_for([&] { return fs::exists(app_dir / "started"); })) << "the second render never started";
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  pid_t renderer = 0;
  std::ifstream(app_dir / "started") >> renderer;
  ASSERT_GT(renderer, 0);
  EXPECT_TRUE(wait_for([&] { return gone(renderer); })) << "the render app outlived the killed program";
  if (!gone(renderer)) ::kill(renderer, SIGKILL);

  // The next start: the render loads as interrupted, the clip after it too; continue renders both.
  auto rt = std::make_shared<runtime::Runtime>(home.paths());
  auto store = state::TaskStore::open(home.data_dir() / "state.json",
                                      {std::make_shared<testing_support::MemoryCredentialStore>(), {}});
  auto renders = clip_renders(home.data_dir(), app_dir, rt, store);
  auto states = renders->queue().items_for(kProject);
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].status, "ready");
  EXPECT_EQ(states[1].status, "interrupted");
  EXPECT_EQ(states[1].error, render::kClosedWhileRendering);
  EXPECT_EQ(states[2].status, "interrupted");
  EXPECT_FALSE(fs::exists(*render::clip_render_output_path(home.paths(), kProject, "burst-2"))) << "no partial master";
  ASSERT_TRUE(renders->continue_clip_renders(kProject));
  while (!renders->idle() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(20ms);
  for (const auto& s : renders->queue().items_for(kProject)) EXPECT_EQ(s.status, "ready") << s.clipId;
  EXPECT_EQ(runs(app_dir), (std::map<std::string, int>{{"burst-1", 1}, {"burst-2", 2}, {"burst-3", 1}}))
      << "the killed render once more, every other clip once";
  ASSERT_TRUE(renders->continue_clip_renders(kProject));
  ASSERT_TRUE(renders->enqueue_clip_renders({.localId = kProject, .clipIds = {"burst-1", "burst-2", "burst-3"}}));
  while (!renders->idle()) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs(app_dir)["burst-2"], 2) << "nothing renders twice once done";
}

}  // namespace

namespace {

// The build's render app (its launcher script and the native renderer under it), killed with
// the program in the middle of a clip: neither outlives it nor finishes its file, and the next
// start renders the clip whole.
TEST(ClipRenderKill, TheRenderersDieWithTheProgramAndTheNextStartRendersTheClip) {
  testing_support::ScratchDataHome home;
  const fs::path source = home.root() / "game.mp4";
  const std::string make =
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x180:rate=30:duration=24 -c:v libx264 "
      "-pix_fmt yuv420p '" +
      source.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  {
    auto store = state::TaskStore::open(home.data_dir() / "state.json",
                                        {std::make_shared<testing_support::MemoryCredentialStore>(), {}});
    state::ClipTask t;
    t.localId = kProject;
    t.status = "completed";
    t.sourceVideoPath = source.string();
    ASSERT_TRUE(store->upsert_task(t));
    const fs::path work = *runtime::task_work_dir(home.paths(), kProject);
    fs::create_directories(work);
    std::ofstream(work / "video-spec.json") << R"({"projectId":"p","segments":[
      {"highlightId":"burst-1","targetDurationMs":8000,"sourceMediaId":"main","sourceStartMs":0,"sourceEndMs":8000},
      {"highlightId":"burst-2","targetDurationMs":8000,"sourceMediaId":"main","sourceStartMs":8000,"sourceEndMs":16000},
      {"highlightId":"burst-3","targetDurationMs":8000,"sourceMediaId":"main","sourceStartMs":16000,"sourceEndMs":24000}]})";
  }
  const fs::path clips =
      render::clip_render_output_path(home.paths(), kProject, "burst-1")->parent_path().parent_path();

  // Killed once the first clip's renderer writes its file.
  const pid_t child = start_child(std::string(kRealRenderApp));
  ASSERT_GE(child, 0);
  const bool writing = wait_for([&] {
    for (const auto& name : temporaries_in(clips))
      if (name.ends_with(".partial")) return true;
    return ::waitpid(child, nullptr, WNOHANG) == child;
  });
  ASSERT_TRUE(writing);
  const std::vector<pid_t> renderers = processes_naming(home.root().string());
  ASSERT_GE(renderers.size(), 2u) << "the launcher and the renderer run";
  ASSERT_EQ(::kill(child, SIGKILL), 0) << "the program ended before its kill";
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(wait_for([&] { return processes_naming(home.root().string()).empty(); }))
      << "a render process outlived the killed program";
  for (pid_t pid : processes_naming(home.root().string())) ::kill(pid, SIGKILL);
  EXPECT_EQ(temporaries_in(clips), std::vector<std::string>{}) << "the killed renderer finished or left its file";

  // The next start renders the three clips whole.
  auto rt = std::make_shared<runtime::Runtime>(home.paths());
  auto store = state::TaskStore::open(home.data_dir() / "state.json",
                                      {std::make_shared<testing_support::MemoryCredentialStore>(), {}});
  auto renders = clip_renders(home.data_dir(), std::string(kRealRenderApp), rt, store);
  EXPECT_EQ(renders->queue().state_for(kProject, "burst-1")->status, "interrupted");
  ASSERT_TRUE(renders->continue_clip_renders(kProject));
  ASSERT_TRUE(wait_for([&] { return renders->idle(); }));
  for (const auto& s : renders->queue().items_for(kProject)) {
    EXPECT_EQ(s.status, "ready") << s.clipId << " " << s.error.value_or("");
    auto info = media::probe_media(*render::clip_render_output_path(home.paths(), kProject, s.clipId));
    ASSERT_TRUE(info) << s.clipId;
    EXPECT_NEAR(info->duration_sec, 8.0, 0.5) << s.clipId;
  }
  EXPECT_EQ(temporaries_in(clips), std::vector<std::string>{});
}

}  // namespace
