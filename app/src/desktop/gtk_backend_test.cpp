// The GTK backend on a real X server (a private Xvfb) and a private session bus. Each case
// runs the backend in a child process (this test program again, running one disabled case)
// with a hard time limit, so a window that hangs fails the case instead of blocking the run.
#include "desktop/gtk_backend.hpp"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include "shell/windows/app_context.hpp"
#include "shell/windows/app_windows.hpp"
#include "common/files/atomic_file.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_pause.hpp"
#include "runtime/task_pause_session.hpp"
#include "project/task_recovery.hpp"
#include "state/task_store.hpp"
#include "testing/on_gtk.hpp"
#include "testing/private_desktop.hpp"
#include "testing/processes.hpp"
#include "testing/runtime_env.hpp"
#include "shell/commands/ui_command_dispatcher.hpp"
#include "shell/commands/ui_command_table.hpp"

using testing_support::command_output;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kChildOut = "KESTROVA_GTK_TEST_OUT";

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs one disabled case of this program in the private session; its findings come back as
// JSON in `out_dir/findings.json`.
json run_case_in_session(const testing_support::PrivateDesktop& session, const std::string& test_name,
                         const fs::path& out_dir) {
  auto env = session.env();
  env.push_back(std::string(kChildOut) + "=" + out_dir.string());
  auto result = testing_support::run_child(
      {testing_support::self_executable().string(), "--gtest_also_run_disabled_tests", "--gtest_filter=" + test_name}, env,
      120s);
  EXPECT_TRUE(result.started);
  EXPECT_FALSE(result.timed_out) << "the window process hung:\n" << result.output;
  EXPECT_EQ(result.exit_code, 0) << "signal " << result.signal << "\n" << result.output;
  auto text = common::files::read_file(out_dir / "findings.json");
  if (!text) {
    ADD_FAILURE() << "no findings written:\n" << result.output;
    return json::object();
  }
  return json::parse(*text);
}

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  // Pixels within `tolerance` of the colour in every channel.
  long count(uint32_t color, int tolerance = 10) const {
    int r = (color >> 16) & 0xff, g = (color >> 8) & 0xff, b = color & 0xff;
    long n = 0;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
      if (std::abs(rgb[i] - r) <= tolerance && std::abs(rgb[i + 1] - g) <= tolerance &&
          std::abs(rgb[i + 2] - b) <= tolerance)
        ++n;
    return n;
  }
  size_t distinct_colors() const {
    std::vector<bool> seen(1 << 24);
    size_t n = 0;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
      uint32_t key = (uint32_t(rgb[i]) << 16) | (uint32_t(rgb[i + 1]) << 8) | rgb[i + 2];
      if (!seen[key]) {
        seen[key] = true;
        ++n;
      }
    }
    return n;
  }
};

std::optional<Picture> load_png(const fs::path& file) {
  int w = 0, h = 0, channels = 0;
  unsigned char* data = stbi_load(file.c_str(), &w, &h, &channels, 3);
  if (!data) return std::nullopt;
  Picture p{w, h, std::vector<uint8_t>(data, data + size_t(w) * h * 3)};
  stbi_image_free(data);
  return p;
}

// ---- the window process ---------------------------------------------------------------

// The program's own services for a window test: the real context, permission table,
// embedded front end, command table and a task store with one task.
struct WindowApp {
  std::shared_ptr<desktop::Services> services = std::make_shared<desktop::Services>();
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>();
  std::shared_ptr<desktop::GtkBackend> backend;
  shell::commands::Dispatcher dispatcher{std::make_shared<common::threads::Executor>()};
  shell::windows::Configuration config;

  explicit WindowApp(const fs::path& data_home) {
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    auto ctx = shell::windows::create_on_thread(desktop::FrontendAssetTable::embedded());
    if (!ctx) throw std::runtime_error(ctx.error().message());
    config = ctx->config;
    services->authority = ctx->authority;
    services->assets = ctx->assets;
    services->content_security_policy = desktop::content_security_policy(*ctx->assets);
    services->app_version = ctx->config.version;
    services->identifier = ctx->config.identifier;
    services->window_icon = shell::windows::default_icon_image();
    services->url_schemes = ctx->config.deep_link_schemes();
    auto store = state::TaskStore::open(data_home / "Kestrova" / "state.json");
    state::ClipTask task;
    task.localId = "ride-to-victory";
    task.status = "completed";
    task.createdAt = "1765800000";
    task.updatedAt = "1765800000";
    if (!store->upsert_task(task)) throw std::runtime_error("cannot store the task");
    backend = std::make_shared<desktop::GtkBackend>(services);
    shell::commands::register_command_table(
        dispatcher, {.store = store, .rt = rt, .recovery = std::make_shared<project::StartupRecovery>()});
    dispatcher.install(backend);
  }
};

