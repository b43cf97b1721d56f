#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "common/threads/async_runtime.hpp"
#include "common/crypto/sha256.hpp"
#include "local_ai/resources/resource_manager.hpp"
#include "testing/processes.hpp"
#include "testing/resource_fixture.hpp"
#include "testing/service_stand_in.hpp"

namespace fs = std::filesystem;
using namespace local_ai::resources;
using testing_support::DownloadHost;
using testing_support::pseudo_random_bytes;
using testing_support::ResourceFixture;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

std::vector<uint64_t> first_bytes(const std::vector<DownloadHost::Request>& requests) {
  std::vector<uint64_t> out;
  for (const auto& r : requests) out.push_back(r.first);
  return out;
}

// Runs one download inside the resource's lock, as an install step does.
std::expected<fs::path, common::Error> download(ResourceFixture& f, const ResourceManifest& manifest,
                                                std::vector<ResourceProgress>* progress = nullptr) {
  return f.manager.with_resource<fs::path>(
      manifest,
      [progress](const ResourceProgress& p) {
        if (progress) progress->push_back(p);
      },
      [](ResourceSession& session) {
        return session.download_artifact(session.manifest().artifacts[0], "direct", 0,
                                         session.manifest().artifacts[0].size_bytes);
      });
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TEST(ResourceDownload, FiveMebibyteArtifactInstallsInRangesOfTwoMebibytes) {
  ResourceFixture f;
  const std::string bytes = pseudo_random_bytes(5 * kMiB);
  auto manifest = f.serve("model", "model.bin", bytes);
  std::vector<ResourceProgress> progress;
  auto paths = f.manager.ensure_files(manifest, "direct", [&](const ResourceProgress& p) { progress.push_back(p); });
  ASSERT_TRUE(paths) << paths.error();
  ASSERT_EQ(paths->size(), 1u);
  EXPECT_EQ(paths->at(0), *manifest.artifacts[0].install_path);
  EXPECT_EQ(testing_support::graph_fixture::read_file(paths->at(0)), bytes);

  const auto requests = f.host.requests("/model.bin");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].range, "bytes=0-2097151");
  EXPECT_EQ(requests[1].range, "bytes=2097152-4194303");
  EXPECT_EQ(requests[2].range, "bytes=4194304-5242879");
  EXPECT_EQ(requests[0].user_agent, std::string("Kestrova/") + KESTROVA_VERSION);

  // Recorded, and the download area is gone.
  EXPECT_TRUE(fs::exists(f.resource_dir("model") / "installed.json"));
  EXPECT_FALSE(fs::exists(f.resource_dir("model") / "downloads"));
  auto again = f.manager.get_files(manifest);
  ASSERT_TRUE(again);
  ASSERT_TRUE(*again);
  EXPECT_EQ(**again, *paths);

  // Progress: checking, downloading from 0, verifying, installing, ready at the total.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().phase, ResourcePhase::kChecking);
  EXPECT_EQ(progress.back().phase, ResourcePhase::kReady);
  EXPECT_EQ(progress.back().downloaded_bytes, bytes.size());
  EXPECT_EQ(progress.back().total_bytes, bytes.size());
  bool verifying = false;
  for (const auto& p : progress) verifying = verifying || p.phase == ResourcePhase::kVerifying;
  EXPECT_TRUE(verifying);
}

TEST(ResourceDownload, ExactlyOneRangeForTwoMebibytes) {
  ResourceFixture f;
  auto manifest = f.serve("one", "one.bin", pseudo_random_bytes(2 * kMiB));
  ASSERT_TRUE(download(f, manifest));
  const auto requests = f.host.requests("/one.bin");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].range, "bytes=0-2097151");
}

