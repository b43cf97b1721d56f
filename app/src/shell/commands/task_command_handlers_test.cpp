// The lifecycle and source-path commands through the dispatcher: arguments bound strictly,
// results as task records, and the page's untrusted ids and paths refused.
#include "shell/commands/task_command_handlers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>

#include "desktop/headless_backend.hpp"
#include "pipeline/graph/run_store.hpp"
#include "project/task_services.hpp"
#include "shell/playback/playback_server.hpp"
#include "shell/commands/project_commands.hpp"
#include "shell/commands/source_paths.hpp"
#include "shell/startup/task_wiring.hpp"
#include "testing/command_calls.hpp"
#include "testing/gameplay_video.hpp"
#include "testing/task_harness.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct TaskCommands {
  testing_support::Harness h;
  std::shared_ptr<desktop::Services> services = std::make_shared<desktop::Services>();
  std::shared_ptr<desktop::HeadlessBackend> backend = std::make_shared<desktop::HeadlessBackend>(services);
  std::shared_ptr<shell::playback::PlaybackServer> playback = *shell::playback::PlaybackServer::start();
  shell::commands::Dispatcher dispatcher{std::make_shared<common::threads::Executor>()};
  std::vector<fs::path> allowed;

  TaskCommands() {
    h.services->analyser = std::make_shared<testing_support::CompletingAnalyser>();
    h.services->allow_asset = [this](const fs::path& p) -> std::expected<void, common::Error> {
      allowed.push_back(p);
      return {};
    };
    shell::commands::register_task_commands(dispatcher, h.services, playback);
  }
  testing_support::Answer call(const std::string& name, json args) {
    return testing_support::call_command(dispatcher, backend, name, std::move(args));
  }
};

json auth() { return {{"accessToken", "t"}}; }

}  // namespace

