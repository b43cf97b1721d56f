#include "service/update_check.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/log/logger.hpp"
#include "common/threads/async_runtime.hpp"
#include "common/files/installation.hpp"
#include "common/crypto/uuid.hpp"
#include "testing/own_namespace.hpp"
#include "service/http_client.hpp"
#include "testing/runtime_env.hpp"
#include "testing/service_stand_in.hpp"

namespace {

using testing_support::ServiceStandIn;
using Json = nlohmann::ordered_json;

const service::UpdateServiceOptions kLoopback{.allow_loopback_http = true};

class UpdateCheckTest : public ::testing::Test {
 protected:
  // The stand-in answers the check with `status` and `body`.
  void answer_check(int status, std::string body, std::string type = "application/json") {
    service_.on("/updates/check", [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
  }
  std::expected<Json, common::Error> check(const std::string& server_url,
                                           const service::UpdateServiceOptions& options = kLoopback) {
    service::UpdateCheckRequest request{server_url,   "install-1", "2.2.9",     "linux-x64",
                                        std::nullopt, "de-DE",     std::nullopt};
    return executor_
        .spawn([&](common::threads::JobContext& ctx) {
          return service::check_client_update(ctx, clients_, std::nullopt, request, options);
        })
        .join()
        .value();
  }
  std::expected<void, common::Error> report(const service::UpdateReportRequest& request) {
    return executor_
        .spawn([&](common::threads::JobContext& ctx) {
          return service::report_client_update(ctx, clients_, std::string("none"), request, kLoopback);
        })
        .join()
        .value();
  }

  ServiceStandIn service_;
  common::threads::Executor executor_;
  service::HttpClients clients_;
};

TEST_F(UpdateCheckTest, PostsTheCheckToTheNormalisedAddressAndPassesTheAnswerThrough) {
  answer_check(200, R"({"status":"update_available","version":"2.3.0","force":"true","downloadUrl":"  ","x":[1]})");
  // No stored configuration: proxy mode none, so a dead proxy in the environment is not used.
  testing_support::ScopedEnv proxy("http_proxy", "http://127.0.0.1:" + std::to_string(testing_support::dead_port()));
  auto answer = check("  " + service_.url("/") + "  ");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(),
            R"({"downloadUrl":"  ","force":"true","status":"update_available","version":"2.3.0","x":[1]})")
      << "the whole document, members in key order";
  EXPECT_EQ(service::describe_update_answer(200, *answer),
            "check_client_update ok http=200 decision=update_available target_version=2.3.0 force=false "
            "has_download_url=false has_sha256=false");
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/updates/check");
  EXPECT_EQ(requests[0].header("Authorization"), "") << "the check carries no authentication";
  EXPECT_EQ(requests[0].body,
            R"({"channel":"stable","currentVersion":"2.2.9","installId":"install-1","locale":"de-DE",)"
            R"("platform":"linux-x64","region":null,"userId":null})");
}

// The exchange and its failures go to the log the options hand down, which no one installed.
TEST_F(UpdateCheckTest, TheExchangeIsLoggedToTheSinkTheOptionsHandDown) {
  testing_support::ScratchDataHome home;
  auto handed = common::log::SessionLog::open(home.root() / "logs", {});
  ASSERT_TRUE(handed);
  service::UpdateServiceOptions options = kLoopback;
  options.log = common::log::LogSink(handed);
  answer_check(200, R"({"status":"latest"})");
  ASSERT_TRUE(check(service_.url(), options));
  answer_check(503, "later");
  ASSERT_FALSE(check(service_.url(), options));

  std::ifstream in(handed->path());
  std::stringstream text;
  text << in.rdbuf();
  for (const char* line : {"[info] [update] check_client_update start platform=linux-x64 current_version=2.2.9",
                           "[info] [update] check_client_update ok http=200 decision=latest",
                           "[error] [update] check_client_update http error | Update check failed: 503 later"})
    EXPECT_NE(text.str().find(line), std::string::npos) << line << " in\n" << text.str();
}

TEST_F(UpdateCheckTest, AnswersThatAreNotSuccessOrNotJsonGetClearErrors) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {200, "{}", ""},
      {202, R"({"status":"none"})", ""},  // any 2xx (a 204 carries no body on the wire)
      {200, "", "EOF while parsing a value at line 1 column 0"},
      {200, "<html>gateway</html>", "expected value at line 1 column 1"},
      {200, "{\"status\":", "EOF while parsing a value at line 1 column 10"},
      {404, "missing", "Update check failed: 404 missing"},
      {503, "later", "Update check failed: 503 later"},
  };
  for (const auto& c : cases) {
    answer_check(c.status, c.body);
    auto answer = check(service_.url());
    if (c.error.empty()) {
      EXPECT_TRUE(answer) << c.status << " " << c.body << ": " << answer.error();
    } else {
      ASSERT_FALSE(answer) << c.status << " " << c.body;
      EXPECT_EQ(answer.error().message(), c.error);
    }
  }
  EXPECT_EQ(service::describe_update_answer(200, Json::object()),
            "check_client_update ok http=200 decision=<missing> target_version= force=false has_download_url=false "
            "has_sha256=false");
}

