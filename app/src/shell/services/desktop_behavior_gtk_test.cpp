// The tray of the desktop behaviour on the GTK backend, on a private X server and session bus:
// the menu as GTK shows it, a click on the check item, the unread texts and the image. The
// backend runs in a child process (this test program again, running a disabled case) with a
// hard time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/files/atomic_file.hpp"
#include "desktop/gtk_backend.hpp"
#include "shell/services/desktop_behavior.hpp"
#include "testing/private_desktop.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// The parent test passes the child its scratch folder in this environment variable. The child
// reads its data home below that folder and leaves its findings there.
constexpr const char* kTrayTestOut = "KESTROVA_TRAY_TEST_OUT";

// An item the tray does not have becomes JSON null, so a missing item shows up in the parent as a
// failed comparison and not as a crash in the child.
json item_json(const std::optional<desktop::GtkBackend::TrayItemView>& v) {
  if (!v) return nullptr;
  return {{"label", v->label}, {"check", v->check}, {"checked", v->checked}};
}

// The child half. It runs the GTK loop here, lets a second thread drive the tray, and hands the
// results over in findings.json for the parent to check.
TEST(DesktopBehaviorGtk, DISABLED_TrayChild) {
  const char* out = std::getenv(kTrayTestOut);
  ASSERT_NE(out, nullptr);
  const fs::path dir = out;
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  const fs::path data_dir = dir / "data" / "Kestrova";
  auto services = std::make_shared<desktop::Services>();
  services->app_paths = common::files::AppPaths::with_data(data_dir);
  auto backend = std::make_shared<desktop::GtkBackend>(services);
  auto state = std::make_shared<shell::services::DesktopBehaviorState>();
  json f = json::object();
  // Declared outside the start callback so that it can still be joined after run() has returned.
  std::thread checker;
  int code = backend->run([&] {
    // On failure no checker thread is started. The error text goes into the findings, where the
    // parent looks for it before the other values.
    if (auto installed = shell::services::install(backend, state, data_dir); !installed) {
      f["install_error"] = installed.error().message();
      backend->exit(3);
      return;
    }
    // The polling sleeps, so it has a thread of its own and the start callback can return.
    checker = std::thread([&] {
      // These 20 s stay below the parent's 60 s limit: a tray that never appears gives null
      // findings instead of a killed child.
      auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!backend->TEST_tray_item(shell::services::kBackgroundItem) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
      f["has_tray"] = backend->has_tray(shell::services::kTrayId);
      f["open"] = item_json(backend->TEST_tray_item(shell::services::kOpenItem));
      f["background_before"] = item_json(backend->TEST_tray_item(shell::services::kBackgroundItem));
      backend->TEST_activate_tray_item(shell::services::kBackgroundItem);
      f["background_after_click"] = item_json(backend->TEST_tray_item(shell::services::kBackgroundItem));
      f["file_after_click"] = common::files::read_file(data_dir / "desktop-behavior.json").value_or("");
      backend->TEST_activate_tray_item(shell::services::kBackgroundItem);
      f["background_after_second_click"] = item_json(backend->TEST_tray_item(shell::services::kBackgroundItem));
      auto unread = shell::services::set_tray_unread_count(backend, *state, 4);
      f["unread_ok"] = unread.has_value();
      if (!unread) f["unread_error"] = unread.error().message();
      f["unread"] = item_json(backend->TEST_tray_item(shell::services::kUnreadItem));
      backend->exit(0);
    });
  });
  // The checker fills `f` without a lock, so the join must come before this thread touches `f`
  // again.
  if (checker.joinable()) checker.join();
  f["exit_code"] = code;
  ASSERT_TRUE(common::files::write_atomically(dir / "findings.json", f.dump(2)));
}

// The parent half. It checks how the child ended before it opens the findings, so that a hang or a
// crash is reported with the child's output.
TEST(DesktopBehaviorGtk, TrayMenuTicksOnlyThroughTheSetting) {
  testing_support::PrivateDesktop session;
  ASSERT_TRUE(session.running()) << session.error();
  auto env = session.env();
  env.push_back(std::string(kTrayTestOut) + "=" + session.root().string());
  auto result = testing_support::run_child({testing_support::self_executable().string(), "--gtest_also_run_disabled_tests",
                                         "--gtest_filter=DesktopBehaviorGtk.DISABLED_TrayChild"},
                                        env, 60s);
  ASSERT_TRUE(result.started);
  ASSERT_FALSE(result.timed_out) << "the tray process hung:\n" << result.output;
  ASSERT_EQ(result.exit_code, 0) << "signal " << result.signal << "\n" << result.output;
  auto text = common::files::read_file(session.root() / "findings.json");
  ASSERT_TRUE(text) << result.output;
  json f = json::parse(*text);
  // This has to stop the test: without the checker's values, the get<std::string>() below would
  // throw on null.
  ASSERT_FALSE(f.contains("install_error")) << f.dump(2);
  EXPECT_EQ(f["exit_code"], 0);
  EXPECT_EQ(f["has_tray"], true);
  EXPECT_EQ(f["open"], (json{{"label", "Open Kestrova"}, {"check", false}, {"checked", false}}));
  EXPECT_EQ(f["background_before"],
            (json{{"label", "Keep running when window closes"}, {"check", true}, {"checked", true}}));
  // One click: one toggle, saved, and the tick follows the saved value.
  EXPECT_EQ(f["background_after_click"]["checked"], false) << f.dump(2);
  // The search text has a space after the colon, so it depends on the indented layout of the saved
  // file.
  EXPECT_NE(f["file_after_click"].get<std::string>().find("\"closeToTray\": false"), std::string::npos) << f.dump(2);
  EXPECT_EQ(f["background_after_second_click"]["checked"], true) << f.dump(2);
  EXPECT_EQ(f["unread_ok"], true) << f.dump(2);
  EXPECT_EQ(f["unread"]["label"], "4 unread notifications");
}

}  // namespace
