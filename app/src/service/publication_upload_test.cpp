#include "service/publication_upload.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>

#include "common/crypto/sha256.hpp"
#include "common/crypto/uuid.hpp"
#include "service/http_client.hpp"
#include "testing/service_stand_in.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::ServiceStandIn;

class PublicationUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kestrova-publish-" + common::crypto::uuid_v4());
    data_ = root_ / "data";
    fs::create_directories(data_ / "rendered-clips" / "task-1" / "clip-001");
    master_ = data_ / "rendered-clips" / "task-1" / "clip-001" / "master.mp4";
    std::ofstream(master_, std::ios::binary) << master_bytes_;
    service_.on("/upload", [this](const httplib::Request&, httplib::Response& res) {
      int n = answered_++;
      res.status = n < static_cast<int>(statuses_.size()) ? statuses_[n] : 200;
    });
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::expected<void, common::Error> upload(const std::string& path, const std::string& url,
                                            const std::string& method = "PUT") {
    service::SignedUpload u{path, url, method, {{"x-amz-meta-clip", "clip-001"}, {"Content-Type", "video/mp4"}}};
    return service::upload_file_to_signed_url(clients_, data_, "none", u, {std::chrono::milliseconds(50)});
  }

  ServiceStandIn service_;
  service::HttpClients clients_;
  fs::path root_, data_, master_;
  std::string master_bytes_ = std::string(300000, 'v') + "end";
  std::vector<int> statuses_;
  std::atomic<int> answered_{0};
};

TEST_F(PublicationUploadTest, OnlyRenderedMastersAreHashedOrSent) {
  fs::create_directories(data_ / "rendered-clips-x");
  std::ofstream(data_ / "rendered-clips-x" / "master.mp4") << "sibling";
  std::ofstream(root_ / "outside.mp4") << "outside";
  fs::create_symlink(root_ / "outside.mp4", data_ / "rendered-clips" / "link-out.mp4");
  fs::create_symlink(master_, root_ / "link-in.mp4");
  std::ofstream(data_ / "rendered-clips" / "empty.mp4");

  struct Case {
    fs::path path;
    bool accepted;
  };
  const Case cases[] = {
      {master_, true},
      {root_ / "link-in.mp4", true},  // a link elsewhere that points into the folder
      {data_ / "rendered-clips" / "task-1" / ".." / "task-1" / "clip-001" / "master.mp4", true},
      {data_ / "rendered-clips-x" / "master.mp4", false},  // a sibling folder sharing the name's start
      {data_ / "rendered-clips" / "link-out.mp4", false},
      {root_ / "outside.mp4", false},
      {data_ / "rendered-clips", false},  // the folder itself
  };
  for (const auto& c : cases) {
    auto hash = service::compute_file_sha256(data_, c.path.string());
    if (c.accepted) {
      EXPECT_EQ(hash ? *hash : hash.error().message(), common::crypto::sha256_hex(master_bytes_)) << c.path;
    } else {
      EXPECT_EQ(hash.error().message(), "Only Kestrova rendered masters can be hashed for publishing") << c.path;
      EXPECT_EQ(upload(c.path.string(), service_.url("/upload")).error().message(),
                "Only Kestrova rendered masters can be uploaded for publishing")
          << c.path;
    }
  }
  EXPECT_EQ(service::compute_file_sha256(data_, (data_ / "rendered-clips" / "empty.mp4").string()).value(),
            common::crypto::sha256_hex(""));
  EXPECT_EQ(upload((data_ / "rendered-clips" / "empty.mp4").string(), service_.url("/upload")).error().message(),
            "Publication video is empty; cannot upload");
  EXPECT_TRUE(service::compute_file_sha256(data_, (root_ / "missing.mp4").string())
                  .error()
                  .message()
                  .starts_with("Failed to resolve publication video: "));
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(PublicationUploadTest, RefusesBadTargetsBeforeAnyNetworkAccess) {
  struct Case {
    std::string url, method, error;
  };
  const Case cases[] = {
      {"ftp://host/x", "PUT", "Signed uploads require an http(s) URL"},
      {"http://192.168.1.2/upload", "PUT", "Release builds require HTTPS for publication uploads"},
      {"http://[::1]:9/upload", "PUT", "Release builds require HTTPS for publication uploads"},
      {"not a url", "PUT", "Invalid signed upload URL: "},
      {service_.url("/upload"), "PU T", "Invalid signed upload method: invalid HTTP method"},
      {service_.url("/upload"), "", "Invalid signed upload method: invalid HTTP method"},
  };
  for (const auto& c : cases) {
    auto done = upload(master_.string(), c.url, c.method);
    ASSERT_FALSE(done) << c.url;
    EXPECT_TRUE(done.error().message().starts_with(c.error)) << c.url << ": " << done.error();
  }
  service::SignedUpload injected{master_.string(), service_.url("/upload"), "PUT", {{"X-A", "1\r\nX-B: 2"}}};
  EXPECT_EQ(service::upload_file_to_signed_url(clients_, data_, "none", injected).error().message(),
            "Invalid signed upload header: X-A");
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(PublicationUploadTest, RetriesTransientStatusesAndStreamsTheFileEachTime) {
  statuses_ = {503, 503, 200};
  ASSERT_TRUE(upload(master_.string(), "  " + service_.url("/upload") + " "));
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.body, master_bytes_);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(master_bytes_.size()));
    EXPECT_EQ(r.header("x-amz-meta-clip"), "clip-001");
    EXPECT_EQ(r.header("Content-Type"), "video/mp4");
  }
}

TEST_F(PublicationUploadTest, EndsOnARefusalOrAfterThreeAttempts) {
  struct Case {
    std::vector<int> statuses;
    std::string method;
    size_t attempts;
    std::string error;
  };
  const Case cases[] = {
      {{403},
       "PUT",
       1,
       "Failed to upload publication video (HTTP 403): The upload authorization was rejected. Kestrova will request "
       "a new upload link before retrying."},
      {{413}, "POST", 1, "Failed to upload publication video (HTTP 413): The rendered video is too large to upload."},
      {{408, 408, 408},
       "PUT",
       3,
       "Failed to upload publication video (HTTP 408): The upload service rejected the request."},
      {{500, 429, 429},
       "PUT",
       3,
       "Failed to upload publication video (HTTP 429): The upload service is busy. Try again shortly."},
  };
  for (const auto& c : cases) {
    statuses_ = c.statuses;
    answered_ = 0;
    const size_t before = service_.request_count();
    EXPECT_EQ(upload(master_.string(), service_.url("/upload"), c.method).error().message(), c.error);
    EXPECT_EQ(service_.request_count() - before, c.attempts) << c.error;
    EXPECT_EQ(service_.requests().back().method, c.method);
  }
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing_support::dead_port()) + "/upload";
  EXPECT_EQ(upload(master_.string(), nowhere).error().message(),
            "Failed to upload publication video after 3 attempts: Kestrova could not connect to the upload service. "
            "Check your connection and try again.");
}

TEST(PublicationPaths, ComparesWholeComponents) {
  EXPECT_TRUE(service::is_inside("/d/rendered-clips/a/m.mp4", "/d/rendered-clips"));
  EXPECT_TRUE(service::is_inside("/d/rendered-clips/m.mp4", "/d/rendered-clips/"));
  EXPECT_FALSE(service::is_inside("/d/rendered-clips-x/m.mp4", "/d/rendered-clips"));
  EXPECT_FALSE(service::is_inside("/d/rendered-clips", "/d/rendered-clips"));
  EXPECT_FALSE(service::is_inside("/d", "/d/rendered-clips"));
}

}  // namespace
