#include "project/model_preparation_job.hpp"

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "local_ai/models/model_preparation.hpp"
#include "state/task_store.hpp"
#include "testing/graph_fixture.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/model_stand_ins.hpp"

namespace {

using local_ai::models::PreparationSettings;

// A project waiting for its models, with its reservation in the queue.
struct WaitingProject {
  testing_support::graph_fixture::TempDir tmp;
  std::shared_ptr<state::TaskStore> store = state::TaskStore::open(
      tmp.path / "state.json", {std::make_shared<testing_support::MemoryCredentialStore>(), nullptr});
  testing_support::ModelStandIns models;
  project::PipelineQueue queue{models.pause};
  std::string token;
  project::PipelineJob job;
  std::vector<std::string> emitted;
  int dispatches = 0;
  std::optional<std::optional<bool>> enqueued;

  WaitingProject() {
    state::ClipTask t;
    t.localId = "P";
    t.status = "waiting_models";
    t.progress = 0.25;
    EXPECT_TRUE(store->upsert_task(t));
    job.task = t;
    job.task_id = "P";
    token = *queue.begin_model_preparation("P");
  }

  project::HandBackServices services() {
    project::HandBackServices s;
    s.queue = &queue;
    s.store = store.get();
    s.gate = &models.pause;
    s.emit = [this](const std::string& name, const nlohmann::ordered_json& payload) {
      emitted.push_back(name + " " + payload.dump());
    };
    s.dispatch = [this] { ++dispatches; };
    s.finish_enqueue = [this](const std::string&, std::optional<bool> e) { enqueued = e; };
    return s;
  }

  std::string status() const { return store->task("P")->status; }
};

}  // namespace

TEST(ModelPreparationJob, APausedDownloadLeavesTheTaskOutOfSetupFailed) {
  WaitingProject p;
  p.models.files.hold_downloads();
  auto prepared = std::async(std::launch::async, [&] {
    return local_ai::models::prepare_task_models(p.models.downloads(), PreparationSettings{"small", "custom", "none"});
  });
  p.models.files.wait_until_held(1);
  p.models.set_paused(true);
  auto outcome = prepared.get();
  ASSERT_FALSE(outcome);
  project::hand_back(p.services(), p.job, p.token, outcome);
  EXPECT_EQ(p.status(), "waiting_models") << "the pause owns the task's status";
  EXPECT_TRUE(p.emitted.empty());
  EXPECT_EQ(p.dispatches, 1);
  EXPECT_FALSE(p.queue.is_active_or_pending("P")) << "the reservation ended";
}

TEST(ModelPreparationJob, OutcomesOfThePreparation) {
  struct Case {
    const char* name;
    std::expected<local_ai::models::PreparedModels, common::Error> prepared;
    bool stale_token;
    std::string status;
    size_t events;
    int dispatches;
  };
  const std::vector<Case> cases = {
      {"failure", std::unexpected(common::Error::failed("Failed to prepare Whisper small model: HTTP 500")), false,
       "model_setup_failed", 1, 1},
      {"no speech runtime in this build",
       std::unexpected(common::Error::not_found(
           "The local speech runtime is not available in this build: This build has no Local AI runtime signing key; "
           "runtime packages are refused; choose your speech server in Settings")),
       false, "model_setup_failed", 1, 1},
      {"exit of the store is a failure",
       std::unexpected(common::Error::exiting("Kestrova is exiting; partial resources were retained")), false,
       "model_setup_failed", 1, 1},
      {"cancelled", std::unexpected(common::Error::cancelled()), false, "waiting_models", 0, 1},
      {"failure after the reservation was replaced", std::unexpected(common::Error::failed("HTTP 500")), true,
       "waiting_models", 0, 0},
      {"prepared", local_ai::models::PreparedModels{}, false, "queued", 0, 0},
      {"prepared without speech",
       local_ai::models::PreparedModels{"The local speech runtime is not available in this build: no key; choose your "
                                        "speech server in Settings"},
       false, "queued", 0, 0},
  };
  for (const Case& c : cases) {
    WaitingProject p;
    project::hand_back(p.services(), p.job, c.stale_token ? "another-token" : p.token, c.prepared);
    EXPECT_EQ(p.status(), c.status) << c.name;
    EXPECT_EQ(p.emitted.size(), c.events) << c.name;
    EXPECT_EQ(p.dispatches, c.dispatches) << c.name;
    if (c.status == "model_setup_failed") {
      // The reason itself, never a pause text: nothing was paused.
      const std::string reason = c.prepared.error().message();
      auto task = *p.store->task("P");
      EXPECT_EQ(task.message, reason) << c.name;
      EXPECT_EQ(task.error, reason) << c.name;
      EXPECT_EQ(task.message.find("paused"), std::string::npos) << c.name;
      EXPECT_EQ(p.emitted[0], "task-progress " + nlohmann::ordered_json({{"localId", "P"},
                                                                         {"status", "model_setup_failed"},
                                                                         {"progress", 0.25},
                                                                         {"message", reason},
                                                                         {"serverJobId", nullptr},
                                                                         {"error", reason}})
                                                     .dump())
          << c.name;
    }
    if (c.status == "queued") {
      // The admitted project says why its clips will carry no captions, or nothing.
      EXPECT_EQ(p.store->task("P")->captionsUnavailable, c.prepared->speech_unavailable) << c.name;
      ASSERT_TRUE(p.enqueued) << c.name;
      EXPECT_EQ(*p.enqueued, std::optional<bool>(false)) << "first in an idle queue";
    }
    EXPECT_EQ(p.queue.is_active_or_pending("P"), c.stale_token || c.status == "queued") << c.name;
  }
}