TEST(ResourceDownload, ServerFaults) {
  struct Case {
    std::string name;
    DownloadHost::Script script;
    size_t size;
    std::string error;                  // empty: the download succeeds
    size_t requests;                    // how many the host saw
    bool partial_left;                  // whether a partial file stays after a failure
    std::vector<uint64_t> firsts = {};  // the first byte of each request, when checked
  };
  const size_t two = 2 * kMiB;
  const std::vector<Case> cases = {
      {"200 instead of 206",
       {.fault = DownloadHost::Fault::kIgnoreRange},
       1000,
       "download paused after 0 of 1000 bytes; 127.0.0.1 via direct: 200 OK instead of a ranged response. Retry to "
       "continue from the retained partial file",
       12,
       false},
      {"more bytes than asked", {.fault = DownloadHost::Fault::kExtraBytes}, two + 10, "", 2, false, {0, two}},
      {"fewer bytes than asked",
       {.fault = DownloadHost::Fault::kShortBody, .times = 1},
       two + 10,
       "",
       2,
       false,
       {0, two / 2}},
      {"cut mid-body, then whole", {.fault = DownloadHost::Fault::kCutMidBody, .times = 2}, two + 10, "", 4, false},
      {"416 answers",
       {.fault = DownloadHost::Fault::kStatus, .status = 416},
       1000,
       "download paused after 0 of 1000 bytes; 127.0.0.1 via direct: The requested URL returned error: 416 Range Not "
       "Satisfiable. Retry to continue from the retained partial file",
       12,
       false},
      {"503 eleven times, then served",
       {.fault = DownloadHost::Fault::kStatus, .status = 503, .times = 11},
       1000,
       "",
       12,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceFixture f;
    const std::string bytes = pseudo_random_bytes(c.size, 7);
    auto manifest = f.serve("faulty", "f.bin", bytes);
    // The source of a note is the host part of https addresses only: serve over http and
    // compare the whole address.
    f.host.script("/f.bin", c.script);
    auto result = download(f, manifest);
    EXPECT_EQ(f.host.requests("/f.bin").size(), c.requests);
    if (!c.firsts.empty()) EXPECT_EQ(first_bytes(f.host.requests("/f.bin")), c.firsts);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(testing_support::graph_fixture::read_file(*result), bytes);
      continue;
    }
    ASSERT_FALSE(result);
    std::string expected = c.error;
    expected.replace(expected.find("127.0.0.1"), 9, f.host.url("/f.bin"));
    EXPECT_EQ(result.error().message(), expected);
    EXPECT_EQ(fs::exists(f.partial_path("faulty", "v1", "f.bin")), c.partial_left);
  }
}

TEST(ResourceDownload, WrongDigestRestartsOnceThenFailsTwiceAndLeavesNoPartial) {
  ResourceFixture f;
  const std::string bytes = pseudo_random_bytes(3000, 3);
  auto manifest = f.serve("digest", "d.bin", bytes);
  manifest.artifacts[0].sha256 = common::crypto::sha256_hex("something else");
  auto result = download(f, manifest);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "downloaded file failed SHA-256 verification twice; the invalid file was removed");
  EXPECT_EQ(first_bytes(f.host.requests("/d.bin")), (std::vector<uint64_t>{0, 0}));
  EXPECT_FALSE(fs::exists(f.partial_path("digest", "v1", "d.bin")));

  // A first mismatch alone is repaired: the host serves the right bytes after one wrong copy.
  ResourceFixture g;
  auto good = g.serve("digest", "d.bin", bytes);
  g.host.add("/d.bin", pseudo_random_bytes(3000, 4));
  g.host.script("/d.bin", {.fault = DownloadHost::Fault::kNone, .times = 1, .content_after = bytes});
  auto repaired = download(g, good);
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(testing_support::graph_fixture::read_file(*repaired), bytes);
}

