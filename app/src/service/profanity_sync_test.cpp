#include "service/profanity_sync.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include "common/crypto/sha256.hpp"
#include "common/crypto/uuid.hpp"
#include "service/http_client.hpp"
#include "state/task_store.hpp"
#include "testing/text_files.hpp"
#include "testing/service_stand_in.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::ServiceStandIn;

using testing_support::read_text;

const std::string kServiceList = R"({"version":"svc-1","language":"en","words":["darn"]})";
const std::string kOtherList = R"({"version":"svc-2","language":"en","words":["heck"]})";

class ProfanitySyncTest : public ::testing::Test {
 protected:
  ProfanitySyncTest() : files_(true), clients_(service::ClientOptions{files_.ca_file()}) {}

  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kestrova-profanity-" + common::crypto::uuid_v4());
    work_ = root_ / "work";
    fs::create_directories(work_);
    files_.on("/list.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(list_body_, "application/json");
    });
    answer_config(R"({"language":"en","downloadUrl":")" + files_.url("/list.json") + R"(","version":"x"})");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void answer_config(std::string body, int status = 200) {
    service_.on("/v1/kestrova/content-control/profanity-list", [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  std::expected<std::string, common::Error> sync(const std::string& service_url, const fs::path& work) {
    state::AppConfig config;
    config.proxyMode = "none";
    return service::sync_profanity_list(clients_, config, work, {service_url, root_ / "data"});
  }
  std::expected<std::string, common::Error> sync() { return sync(service_.url(), work_); }
  std::string offline() const { return "http://127.0.0.1:" + std::to_string(testing_support::dead_port()); }
  fs::path cache_for(const std::string& service_url) const {
    return root_ / "data" / "content-control" / "profanity" / common::crypto::sha256_hex(service_url) / "en.json";
  }

  ServiceStandIn service_;
  ServiceStandIn files_;  // the download host, over TLS
  service::HttpClients clients_;
  std::string list_body_ = kServiceList;
  fs::path root_, work_;
};

TEST_F(ProfanitySyncTest, TheBuiltInListIsAValidEnglishList) {
  auto list = service::parse_profanity_list(service::bundled_profanity_list());
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->version, "2026-11-20.3");
  EXPECT_EQ(list->language, "en");
  EXPECT_EQ(list->words.size(), 69u);
  EXPECT_TRUE(std::is_sorted(list->words.begin(), list->words.end()));
  EXPECT_EQ(service::bundled_profanity_list().size(), 1070u);
  EXPECT_TRUE(service::bundled_profanity_list().ends_with("]\n}\n"));

  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {R"({"version":"1","language":"de","words":[]})", "profanity list language must be English"},
      {R"({"version":"1","words":[]})", "missing field `language` at line 1 column 26"},
      {R"({"version":"1","language":"en","words":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 41"},
      {R"({"version":"1","version":"2","language":"en","words":[]})", "duplicate field `version` at line 1 column 24"},
  };
  for (const auto& c : cases) EXPECT_EQ(service::parse_profanity_list(c.text).error().message(), c.error) << c.text;
}

TEST_F(ProfanitySyncTest, DownloadsTheCurrentListAndKeepsItForOfflineRuns) {
  auto source = sync();
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(*source, "downloaded");
  EXPECT_EQ(read_text(work_ / "profanity-list.json"), kServiceList);
  EXPECT_EQ(read_text(cache_for(service_.url())), kServiceList);
  auto asked = service_.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, "language=en");
  EXPECT_EQ(asked[0].header("Authorization"), "");

  // Offline, a new project of the same service gets the cached list.
  fs::path second = root_ / "second";
  fs::create_directories(second);
  answer_config("", 503);
  EXPECT_EQ(sync(service_.url(), second).value(), "cached");
  EXPECT_EQ(read_text(second / "profanity-list.json"), kServiceList);
  fs::path third = root_ / "third";
  EXPECT_EQ(sync(offline(), third).value(), "bundled") << "another service environment has its own cache";
}

TEST_F(ProfanitySyncTest, FallsBackToTheProjectListThenTheBuiltInOne) {
  EXPECT_EQ(sync(offline(), work_).value(), "bundled");
  EXPECT_EQ(read_text(work_ / "profanity-list.json"), service::bundled_profanity_list());
  std::ofstream(work_ / "profanity-list.json") << kOtherList;
  EXPECT_EQ(sync(offline(), work_).value(), "project");
  EXPECT_EQ(read_text(work_ / "profanity-list.json"), kOtherList);
}

TEST_F(ProfanitySyncTest, AnswersThatCannotBeTrustedAreNotUsed) {
  ASSERT_EQ(sync().value(), "downloaded");  // fills the cache with the service list
  std::ofstream(work_ / "profanity-list.json") << kOtherList;
  struct Case {
    std::string config;
    int status;
    std::string list;
    size_t downloads;  // requests the download host sees
  };
  const Case cases[] = {
      {R"({"language":"de","downloadUrl":")" + files_.url("/list.json") + "\"}", 200, kServiceList, 0},
      {R"({"language":"en","downloadUrl":"http://127.0.0.1:1/list.json"})", 200, kServiceList, 0},
      {R"({"language":"en"})", 200, kServiceList, 0},
      {"<html>not json</html>", 200, kServiceList, 0},
      {"{}", 500, kServiceList, 0},
      {R"({"language":"en","downloadUrl":")" + files_.url("/list.json") + "\"}", 200, "{\"words\":", 1},
  };
  for (const auto& c : cases) {
    answer_config(c.config, c.status);
    list_body_ = c.list;
    const size_t before = files_.request_count();
    auto source = sync();
    ASSERT_TRUE(source) << c.config;
    EXPECT_EQ(*source, "cached") << c.config;
    EXPECT_EQ(files_.request_count() - before, c.downloads) << c.config;
    EXPECT_EQ(read_text(cache_for(service_.url())), kServiceList) << "a bad download is never cached";
    EXPECT_EQ(read_text(work_ / "profanity-list.json"), kServiceList);
  }
}

TEST_F(ProfanitySyncTest, AnUnwritableProjectFolderFailsTheSync) {
  std::ofstream(root_ / "plain-file") << "x";
  auto failed = sync(service_.url(), root_ / "plain-file" / "work");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Failed to save the profanity filter list for this project: "))
      << failed.error();
}

}  // namespace
