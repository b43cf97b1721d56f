// An import's project paused, continued and deleted while its download runs.
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "project/task_lifecycle.hpp"
#include "project/task_pause_commands.hpp"
#include "runtime/task_runner.hpp"
#include "shell/commands/import_commands.hpp"
#include "testing/import_fixture.hpp"
#include "testing/processes.hpp"

namespace {
namespace fs = std::filesystem;

// Serves half of the video, then holds the connection open until released.
class StallingVideo : public ::testing::Test {
 protected:
  void SetUp() override {
    video_ = testing_support::make_mp4(fixture_.scratch("media"));
    fixture_.host.on("/stall.mp4", [this](const httplib::Request& req, httplib::Response& res) {
      if (!req.has_header("Range") && !released_) {
        const size_t half = video_.size() / 2;
        res.set_content_provider(video_.size(), "video/mp4", [this, half](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset == 0) sink.write(video_.data(), half);
          while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return false;
        });
        return;
      }
      res.set_content(video_, "video/mp4");
    });
  }
  void TearDown() override { released_ = true; }

  // Starts the import and waits until half of the video is on disk.
  std::string start_stalled() {
    url_import::UrlImportRequest request;
    request.url = fixture_.host.url("/stall.mp4");
    auto started = url_import::start_url_import(fixture_.services, request);
    EXPECT_TRUE(started);
    const std::string id = (*started)["importJobId"];
    part_ = fs::path(fixture_.store->task(id)->sourceVideoPath).string() + ".part";
    const auto until = std::chrono::steady_clock::now() + testing_support::kHangBound;
    auto size = [this] {
      std::error_code ec;
      const auto n = fs::file_size(part_, ec);
      return ec ? 0 : n;
    };
    while (size() < video_.size() / 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(size(), video_.size() / 2);
    return id;
  }

  bool wait_until_idle() {
    const auto until = std::chrono::steady_clock::now() + testing_support::kHangBound;
    while (fixture_.rt->imports.count.load() != 0)
      if (std::chrono::steady_clock::now() > until) return false;
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
  }

  testing_support::ImportFixture fixture_;
  std::string video_;
  fs::path part_;
  std::atomic<bool> released_{false};
};

TEST_F(StallingVideo, APausedImportStopsKeepsItsBytesAndContinuesWithARange) {
  const std::string id = start_stalled();
  runtime::PauseSession session;
  session.taskIds = {id};
  ASSERT_TRUE(fixture_.rt->pause.replace_session(session));
  ASSERT_TRUE(wait_until_idle());
  EXPECT_TRUE(fixture_.import_events("failed").empty());
  EXPECT_EQ(fs::file_size(part_), video_.size() / 2);
  EXPECT_NE(fixture_.store->task(id)->status, "failed");

  ASSERT_TRUE(fixture_.rt->pause.replace_session({}));
  auto end = fixture_.resume(id);
  ASSERT_EQ(end["status"], "downloaded") << end.dump();
  EXPECT_EQ(fixture_.read_file(end["outputPath"].get<std::string>()), video_);
  const auto requests = fixture_.host.requests();
  EXPECT_EQ(requests.back().header("Range"), "bytes=" + std::to_string(video_.size() / 2) + "-");
}

std::shared_ptr<project::TaskServices> task_services(testing_support::ImportFixture& fixture) {
  auto tasks = std::make_shared<project::TaskServices>();
  tasks->rt = fixture.rt;
  tasks->store = fixture.store;
  tasks->running = std::make_shared<runtime::TaskRuntime>();
  tasks->queue = std::make_shared<project::PipelineQueue>(fixture.rt->pause);
  shell::commands::add_import_task_hooks(*tasks, fixture.services);
  return tasks;
}

TEST_F(StallingVideo, ThePauseAndContinueCommandsStopAnImportAndResumeItWithARange) {
  auto tasks = task_services(fixture_);
  project::PauseHooks hooks;
  shell::commands::add_import_pause_hooks(hooks, fixture_.services);

  const std::string id = start_stalled();
  auto paused = project::pause_task(tasks, hooks, id);
  ASSERT_TRUE(paused) << paused.error();
  // The command returns once the import has stopped; its bytes stay for the resume.
  EXPECT_EQ(fixture_.rt->imports.count.load(), 0u);
  EXPECT_FALSE(fixture_.services->registry.is_active(id));
  EXPECT_EQ(fixture_.store->task(id)->status, "paused");
  EXPECT_EQ(fs::file_size(part_), video_.size() / 2);
  EXPECT_TRUE(fixture_.import_events("failed").empty());
  // A second pause finds nothing to stop.
  EXPECT_TRUE(project::pause_task(tasks, hooks, id));

  const size_t seen = fixture_.events().size();
  auto continued = project::continue_paused_tasks(tasks, hooks, {}, id);
  ASSERT_TRUE(continued) << continued.error();
  auto end = fixture_.wait_for_end(seen);
  ASSERT_EQ(end["status"], "downloaded") << end.dump();
  EXPECT_EQ(fixture_.read_file(end["outputPath"].get<std::string>()), video_);
  EXPECT_EQ(fixture_.host.requests().back().header("Range"), "bytes=" + std::to_string(video_.size() / 2) + "-");
  EXPECT_EQ(fixture_.store->task(id)->status, "downloaded");
}

TEST_F(StallingVideo, DeletingAProjectStopsItsImportAndRemovesItsFiles) {
  auto tasks = task_services(fixture_);

  const std::string id = start_stalled();
  auto left = project::delete_local_project(tasks, id);
  ASSERT_TRUE(left) << left.error();
  EXPECT_TRUE(left->empty());
  EXPECT_EQ(fixture_.rt->imports.count.load(), 0u);
  EXPECT_FALSE(fs::exists(part_));
  EXPECT_FALSE(fixture_.store->task(id));
  // The stopped import reported no failure of a project that is gone.
  EXPECT_TRUE(fixture_.import_events("failed").empty());
}

}  // namespace