TEST(ResourceDownload, PartialFilesAreResumedReplacedOrAdopted) {
  ResourceFixture f;
  const std::string bytes = pseudo_random_bytes(3 * kMiB, 9);
  auto manifest = f.serve("resume", "r.bin", bytes);
  const fs::path partial = f.partial_path("resume", "v1", "r.bin");

  // A partial longer than the artifact is deleted before the first request.
  testing_support::graph_fixture::write_file(partial, bytes + "x");
  ASSERT_TRUE(download(f, manifest));
  EXPECT_EQ(first_bytes(f.host.requests("/r.bin")), (std::vector<uint64_t>{0, 2 * kMiB}));

  // A legacy partial longer than the current one replaces it; the download resumes from it.
  ResourceFixture g;
  auto m = g.serve("resume", "r.bin", bytes);
  const fs::path legacy = g.tmp.path / "legacy.download";
  testing_support::graph_fixture::write_file(g.partial_path("resume", "v1", "r.bin"), bytes.substr(0, 10));
  testing_support::graph_fixture::write_file(legacy, bytes.substr(0, 1000));
  auto adopted = g.manager.with_resource<fs::path>(
      m, nullptr, [&](ResourceSession& session) -> std::expected<fs::path, common::Error> {
        if (auto ok = session.adopt_partial(m.artifacts[0], legacy); !ok) return std::unexpected(ok.error());
        return session.download_artifact(m.artifacts[0], "direct", 0, bytes.size());
      });
  ASSERT_TRUE(adopted) << adopted.error();
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(first_bytes(g.host.requests("/r.bin")), (std::vector<uint64_t>{1000, 1000 + 2 * kMiB}));

  // A legacy partial shorter than the current one is deleted.
  ResourceFixture h;
  auto n = h.serve("resume", "r.bin", bytes);
  testing_support::graph_fixture::write_file(h.partial_path("resume", "v1", "r.bin"), bytes.substr(0, 2000));
  testing_support::graph_fixture::write_file(legacy, bytes.substr(0, 1000));
  ASSERT_TRUE(h.manager.with_resource<void>(
      n, nullptr, [&](ResourceSession& session) { return session.adopt_partial(n.artifacts[0], legacy); }));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(local_ai::resources::file_size(h.partial_path("resume", "v1", "r.bin")), 2000u);
}

TEST(ResourceDownload, PausingDuringARangeKeepsTheBytesAlreadyAppended) {
  ResourceFixture f;
  const std::string bytes = pseudo_random_bytes(3 * kMiB, 5);
  auto manifest = f.serve("pause", "p.bin", bytes);
  f.host.script("/p.bin", {.fault = DownloadHost::Fault::kStall, .skip = 1});
  std::optional<std::expected<fs::path, common::Error>> result;
  std::thread downloader([&] { result.emplace(download(f, manifest)); });
  ASSERT_TRUE(
      testing_support::wait_until(testing_support::kHangBound, [&] { return f.host.requests("/p.bin").size() >= 2; }));
  f.pause();
  downloader.join();
  f.host.release_stalled();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().message(), "Task processing is paused. Select Continue in Projects first.");
  EXPECT_TRUE(result->error().is_paused());
  EXPECT_EQ(local_ai::resources::file_size(f.partial_path("pause", "v1", "p.bin")), 2 * kMiB);
  EXPECT_EQ(f.rt.resources.active_operations.load(), 0u);
}

// The child half of the SIGKILL test: downloads until the parent kills it; skipped in a normal run.
TEST(ResourceDownloadKillChild, DownloadsUntilKilled) {
  const char* dir = std::getenv("KESTROVA_RESOURCE_KILL_DIR");
  if (!dir) GTEST_SKIP() << "child half of the SIGKILL test";
  runtime::Runtime rt;
  ResourceStore store(rt);
  auto manager = ResourceManager::create(store, dir);
  auto artifact = ResourceArtifact::downloadable("k.bin", std::getenv("KESTROVA_RESOURCE_KILL_URL"),
                                                 std::getenv("KESTROVA_RESOURCE_KILL_SHA"),
                                                 std::stoull(std::getenv("KESTROVA_RESOURCE_KILL_SIZE")));
  artifact.install_path = fs::path(dir) / "models" / "kill" / "k.bin";
  auto paths = manager.ensure_files(ResourceManifest::create("kill", "v1", {artifact}), "direct", nullptr);
  FAIL() << "the parent should have killed this process";
}