TEST(TaskCommandHandlers, StartRunsTheProjectAndBadRequestsAreRefused) {
  TaskCommands c;
  const auto source = c.h.source_file("My Match.mov");
  auto started = c.call("start_task", {{"request", {{"sourceVideoPath", source.string()}}}, {"authContext", auth()}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  const std::string id = started.value["localId"];
  EXPECT_EQ(c.allowed, (std::vector<fs::path>{source}));
  ASSERT_TRUE(c.h.wait_settled(id, "completed"));

  struct Case {
    std::string name;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"start_task",
       {{"request", {{"sourceVideoPath", "/etc/passwd/../"}}}, {"authContext", auth()}},
       "Select a valid video file"},
      {"start_task",
       {{"request", {{"sourceVideoPath", source.string()}, {"localId", "../x"}}}, {"authContext", auth()}},
       "Invalid local task ID"},
      {"start_task",
       {{"request", {{"sourceVideoPath", source.string()}, {"productionPreferences", nullptr}}},
        {"authContext", auth()}},
       "invalid args `request` for command `start_task`: invalid type: null, expected struct ProductionPreferences"},
      {"start_task",
       {{"request", {{"sourceVideoPath", source.string()}}}},
       "invalid args `authContext` for command `start_task`: command start_task missing required key authContext"},
      {"resume_task", {{"localId", "../x"}, {"authContext", auth()}}, "Task not found"},
      {"resume_task", {{"localId", id}, {"authContext", auth()}}, "Task already completed"},
      {"reanalyze_task", {{"jobId", " "}, {"authContext", auth()}}, "Missing job_id"},
      {"delete_local_project", {{"localId", "../" + id}}, "Invalid project ID"},
      {"delete_local_project", {{"localId", std::string(1000, 'x')}}, "Project not found"},
      {"resolve_source_video_path", {{"localId", "nope"}}, "Task not found"},
      {"reveal_task_source", {{"localId", ""}}, "Task not found"},
      {"probe_source_video", {{"sourceVideoPath", source.parent_path().string()}}, "Select a non-empty video file"},
  };
  for (const auto& k : cases) {
    auto answer = c.call(k.name, k.args);
    EXPECT_FALSE(answer.ok) << k.name;
    EXPECT_EQ(answer.value, k.error) << k.name << " " << k.args.dump();
  }
  EXPECT_EQ(c.h.store->tasks().size(), 1u);

  auto resolved = c.call("resolve_source_video_path", {{"localId", " " + id + " "}});
  ASSERT_TRUE(resolved.ok);
  EXPECT_EQ(resolved.value, source.string());
  auto playback = c.call("resolve_playback_video_path", {{"localId", id}});
  ASSERT_TRUE(playback.ok) << playback.value.dump();
  EXPECT_TRUE(playback.value.get<std::string>().starts_with("http://127.0.0.1:"));
  std::ofstream(source, std::ios::trunc).close();
  EXPECT_EQ(c.call("resolve_playback_video_path", {{"localId", id}}).value, "Source video file not found")
      << "an emptied source is no source";

  auto deleted = c.call("delete_local_project", {{"localId", id}});
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  EXPECT_EQ(deleted.value, json::array());
  EXPECT_TRUE(fs::exists(source)) << "the source video is the user's";
}

TEST(TaskCommandHandlers, RecoveryCommandsAnswerTaskListsAndCounts) {
  TaskCommands c;
  c.h.queue->pause();
  c.h.add_task("a", "interrupted", 0.5);
  auto count = c.call("resume_interrupted_tasks", {{"authContext", auth()}});
  ASSERT_TRUE(count.ok) << count.value.dump();
  EXPECT_EQ(count.value, 1);
  json many = json::array();
  for (int i = 0; i < 10000; ++i) many.push_back("id-" + std::to_string(i));
  auto waiting = c.call("resume_model_waiting_tasks", {{"retryFailed", false}, {"localIds", many}});
  ASSERT_TRUE(waiting.ok);
  EXPECT_EQ(waiting.value.size(), 1u);
  auto exit = c.call("pause_local_tasks_for_exit", json::object());
  ASSERT_TRUE(exit.ok);
  EXPECT_EQ(exit.value[0]["status"], "interrupted");
  c.h.queue->pause_and_drain();
}

TEST(SourcePaths, ProbesOfRealAndBadFiles) {
  testing_support::Harness h;
  const auto dir = h.home.root() / "media";
  fs::create_directories(dir);
  const auto video = dir / "clip.mp4";
  const std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=64x36:rate=10:duration=2 -c:v libx264 '" + video.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto duration = shell::commands::probe_source_video(video.string());
  ASSERT_TRUE(duration) << duration.error();
  EXPECT_NEAR(*duration, 2.0, 0.2);
  auto size = shell::commands::probe_source_video_resolution(video.string());
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, 64u);
  EXPECT_EQ(size->height, 36u);
  // A phone video is stored landscape with a quarter-turn flag: its size is the one shown.
  for (const char* rotate : {"90", "270"}) {
    const auto turned = dir / (std::string("turned-") + rotate + ".mp4");
    const std::string flag = "ffmpeg -v error -y -i '" + video.string() + "' -map 0 -c copy -metadata:s:v:0 rotate=" +
                             rotate + " '" + turned.string() + "'";
    ASSERT_EQ(std::system(flag.c_str()), 0);
    auto shown = shell::commands::probe_source_video_resolution(turned.string());
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(shown->width, 36u) << rotate;
    EXPECT_EQ(shown->height, 64u) << rotate;
  }
  std::ofstream(dir / "empty.mp4").close();
  EXPECT_EQ(shell::commands::probe_source_video((dir / "empty.mp4").string()).error().message(),
            "Select a non-empty video file");
  EXPECT_EQ(shell::commands::probe_source_video(dir.string()).error().message(), "Select a non-empty video file");
  EXPECT_TRUE(shell::commands::probe_source_video((dir / "missing.mp4").string())
                  .error()
                  .message()
                  .starts_with("Unable to access the source video: "));
  EXPECT_FALSE(shell::commands::probe_source_video_resolution((dir / "empty.mp4").string()));
}