using testing_support::on_gtk;

json result_json(const std::expected<std::string, common::Error>& r) {
  if (r) return {{"ok", true}, {"value", json::parse(*r, nullptr, false)}};
  return {{"ok", false}, {"error", r.error().message()}};
}

// The main window's size after a person drags its edges in towards `width` x `height` (every
// shown window is asked for that size, as a window manager would ask).
json size_after_shrinking(desktop::GtkBackend& backend, int width, int height) {
  on_gtk(backend, [&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (gtk_widget_get_visible(GTK_WIDGET(l->data))) gtk_window_resize(GTK_WINDOW(l->data), width, height);
    g_list_free(all);
    return 0;
  });
  std::this_thread::sleep_for(500ms);
  auto size = backend.TEST_window_size("main");
  return size ? json{size->first, size->second} : json();
}

TEST(GtkBackendWindow, DISABLED_MainWindowChild) {
  const char* out = std::getenv(kChildOut);
  ASSERT_NE(out, nullptr);
  fs::path out_dir = out;
  WindowApp app(out_dir / "data");
  auto& backend = app.backend;
  json f = json::object();
  std::thread checker;
  // A window exists as soon as create_window returns; its page loads after.
  auto wait_for_page = [&](const std::string& label) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r =
          backend->TEST_evaluate(label, "return !!window.__KESTROVA__ && document.readyState === 'complete';").get();
      if (r && *r == "true") return;
      std::this_thread::sleep_for(50ms);
    }
  };
  auto invoke = [&](const std::string& label, const std::string& call) {
    wait_for_page(label);
    return result_json(backend->TEST_evaluate(label, "return await window.__KESTROVA__.invoke(" + call + ");").get());
  };
  // The program's application menu; a close request records the window and keeps it.
  backend->set_app_menu(*shell::windows::build_macos_app_menu(shell::windows::default_menu_bar()));
  std::vector<std::string> close_requests;
  app.services->on_close_requested = [&](const std::string& label) {
    close_requests.push_back(label);
    return true;
  };
  int code = backend->run([&] {
    auto created = backend->create_window(app.config.windows.front());
    if (!created) {
      f["create_error"] = created.error().message();
      backend->exit(3);
      return;
    }
    checker = std::thread([&] {
      // The page calls get_task_processing_state and get_tasks itself and keeps the answers.
      auto deadline = std::chrono::steady_clock::now() + 60s;
      json page;
      while (std::chrono::steady_clock::now() < deadline) {
        auto r = backend->TEST_evaluate("main", "return window.kestrovaPage || null;").get();
        if (r) page = json::parse(*r, nullptr, false);
        if (page.is_object() && !page["state"].is_null() && !page["tasks"].is_null()) break;
        if (page.is_object() && !page["errors"].empty()) break;
        std::this_thread::sleep_for(100ms);
      }
      f["page"] = page;
      f["real_state"] = json::parse(runtime::write_state_text(app.rt->pause.state()));
      f["listed"] = backend->TEST_evaluate("main", "return document.getElementById('task-list').textContent;")
                        .get()
                        .value_or("null");
      f["origin"] = backend->TEST_evaluate("main", "return location.href;").get().value_or("null");
      // The page's content-security policy holds: a script put into the page does not run.
      f["injected_script_ran"] = backend
                                     ->TEST_evaluate("main",
                                                     "const s = document.createElement('script');"
                                                     "s.textContent = 'window.__injected = true;';"
                                                     "document.head.appendChild(s);"
                                                     "await new Promise(r => setTimeout(r, 50));"
                                                     "return window.__injected === true;")
                                     .get()
                                     .value_or("error");
      if (auto size = backend->TEST_window_size("main")) f["size"] = {size->first, size->second};
      // The overlay title bar: the page from the top edge, the controls floating over it.
      if (auto bar = backend->TEST_title_bar("main"))
        f["title_bar"] = {{"system_title_bar_shown", bar->system_title_bar_shown},
                          {"page_top", bar->page_top},
                          {"page_height", bar->page_height},
                          {"bar_shown", bar->bar_shown},
                          {"bar_over_page", bar->bar_over_page},
                          {"bar_top", bar->bar_top},
                          {"bar_height", bar->bar_height},
                          {"bar_background_alpha", bar->bar_background_alpha},
                          {"title", bar->title},
                          {"controls", bar->controls},
                          {"menu_button", bar->menu_button}};
      // The application menu: what it shows, and two items chosen.
      f["menu"] = backend->TEST_menu_entries("main");
      f["about_chosen"] = backend->TEST_activate_menu_item("main", {"Kestrova", "About Kestrova"});
      f["about"] = on_gtk(*backend, [] {
        json seen = nullptr;
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next)
          if (GTK_IS_ABOUT_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
            auto* about = GTK_ABOUT_DIALOG(l->data);
            seen = {{"name", gtk_about_dialog_get_program_name(about)},
                    {"version", gtk_about_dialog_get_version(about)},
                    {"has_logo", gtk_about_dialog_get_logo(about) != nullptr}};
            gtk_widget_destroy(GTK_WIDGET(about));
          }
        g_list_free(all);
        return seen;
      });
      // The name the desktop and the web engine know the program by, and the windows' icon.
      f["identity"] = on_gtk(*backend, [] {
        GList* icons = gtk_window_get_default_icon_list();
        json seen = {{"prgname", g_get_prgname() ? g_get_prgname() : ""},
                     {"class", gdk_get_program_class() ? gdk_get_program_class() : ""},
                     {"default_icon_name", gtk_window_get_default_icon_name() ? gtk_window_get_default_icon_name() : ""},
                     {"default_icons", g_list_length(icons)}};
        g_list_free(icons);
        return seen;
      });
      f["close_chosen"] = backend->TEST_activate_menu_item("main", {"File", "Close Window"});
      f["services_chosen"] = backend->TEST_activate_menu_item("main", {"Kestrova", "Services"});
      on_gtk(*backend, [] { return 0; });  // the close request has been handled
      f["close_requests"] = close_requests;
      // Let the page paint, then photograph the whole screen.
      backend->TEST_evaluate("main", "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));")
          .get();
      std::this_thread::sleep_for(500ms);
      fs::path shot = out_dir / "screen.png";
      command_output("import -window root " + shell_quote(shot.string()) + " 2>&1");
      f["screenshot"] = shot.string();
      // Dragging an edge inwards stops at the configured minimum on a screen that holds it.
      f["after_shrink"] = size_after_shrinking(*backend, 600, 400);

      f["settings_window"] =
          invoke("main", "'create_app_webview_window', {options: {label: 'settings', url: 'index.html'}}");
      f["external_editor"] =
          invoke("main", "'create_app_webview_window', {options: {label: 'editor-1', url: 'https://example.com/'}}");
      f["bundled_editor"] =
          invoke("main", "'create_app_webview_window', {options: {label: 'editor-2', url: 'index.html'}}");
      f["labels"] = backend->window_labels();
      f["unknown"] = invoke("main", "'list_server_tasks', {}");
      f["editor_state"] = invoke("editor-2", "'get_task_processing_state'");

      // A window whose label the permission list does not name may call nothing.
      desktop::WindowConfig other = app.config.windows.front();
      other.label = "inspector";
      other.visible = false;
      if (auto made = backend->create_window(other); !made) f["inspector_error"] = made.error().message();
      f["inspector_state"] = invoke("inspector", "'get_task_processing_state'");
      backend->exit(0);
    });
  });
  if (checker.joinable()) checker.join();
  f["exit_code"] = code;
  f["data_folders"] = json::array();
  for (const auto& entry : fs::directory_iterator(out_dir / "data")) f["data_folders"].push_back(entry.path().filename());
  ASSERT_TRUE(common::files::write_atomically(out_dir / "findings.json", f.dump(2)));
}