TEST(ResourceDownload, AfterKillNineTheNextRunStartsAtThePartialLength) {
  ResourceFixture f;
  const std::string bytes = pseudo_random_bytes(5 * kMiB, 11);
  auto manifest = f.serve("kill", "k.bin", bytes);
  // The first range is answered, the second never is: the child is killed while it waits.
  f.host.script("/k.bin", {.fault = DownloadHost::Fault::kStall, .skip = 1, .times = 1});
  setenv("KESTROVA_RESOURCE_KILL_DIR", f.tmp.path.c_str(), 1);
  setenv("KESTROVA_RESOURCE_KILL_URL", manifest.artifacts[0].url.c_str(), 1);
  setenv("KESTROVA_RESOURCE_KILL_SHA", manifest.artifacts[0].sha256.c_str(), 1);
  setenv("KESTROVA_RESOURCE_KILL_SIZE", std::to_string(bytes.size()).c_str(), 1);
  pid_t child = fork();
  if (child == 0) {
    execl("/proc/self/exe", "app_tests", "--gtest_filter=ResourceDownloadKillChild.DownloadsUntilKilled",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  for (const char* name : {"KESTROVA_RESOURCE_KILL_DIR", "KESTROVA_RESOURCE_KILL_URL", "KESTROVA_RESOURCE_KILL_SHA",
                           "KESTROVA_RESOURCE_KILL_SIZE"})
    unsetenv(name);
  ASSERT_GE(child, 0);
  int status = 0;
  bool ended = false;
  const bool second = testing_support::wait_until(testing_support::kHangBound, [&] {
    ended = ended || waitpid(child, &status, WNOHANG) == child;
    return ended || f.host.requests("/k.bin").size() >= 2;
  });
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_TRUE(second && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended by itself";
  const uint64_t kept = local_ai::resources::file_size(f.partial_path("kill", "v1", "k.bin"));
  EXPECT_EQ(kept, 2 * kMiB);

  // The lock file the killed child held is free again; the next run resumes at the partial length.
  f.host.release_stalled();
  const size_t before = f.host.requests("/k.bin").size();
  auto paths = f.manager.ensure_files(manifest, "direct", nullptr);
  ASSERT_TRUE(paths) << paths.error();
  const auto after = f.host.requests("/k.bin");
  ASSERT_GT(after.size(), before);
  EXPECT_EQ(after[before].first, kept);
  EXPECT_EQ(testing_support::graph_fixture::read_file(paths->at(0)), bytes);
}

TEST(ResourceFiles, DigestVerificationAndInterruptions) {
  ResourceFixture f;
  const fs::path file = f.tmp.path / "h.bin";
  const std::string bytes = pseudo_random_bytes(3 * kMiB + 5, 2);
  testing_support::graph_fixture::write_file(file, bytes);
  auto digest = file_sha256(f.store, file);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, common::crypto::sha256_hex(bytes));
  struct Case {
    uint64_t size;
    std::string digest;
    bool verifies;
  };
  for (const Case& c : std::vector<Case>{{bytes.size(), upper(*digest), true},
                                         {bytes.size() - 1, *digest, false},
                                         {bytes.size(), common::crypto::sha256_hex("x"), false}}) {
    auto verified = verify_file(f.store, file, c.size, c.digest);
    ASSERT_TRUE(verified);
    EXPECT_EQ(*verified, c.verifies);
  }
  EXPECT_EQ(*verify_file(f.store, f.tmp.path, 0, *digest), false);  // a folder is no file

  f.rt.resources.exiting.store(true);
  auto exiting = file_sha256(f.store, file);
  ASSERT_FALSE(exiting);
  EXPECT_EQ(exiting.error().message(), "Kestrova is exiting; partial resources were retained");
  EXPECT_TRUE(exiting.error().is_exiting());
}

TEST(ResourceHttp, BlockingGetAndTheSchemesTheClientFollows) {
  ResourceFixture f;
  f.host.add("/manifest.json", "{\"a\": 1}");
  auto client = download_http_client("direct", std::chrono::seconds(10), std::chrono::seconds(180));
  ASSERT_TRUE(client);
  EXPECT_EQ(client->route, "direct");
  EXPECT_EQ(download_http_client("system", std::chrono::seconds(1), std::chrono::seconds(1))->route, "system proxy");
  EXPECT_EQ(download_http_client("System", std::chrono::seconds(1), std::chrono::seconds(1))->route, "direct");
  auto answer = http_get(client->client, f.host.url("/manifest.json"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "{\"a\": 1}");
  auto missing = http_get(client->client, f.host.url("/missing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(f.host.requests("/manifest.json").at(0).user_agent, std::string("Kestrova/") + KESTROVA_VERSION);

  // A download address of another scheme never reads a local file.
  testing_support::graph_fixture::write_file(f.tmp.path / "local.bin", "secret");
  const std::string url = "file://" + (f.tmp.path / "local.bin").string();
  auto block = f.rt.pause.run_async<std::string>(
      [&](common::threads::JobContext& ctx) { return fetch_range(ctx, client->client, url, 0, 5); });
  ASSERT_FALSE(block);
  EXPECT_EQ(http_get(client->client, url).has_value(), false);
}

// A certificate that does not verify and a redirect off https are refusals: the download ends
// at the first attempt, in the program's words, and never reaches the address redirected to.
TEST(ResourceHttp, RefusedPeersFailAtOnceInTheProgramsWords) {
  ResourceFixture f;
  testing_support::ServiceStandIn tls{true};
  testing_support::ServiceStandIn plain;
  const std::string bytes = pseudo_random_bytes(1000, 3);
  tls.on("/a.bin", [&](const httplib::Request&, httplib::Response& res) { res.set_content(bytes, "application/zip"); });
  tls.on("/to-http.bin", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain.url("/a.bin")); });
  tls.on("/to-file.bin", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/hostname"); });
  plain.on("/a.bin", [&](const httplib::Request&, httplib::Response& res) { res.set_content(bytes, "application/zip"); });

  // Through the whole download: its self-signed certificate is not trusted.
  auto artifact =
      ResourceArtifact::downloadable("a.bin", tls.url("/a.bin"), common::crypto::sha256_hex(bytes), bytes.size());
  artifact.install_path = f.tmp.path / "models" / "refused" / "a.bin";
  const auto start = std::chrono::steady_clock::now();
  auto result = download(f, ResourceManifest::create("refused", "v1", {artifact}));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::cout << "[ figure ] a self-signed certificate refused after " << ms.count() << " ms\n";
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_invalid_input());
  EXPECT_EQ(result.error().message(), "127.0.0.1:" + std::to_string(tls.port()) +
                                          " via direct: the download was refused: the server's certificate could not be "
                                          "verified (it is not signed by an authority this computer trusts, or it names "
                                          "another host)");
  EXPECT_EQ(tls.request_count(), 0u);

  // With the certificate trusted, the redirects off https are refused by each exchange.
  auto client = download_async_http_client("direct", std::chrono::seconds(10), std::chrono::seconds(60));
  ASSERT_TRUE(client);
  client->client.ca_file = tls.ca_file();
  auto whole = f.rt.pause.run_async<std::string>(
      [&](common::threads::JobContext& ctx) { return fetch_range(ctx, client->client, tls.url("/a.bin"), 0, 999); });
  ASSERT_TRUE(whole) << whole.error().message();
  for (const char* path : {"/to-http.bin", "/to-file.bin"}) {
    SCOPED_TRACE(path);
    auto block = f.rt.pause.run_async<std::string>(
        [&](common::threads::JobContext& ctx) { return fetch_range(ctx, client->client, tls.url(path), 0, 999); });
    ASSERT_FALSE(block);
    EXPECT_TRUE(block.error().is_invalid_input());
    EXPECT_EQ(block.error().message(), "the download was refused: the address or one of its redirects is not https");
    auto limited = http_get_limited(client->client, tls.url(path), 65536);
    ASSERT_FALSE(limited);
    EXPECT_TRUE(limited.error().is_invalid_input());
  }
  EXPECT_EQ(plain.request_count(), 0u);
}
