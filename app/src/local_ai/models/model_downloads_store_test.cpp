// The model downloads over the real resource store and a loopback download host.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/crypto/sha256.hpp"
#include "local_ai/models/model_downloads.hpp"
#include "local_ai/models/model_preparation.hpp"
#include "testing/model_stand_ins.hpp"
#include "testing/resource_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using local_ai::models::DownloadModel;

// The real store with a small speech model of its own registered as the current release of
// "whisper-small", served by the fixture's host.
struct RealStore {
  testing_support::ResourceFixture f;
  std::string bytes = testing_support::pseudo_random_bytes(300000, 7);
  fs::path model_path = f.tmp.path / "models" / "whisper" / "ggml-small.bin";
  local_ai::models::ResourceModelStore files{f.store, f.tmp.path};
  testing_support::StandInRuntimes runtimes{f.tmp.path / "runtimes"};
  testing_support::EventRecorder events;
  testing_support::ReportRecorder reports;
  std::unique_ptr<local_ai::models::ModelDownloads> downloads;

  RealStore() {
    f.host.add("/ggml-small.bin", bytes);
    auto artifact = local_ai::resources::ResourceArtifact::downloadable(
        "ggml-small.bin", f.host.url("/ggml-small.bin"), common::crypto::sha256_hex(bytes), bytes.size());
    artifact.install_path = model_path;
    EXPECT_TRUE(f.manager.register_current(
        local_ai::resources::ResourceManifest::create("whisper-small", "test-release", {artifact})));
    local_ai::models::ModelDownloadServices services;
    services.files = &files;
    services.runtimes = &runtimes;
    services.resources = &f.store;
    services.emit = events.emitter();
    services.reports = &reports;
    services.wait_poll = std::chrono::milliseconds(20);
    downloads = std::make_unique<local_ai::models::ModelDownloads>(std::move(services));
  }
};

}  // namespace

TEST(ModelDownloadsWithTheStore, TwoProjectsAtOnceCauseOneDownload) {
  RealStore s;
  // The first request stalls until both projects are in; the store's next attempt gets it all.
  s.f.host.script("/ggml-small.bin", {.fault = testing_support::DownloadHost::Fault::kStall, .times = 1});
  const local_ai::models::PreparationSettings settings{"small", "custom", "none"};
  auto first = std::async(std::launch::async, [&] { return prepare_task_models(*s.downloads, settings); });
  while (s.f.host.requests("/ggml-small.bin").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto second = std::async(std::launch::async, [&] { return prepare_task_models(*s.downloads, settings); });
  while (s.downloads->waiters(DownloadModel::kWhisper) < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  s.f.host.release_stalled();

  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(testing_support::graph_fixture::read_file(s.model_path), s.bytes);
  size_t from_start = 0;
  for (const auto& r : s.f.host.requests("/ggml-small.bin")) from_start += r.first == 0;
  EXPECT_EQ(from_start, 2u) << "the stalled request and its retry; no second download";
  EXPECT_EQ(s.reports.names(),
            (std::vector<std::string>{"dependency_download_started", "dependency_download_completed"}));

  auto status = local_ai::models::whisper_model_status(s.files, "small");
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->verified);
  EXPECT_EQ(status->sizeBytes, s.bytes.size());
  EXPECT_EQ(status->sha256, common::crypto::sha256_hex(s.bytes));
  for (const auto& e : s.events.named("whisper-model-download-progress"))
    EXPECT_LE(e.payload["progress"].get<double>(), 1.0) << e.payload.dump();
}

TEST(ModelDownloadsWithTheStore, AModelFileOfTheWrongSizeIsNotReadyUntilDownloadedAgain) {
  RealStore s;
  testing_support::graph_fixture::write_file(s.model_path, s.bytes.substr(0, s.bytes.size() - 1));
  auto status = local_ai::models::whisper_model_status(s.files, "small");
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->installed);
  EXPECT_FALSE(status->verified);
  EXPECT_EQ(status->sizeBytes, s.bytes.size() - 1);
  EXPECT_FALSE(local_ai::models::ensure_whisper_model_ready(s.files, "small"));

  auto downloaded = s.downloads->download_whisper_model("small", "none", "local_processing_setup");
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_TRUE(downloaded->verified);
  EXPECT_EQ(local_ai::models::ensure_whisper_model_ready(s.files, "small").value(), s.model_path);
  const auto completed = s.reports.reports().back().second;
  EXPECT_EQ(completed["receivedBytes"], s.bytes.size());
  EXPECT_EQ(completed["retainedBytes"], s.bytes.size());
}

TEST(ModelDownloadsWithTheStore, APausedTransferEndsWithoutAnErrorAndTheNextOneCompletes) {
  RealStore s;
  s.f.host.script("/ggml-small.bin", {.fault = testing_support::DownloadHost::Fault::kStall, .skip = 0, .times = 1});
  auto run = std::async(std::launch::async, [&] { return s.downloads->download_whisper_model("small", {}, {}); });
  while (s.f.host.requests("/ggml-small.bin").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  s.f.pause();
  s.f.host.release_stalled();
  auto out = run.get();
  ASSERT_FALSE(out);
  EXPECT_TRUE(local_ai::models::download_interruption(out.error(), &s.f.rt.pause)) << out.error();
  auto slot = *s.downloads->slot_status(DownloadModel::kWhisper);
  EXPECT_EQ(slot.message, "Download paused");
  EXPECT_EQ(slot.error, std::nullopt);
  EXPECT_EQ(s.reports.names().back(), "dependency_download_paused");

  s.f.resume();
  auto again = s.downloads->download_whisper_model("small", {}, {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->verified);
}