// The main window on a screen smaller than its configured minimum: it opens at the screen's
// size, cannot be made smaller than the screen allows, and its page fills it without running
// past the right edge.
TEST(GtkBackendWindow, DISABLED_SmallScreenChild) {
  const char* out = std::getenv(kChildOut);
  ASSERT_NE(out, nullptr);
  fs::path out_dir = out;
  WindowApp app(out_dir / "data");
  auto& backend = app.backend;
  json f = json::object();
  std::thread checker;
  int code = backend->run([&] {
    auto created = backend->create_window(app.config.windows.front());
    if (!created) {
      f["create_error"] = created.error().message();
      backend->exit(3);
      return;
    }
    checker = std::thread([&] {
      auto deadline = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < deadline) {
        auto r = backend->TEST_evaluate("main", "return !!document.querySelector('.page');").get();
        if (r && *r == "true") break;
        std::this_thread::sleep_for(100ms);
      }
      if (auto size = backend->TEST_window_size("main")) f["size"] = {size->first, size->second};
      f["page"] = json::parse(backend
                                  ->TEST_evaluate("main",
                                                  "await new Promise(r => requestAnimationFrame(() => "
                                                  "requestAnimationFrame(r)));"
                                                  "return {width: innerWidth, height: innerHeight,"
                                                  " scrollWidth: document.documentElement.scrollWidth};")
                                  .get()
                                  .value_or("null"),
                              nullptr, false);
      // A person dragging the edge inwards: the window keeps the screen's size.
      f["after_resize"] = size_after_shrinking(*backend, 500, 400);
      backend->exit(0);
    });
  });
  if (checker.joinable()) checker.join();
  f["exit_code"] = code;
  ASSERT_TRUE(common::files::write_atomically(out_dir / "findings.json", f.dump(2)));
}