TEST(SourcePaths, RevealTriesTheFileManagerThenTheFolder) {
  testing_support::Harness h;
  auto task = h.add_task("a");
  const auto bin = h.home.root() / "bin";
  fs::create_directories(bin);
  const auto log = h.home.root() / "reveal.log";
  auto stub = [&](const std::string& name, int code) {
    std::ofstream(bin / name) << "#!/bin/sh\necho " << name << " \"$@\" >> '" << log.string() << "'\nexit " << code
                              << "\n";
    fs::permissions(bin / name, fs::perms::owner_all);
  };
  stub("gdbus", 1);
  stub("xdg-open", 0);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  auto shown = shell::commands::reveal_task_source(*h.store, " a ");
  stub("xdg-open", 3);
  auto failed = shell::commands::reveal_task_source(*h.store, "a");
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(shown) << shown.error();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "xdg-open exited with status exit status: 3");
  std::ifstream in(log);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_TRUE(first.starts_with("gdbus call --session --dest org.freedesktop.FileManager1")) << first;
  EXPECT_EQ(second, "xdg-open " + fs::path(task.sourceVideoPath).parent_path().string());
  fs::remove(task.sourceVideoPath);
  EXPECT_EQ(shell::commands::reveal_task_source(*h.store, "a").error().message(), "Local source video was not found");
}

