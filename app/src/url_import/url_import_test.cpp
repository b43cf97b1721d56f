// Direct MP4 imports against a loopback HTTPS server: resumption, refused answers, limits, the
// project record and the hand-over to analysis.
#include <httplib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>

#include "common/text/text.hpp"
#include "runtime/runtime.hpp"
#include "testing/import_fixture.hpp"

namespace {
namespace fs = std::filesystem;
using testing_support::ImportFixture;

class DirectImport : public ::testing::Test {
 protected:
  void SetUp() override { video_ = testing_support::make_mp4(fixture_.scratch("media")); }

  // Serves the video whole (ranges answered with 206 by the server library).
  void serve_video(const std::string& path) {
    fixture_.host.on(path, [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(video_, "video/mp4");
    });
  }

  std::vector<testing_support::LoggedRequest> requests_for(const std::string& path) const {
    std::vector<testing_support::LoggedRequest> out;
    for (auto& r : fixture_.host.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  ImportFixture fixture_;
  std::string video_;
};

TEST_F(DirectImport, ACutBodyIsResumedWithARangeValidatedAndStored) {
  std::atomic<int> calls{0};
  fixture_.host.on("/match.mp4", [&](const httplib::Request& req, httplib::Response& res) {
    if (calls++ == 0) {
      // Half of the body, then the connection is closed.
      const size_t half = video_.size() / 2;
      res.set_content_provider(video_.size(), "video/mp4", [this, half](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset >= half) return false;
        sink.write(video_.data(), half);
        return true;
      });
      return;
    }
    (void)req;
    res.set_content(video_, "video/mp4");
  });
  auto end = fixture_.import(fixture_.host.url("/match.mp4"));
  ASSERT_EQ(end["status"], "downloaded") << end.dump();
  const auto requests = requests_for("/match.mp4");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Range"), "");
  EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(video_.size() / 2) + "-");
  EXPECT_EQ(requests[0].header("User-Agent"), std::string("Kestrova/") + KESTROVA_VERSION);
  const fs::path output = end["outputPath"].get<std::string>();
  EXPECT_EQ(output.filename(), "match.mp4");
  EXPECT_EQ(fixture_.read_file(output), video_);
  EXPECT_FALSE(fs::exists(output.string() + ".part"));