TEST(GtkBackendWindow, FitsTheWindowToTheScreenItOpensOn) {
  desktop::WindowConfig main = shell::windows::configuration().windows.front();
  struct Case {
    const char* name;
    int work_width, work_height;
    desktop::WindowSizes sizes;
  };
  const Case cases[] = {
      {"a large screen keeps every size", 1920, 1080, {1280, 800, 1024, 680}},
      {"the size of the window itself", 1280, 800, {1280, 800, 1024, 680}},
      {"a screen of the minimum", 1024, 680, {1024, 680, 1024, 680}},
      {"800 x 600", 800, 600, {800, 600, 800, 600}},
      {"narrow but tall", 800, 1200, {800, 800, 800, 680}},
      {"a work area not known", 0, 0, {1280, 800, 1024, 680}},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop::fit_to_work_area(main, c.work_width, c.work_height), c.sizes) << c.name;
  desktop::WindowConfig free;
  EXPECT_EQ(desktop::fit_to_work_area(free, 640, 480), (desktop::WindowSizes{640, 480, 0, 0})) << "no minimum";
}

TEST(GtkBackendWindow, OnAScreenSmallerThanItsMinimumTheWindowFitsTheScreen) {
  testing_support::PrivateDesktop session("800x600");
  ASSERT_TRUE(session.running()) << session.error();
  json f = run_case_in_session(session, "GtkBackendWindow.DISABLED_SmallScreenChild", session.root());
  ASSERT_FALSE(f.contains("create_error")) << f["create_error"];
  EXPECT_EQ(f["size"], (json{800, 600})) << f.dump(2);
  EXPECT_EQ(f["after_resize"], (json{800, 600})) << f.dump(2);
  ASSERT_TRUE(f["page"].is_object()) << f.dump(2);
  EXPECT_EQ(f["page"]["width"], 800) << f["page"];
  EXPECT_EQ(f["page"]["height"], 600) << f["page"];
  EXPECT_LE(f["page"]["scrollWidth"].get<int>(), 800) << "the page runs past the window's right edge";
}