// The real analysis behind the task run: a started project of a generated gameplay video
// ends "completed" with the finished project's documents and its clips announced.
TEST(TaskCommandHandlers, StartedProjectRunsTheLocalAnalysisToItsDocuments) {
  TaskCommands c;
  c.h.services->analyser = shell::startup::make_local_analyser(c.h.rt, c.h.home.data_dir(), nullptr, nullptr);
  const auto video = c.h.home.root() / "videos" / "My Match.mov";
  fs::create_directories(video.parent_path());
  ASSERT_TRUE(testing_support::make_gameplay_video(video, 60, {12, 40}));
  json request = {{"sourceVideoPath", video.string()},
                  {"productionPreferences", {{"analysisMode", "candidate_render"}, {"profanityFilter", false}}}};
  auto started = c.call("start_task", {{"request", request}, {"authContext", auth()}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  const std::string id = started.value["localId"];
  ASSERT_TRUE(c.h.wait_for(
      [&] {
        auto t = c.h.store->task(id);
        return t && (t->status == "completed" || t->status == "failed") && !c.h.running->is_running(id);
      },
      std::chrono::seconds(300)));
  auto task = c.h.store->task(id);
  ASSERT_EQ(task->status, "completed") << task->error.value_or("");
  EXPECT_DOUBLE_EQ(task->progress, 1.0);
  ASSERT_TRUE(task->manifestPath);
  EXPECT_TRUE(fs::is_regular_file(*task->manifestPath));
  ASSERT_TRUE(task->highlightScriptPath && task->videoSpecPath);
  EXPECT_TRUE(fs::is_regular_file(*task->highlightScriptPath));
  EXPECT_TRUE(fs::is_regular_file(*task->videoSpecPath));
  EXPECT_EQ(fs::path(*task->manifestPath).parent_path(), c.h.home.data_dir() / "tasks" / id);
  // The project build probed the 320x180 source through the run's worker supervisor.
  std::ifstream spec_file(*task->videoSpecPath);
  const json spec = json::parse(spec_file, nullptr, false);
  ASSERT_TRUE(spec.is_object());
  EXPECT_EQ(spec["sourceMedia"][0]["width"], 320);
  EXPECT_EQ(spec["sourceMedia"][0]["height"], 180);
  auto progress = c.h.events("task-progress", id);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["status"], "completed");
  for (size_t i = 1; i + 1 < progress.size(); ++i)
    EXPECT_GE(progress[i + 1]["progress"].get<double>(), progress[i]["progress"].get<double>() - 1e-9) << i;
  auto clips = c.h.events("task-clips-updated", id);
  ASSERT_FALSE(clips.empty());
  EXPECT_GT(clips.back()["clipCount"].get<int>(), 0);
}

namespace {

// The analysis run store's latest run as the page's project reaches it: the run's id and, per
// node and shard, its attempts with their outcome and start.
struct RunRecord {
  std::string run_id, status;
  std::map<std::string, std::vector<std::string>> attempts;

  static RunRecord of(const fs::path& store) {
    RunRecord r;
    auto doc =
        pipeline::graph::RunStore::inspect_latest(store, pipeline::graph::RunStore::InspectionLayout::RunDocument);
    if (!doc) return r;
    r.run_id = (*doc)["graphRun"]["graphRunId"].get<std::string>();
    r.status = (*doc)["graphRun"]["status"].get<std::string>();
    for (const auto& row : (*doc)["nodeRuns"]) {
      const std::string key = row["node"].get<std::string>() + "/" + row["shardKey"].get<std::string>();
      r.attempts[key].push_back(std::to_string(row["attempt"].get<int64_t>()) + " " + row["status"].get<std::string>() +
                                " " + row["startedAt"].dump());
    }
    return r;
  }
  // The attempts of one node ("binding/shard"); none when it never ran.
  std::vector<std::string> of_node(const std::string& key) const {
    auto it = attempts.find(key);
    return it == attempts.end() ? std::vector<std::string>{} : it->second;
  }
  // The nodes whose latest attempt completed.
  std::vector<std::string> completed() const {
    std::vector<std::string> out;
    for (const auto& [key, list] : attempts)
      if (list.back().find(" completed ") != std::string::npos) out.push_back(key);
    return out;
  }
};

// A project of the page's dispatcher whose video is moved and located again before its next
// analysis: the task commands and the project commands (stop, locate) over one set of
// task services, with the real local analysis behind them.
struct RelinkedProject : TaskCommands {
  fs::path video = h.home.root() / "videos" / "match.mp4";
  fs::path moved = h.home.root() / "Moved" / "match (renamed).mp4";
  std::string id;

  RelinkedProject() {
    h.services->analyser = shell::startup::make_local_analyser(h.rt, h.home.data_dir(), nullptr, nullptr);
    shell::commands::register_project_commands(dispatcher, {.store = h.store, .tasks = h.services});
  }

  fs::path store() const { return h.home.data_dir() / "tasks" / id / "node-pipeline.sqlite3"; }
  fs::path production_store() const { return h.home.data_dir() / "tasks" / id / "clip-production.sqlite3"; }

  bool ended(std::string_view status) const {
    auto t = h.store->task(id);
    return t && t->status == status && !h.running->is_running(id) && !h.queue->is_active_or_pending(id);
  }
  // Waits until no job of the project is queued or running, whatever it ended in.
  bool wait_settled() const {
    return h.wait_for(
        [&] {
          auto t = h.store->task(id);
          return t && t->status != "queued" && t->status != "running" && !h.running->is_running(id) &&
                 !h.queue->is_active_or_pending(id);
        },
        std::chrono::seconds(600));
  }

  // Adds the video as the page does (its probed length, the analysis from its own signals).
  bool add(json preferences) {
    fs::create_directories(video.parent_path());
    if (!testing_support::make_gameplay_video(video, 60, {12, 40})) return false;
    auto duration = shell::commands::probe_source_video(video.string());
    if (!duration) return false;
    json request = {{"sourceVideoPath", video.string()},
                    {"sourceDurationSec", *duration},
                    {"productionPreferences", std::move(preferences)}};
    auto started = call("start_task", {{"request", request}, {"authContext", auth()}});
    if (!started.ok) return false;
    id = started.value["localId"];
    return true;
  }

  // Stops (or pauses) the analysis from the page while it extracts its frames, once it has got
  // that far.
  bool interrupt_while_extracting_frames(bool pause) {
    const bool extracting = h.wait_for([&] {
      for (const auto& e : h.events("task-progress", id))
        if (e["message"].get<std::string>().starts_with("Extracting 1 FPS")) return true;
      return false;
    });
    if (!extracting) return false;
    if (pause) return call("pause_task", {{"localId", id}}).ok;
    const json request = {{"localId", id},
                          {"message", "Stopped on request; Continue goes on from the finished stages."}};
    auto stopped = call("abort_local_pipeline", {{"request", request}});
    return stopped.ok && stopped.value == true;
  }

  // Moves the video away and points the project at it again.
  testing_support::Answer move_and_locate() {
    fs::create_directories(moved.parent_path());
    fs::rename(video, moved);
    return call("relink_task_source", {{"localId", id}, {"sourceVideoPath", moved.string()}});
  }
};

}  // namespace

// A project whose video was moved and located again goes on from its finished work: the page's
// Continue after a stop or a pause runs only what was left unfinished, in the same run of the
// same store. A new analysis that a person asks for after the project completed (the full analysis
// of a project analysed from its signals) is a new run: its inputs name another analysis, and
// a completed project keeps only its documents, not the work they were made from.
TEST(RelinkedProjectAnalysis, ContinueReusesEveryFinishedNodeAndANewAnalysisStartsAfresh) {
  const json signals = {{"analysisMode", "candidate_render"}, {"profanityFilter", false}};
  enum class FirstEnd { Stopped, Paused, Completed };
  struct Case {
    const char* way;
    FirstEnd first;
    // The command and arguments of the page's way on, from the relinked record.
    std::function<std::pair<std::string, json>(const json& task)> next;
    bool reuses;  // its finished nodes are kept, else a new run does every node
  };
  const Case cases[] = {
      {"Continue after a stop", FirstEnd::Stopped,
       [](const json& task) {
         return std::pair{std::string("resume_task"), json{{"localId", task["localId"]},
                                                           {"authContext", auth()},
                                                           {"sourceDurationSec", task["sourceDurationSec"]}}};
       },
       true},
      {"Continue after a pause", FirstEnd::Paused,
       [](const json& task) {
         const json session = {{"localId", task["localId"]}, {"sourceDurationSec", task["sourceDurationSec"]}};
         return std::pair{
             std::string("continue_task"),
             json{{"localId", task["localId"]}, {"sessions", json::array({session})}, {"authContext", auth()}}};
       },
       true},
      {"Reanalyse after it completed", FirstEnd::Completed,
       [](const json& task) {
         return std::pair{std::string("reanalyze_task"), json{{"jobId", task["serverJobId"]}, {"authContext", auth()}}};
       },
       false},
      {"Analyse in full after it completed", FirstEnd::Completed,
       [&](const json& task) {
         json prefs = signals;
         prefs["analysisMode"] = "full";
         return std::pair{std::string("start_task"), json{{"request",
                                                           {{"localId", task["localId"]},
                                                            {"sourceVideoPath", task["sourceVideoPath"]},
                                                            {"sourceDurationSec", task["sourceDurationSec"]},
                                                            {"productionPreferences", prefs}}},
                                                          {"authContext", auth()}}};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    RelinkedProject p;
    ASSERT_TRUE(p.add(signals));
    const char* status = c.first == FirstEnd::Stopped ? "failed" : c.first == FirstEnd::Paused ? "paused" : "completed";
    if (c.first != FirstEnd::Completed) {
      ASSERT_TRUE(p.interrupt_while_extracting_frames(c.first == FirstEnd::Paused));
    }
    ASSERT_TRUE(p.h.wait_for([&] { return p.ended(status); }, std::chrono::seconds(600)))
        << p.h.store->task(p.id)->status;
    const RunRecord before = RunRecord::of(p.store());
    const RunRecord production_before = RunRecord::of(p.production_store());
    ASSERT_FALSE(before.run_id.empty());
    ASSERT_EQ(before.attempts.count("media.audio_extract/"), 1u);

    auto located = p.move_and_locate();
    ASSERT_TRUE(located.ok) << located.value.dump();
    EXPECT_EQ(located.value["sourceVideoPath"], p.moved.string());
    auto [name, args] = c.next(located.value);
    auto next = p.call(name, args);
    ASSERT_TRUE(next.ok) << name << ": " << next.value.dump();
    ASSERT_TRUE(p.wait_settled());
    const RunRecord after = RunRecord::of(p.store());
    if (c.reuses) {
      EXPECT_EQ(p.h.store->task(p.id)->status, "completed") << p.h.store->task(p.id)->error.value_or("");
      EXPECT_EQ(after.run_id, before.run_id);
      // Every node finished before the stop or pause kept its one attempt; the rest ran on.
      ASSERT_FALSE(before.completed().empty());
      const RunRecord production_after = RunRecord::of(p.production_store());
      for (const auto& [was, is] : {std::pair{&before, &after}, std::pair{&production_before, &production_after}})
        for (const auto& key : was->completed()) EXPECT_EQ(is->of_node(key), was->of_node(key)) << key;
      if (!production_before.run_id.empty()) {
        EXPECT_EQ(production_after.run_id, production_before.run_id);
      }
      EXPECT_EQ(after.status, "completed");
    } else {
      EXPECT_NE(after.run_id, before.run_id);
      // Its frames extracted once more, as the first attempt of the new run.
      EXPECT_EQ(after.of_node("media.frame_extract/").size(), 1u);
      EXPECT_EQ(std::ranges::count(after.completed(), std::string("media.frame_extract/")), 1);
    }
  }
}
