// Single instance and deep links: on the headless backend in this process, and on the GTK
// backend as separate processes (this test program again, running disabled cases) on one
// private session bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/command_permissions.hpp"
#include "common/files/atomic_file.hpp"
#include "desktop/gtk_backend.hpp"
#include "testing/scripted_backend.hpp"
#include "testing/private_desktop.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kInstanceOut = "KESTROVA_SINGLE_INSTANCE_OUT";
constexpr const char* kArgs = "KESTROVA_SINGLE_INSTANCE_ARGS";

std::shared_ptr<desktop::Services> program_services() {
  auto s = std::make_shared<desktop::Services>();
  s->authority = std::make_shared<desktop::PermissionAuthority>();
  s->identifier = "com.kestrova.app";
  s->url_schemes = {"kestrova"};
  return s;
}

// What the page gets for "plugin:deep-link|get_current".
json current_links(desktop::Services& services) {
  json out;
  services.invoke(
      {"plugin:deep-link|get_current", std::make_shared<const json>(json::object()),
       desktop::CommandMessage::Body::Json, "main", desktop::Reply([&](bool ok, const nlohmann::ordered_json& v) {
         out = {{"ok", ok}, {"value", json::parse(v.dump())}};
       })},
      desktop::CallOrigin::AppPage);
  return out;
}

TEST(HeadlessSingleInstance, SecondStartReachesTheHooksAndBecomesTheCurrentLink) {
  auto services = program_services();
  std::vector<std::pair<std::vector<std::string>, std::string>> starts;
  std::vector<std::string> links;
  services->on_second_instance = [&](const std::vector<std::string>& args, const std::string& cwd) {
    starts.emplace_back(args, cwd);
  };
  services->on_deep_link = [&](const std::string& url) { links.push_back(url); };
  auto backend = std::make_shared<testing_support::ScriptedBackend>(services);

  // Opened with a link: that link is current before anything else happens.
  EXPECT_EQ(backend->claim_single_instance({"/usr/bin/app", "KESTROVA://open?id=1"}),
            desktop::Backend::InstanceRole::Primary);
  EXPECT_EQ(current_links(*services), (json{{"ok", true}, {"value", {"KESTROVA://open?id=1"}}}));

  int code = backend->run([&] {
    backend->second_start({"/usr/bin/app"}, "/home/someone");
    backend->second_start({"/usr/bin/app", "--flag", "kestrova://cb?code=abc&state=x", "kestrovax://no", "mailto:x"},
                          "/tmp");
    backend->post([&] { backend->exit(0); });
  });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].first, (std::vector<std::string>{"/usr/bin/app"}));
  EXPECT_EQ(starts[0].second, "/home/someone");
  EXPECT_EQ(starts[1].first.size(), 5u);
  EXPECT_EQ(starts[1].second, "/tmp");
  EXPECT_EQ(links, (std::vector<std::string>{"kestrova://cb?code=abc&state=x"}));
  EXPECT_EQ(current_links(*services), (json{{"ok", true}, {"value", {"kestrova://cb?code=abc&state=x"}}}));
  // The pages hear of the new link; a start without one sends nothing.
  auto emitted = backend->emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "deep-link://new-url");
  EXPECT_EQ(emitted[0].payload, nlohmann::ordered_json({"kestrova://cb?code=abc&state=x"}));
  EXPECT_FALSE(emitted[0].label);
}

TEST(HeadlessSingleInstance, NoLinkIsCurrentUntilOneArrives) {
  auto services = program_services();
  desktop::HeadlessBackend backend(services);
  // The program path itself is never a link, even when it looks like one.
  backend.claim_single_instance({"kestrova:app", "--version"});
  EXPECT_EQ(current_links(*services), (json{{"ok", true}, {"value", nullptr}}));
  // A window outside the permission list may not ask.
  json refused;
  services->invoke(
      {"plugin:deep-link|get_current", std::make_shared<const json>(json::object()),
       desktop::CommandMessage::Body::Json, "settings", desktop::Reply([&](bool ok, const nlohmann::ordered_json& v) {
         refused = json{ok, json::parse(v.dump())};
       })},
      desktop::CallOrigin::AppPage);
  EXPECT_EQ(refused, (json{false, "Command plugin:deep-link|get_current not allowed by ACL"}));
}

// ---- two processes on one session bus ---------------------------------------------------

constexpr const char* kBackend = "KESTROVA_SINGLE_INSTANCE_BACKEND";  // "gtk" or "headless"

// The backend of a child: the GTK one, or the headless one claiming on the session bus.
std::shared_ptr<desktop::Backend> child_backend(std::shared_ptr<desktop::Services> services) {
  const char* kind = std::getenv(kBackend);
  if (kind && std::string(kind) == "headless")
    return std::make_shared<desktop::HeadlessBackend>(std::move(services),
                                                      desktop::HeadlessBackend::InstanceScope::SessionBus);
  return std::make_shared<desktop::GtkBackend>(std::move(services));
}