TEST(GtkBackendWindow, MainWindowShowsTheEmbeddedPageAndAnswersCommands) {
  testing_support::PrivateDesktop session;
  ASSERT_TRUE(session.running()) << session.error();
  json f = run_case_in_session(session, "GtkBackendWindow.DISABLED_MainWindowChild", session.root());
  ASSERT_FALSE(f.contains("create_error")) << f["create_error"];
  EXPECT_EQ(f["exit_code"], 0);

  // The page's own invoke('get_task_processing_state') resolved with the program's state.
  const json& page = f["page"];
  ASSERT_TRUE(page.is_object()) << f.dump(2);
  EXPECT_TRUE(page["errors"].empty()) << page["errors"];
  EXPECT_EQ(page["state"], f["real_state"]);
  EXPECT_TRUE(page["state"]["taskIds"].is_array()) << page["state"];
  ASSERT_EQ(page["tasks"].size(), 1u) << page["tasks"];
  EXPECT_EQ(page["tasks"][0]["localId"], "ride-to-victory");
  EXPECT_NE(f["listed"].get<std::string>().find("ride-to-victory"), std::string::npos) << f["listed"];
  EXPECT_EQ(f["origin"], "\"app://localhost/index.html\"");
  EXPECT_EQ(f["injected_script_ran"], "false");

  // The window "main" at its configured size.
  ASSERT_TRUE(f["size"].is_array()) << f.dump(2);
  EXPECT_EQ(f["size"][0], 1280);
  EXPECT_EQ(f["size"][1], 800);
  EXPECT_EQ(f["after_shrink"], (json{1024, 680})) << "the window was made smaller than its minimum";

  // The screen shows the page: its background fills most of a 1280 x 800 window and its
  // orange processing badge is there.
  auto shot = load_png(f["screenshot"].get<std::string>());
  ASSERT_TRUE(shot) << "no screenshot";
  EXPECT_GT(shot->distinct_colors(), 16u) << "the screenshot is blank";
  EXPECT_GT(shot->count(0xfaf9f5, 3), 1280 * 800 / 2) << "the page background does not fill the window";
  EXPECT_GT(shot->count(0xd9622b, 12), 500) << "the page's processing badge is not on screen";

  // The overlay title bar: no system title bar, the page runs from the window's top edge over
  // its whole height, and a transparent bar with the window controls and the menu floats over
  // its top, without a title.
  const json& bar = f["title_bar"];
  ASSERT_TRUE(bar.is_object()) << f.dump(2);
  EXPECT_EQ(bar["system_title_bar_shown"], false) << bar;
  EXPECT_EQ(bar["bar_shown"], true) << bar;
  EXPECT_EQ(bar["bar_over_page"], true) << bar;
  EXPECT_EQ(bar["bar_top"], bar["page_top"]) << bar;
  EXPECT_EQ(bar["page_height"], 800) << bar;
  EXPECT_GT(bar["bar_height"].get<int>(), 0) << bar;
  EXPECT_EQ(bar["bar_background_alpha"], 0.0) << bar;
  EXPECT_EQ(bar["title"], "") << bar;
  EXPECT_EQ(bar["controls"], (json{"close", "maximize", "minimize"})) << bar;
  EXPECT_EQ(bar["menu_button"], true) << bar;

  // The application menu in the window, each submenu with its items; the items that have no
  // meaning on Linux are shown but cannot be chosen.
  const json want_menu = {"Kestrova",
                          "Kestrova/About Kestrova",
                          "Kestrova/-",
                          "Kestrova/Services (disabled)",
                          "Kestrova/-",
                          "Kestrova/Hide",
                          "Kestrova/Hide Others (disabled)",
                          "Kestrova/-",
                          "Kestrova/Quit",
                          "File",
                          "File/Close Window",
                          "Edit",
                          "Edit/Undo",
                          "Edit/Redo",
                          "Edit/-",
                          "Edit/Cut",
                          "Edit/Copy",
                          "Edit/Paste",
                          "Edit/Select All",
                          "View",
                          "View/Full Screen",
                          "Window",
                          "Window/Minimize",
                          "Window/Maximize",
                          "Window/-",
                          "Window/Close Window",
                          "Help (disabled)"};
  EXPECT_EQ(f["menu"], want_menu) << f["menu"];
  EXPECT_EQ(f["about_chosen"], true);
  EXPECT_EQ(f["about"], (json{{"name", "Kestrova"}, {"version", "2.2.9"}, {"has_logo", true}})) << f["about"];
  // The program is known by its identifier, as its desktop entry is named: the window class
  // and the web engine's data folders are "com.kestrova.app", not the executable's name; the
  // windows have the program's icon (the built-in picture when no icon theme holds it).
  const json& identity = f["identity"];
  EXPECT_EQ(identity["prgname"], "com.kestrova.app") << identity;
  EXPECT_EQ(identity["class"], "com.kestrova.app") << identity;
  EXPECT_TRUE(identity["default_icon_name"] == "com.kestrova.app" || identity["default_icons"] == 1) << identity;
  for (const auto& folder : f["data_folders"]) EXPECT_NE(folder, "app") << f["data_folders"];
  EXPECT_EQ(f["close_chosen"], true);
  EXPECT_EQ(f["close_requests"], (json{"main"})) << "File > Close Window asks to close the window it was chosen in";
  EXPECT_EQ(f["services_chosen"], false);

  // Windows the page may and may not open.
  EXPECT_EQ(f["settings_window"], (json{{"ok", false}, {"error", "Only bundled editor windows can be opened"}}));
  EXPECT_EQ(f["external_editor"], (json{{"ok", false}, {"error", "Only bundled editor windows can be opened"}}));
  EXPECT_EQ(f["bundled_editor"], (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(f["labels"], (json{"editor-2", "main"}));
  EXPECT_EQ(f["editor_state"]["ok"], true) << f["editor_state"];
  EXPECT_EQ(f["unknown"], (json{{"ok", false}, {"error", "Command list_server_tasks not found"}}));
  ASSERT_FALSE(f.contains("inspector_error")) << f["inspector_error"];
  EXPECT_EQ(f["inspector_state"],
            (json{{"ok", false}, {"error", "Command get_task_processing_state not allowed by ACL"}}));
}

}  // namespace