// The Debian package's installation (a folder this user cannot replace) is offered no download:
// the page learns from the answer that the system's package manager brings the update.
TEST_F(UpdateCheckTest, AnInstallationThePackageManagerKeepsIsOfferedNoDownload) {
  using testing_support::Rerun;
  const auto here = testing_support::where_folders_can_be_read_only();
  if (here.outcome == Rerun::Skipped) GTEST_SKIP() << here.detail;
  if (here.outcome == Rerun::Failed) FAIL() << here.detail;
  if (here.outcome == Rerun::Passed) return;
  answer_check(200, R"({"status":"update_available","version":"2.3.0","downloadUrl":"https://d.example/k.kpkg",)"
                    R"("sha256":"aa","sizeBytes":5,"releaseNotes":"Faster"})");
  const std::filesystem::path opt =
      std::filesystem::temp_directory_path() / ("kestrova-opt-" + common::crypto::uuid_v4());
  std::filesystem::create_directories(opt / "kestrova");
  auto options = kLoopback;
  options.installation = opt / "kestrova";

  auto writable = check(service_.url("/"), options);
  ASSERT_TRUE(writable) << writable.error();
  EXPECT_EQ(writable->value("downloadUrl", ""), "https://d.example/k.kpkg") << "a folder the user owns";

  ASSERT_TRUE(testing_support::make_read_only(opt));
  auto managed = check(service_.url("/"), options);
  testing_support::restore_writes(opt);
  std::filesystem::remove_all(opt);
  ASSERT_TRUE(managed) << managed.error();
  EXPECT_EQ(managed->dump(),
            R"({"releaseNotes":"Faster","status":"update_available","version":"2.3.0","packageManaged":true,)"
            R"("packageManagedMessage":")" +
                std::string(common::files::kUpdatedByPackageManager) + R"("})");
}

TEST_F(UpdateCheckTest, OnlyHttpsReachesTheUpdateService) {
  answer_check(200, "{}");
  EXPECT_EQ(check(service_.url(), {}).error().message(), "Update checks require an HTTPS service address")
      << "plain http to loopback needs the test allowance";
  EXPECT_EQ(check("http://192.168.1.20:8000").error().message(), "Update checks require an HTTPS service address");
  EXPECT_EQ(check("updates.kestrova.example").error().message(), "Update checks require an HTTPS service address");
  EXPECT_EQ(service_.request_count(), 0u);
  EXPECT_EQ(service::update_service_address(" https://svc.example/ ", "/updates/check", {}).value(),
            "https://svc.example/updates/check");
}

TEST_F(UpdateCheckTest, ReportsSendEveryArgumentAndFailOnAnErrorStatus) {
  int status = 201;
  service_.on("/updates/report", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content("body text", "text/plain");
  });
  service::UpdateReportRequest request{
      service_.url(), "", "linux-x64", "install_started", std::nullopt, "2.2.9", "2.3.0", std::nullopt, ""};
  EXPECT_TRUE(report(request));
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            R"({"channel":"stable","currentVersion":"2.2.9","eventType":"install_started","installId":"",)"
            R"("message":"","platform":"linux-x64","status":null,"targetVersion":"2.3.0","userId":null})");
  status = 500;
  EXPECT_EQ(report(request).error().message(), "Failed to report update event: 500 body text");
}

TEST(UpdateAnswer, ReadsAnyJsonDocument) {
  EXPECT_EQ(service::read_update_answer(" [1, \"a\"] ").value().dump(), R"([1,"a"])");
  EXPECT_EQ(service::describe_update_answer(200, Json::array()),
            "check_client_update ok http=200 decision=<missing> target_version= force=false has_download_url=false "
            "has_sha256=false");
  auto full =
      service::read_update_answer(R"({"status":"x","force":true,"downloadUrl":"https://d","sha256":"ab","version":7})");
  ASSERT_TRUE(full);
  EXPECT_EQ(service::describe_update_answer(200, *full),
            "check_client_update ok http=200 decision=x target_version= force=true has_download_url=true "
            "has_sha256=true");
}

}  // namespace
