// The service client's commands through the command table: arguments bind, answers and
// failures reach the page.
#include "shell/commands/service_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <httplib.h>

#include "desktop/headless_backend.hpp"
#include "service/http_client.hpp"
#include "state/task_store.hpp"
#include "testing/command_calls.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/runtime_env.hpp"
#include "testing/service_stand_in.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

using testing_support::Answer;

struct Commands {
  testing_support::ScratchDataHome home;
  std::shared_ptr<desktop::Services> services = std::make_shared<desktop::Services>();
  std::shared_ptr<desktop::HeadlessBackend> backend = std::make_shared<desktop::HeadlessBackend>(services);
  shell::commands::Dispatcher dispatcher{std::make_shared<common::threads::Executor>()};
  std::shared_ptr<testing_support::MemoryCredentialStore> keyring =
      std::make_shared<testing_support::MemoryCredentialStore>();
  std::shared_ptr<state::TaskStore> store;
  std::shared_ptr<service::Bridge> tokens = std::make_shared<service::Bridge>();

  explicit Commands(service::ClientOptions options = {}) {
    std::filesystem::create_directories(home.data_dir());
    store = state::TaskStore::open(home.data_dir() / "state.json", {keyring, {}});
    shell::commands::register_service_commands(
        dispatcher, {store, std::make_shared<service::HttpClients>(options), tokens, home.paths()});
  }

  Answer call(const std::string& name, json args = json::object()) {
    return testing_support::call_command(dispatcher, backend, name, std::move(args));
  }
};

TEST(ServiceCommands, SettingsRoundTripThroughTheTable) {
  Commands c;
  EXPECT_EQ(c.call("load_config").value, nullptr) << "nothing stored yet";
  auto saved = c.call("save_config", {{"serverUrl", " http://192.168.1.5:8000/ "},
                                      {"candidateStrategy", "auto"},
                                      {"providerApiKey", " sk-1 "},
                                      {"localNotifications", {{"shortsReady", true}}},
                                      {"productionDefaults", nullptr}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ(saved.value["serverUrl"], state::builtin_service_url());
  EXPECT_EQ(saved.value["providerApiKey"], "sk-1") << "the settings screen sees the key";
  EXPECT_EQ(saved.value["localNotifications"]["shortsReady"], true);
  auto loaded = c.call("load_config");
  ASSERT_TRUE(loaded.ok);
  EXPECT_EQ(loaded.value, saved.value);

  auto bad = c.call("save_config", {{"serverUrl", ""}, {"candidateStrategy", "auto"}, {"localNotifications", 3}});
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.value.get<std::string>().starts_with("invalid args `localNotifications` for command `save_config`"))
      << bad.value.dump();
  auto missing = c.call("save_config", {{"serverUrl", ""}});
  EXPECT_EQ(missing.value,
            "invalid args `candidateStrategy` for command `save_config`: command save_config missing required key "
            "candidateStrategy");
  EXPECT_EQ(c.call("dev_reset_auth").value, "dev_reset_auth is only available in development builds");
  EXPECT_EQ(c.call("open_external_url", {{"url", "file:///etc/passwd"}}).value,
            "Only http(s) URLs and the Kestrova contact email can be opened externally");
}

TEST(ServiceCommands, TokenAnswersAndUpdateCommandsBind) {
  Commands c;
  EXPECT_EQ(c.call("provide_access_token", {{"requestId", "  "}}).value, "request_id is required");
  auto unknown = c.call("provide_access_token", {{"requestId", "x"}, {"accessToken", nullptr}});
  EXPECT_TRUE(unknown.ok);
  EXPECT_EQ(unknown.value, nullptr);

  // The program's own commands reach the update service over https only.
  auto check = c.call("check_client_update", {{"serverUrl", "http://127.0.0.1:9"},
                                              {"installId", "i"},
                                              {"currentVersion", "2.2.9"},
                                              {"platform", "linux-x64"}});
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(check.value, "Update checks require an HTTPS service address");
  auto report = c.call("report_client_update", {{"serverUrl", "https://127.0.0.1:9"}, {"installId", "i"}});
  EXPECT_EQ(report.value,
            "invalid args `platform` for command `report_client_update`: command report_client_update missing "
            "required key platform");
  EXPECT_EQ(c.call("get_update_helper_state").value, (ordered_json{{"state", "idle"}}));
  EXPECT_EQ(c.call("restart_for_update").ok, false);
}

TEST(ServiceCommands, PublicationCommandsRunOnTheBlockingPool) {
  Commands c;
  const auto folder = c.home.data_dir() / "rendered-clips" / "t";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "master.mp4") << "abc";
  auto hash = c.call("compute_file_sha256", {{"path", (folder / "master.mp4").string()}});
  ASSERT_TRUE(hash.ok) << hash.value.dump();
  EXPECT_EQ(hash.value, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto outside = c.call("compute_file_sha256", {{"path", "/etc/hostname"}});
  EXPECT_EQ(outside.value, "Only Kestrova rendered masters can be hashed for publishing");
  auto bad_headers = c.call("upload_file_to_signed_url", {{"path", (folder / "master.mp4").string()},
                                                          {"url", "https://127.0.0.1:9/u"},
                                                          {"method", "PUT"},
                                                          {"headers", {{"X-A", 1}}}});
  EXPECT_FALSE(bad_headers.ok);
  EXPECT_TRUE(bad_headers.value.get<std::string>().starts_with("invalid args `headers`")) << bad_headers.value.dump();
  auto refused = c.call("upload_file_to_signed_url", {{"path", (folder / "master.mp4").string()},
                                                      {"url", "http://192.168.1.2/upload"},
                                                      {"method", "PUT"},
                                                      {"headers", json::object()}});
  EXPECT_EQ(refused.value, "Release builds require HTTPS for publication uploads");
}

// The whole road of an update check: the page's arguments, the stored proxy mode, https to
// the service (a loopback TLS stand-in whose certificate the clients trust), the answer back.
TEST(ServiceCommands, AnUpdateCheckReachesTheServiceOverHttps) {
  testing_support::ServiceStandIn service(true);
  service.on("/updates/check", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"up_to_date","version":"2.2.9"})", "application/json; charset=utf-8");
  });
  service.on("/updates/report", [](const httplib::Request&, httplib::Response& res) { res.status = 201; });
  Commands c(service::ClientOptions{service.ca_file()});
  auto check = c.call("check_client_update", {{"serverUrl", service.url("/")},
                                              {"installId", "install-1"},
                                              {"currentVersion", "2.2.9"},
                                              {"platform", "linux-x64"},
                                              {"userId", nullptr}});
  ASSERT_TRUE(check.ok) << check.value.dump();
  EXPECT_EQ(check.value, (ordered_json{{"status", "up_to_date"}, {"version", "2.2.9"}}));
  auto report = c.call(
      "report_client_update",
      {{"serverUrl", service.url()}, {"installId", "install-1"}, {"platform", "linux-x64"}, {"eventType", "checked"}});
  EXPECT_TRUE(report.ok) << report.value.dump();
  EXPECT_EQ(report.value, nullptr);
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/updates/check");
  EXPECT_EQ(requests[1].path, "/updates/report");
  EXPECT_EQ(json::parse(requests[0].body)["userId"], nullptr);
}

}  // namespace