// The running instance: records every later start, ends after the second.
TEST(SessionSingleInstance, DISABLED_PrimaryChild) {
  const char* out = std::getenv(kInstanceOut);
  ASSERT_NE(out, nullptr);
  fs::path dir = out;
  auto services = program_services();
  json starts = json::array(), links = json::array();
  std::shared_ptr<desktop::Backend> backend;
  services->on_second_instance = [&](const std::vector<std::string>& args, const std::string& cwd) {
    starts.push_back({{"args", args}, {"cwd", cwd}});
  };
  services->on_deep_link = [&](const std::string& url) {
    links.push_back(url);
    // The link is the last thing a start brings: two starts seen, the test is over.
    if (starts.size() >= 2) backend->exit(0);
  };
  backend = child_backend(services);
  auto role = backend->claim_single_instance({"/usr/bin/app"});
  ASSERT_EQ(role, desktop::Backend::InstanceRole::Primary);
  int code = backend->run([&] { ASSERT_TRUE(common::files::write_atomically(dir / "ready", "ready")); });
  json f = {{"exit_code", code}, {"starts", starts}, {"links", links}, {"current", current_links(*services)}};
  ASSERT_TRUE(common::files::write_atomically(dir / "primary.json", f.dump(2)));
}

// A later start: hands its arguments over and learns that it is not the instance.
TEST(SessionSingleInstance, DISABLED_SecondaryChild) {
  const char* out = std::getenv(kInstanceOut);
  const char* args_text = std::getenv(kArgs);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(args_text, nullptr);
  auto args = json::parse(args_text).get<std::vector<std::string>>();
  auto backend = child_backend(program_services());
  auto role = backend->claim_single_instance(args);
  std::string name = role == desktop::Backend::InstanceRole::Secondary ? "secondary" : "primary";
  ASSERT_TRUE(
      common::files::write_atomically(fs::path(out) / ("second-" + std::to_string(args.size()) + ".txt"), name));
}

// Two later starts of one backend kind on a private session bus; `display` false takes the
// display away from every process.
void second_starts_reach_the_running_instance(const std::string& kind, bool display) {
  testing_support::PrivateDesktop session;
  ASSERT_TRUE(session.running()) << session.error();
  const fs::path dir = session.root();
  const fs::path cwd = dir / "where the user was";
  fs::create_directories(cwd);
  const std::string self = testing_support::self_executable().string();
  std::vector<std::string> env;
  for (const auto& entry : session.env())
    if (display || !entry.starts_with("DISPLAY=")) env.push_back(entry);
  if (!display) env.push_back("DISPLAY=");
  env.push_back(std::string(kInstanceOut) + "=" + dir.string());
  env.push_back(std::string(kBackend) + "=" + kind);

  testing_support::ChildResult primary;
  std::thread running([&] {
    primary = testing_support::run_child(
        {self, "--gtest_also_run_disabled_tests", "--gtest_filter=SessionSingleInstance.DISABLED_PrimaryChild"}, env,
        60s);
  });
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(dir / "ready") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  bool ready = fs::exists(dir / "ready");

  std::vector<testing_support::ChildResult> later;
  if (ready) {
    for (const json& args : {json{"/usr/bin/app"}, json{"/usr/bin/app", "--x", "kestrova://cb?code=abc&state=x"}}) {
      auto e = env;
      e.push_back(std::string(kArgs) + "=" + args.dump());
      later.push_back(testing_support::run_child(
          {self, "--gtest_also_run_disabled_tests", "--gtest_filter=SessionSingleInstance.DISABLED_SecondaryChild"}, e,
          30s, cwd));
    }
  }
  running.join();
  ASSERT_TRUE(ready) << "the first instance did not start:\n" << primary.output;
  EXPECT_FALSE(primary.timed_out) << primary.output;
  EXPECT_EQ(primary.exit_code, 0) << primary.output;
  for (const auto& r : later) {
    EXPECT_FALSE(r.timed_out) << r.output;
    EXPECT_EQ(r.exit_code, 0) << r.output;
  }
  EXPECT_EQ(common::files::read_file(dir / "second-1.txt").value_or("none"), "secondary");
  EXPECT_EQ(common::files::read_file(dir / "second-3.txt").value_or("none"), "secondary");

  auto text = common::files::read_file(dir / "primary.json");
  ASSERT_TRUE(text) << primary.output;
  json f = json::parse(*text);
  EXPECT_EQ(f["exit_code"], 0);
  ASSERT_EQ(f["starts"].size(), 2u) << f.dump(2);
  EXPECT_EQ(f["starts"][0]["args"], (json{"/usr/bin/app"}));
  EXPECT_EQ(f["starts"][0]["cwd"], cwd.string());
  EXPECT_EQ(f["starts"][1]["args"], (json{"/usr/bin/app", "--x", "kestrova://cb?code=abc&state=x"}));
  EXPECT_EQ(f["starts"][1]["cwd"], cwd.string());
  EXPECT_EQ(f["links"], (json{"kestrova://cb?code=abc&state=x"}));
  EXPECT_EQ(f["current"], (json{{"ok", true}, {"value", {"kestrova://cb?code=abc&state=x"}}}));
}

TEST(GtkSingleInstance, ASecondStartHandsItsArgumentsAndFolderToTheRunningInstance) {
  second_starts_reach_the_running_instance("gtk", true);
}

// Without a display the headless backend is one instance per session in the same way.
TEST(HeadlessSingleInstance, ASecondStartWithoutADisplayHandsItsArgumentsToTheRunningInstance) {
  second_starts_reach_the_running_instance("headless", false);
}

}  // namespace