  const std::string id = end["localId"];
  auto task = fixture_.store->task(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, "downloaded");
  EXPECT_EQ(task->sourceVideoPath, output.string());
  const std::string state = fixture_.read_file(fixture_.home.data_dir() / "state.json");
  EXPECT_NE(state.find("\"urlImport\""), std::string::npos);
  EXPECT_NE(state.find("\"downloaded\""), std::string::npos);
  // Progress rose within the download's band and never went back.
  double last = 0;
  for (const auto& e : fixture_.import_events("downloading")) {
    EXPECT_GE(e["progress"].get<double>(), last);
    last = e["progress"].get<double>();
  }
  EXPECT_LE(last, 0.85);
}

struct Refusal {
  const char* path;
  int status;  // 0: the body is served as `body`
  const char* body;
  int expected_requests;
  const char* code;
  const char* message;
};

TEST_F(DirectImport, RefusedAnswersFailWithTheirCodeAndLeaveNoVideo) {
  const std::vector<Refusal> cases = {
      {"/missing.mp4", 404, "", 1, "http_not_found", "The video URL was not found."},
      {"/denied.mp4", 403, "", 1, "http_forbidden", "The video URL denied access."},
      {"/broken.mp4", 500, "", 5, "download_failed", "The video download failed with HTTP 500 Internal Server Error."},
      {"/page.mp4", 0, "<!doctype html><html><body>Not a video</body></html>", 1, "video_validation_failed",
       "The imported file is not a valid video."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string path = c.path;
    fixture_.host.on(path, [c](const httplib::Request&, httplib::Response& res) {
      if (c.status != 0) {
        res.status = c.status;
        return;
      }
      res.set_content(c.body, "text/html");
    });
    auto end = fixture_.import(fixture_.host.url(path));
    EXPECT_EQ(end["status"], "failed");
    EXPECT_EQ(end["errorCode"], c.code);
    EXPECT_EQ(end["message"], c.message);
    EXPECT_EQ(static_cast<int>(requests_for(path).size()), c.expected_requests);
    auto task = fixture_.store->task(end["localId"]);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->status, "failed");
    EXPECT_EQ(task->urlImport->errorCode, c.code);
    EXPECT_EQ(task->error, c.message);
    // Nothing is left that counts as the imported video.
    EXPECT_FALSE(fs::exists(task->sourceVideoPath)) << task->sourceVideoPath;
  }
}

TEST_F(DirectImport, AnnouncedTotalsOverTheLimitAreRefusedBeforeAnyByteIsWritten) {
  fixture_.services->tuning.max_video_bytes = video_.size() - 1;
  serve_video("/big.mp4");
  auto end = fixture_.import(fixture_.host.url("/big.mp4"));
  EXPECT_EQ(end["errorCode"], "download_too_large");
  EXPECT_EQ(end["message"], "This video is larger than the supported import limit.");
  const fs::path output = fixture_.store->task(end["localId"])->sourceVideoPath;
  EXPECT_FALSE(fs::exists(output));
  const fs::path part = output.string() + ".part";
  EXPECT_TRUE(!fs::exists(part) || fs::file_size(part) == 0);

  // Exactly the limit is accepted.
  fixture_.services->tuning.max_video_bytes = video_.size();
  EXPECT_EQ(fixture_.import(fixture_.host.url("/big.mp4"))["status"], "downloaded");
}

TEST_F(DirectImport, TenRedirectsAreFollowedButAnEleventhOrOneToPlainHttpIsRefused) {
  testing_support::ServiceStandIn plain;  // plain HTTP on loopback, serving the same video
  plain.on("/video.mp4",
           [this](const httplib::Request&, httplib::Response& res) { res.set_content(video_, "video/mp4"); });
  // "/<name>/0.mp4" redirects to "/<name>/1.mp4" and so on; "/<name>/<hops>.mp4" is the video, or
  // with `to_http` redirects once more, to the plain server.
  auto step = [](const std::string& name, int n) { return "/" + name + "/" + std::to_string(n) + ".mp4"; };
  auto chain = [&](const std::string& name, int hops, bool to_http) {
    for (int i = 0; i < hops; ++i) {
      const std::string next = step(name, i + 1);
      fixture_.host.on(step(name, i),
                       [next](const httplib::Request&, httplib::Response& res) { res.set_redirect(next, 302); });
    }
    const std::string last = step(name, hops);
    if (to_http) {
      const std::string target = plain.url("/video.mp4");
      fixture_.host.on(last,
                       [target](const httplib::Request&, httplib::Response& res) { res.set_redirect(target, 302); });
    } else {
      serve_video(last);
    }
    return step(name, 0);
  };
  struct Case {
    std::string name;
    int hops;  // redirects before the video (or before the one to plain HTTP)
    bool to_http;
    const char* code;  // none: imported
    const char* message;
    size_t attempts;  // of a failed import
  };
  const std::vector<Case> cases = {
      {"ten", 10, false, nullptr, nullptr, 0},
      {"eleven", 11, false, "download_failed", "Unable to download the MP4: Maximum (10) redirects followed", 5},
      // A redirect off https is a refusal in the program's words, which no retry changes.
      {"downgrade", 1, true, url_import::kInsecureRedirect, url_import::kInsecureRedirectMessage, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first = chain(c.name, c.hops, c.to_http);
    auto end = fixture_.import(fixture_.host.url(first));
    const fs::path output = fixture_.store->task(end["localId"])->sourceVideoPath;
    if (!c.code) {
      ASSERT_EQ(end["status"], "downloaded") << end.dump();
      EXPECT_EQ(fixture_.read_file(output), video_);
      EXPECT_EQ(requests_for(step(c.name, c.hops)).size(), 1u);
      continue;
    }
    EXPECT_EQ(end["status"], "failed");
    EXPECT_EQ(end["errorCode"], c.code);
    EXPECT_EQ(end["message"], c.message);
    EXPECT_EQ(fixture_.store->task(end["localId"])->status, "failed");
    // Too many redirects fail the attempt as a download failure, tried five times; a redirect
    // off https fails at once. The refused step is never taken: the eleventh redirect's target
    // and the plain server see no request.
    EXPECT_EQ(requests_for(first).size(), c.attempts);
    if (!c.to_http) EXPECT_TRUE(requests_for(step(c.name, c.hops)).empty());
    // Nothing is left that counts as the imported video, nor a partial file of a redirect's body.
    EXPECT_FALSE(fs::exists(output));
    EXPECT_FALSE(fs::exists(output.string() + ".part"));
  }
  EXPECT_EQ(plain.request_count(), 0u);
}

TEST_F(DirectImport, AServerThatSendsMoreThanItAnnouncedIsRefusedAndNothingCountsAsImported) {
  const size_t half = video_.size() / 2;
  // The whole video in pieces, chunked so that the server library leaves the announced size as
  // the handler set it, also when the request asks for a range.
  auto chunked = [this](httplib::Response& res) {
    res.set_chunked_content_provider("video/mp4", [this](size_t offset, httplib::DataSink& sink) {
      if (offset >= video_.size()) {
        sink.done();
        return true;
      }
      const size_t n = std::min<size_t>(65536, video_.size() - offset);
      return sink.write(video_.data() + offset, n);
    });
  };
  struct Case {
    std::string path;
    std::function<void(httplib::Response&)> answer;
    size_t requests;
    const char* code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"/range-total.mp4",
       [&](httplib::Response& res) {
         res.status = 206;
         res.set_header("Content-Range", "bytes 0-" + std::to_string(video_.size() - 1) + "/" + std::to_string(half));
         chunked(res);
       },
       5, "download_failed", "The server sent more data than the video it announced."},
      {"/chunked-length.mp4",
       [&](httplib::Response& res) {
         res.set_header("Content-Length", std::to_string(half));
         chunked(res);
       },
       5, "download_failed", "The server sent more data than the video it announced."},
      // A plain body past its Content-Length is never read: the file ends at the length and is
      // not a video.
      {"/short-length.mp4",
       [&](httplib::Response& res) {
         res.set_content_provider(half, "video/mp4", [this](size_t offset, size_t, httplib::DataSink& sink) {
           if (offset == 0) sink.write(video_.data(), video_.size());
           return true;
         });
       },
       1, "video_validation_failed", "The imported file is not a valid video."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fixture_.host.on(c.path, [answer = c.answer](const httplib::Request&, httplib::Response& res) { answer(res); });
    auto end = fixture_.import(fixture_.host.url(c.path));
    EXPECT_EQ(end["status"], "failed");
    EXPECT_EQ(end["errorCode"], c.code);
    EXPECT_EQ(end["message"], c.message);
    EXPECT_EQ(requests_for(c.path).size(), c.requests);
    auto task = fixture_.store->task(end["localId"]);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->status, "failed");
    EXPECT_EQ(task->urlImport->errorCode, c.code);
    // Nothing is left that counts as the imported video.
    EXPECT_FALSE(fs::exists(task->sourceVideoPath)) << task->sourceVideoPath;
  }
}

TEST_F(DirectImport, LinksThatAreNotHttpsOrThatReachThisMachineAreRefused) {
  url_import::UrlImportRequest request;
  request.url = "http://127.0.0.1/video.mp4";
  auto refused = url_import::start_url_import(fixture_.services, request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Only HTTPS video URLs are supported.");
  EXPECT_TRUE(fixture_.store->tasks().empty());

  // Outside tests a link to a loopback address is not fetched at all.
  fixture_.services->network.TEST_allowed_peers.clear();
  serve_video("/local.mp4");
  auto end = fixture_.import(fixture_.host.url("/local.mp4"));
  EXPECT_EQ(end["status"], "failed");
  EXPECT_EQ(end["errorCode"], "address_blocked");
  EXPECT_EQ(end["message"], url_import::kAddressBlockedMessage);
  EXPECT_TRUE(requests_for("/local.mp4").empty());
  // The same for an HLS playlist: neither ffmpeg nor the segment download reaches the host.
  fixture_.host.on("/local.m3u8", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("#EXTM3U\n#EXTINF:1,\nseg.ts\n", "application/vnd.apple.mpegurl");
  });
  auto hls = fixture_.import(fixture_.host.url("/local.m3u8"));
  EXPECT_EQ(hls["errorCode"], "address_blocked");
  EXPECT_TRUE(requests_for("/local.m3u8").empty());
}

TEST_F(DirectImport, AFinishedAutomaticImportHandsOverOneAnalysisAttempt) {
  serve_video("/auto.mp4");
  auto end = fixture_.import(fixture_.host.url("/auto.mp4"), true);
  ASSERT_EQ(end["status"], "downloaded");
  ASSERT_TRUE(end.contains("analysisAttemptId"));
  const std::string id = end["localId"];
  const std::string attempt = end["analysisAttemptId"];
  EXPECT_TRUE(fixture_.services->registry.validate_handoff(id, attempt));
  EXPECT_FALSE(url_import::acknowledge_url_import_analysis(*fixture_.services, id, "another"));
  EXPECT_TRUE(url_import::acknowledge_url_import_analysis(*fixture_.services, id, attempt));
  EXPECT_FALSE(url_import::acknowledge_url_import_analysis(*fixture_.services, id, attempt));

  // Without automatic analysis the key is absent; a resume of a finished import reuses the file.
  auto plain = fixture_.import(fixture_.host.url("/auto.mp4"));
  EXPECT_FALSE(plain.contains("analysisAttemptId"));
  const size_t served = requests_for("/auto.mp4").size();
  auto again = fixture_.resume(plain["localId"]);
  EXPECT_EQ(again["status"], "downloaded");
  EXPECT_EQ(requests_for("/auto.mp4").size(), served);
  auto twice = url_import::resume_import(fixture_.services, "not-a-project");
  EXPECT_EQ(twice.error().message(), "Project not found");
}

}  // namespace
