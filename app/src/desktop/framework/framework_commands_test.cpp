// The framework's "plugin:" commands as the page calls them: through the permission check
// and the dispatcher, on the headless backend.
#include "desktop/framework/framework_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/files/atomic_file.hpp"
#include "testing/processes.hpp"
#include "testing/scripted_backend.hpp"
#include "shell/commands/ui_command_dispatcher.hpp"
#include "shell/commands/ui_command_table.hpp"

namespace {

namespace fs = std::filesystem;
using desktop::HeadlessBackend;
using testing_support::ScriptedBackend;
using json = nlohmann::json;

// A running headless backend with the program's permission table and command table, the
// window "main" and an editor window; the path commands answer with `folders`.
struct Page {
  // Shared with the backend, which is built on the same object. That is why a test can still set
  // `url_schemes` or `on_close_requested` through this pointer after the fixture is running.
  std::shared_ptr<desktop::Services> services = std::make_shared<desktop::Services>();
  std::shared_ptr<ScriptedBackend> backend;
  shell::commands::Dispatcher dispatcher{std::make_shared<common::threads::Executor>()};
  // Runs the backend's loop while the test body calls commands from its own thread. It has to be
  // joined before the fixture goes, since destroying a joinable std::thread ends the process.
  std::thread loop;
  fs::path root;

  // The order matters: the services are filled first, then the backend is built on them, then the
  // dispatcher gets its commands and is installed, then both windows are made. The loop starts
  // last, so it finds everything in place.
  explicit Page(desktop::BaseFolders folders = {}) {
    services->base_folders = std::move(folders);
    // The process id keeps parallel test processes apart, and the clock count keeps apart the
    // several fixtures that one process makes.
    root = fs::temp_directory_path() / ("kestrova-framework-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(root / "data");
    // The default permission list, not one made for the test: the big table test reads it back
    // through `allowed()` to learn which keys need a case.
    services->authority = std::make_shared<const desktop::PermissionAuthority>();
    services->app_version = "2.2.9";
    services->identifier = "com.kestrova.app";
    // The asset scope admits just what lies under `root/data`. So `root/data/icon.png` can be
    // loaded by path, while `/etc/passwd` and files in `root/elsewhere` are refused until
    // something admits them.
    services->scope = std::make_shared<desktop::AssetScope>(std::vector<std::string>{(root / "data").string() + "/**"},
                                                            std::vector<fs::path>{}, std::vector<std::string>{});
    backend = std::make_shared<ScriptedBackend>(services);
    shell::commands::register_command_table(dispatcher, {});
    dispatcher.install(backend);
    // No label is given here, and the config's default serves: the tests reach this window as
    // "main", which is also the default caller of `call()`.
    desktop::WindowConfig main;
    main.title = "Kestrova";
    main.width = 1280;
    main.height = 800;
    EXPECT_TRUE(backend->create_window(main));
    desktop::WindowConfig editor;
    editor.label = "editor-1";
    // Differs from the main window on purpose: the table expects `is_resizable` to be false here
    // and `internal_toggle_maximize` to leave this window as it is.
    editor.resizable = false;
    EXPECT_TRUE(backend->create_window(editor));
    // The lambda holds its own shared_ptr copy, so the backend lives for as long as the loop runs,
    // whatever becomes of the fixture's pointer.
    loop = std::thread([b = backend] { b->run(nullptr); });
  }
  // `exit` has to come before `join`, because the join waits for `run` to return. The folder is
  // removed after that, with the error_code overload, so a failed removal doesn't throw out of the
  // destructor.
  ~Page() {
    backend->exit(0);
    loop.join();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Sends one call as the page in window `label` would and waits for its answer, success or error.
  // The wait is bounded by `kHangBound` so that a command that doesn't answer in time is reported
  // by its key.
  HeadlessBackend::Answer call(const std::string& key, json args = json::object(), const std::string& label = "main") {
    auto f = backend->invoke(label, key, std::move(args));
    EXPECT_EQ(f.wait_for(testing_support::kHangBound), std::future_status::ready) << key;
    return f.get();
  }
  // For calls that should succeed: a refusal is reported with its text, and the test goes on with
  // that text as the value. Dumping and parsing again yields a plain `json`, whose objects compare
  // equal whatever the order of their keys.
  json value(const std::string& key, json args = json::object(), const std::string& label = "main") {
    auto a = call(key, std::move(args), label);
    EXPECT_TRUE(a.ok) << key << ": " << a.value.dump();
    return json::parse(a.value.dump());
  }
};

// Gives the picture as a JSON array of numbers from 0 to 255, the form in which image bytes are
// passed as command arguments. The table test also turns it back into a file on disk.
json png_bytes_2x1() {
  // A 2 x 1 RGBA PNG: one red pixel, one half-transparent blue one.
  static const unsigned char png[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0xf4, 0x22, 0x7f, 0x8a, 0x00, 0x00, 0x00,
      0x0e, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x42, 0x0d, 0x00, 0x0f, 0x7a, 0x03,
      0x7e, 0x77, 0xe9, 0x7f, 0x97, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  json out = json::array();
  for (unsigned char b : png) out.push_back(b);
  return out;
}

// One case of the table: a key called with its arguments from a window, and the answer: a
// value, or an error text (`error_contains` for texts that carry a system path).
struct Case {
  std::string key;
  // `{}` in the table leaves this null, not an empty object; the loop sends an empty object in its
  // place.
  json args;
  bool ok;
  // Null with `ok` set has two meanings. For most keys the answer must really be null, but for the
  // keys listed at `open_value` it marks an answer that is checked after the loop instead.
  json expected;               // the value, or the error text
  std::string label = "main";  // the calling window
  bool error_contains = false;
};

// Works in three steps: it makes a few resources, runs an ordered table of calls against one
// shared page, and then compares the keys called with the permission list. A new framework key
// therefore needs a permission entry, a handler, a case here and a new total below.
TEST(FrameworkCommands, EveryPermittedPluginKeyIsAnswered) {
  Page page;
  // Resources the cases refer to as "$image", "$menu", "$item", "$check", "$tray".
  std::map<std::string, json> refs;
  // Two pixels of four bytes each need exactly 8 bytes for a 2 x 1 image. The table also tries 3
  // bytes with the same size, which is refused.
  refs["$image"] =
      page.value("plugin:image|new", {{"rgba", json::array({1, 2, 3, 4, 5, 6, 7, 8})}, {"width", 2}, {"height", 1}});
  // The answer is the pair [rid, id]. The kind of each item follows from its fields: a plain text
  // gives a MenuItem, a `checked` field gives a Check, and `item` names a Predefined one. The
  // three items get their resource ids before the menu gets its own, which the check of
  // `menu|items` further down relies on.
  json menu =
      page.value("plugin:menu|new", {{"kind", "Menu"},
                                     {"options",
                                      {{"id", "context"},
                                       {"items", json::array({json{{"id", "rename"}, {"text", "Rename"}},
                                                              json{{"id", "pin"}, {"text", "Pin"}, {"checked", false}},
                                                              json{{"item", "Separator"}}})}}},
                                     {"handler", 41}});
  refs["$menu"] = menu[0];
  EXPECT_EQ(menu[1], "context");
  // Made on its own and in no menu yet; the table appends it to `$menu`, finds it there by its id
  // "extra" and removes it again.
  refs["$item"] =
      page.value("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "extra"}, {"text", "Extra"}}}})[0];
  refs["$check"] = page.value("plugin:menu|new",
                              {{"kind", "Check"}, {"options", {{"id", "c"}, {"text", "C"}, {"checked", true}}}})[0];
  desktop::TrayConfig own;
  // This tray is set by the program through the backend, not by the page. The page may look it up
  // and change its tooltip, title, visibility and icon, but the table expects its menu and its
  // existence to be protected.
  own.id = "kestrova-main-tray";
  own.tooltip = "Kestrova";
  page.backend->set_tray(own);
  refs["$tray"] = page.value("plugin:tray|get_by_id", {{"id", "kestrova-main-tray"}});
  // Every `$tray` case depends on this id, so the test stops here if the lookup gave null.
  ASSERT_TRUE(refs["$tray"].is_number());
  // Placed under `root/data` so that the asset scope admits it for `image|from_path`.
  const fs::path picture = page.root / "data" / "icon.png";
  {
    std::string bytes;
    for (const auto& b : png_bytes_2x1()) bytes.push_back(char(b.get<int>()));
    ASSERT_TRUE(common::files::write_atomically(picture, bytes));
  }
  // Both helpers build the whole text, because the table compares errors for equality. Nine cases
  // use this one and four use `withheld`, which together make the 13 unavailable keys counted at
  // the end.
  auto na = [](const std::string& key, const std::string& why) {
    return "Command " + key + " is not available on Linux: " + why;
  };
  auto withheld = [](const std::string& key, const std::string& why) {
    return "Command " + key + " is not available: " + why;
  };
  // One value serves for the inner size, the outer size and the webview's size: the headless
  // window has no frame, so each equals the configured 1280 x 800.
  const json main_size = {{"width", 1280}, {"height", 800}};

  // The cases share one page and run in order, so moving one can break later ones. The first
  // `listen` gets id 1, which `unlisten` then uses. The menu starts as rename, pin, separator;
  // appending extra, prepending c and inserting late at 1 gives c, late, rename, pin, separator,
  // extra. After extra is removed, `remove_at` 0 hands back c. Some lists are spelled
  // `json::array` because a braced list of pairs that start with a string would become an object.
  const std::vector<Case> cases = {
      // The app's identity.
      {"plugin:app|name", {}, true, "Kestrova"},
      {"plugin:app|version", {}, true, "2.2.9"},
      {"plugin:app|identifier", {}, true, "com.kestrova.app"},
      {"plugin:app|framework_version", {}, true, "1.0.0"},
      {"plugin:app|bundle_type", {}, true, nullptr},
      {"plugin:app|supports_multiple_windows", {}, true, true},
      {"plugin:app|register_listener",
       {{"event", "back-button"}, {"handler", 3}},
       false,
       na("plugin:app|register_listener", "the app's back-button listener exists only on Android")},
      {"plugin:app|remove_listener",
       {{"event", "back-button"}, {"id", 3}},
       false,
       na("plugin:app|remove_listener", "the app's back-button listener exists only on Android")},
      {"plugin:deep-link|get_current", {}, true, nullptr},
      // Events.
      {"plugin:event|listen", {{"event", "ready"}, {"target", {{"kind", "Any"}}}, {"handler", 9}}, true, 1},
      {"plugin:event|listen",
       {{"event", "bad name!"}, {"handler", 9}},
       false,
       "only alphanumeric, '-', '/', ':', '_' permitted for event names"},
      {"plugin:event|listen",
       {{"event", "ready"}},
       false,
       "invalid args `handler` for command `plugin:event|listen`: command plugin:event|listen missing required key "
       "handler"},
      {"plugin:event|emit", {{"event", "ready"}, {"payload", {{"n", 1}}}}, true, nullptr},
      {"plugin:event|emit_to", {{"target", "editor-1"}, {"event", "ready"}, {"payload", 2}}, true, nullptr},
      {"plugin:event|emit_to",
       {{"target", {{"kind", "Window"}}}, {"event", "ready"}},
       false,
       "invalid args `target` for command `plugin:event|emit_to`: missing field `label`"},
      {"plugin:event|unlisten", {{"event", "ready"}, {"eventId", 1}}, true, nullptr},
      {"plugin:event|unlisten",
       {{"event", "ready"}, {"eventId", "1"}},
       false,
       "invalid args `eventId` for command `plugin:event|unlisten`: invalid type: string \"1\", expected u32"},
      // Window state.
      {"plugin:window|title", {}, true, "Kestrova"},
      {"plugin:window|title", {{"label", "editor-1"}}, true, desktop::kDefaultWindowTitle},
      {"plugin:window|title", {{"label", "nowhere"}}, false, "window not found"},
      {"plugin:window|inner_size", {}, true, main_size},
      {"plugin:window|outer_size", {}, true, main_size},
      {"plugin:window|inner_position", {}, true, {{"x", 0}, {"y", 0}}},
      {"plugin:window|outer_position", {}, true, {{"x", 0}, {"y", 0}}},
      {"plugin:window|scale_factor", {}, true, 1.0},
      {"plugin:window|theme", {}, true, nullptr},
      {"plugin:window|is_visible", {}, true, true},
      {"plugin:window|is_resizable", {}, true, true},
      {"plugin:window|is_resizable", {}, true, false, "editor-1"},
      {"plugin:window|is_decorated", {}, true, true},
      {"plugin:window|is_closable", {}, true, true},
      {"plugin:window|is_enabled", {}, true, true},
      {"plugin:window|is_always_on_top", {}, true, false},
      {"plugin:window|is_fullscreen", {}, true, false},
      {"plugin:window|is_maximizable", {}, true, true},
      {"plugin:window|is_minimizable", {}, true, true},
      {"plugin:window|get_all_windows", {}, true, {"editor-1", "main"}},
      // Window controls, each followed by the state it changes.
      {"plugin:window|is_focused", {}, true, false},
      {"plugin:window|set_focus", {}, true, nullptr},
      {"plugin:window|is_focused", {}, true, true},
      {"plugin:window|is_maximized", {}, true, false},
      {"plugin:window|toggle_maximize", {}, true, nullptr},
      {"plugin:window|is_maximized", {}, true, true},
      {"plugin:window|internal_toggle_maximize", {}, true, nullptr},
      {"plugin:window|is_maximized", {}, true, false},
      {"plugin:window|internal_toggle_maximize", {}, true, nullptr, "editor-1"},  // not resizable: unchanged
      {"plugin:window|is_maximized", {}, true, false, "editor-1"},
      {"plugin:window|minimize", {}, true, nullptr},
      {"plugin:window|is_minimized", {}, true, true},
      {"plugin:window|unminimize", {}, true, nullptr},
      {"plugin:window|is_minimized", {}, true, false},
      {"plugin:window|minimize", {{"label", "nowhere"}}, false, "window not found"},
      {"plugin:window|start_dragging", {}, true, nullptr},
      {"plugin:window|show", {}, true, nullptr},
      {"plugin:window|available_monitors",
       {},
       true,
       json::array({{{"name", "headless"},
                     {"size", {{"width", 1920}, {"height", 1080}}},
                     {"position", {{"x", 0}, {"y", 0}}},
                     {"workArea", {{"position", {{"x", 0}, {"y", 0}}}, {"size", {{"width", 1920}, {"height", 1080}}}}},
                     {"scaleFactor", 1.0}}})},
      {"plugin:window|primary_monitor", {}, true, nullptr},  // checked below: the first of the list
      {"plugin:window|current_monitor", {}, true, nullptr},
      {"plugin:window|monitor_from_point", {{"x", 5000}, {"y", 5000}}, true, nullptr},
      {"plugin:window|monitor_from_point",
       {{"x", 10}},
       false,
       "invalid args `y` for command `plugin:window|monitor_from_point`: command plugin:window|monitor_from_point "
       "missing required key y"},
      {"plugin:window|cursor_position", {}, true, {{"x", 0.0}, {"y", 0.0}}},
      {"plugin:window|activity_name",
       {},
       false,
       na("plugin:window|activity_name", "window scenes and activities exist only on iOS")},
      {"plugin:window|scene_identifier",
       {},
       false,
       na("plugin:window|scene_identifier", "window scenes and activities exist only on iOS")},
      {"plugin:webview|get_all_webviews",
       {},
       true,
       json::array(
           {{{"windowLabel", "editor-1"}, {"label", "editor-1"}}, {{"windowLabel", "main"}, {"label", "main"}}})},
      {"plugin:webview|webview_position", {}, true, {{"x", 0}, {"y", 0}}},
      {"plugin:webview|webview_size", {}, true, main_size},
      {"plugin:webview|internal_toggle_devtools",
       {},
       false,
       withheld(
           "plugin:webview|internal_toggle_devtools",
           "the delivered program carries no developer tools (they would let anyone at the window run code with the "
           "page's command rights)")},
      // Dialogs (the headless user accepts; no file is chosen).
      {"plugin:dialog|message", {{"message", "Saved"}, {"kind", "info"}}, true, true},
      {"plugin:dialog|message",
       {{"message", "Saved"}, {"kind", "fatal"}},
       false,
       "invalid args `kind` for command `plugin:dialog|message`: unknown variant `fatal`, expected one of `info`, "
       "`warning`, `error`"},
      {"plugin:dialog|message",
       {},
       false,
       "invalid args `message` for command `plugin:dialog|message`: command plugin:dialog|message missing required "
       "key message"},
      {"plugin:dialog|open", {{"options", {{"multiple", true}}}}, true, nullptr},
      {"plugin:dialog|save", {{"options", {{"title", "Export"}}}}, true, nullptr},
      // Notifications.
      {"plugin:notification|is_permission_granted", {}, true, true},
      {"plugin:notification|request_permission", {}, true, "granted"},
      {"plugin:notification|notify", {{"options", {{"title", "Clip ready"}, {"body", "3 shorts"}}}}, true, nullptr},
      {"plugin:notification|notify",
       {{"options", json::object()}},
       false,
       "invalid args `options` for command `plugin:notification|notify`: missing field `title`"},
      // Paths.
      {"plugin:path|join", {{"paths", {"/a", "b/../c", "d/"}}}, true, "/a/c/d"},
      {"plugin:path|normalize", {{"path", "/x/./y//z/"}}, true, "/x/y/z"},
      {"plugin:path|dirname", {{"path", "/videos/run.mp4"}}, true, "/videos"},
      {"plugin:path|dirname", {{"path", "/"}}, false, "Path does not have a parent"},
      {"plugin:path|extname", {{"path", "/videos/run.mp4"}}, true, "mp4"},
      {"plugin:path|extname", {{"path", "/videos/run"}}, false, "Path does not have an extension"},
      {"plugin:path|basename", {{"path", "/videos/run.mp4"}, {"ext", ".mp4"}}, true, "run"},
      {"plugin:path|is_absolute", {{"path", "videos/run.mp4"}}, true, false},
      {"plugin:path|resolve", {{"paths", {"/a", "..", "b"}}}, true, "/b"},
      {"plugin:path|resolve_directory",
       {{"directory", 12}, {"path", "x"}},
       true,
       (fs::temp_directory_path() / "x").lexically_normal().string()},
      {"plugin:path|resolve_directory", {{"directory", 99}}, false, "unknown path"},
      // Images and resources.
      {"plugin:image|size", {{"rid", "$image"}}, true, {{"width", 2}, {"height", 1}}},
      {"plugin:image|rgba", {{"rid", "$image"}}, true, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"plugin:image|new",
       {{"rgba", {1, 2, 3}}, {"width", 2}, {"height", 1}},
       false,
       "the image's pixels do not match its size"},
      {"plugin:image|from_bytes", {{"bytes", png_bytes_2x1()}}, true, nullptr},  // a new rid, checked below
      {"plugin:image|from_bytes", {{"bytes", {1, 2, 3}}}, false, "the image is not a PNG picture"},
      {"plugin:image|from_path", {{"path", picture.string()}}, true, nullptr},
      {"plugin:image|from_path",
       {{"path", "/etc/passwd"}},
       false,
       "path not allowed on the configured scope: /etc/passwd"},
      {"plugin:resources|close", {{"rid", 9999}}, false, "resource 9999 not found"},
      // Menus.
      {"plugin:menu|items", {{"rid", "$menu"}, {"kind", "Menu"}}, true, nullptr},
      {"plugin:menu|append",
       {{"rid", "$menu"}, {"kind", "Menu"}, {"items", json::array({json::array({"$item", "MenuItem"})})}},
       true,
       nullptr},
      {"plugin:menu|prepend",
       {{"rid", "$menu"}, {"kind", "Menu"}, {"items", json::array({json::array({"$check", "Check"})})}},
       true,
       nullptr},
      {"plugin:menu|insert",
       {{"rid", "$menu"}, {"kind", "Menu"}, {"items", {{{"id", "late"}, {"text", "Late"}}}}, {"position", 1}},
       true,
       nullptr},
      {"plugin:menu|insert",
       {{"rid", "$menu"}, {"kind", "Menu"}, {"items", {{{"id", "far"}}}}, {"position", 40}},
       false,
       "position 40 is out of range"},
      {"plugin:menu|get", {{"rid", "$menu"}, {"kind", "Menu"}, {"id", "extra"}}, true, {"$item", "MenuItem"}},
      {"plugin:menu|get", {{"rid", "$menu"}, {"kind", "Menu"}, {"id", "missing"}}, true, nullptr},
      {"plugin:menu|remove", {{"rid", "$menu"}, {"kind", "Menu"}, {"item", {"$item", "MenuItem"}}}, true, nullptr},
      {"plugin:menu|get", {{"rid", "$menu"}, {"kind", "Menu"}, {"id", "extra"}}, true, nullptr},
      {"plugin:menu|remove_at", {{"rid", "$menu"}, {"kind", "Menu"}, {"position", 0}}, true, {"$check", "Check"}},
      {"plugin:menu|text", {{"rid", "$item"}, {"kind", "MenuItem"}}, true, "Extra"},
      {"plugin:menu|set_text", {{"rid", "$item"}, {"kind", "MenuItem"}, {"text", "More"}}, true, nullptr},
      {"plugin:menu|text", {{"rid", "$item"}, {"kind", "MenuItem"}}, true, "More"},
      {"plugin:menu|is_enabled", {{"rid", "$item"}, {"kind", "MenuItem"}}, true, true},
      {"plugin:menu|set_enabled", {{"rid", "$item"}, {"kind", "MenuItem"}, {"enabled", false}}, true, nullptr},
      {"plugin:menu|is_enabled", {{"rid", "$item"}, {"kind", "MenuItem"}}, true, false},
      {"plugin:menu|set_accelerator",
       {{"rid", "$item"}, {"kind", "MenuItem"}, {"accelerator", "Ctrl+M"}},
       true,
       nullptr},
      {"plugin:menu|is_checked", {{"rid", "$check"}, {"kind", "Check"}}, true, true},
      {"plugin:menu|set_checked", {{"rid", "$check"}, {"kind", "Check"}, {"checked", false}}, true, nullptr},
      {"plugin:menu|is_checked", {{"rid", "$check"}, {"kind", "Check"}}, true, false},
      {"plugin:menu|is_checked",
       {{"rid", "$item"}, {"kind", "MenuItem"}},
       false,
       "menu item extra is not a check item"},
      {"plugin:menu|set_icon",
       {{"rid", "$item"}, {"kind", "MenuItem"}, {"icon", "$image"}},
       false,
       "menu item extra is not an icon item"},
      {"plugin:menu|create_default", {}, true, nullptr},  // [rid, id], checked below
      {"plugin:menu|new", {{"kind", "Submenu"}, {"options", {{"id", "sub"}, {"text", "Sub"}}}}, true, nullptr},
      {"plugin:menu|new",
       {{"kind", "Widget"}},
       false,
       "invalid args `kind` for command `plugin:menu|new`: unknown variant `Widget`"},
      {"plugin:menu|popup",
       {{"rid", "$menu"}, {"kind", "Menu"}, {"at", {{"Logical", {{"x", 10}, {"y", 20}}}}}},
       true,
       nullptr},
      {"plugin:menu|popup", {{"rid", "$menu"}, {"kind", "Menu"}, {"window", "nowhere"}}, false, "window not found"},
      {"plugin:menu|set_as_app_menu",
       {{"rid", "$menu"}},
       false,
       withheld("plugin:menu|set_as_app_menu", "the program's windows keep the program's own application menu")},
      {"plugin:menu|set_as_window_menu",
       {{"rid", "$menu"}, {"window", "main"}},
       false,
       withheld("plugin:menu|set_as_window_menu", "the program's windows keep the program's own application menu")},
      {"plugin:menu|set_as_windows_menu_for_nsapp",
       {{"rid", "$menu"}},
       false,
       na("plugin:menu|set_as_windows_menu_for_nsapp", "the application's Window and Help menus are macOS menus")},
      {"plugin:menu|set_as_help_menu_for_nsapp",
       {{"rid", "$menu"}},
       false,
       na("plugin:menu|set_as_help_menu_for_nsapp", "the application's Window and Help menus are macOS menus")},
      {"plugin:menu|text", {{"rid", 9999}, {"kind", "MenuItem"}}, false, "menu resource 9999 not found"},
      // The tray: the program's own icon is reachable, never replaced or removed by the page.
      {"plugin:tray|get_by_id", {{"id", "someone-else"}}, true, nullptr},
      {"plugin:tray|new",
       {{"options", {{"id", "page-tray"}}}},
       false,
       "the program already shows its tray icon `kestrova-main-tray`; this desktop shows one per program"},
      {"plugin:tray|set_tooltip", {{"rid", "$tray"}, {"tooltip", "Rendering"}}, true, nullptr},
      {"plugin:tray|set_title", {{"rid", "$tray"}, {"title", "2"}}, true, nullptr},
      {"plugin:tray|set_visible", {{"rid", "$tray"}, {"visible", false}}, true, nullptr},
      {"plugin:tray|set_icon", {{"rid", "$tray"}, {"icon", "$image"}}, true, nullptr},
      {"plugin:tray|set_icon",
       {{"rid", "$tray"}, {"icon", nullptr}},
       false,
       "a tray icon on this desktop always has an image"},
      {"plugin:tray|set_menu",
       {{"rid", "$tray"}, {"menu", {"$menu", "Menu"}}},
       false,
       "the program's own tray menu `kestrova-main-tray` is not replaced by the page"},
      {"plugin:tray|remove_by_id",
       {{"id", "kestrova-main-tray"}},
       false,
       "the program's own tray icon `kestrova-main-tray` cannot be removed"},
      {"plugin:tray|set_temp_dir_path",
       {{"rid", "$tray"}, {"path", "/tmp/elsewhere"}},
       false,
       withheld("plugin:tray|set_temp_dir_path",
                "tray icon files stay in the program's private temporary folder (the page "
                "does not choose where the program writes)")},
      {"plugin:tray|set_icon_as_template",
       {{"rid", "$tray"}, {"asTemplate", true}},
       false,
       na("plugin:tray|set_icon_as_template", "template icons are a macOS menu-bar feature")},
      {"plugin:tray|set_icon_with_as_template",
       {{"rid", "$tray"}, {"icon", "$image"}, {"asTemplate", true}},
       false,
       na("plugin:tray|set_icon_with_as_template", "template icons are a macOS menu-bar feature")},
      {"plugin:tray|set_show_menu_on_left_click",
       {{"rid", "$tray"}, {"onLeft", false}},
       false,
       na("plugin:tray|set_show_menu_on_left_click", "the desktop's indicator opens the tray menu on every click")},
      // Closing last: the editor window goes (nothing keeps it open here).
      {"plugin:window|close", {}, true, nullptr, "editor-1"},
      {"plugin:window|get_all_windows", {}, true, {"main"}},
      {"plugin:resources|close", {{"rid", "$image"}}, true, nullptr},
      {"plugin:image|size", {{"rid", "$image"}}, false, "image resource " + refs["$image"].dump() + " not found"},
  };

  // "$name" strings stand for the resources made above.
  std::function<json(const json&)> resolve = [&](const json& v) -> json {
    // Matches only a whole string, so a name inside a longer text stays as it is. That is why the
    // last case of the table builds its error text from `refs["$image"]` itself.
    if (v.is_string() && refs.count(v.get<std::string>())) return refs[v.get<std::string>()];
    if (v.is_array() || v.is_object()) {
      // Works on a copy, as the cases are const. Only the values are replaced, on every level;
      // object keys stay as they are. For arrays `items()` gives the index as the key, so one loop
      // serves both.
      json out = v;
      for (auto& [k, e] : out.items()) e = resolve(e);
      return out;
    }
    return v;
  };

  // Filled with each key the table calls and later held against the permission list, which is how
  // a key without a case is found.
  std::set<std::string> seen;
  std::map<std::string, json> answers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.args.dump());
    // The arguments and the expected value go through the same replacement, so a case can name a
    // resource on both sides, as `menu|get` does when it expects `$item` back.
    auto a = page.call(c.key, resolve(c.args.is_null() ? json::object() : c.args), c.label);
    json got = json::parse(a.value.dump());
    seen.insert(c.key);
    // `emplace` doesn't overwrite, so a later case with the same key leaves the first answer
    // alone. For `image|from_path` this keeps the new resource id and not the refusal of
    // `/etc/passwd` that follows.
    answers.emplace(c.key, got);  // the first answer of each key
    // An unknown key would also answer with an error. Checking for that text first, and stopping,
    // shows a missing handler as such and not as a wrong message.
    ASSERT_NE(got, "Command " + c.key + " not found");
    EXPECT_EQ(a.ok, c.ok) << got.dump();
    json expected = resolve(c.expected);
    // Opens the check only for keys whose answer holds a resource id or another value the table
    // can't spell out. A control such as `set_focus` also expects null but isn't in this list, so
    // it is still compared and must really answer null. "monitor" matches `primary_monitor` and
    // `current_monitor`, but not `available_monitors` or `monitor_from_point`.
    bool open_value = c.ok && expected.is_null() &&
                      (c.key.ends_with("monitor") || c.key.ends_with("from_bytes") || c.key.ends_with("from_path") ||
                       c.key.ends_with("items") || c.key.ends_with("create_default") || c.key == "plugin:menu|new");
    if (!open_value) EXPECT_EQ(got, expected);
  }

  // The answers that the table leaves open.
  EXPECT_EQ(answers["plugin:window|primary_monitor"], page.value("plugin:window|available_monitors")[0]);
  // The headless desktop has a single monitor, so the window's current one and the primary one are
  // the same.
  EXPECT_EQ(answers["plugin:window|current_monitor"], answers["plugin:window|primary_monitor"]);
  EXPECT_TRUE(answers["plugin:image|from_path"].is_number());
  // Reads the pixels back to show that the PNG was decoded: four bytes for the opaque red pixel,
  // then four for the blue one with alpha 128.
  EXPECT_EQ(page.value("plugin:image|rgba", {{"rid", answers["plugin:image|from_path"]}}),
            json({255, 0, 0, 255, 0, 0, 255, 128}));
  // This is the list before the table appended anything, since `items` runs ahead of `append`. The
  // ids count back from the menu's own: if the menu had id 5, its items would be 2, 3 and 4 in the
  // order they were given.
  EXPECT_EQ(answers["plugin:menu|items"], json::array({{refs["$menu"].get<int>() - 3, "MenuItem"},
                                                       {refs["$menu"].get<int>() - 2, "Check"},
                                                       {refs["$menu"].get<int>() - 1, "Predefined"}}));
  // The first `menu|new` of the table made the submenu "sub". The menus made before the loop
  // aren't in `answers`, as they didn't go through it.
  EXPECT_EQ(answers["plugin:menu|new"][1], "sub");
  // The next line indexes into this answer, so a wrong type has to stop the test here.
  ASSERT_TRUE(answers["plugin:menu|create_default"].is_array());
  json bar = page.value("plugin:menu|items", {{"rid", answers["plugin:menu|create_default"][0]}, {"kind", "Menu"}});
  EXPECT_EQ(bar.size(), 4u);

  // Every framework key the permission list admits was called, and this layer names each.
  std::set<std::string> permitted;
  // The list also admits commands of the program itself; only keys with the "plugin:" prefix
  // belong to this layer.
  for (const auto& [key, _] : page.services->authority->allowed())
    if (key.starts_with("plugin:")) permitted.insert(key);
  // A fixed total makes a key that was added to or dropped from the permission list show up here,
  // even if the handlers were changed along with it.
  EXPECT_EQ(permitted.size(), 106u);
  for (const auto& key : permitted) EXPECT_TRUE(seen.count(key)) << key << " has no case";
  // Equality checks both directions: a permitted key without a handler fails, and so does a
  // handler for a key that the permission list doesn't admit.
  EXPECT_EQ(std::set<std::string>(desktop::framework::keys().begin(), desktop::framework::keys().end()), permitted);
  // The nine keys answered through `na` and the four answered through `withheld` in the table
  // above.
  EXPECT_EQ(desktop::framework::unavailable_keys().size(), 13u);
}

// Each folder is decided by its own variable. A variable that is unset, empty or relative falls
// back to a fixed place below the home folder, except for the runtime folder, which has no
// fallback.
TEST(FrameworkCommands, BaseFoldersFollowTheirVariablesElseTheHomeFolder) {
  struct Case {
    desktop::framework::BaseFolderVariables variables;
    fs::path home, data, config, cache;
    // Optional because a missing runtime folder is a valid result and must not turn into a path
    // below the home folder.
    std::optional<fs::path> runtime;
  };
  // The variables are given in the order home, data, config, cache, runtime. In the second row
  // each fallback has a different cause: "relative" is no absolute path and gives
  // `/h/.local/share`, the empty config gives `/h/.config`, and the null cache gives `/h/.cache`.
  const Case cases[] = {
      {{"/h", "/d", "/c", "/k", "/r"}, "/h", "/d", "/c", "/k", "/r"},
      // Relative or empty folders are passed over; an empty runtime folder is none.
      {{"/h", "relative", "", nullptr, ""}, "/h", "/h/.local/share", "/h/.config", "/h/.cache", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto folders = desktop::framework::resolve_base_folders(c.variables);
    EXPECT_EQ(folders.home, c.home);
    EXPECT_EQ(folders.data, c.data);
    EXPECT_EQ(folders.config, c.config);
    EXPECT_EQ(folders.cache, c.cache);
    EXPECT_EQ(folders.runtime, c.runtime);
  }
}

// Ties the two halves together: folders resolved from variables are handed to the services, and
// the path command must answer from those and not from the environment of the test process.
TEST(FrameworkCommands, TheBaseDirectoriesAreTheServicesFolders) {
  Page page(desktop::framework::resolve_base_folders({"/h", "/d", "/c", "/k", "/r"}));
  // The first number is the `directory` argument as the page sends it. Numbers 13, 15 and 16
  // append the services' identifier to the config, data and cache folders, and 17 adds `logs`
  // below the data one; so `/d` becomes `/d/com.kestrova.app/logs`.
  const std::pair<int, std::string> cases[] = {
      {2, "/k"},
      {3, "/c"},
      {4, "/d"},
      {13, "/c/com.kestrova.app"},
      {15, "/d/com.kestrova.app"},
      {16, "/k/com.kestrova.app"},
      {17, "/d/com.kestrova.app/logs"},
      {19, "/h/.local/bin"},
      {20, "/d/fonts"},
      {21, "/h"},
      {22, "/r"},
  };
  // No `path` is sent along, so the answer is the folder itself with nothing joined to it.
  for (const auto& [directory, expected] : cases)
    EXPECT_EQ(page.value("plugin:path|resolve_directory", {{"directory", directory}}), expected) << directory;
}

// Sends four payloads, "a" to "d", through three routes and checks which callbacks get them: the
// page's `emit` to everyone, the page's `emit_to` one window, and the program's own `emit` with a
// label.
TEST(FrameworkCommands, EventListenersGetEmittedEventsThroughTheirPageCallbacks) {
  Page page;
  json any =
      page.value("plugin:event|listen", {{"event", "clip-ready"}, {"target", {{"kind", "Any"}}}, {"handler", 5}});
  // Listens for its own window only, and gives its handler as a channel string instead of a
  // number. Both forms must lead to a callback number, here 6.
  json editor = page.value("plugin:event|listen",
                           {{"event", "clip-ready"},
                            {"target", {{"kind", "WebviewWindow"}, {"label", "editor-1"}}},
                            {"handler", "__CHANNEL__:6"}},
                           "editor-1");
  // A control: it listens for a different event, so callback 7 must not turn up in the list below.
  page.value("plugin:event|listen", {{"event", "other"}, {"handler", 7}});
  page.value("plugin:event|emit", {{"event", "clip-ready"}, {"payload", {{"clip", "a"}}}});
  // Called from the editor window but aimed at "main". The target decides and not the caller, so
  // the editor's listener doesn't get "b".
  page.value("plugin:event|emit_to", {{"target", "main"}, {"event", "clip-ready"}, {"payload", "b"}}, "editor-1");
  // What the program itself emits reaches the page's listeners the same way.
  page.backend->emit("clip-ready", nlohmann::ordered_json("c"), std::string("editor-1"));
  // Removes the listener by the id that `listen` answered. From here on only the editor's listener
  // is left for this event, so "d" arrives once.
  page.value("plugin:event|unlisten", {{"event", "clip-ready"}, {"eventId", any}});
  page.value("plugin:event|emit", {{"event", "clip-ready"}, {"payload", "d"}});

  std::vector<std::string> got;
  // Turns each callback into one line of window, callback number and payload, so that a single
  // comparison covers who was called, with what and in which order.
  for (const auto& c : page.backend->page_callbacks())
    got.push_back(c.label + " " + std::to_string(c.callback) + " " + c.payload.dump());
  const std::string a = any.dump(), e = editor.dump();
  // Six lines for four payloads: "a" and "c" reach both listeners, "b" only the one for any
  // target, and "d" only the editor's. An event for "editor-1" still reaches the "Any" listener,
  // which was registered from the main window.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "main 5 {\"event\":\"clip-ready\",\"id\":" + a + ",\"payload\":{\"clip\":\"a\"}}",
                     "editor-1 6 {\"event\":\"clip-ready\",\"id\":" + e + ",\"payload\":{\"clip\":\"a\"}}",
                     "main 5 {\"event\":\"clip-ready\",\"id\":" + a + ",\"payload\":\"b\"}",
                     "main 5 {\"event\":\"clip-ready\",\"id\":" + a + ",\"payload\":\"c\"}",
                     "editor-1 6 {\"event\":\"clip-ready\",\"id\":" + e + ",\"payload\":\"c\"}",
                     "editor-1 6 {\"event\":\"clip-ready\",\"id\":" + e + ",\"payload\":\"d\"}",
                 }));
  // The bridge's own listeners see every emitted event too.
  auto emitted = page.backend->emitted();
  // Counted once for each emitted event, however many page listeners got it: "a", "b", "c" and
  // "d".
  ASSERT_EQ(emitted.size(), 4u);
  EXPECT_EQ(emitted[1].label, "main");
}

TEST(FrameworkCommands, ALinkOfALaterStartReachesTheDeepLinkListener) {
  Page page;
  // The services are shared, so a scheme set now still counts for the start below.
  page.services->url_schemes = {"kestrova"};
  // Registered before the later start, and without a target.
  json id = page.value("plugin:event|listen", {{"event", "deep-link://new-url"}, {"handler", 8}});
  EXPECT_EQ(page.value("plugin:deep-link|get_current"), nullptr);
  // Plays a second launch of the program: its argument list with the program's path first, and its
  // working folder. Only the argument with a registered scheme is expected in the event.
  page.backend->second_start({"/usr/bin/app", "kestrova://auth/callback?code=x"}, "/");
  // The event may come some time after `second_start` returns, so the test polls: 400 rounds of 25
  // ms, at most about 10 seconds, ending as soon as a callback is there.
  for (int i = 0; i < 400 && page.backend->page_callbacks().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  auto got = page.backend->page_callbacks();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].callback, 8u);
  // Parsed first so that key order plays no part. The payload is an array of links even when there
  // is only one.
  EXPECT_EQ(json::parse(got[0].payload.dump()),
            (json{{"event", "deep-link://new-url"}, {"id", id}, {"payload", {"kestrova://auth/callback?code=x"}}}));
  // The same link is kept for a page that asks later; before the second start this command
  // answered null.
  EXPECT_EQ(page.value("plugin:deep-link|get_current"), json({"kestrova://auth/callback?code=x"}));
}

// The close command puts the question to `on_close_requested` with the label of the window to be
// closed. True keeps the window, false lets it go.
TEST(FrameworkCommands, WindowCloseAsksTheProgramFirst) {
  Page page;
  std::vector<std::string> asked;
  page.services->on_close_requested = [&](const std::string& label) {
    asked.push_back(label);
    return label == "main";  // close to tray: main stays
  };
  page.value("plugin:window|close");
  // Sent from the main window with a `label` for another one. The hook must be asked about
  // "editor-1", the window that closes, and not about the caller.
  page.value("plugin:window|close", {{"label", "editor-1"}});
  EXPECT_EQ(asked, (std::vector<std::string>{"main", "editor-1"}));
  // Main was asked and kept, the editor was asked and closed, so one window is left.
  EXPECT_EQ(page.backend->window_labels(), std::vector<std::string>{"main"});
  // Checked before and after the command, so the count of 1 can only come from this
  // `start_dragging`.
  EXPECT_EQ(page.backend->drags("main"), 0);
  page.value("plugin:window|start_dragging");
  EXPECT_EQ(page.backend->drags("main"), 1);
}

// Each path the person opens in a dialog is recorded as a choice; a page that asks for it gets
// the choice's token with the path, which names exactly that path as a file or a folder.
TEST(FrameworkCommands, OpenDialogsRecordThePersonsChoicesWithTokens) {
  using Kind = desktop::DialogChoices::Kind;
  Page page;
  // The file lies inside the folder that is picked later, which lets the test show that picking
  // one doesn't count as picking the other.
  const fs::path file = page.root / "mine" / "llama-server";
  const fs::path folder = page.root / "mine";
  fs::create_directories(folder);
  std::ofstream(file) << "x";
  // The scripted answer stays in force until it is replaced; further down one answer serves two
  // dialogs in a row.
  page.backend->set_file_dialog_answer({file});
  const json picked = page.value("plugin:dialog|open", {{"options", {{"choiceToken", true}}}});
  ASSERT_TRUE(picked.is_object()) << picked;
  EXPECT_EQ(picked["path"], file.string());
  const std::string token = picked["token"];
  // A token is bound to the kind of the choice as well as to its path: looked up as a folder, the
  // same token gives nothing.
  EXPECT_EQ(page.services->choices->chosen(token, Kind::File), file);
  EXPECT_EQ(page.services->choices->chosen(token, Kind::Folder), std::nullopt) << "chosen as a file";
  // Picking a file must not grant the folder around it.
  EXPECT_FALSE(page.services->choices->chose_folder(folder));

  page.backend->set_file_dialog_answer({folder});
  // With `multiple` the answer is an array even for one path, and each entry carries its own token
  // beside the path.
  const json many =
      page.value("plugin:dialog|open", {{"options", {{"directory", true}, {"multiple", true}, {"choiceToken", true}}}});
  ASSERT_TRUE(many.is_array() && many.size() == 1u) << many;
  EXPECT_EQ(page.services->choices->chosen(many[0]["token"].get<std::string>(), Kind::Folder), folder);
  // Folders are compared by the place they name and not by their spelling, so a trailing "." makes
  // no difference. The next check keeps this from reaching upwards to the parent.
  EXPECT_TRUE(page.services->choices->chose_folder(page.root / "mine" / ".")) << "the same folder, spelled otherwise";
  EXPECT_FALSE(page.services->choices->chose_folder(page.root)) << "not its parent";

  // Without the option the answer is the path, as before, and the choice is still recorded.
  const json plain = page.value("plugin:dialog|open", {{"options", {{"directory", true}}}});
  EXPECT_EQ(plain, folder.string());
  EXPECT_TRUE(page.services->choices->chose_folder(folder));
  // A save dialog's answer names a file to be made: no choice of an existing path.
  page.backend->set_file_dialog_answer({page.root / "new.txt"});
  // `choiceToken` has no effect on a save dialog: the answer is the bare path, not an object with
  // a token.
  EXPECT_EQ(page.value("plugin:dialog|save", {{"options", {{"choiceToken", true}}}}), (page.root / "new.txt").string());
  // Cancelled: nothing.
  page.backend->set_file_dialog_answer({});
  EXPECT_EQ(page.value("plugin:dialog|open", {{"options", {{"choiceToken", true}}}}), nullptr);
}

TEST(FrameworkCommands, DialogsAnswerWithTheUsersChoiceAndAdmitPickedFiles) {
  Page page;
  // Beside `root/data` and not in it, so the fixture's asset scope doesn't cover this file at the
  // start.
  fs::path video = page.root / "elsewhere" / "match.mp4";
  fs::create_directories(video.parent_path());
  std::ofstream(video) << "x";
  // A precondition: if the scope admitted the file already, the check after the dialog would prove
  // nothing.
  ASSERT_FALSE(page.services->scope->admit(video));
  page.backend->set_file_dialog_answer({video});
  EXPECT_EQ(
      page.value("plugin:dialog|open", {{"options", {{"filters", {{{"name", "Video"}, {"extensions", {"mp4"}}}}}}}}),
      video.string());
  // Picking the file in the dialog is what widened the scope; nothing else happened in between.
  EXPECT_TRUE(page.services->scope->admit(video)) << "a picked file loads through the asset protocol";
  EXPECT_EQ(page.value("plugin:dialog|open", {{"options", {{"multiple", true}}}}), json::array({video.string()}));
  EXPECT_EQ(page.value("plugin:dialog|save", json::object()), video.string());

  // Queued for one message box only. The next one below gets no queued answer and falls back to
  // the headless user's acceptance, which is why it gives true.
  page.backend->queue_dialog_answer(false);
  EXPECT_EQ(
      page.value("plugin:dialog|message",
                 {{"title", "Delete"}, {"message", "Delete the clip?"}, {"kind", "warning"}, {"buttons", "YesNo"}}),
      false);
  // The last box as the backend was asked to show it, which tells how the page's arguments were
  // turned into labels, kind and parent window.
  auto shown = page.backend->dialogs().back();
  EXPECT_EQ(shown.title, "Delete");
  // The named pair "YesNo" is turned into two button labels. The answer stays a boolean: true for
  // the first button, false for the second.
  EXPECT_EQ(shown.ok_label, "Yes");
  EXPECT_EQ(shown.cancel_label, "No");
  EXPECT_EQ(shown.kind, desktop::MessageDialog::Kind::Warning);
  // No window was named in the call, so the box belongs to the window that sent it.
  EXPECT_EQ(shown.parent_label, "main");
  // Custom buttons come as an object whose value lists the accepting label first and the refusing
  // one second.
  EXPECT_EQ(page.value("plugin:dialog|message", {{"message", "m"}, {"buttons", {{"OkCancelCustom", {"Go", "Stay"}}}}}),
            true);
  EXPECT_EQ(page.backend->dialogs().back().cancel_label, "Stay");

  page.value("plugin:notification|notify", {{"options", {{"title", "Clip ready"}, {"body", "3 shorts"}}}});
  EXPECT_EQ(page.backend->notifications().back(), (std::pair<std::string, std::string>{"Clip ready", "3 shorts"}));
}

TEST(FrameworkCommands, PopupMenuChoicesReachTheMenusHandler) {
  Page page;
  // Covers four kinds of entry in one menu: a plain item, a submenu (it has `items` of its own)
  // with a check item in it, and two predefined ones, of which only Minimize has work to do here.
  // Just the outer menu has a handler.
  json menu = page.value(
      "plugin:menu|new",
      {{"kind", "Menu"},
       {"options",
        {{"items",
          json::array({json{{"id", "rename"}, {"text", "Rename"}},
                       json{{"text", "More"}, {"items", {{{"id", "pin"}, {"text", "Pin"}, {"checked", false}}}}},
                       json{{"item", "Copy"}}, json{{"item", "Minimize"}}})}}},
       {"handler", 12}});
  page.value("plugin:menu|popup", {{"rid", menu[0]}, {"kind", "Menu"}});
  auto popup = page.backend->popups().back();
  // Entries up to index 3 are read below, so a shorter list has to stop the test.
  ASSERT_EQ(popup.entries.size(), 4u);
  EXPECT_EQ(popup.entries[1].children.at(0).id, "pin");
  EXPECT_TRUE(popup.entries[1].children.at(0).check);
  EXPECT_FALSE(popup.entries[2].enabled) << "a predefined item this desktop does not carry out is greyed";
  // This item sits in the submenu, which has no handler of its own; its choice must still reach
  // callback 12 of the menu that was popped up.
  EXPECT_TRUE(page.backend->choose_popup_item("pin"));
  EXPECT_TRUE(page.backend->choose_popup_item("rename"));
  // No id was given for the predefined item, so the test takes the one the popup carries.
  EXPECT_TRUE(page.backend->choose_popup_item(popup.entries[3].id));
  std::vector<std::string> got;
  for (const auto& c : page.backend->page_callbacks()) got.push_back(std::to_string(c.callback) + c.payload.dump());
  // Three items were chosen but only two callbacks came: a predefined item acts by itself and
  // isn't reported to the page.
  EXPECT_EQ(got, (std::vector<std::string>{"12\"pin\"", "12\"rename\""}));
  EXPECT_EQ(page.value("plugin:window|is_minimized"), true) << "the predefined item did its own work";
  // Walks down as a page would: entry 1 of the outer menu is the pair [rid, kind] of the submenu,
  // and its rid is then used to look up "pin".
  json pin = page.value("plugin:menu|get",
                        {{"rid", page.value("plugin:menu|items", {{"rid", menu[0]}, {"kind", "Menu"}})[1][0]},
                         {"kind", "Submenu"},
                         {"id", "pin"}});
  // It was made with `checked` false. Choosing it in the popup flipped it, and the menu resource
  // the page holds must show the new state.
  EXPECT_EQ(page.value("plugin:menu|is_checked", {{"rid", pin[0]}, {"kind", "Check"}}), true);
}

TEST(FrameworkCommands, APageTrayIsShownWhenTheProgramHasNone) {
  Page page;
  json menu =
      page.value("plugin:menu|new",
                 {{"kind", "Menu"}, {"options", {{"items", {{{"id", "open"}, {"text", "Open"}}}}}}, {"handler", 3}});
  // Takes the [rid, id] pair of the menu just as `menu|new` answered it, and the icon as raw PNG
  // bytes instead of an image resource. The menu and the tray have different handlers, 3 and 4, so
  // the callbacks below can be told apart.
  json tray = page.value(
      "plugin:tray|new",
      {{"options",
        {{"id", "page-tray"}, {"tooltip", "Kestrova"}, {"title", "1"}, {"menu", menu}, {"icon", png_bytes_2x1()}}},
       {"handler", 4}});
  EXPECT_EQ(tray[1], "page-tray");
  auto shown = page.backend->tray();
  // The lines below look into the tray, so it must exist.
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->tooltip, "Kestrova");
  ASSERT_EQ(shown->items.size(), 1u);
  EXPECT_EQ(shown->items[0].label, "Open");
  ASSERT_TRUE(shown->icon);
  // Two pixels wide, like the picture sent: the bytes were decoded before they reached the
  // desktop.
  EXPECT_EQ(shown->icon->width, 2u);
  EXPECT_EQ(page.backend->tray_title(), "1");
  // Calls the hooks directly, as the desktop would on a click. The item's choice goes to the
  // menu's handler with the item's id, and activating the icon goes to the tray's handler as a
  // left click released.
  shown->on_item("open");
  shown->on_activate();
  std::vector<std::string> got;
  for (const auto& c : page.backend->page_callbacks()) got.push_back(std::to_string(c.callback) + c.payload.dump());
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "3\"open\"", "4{\"type\":\"Click\",\"id\":\"page-tray\",\"button\":\"Left\",\"buttonState\":\"Up\"}"}));
  page.value("plugin:tray|set_visible", {{"rid", tray[0]}, {"visible", false}});
  EXPECT_FALSE(page.backend->tray_visible());
  // The page may remove a tray it made itself; in the table test the same command is refused for
  // the program's own.
  page.value("plugin:tray|remove_by_id", {{"id", "page-tray"}});
  EXPECT_FALSE(page.backend->tray());
}

// Puts a stub named `xdg-open` first on PATH that records its arguments, then checks that
// hostile-looking targets arrive unchanged and as one argument.
TEST(FrameworkCommands, TheOpenerGetsTheTargetAsOneArgumentWithoutAShell) {
  fs::path dir = fs::temp_directory_path() / ("kestrova-opener-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path log = dir / "args";
  {
    // The stub writes its arguments one a line, then moves the list into place.
    std::ofstream stub(dir / "xdg-open");
    // Each argument goes on its own line, so a target that had been split would give several.
    // Since `mv` within one folder replaces the name in one step, a log that exists is already
    // complete, and the polling loop can't read half of it.
    stub << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << log.string() << ".tmp'\n"
         << "mv '" << log.string() << ".tmp' '" << log.string() << "'\n";
  }
  // A PATH search passes over a file that can't be executed, so without this the stub would not be
  // the one that starts.
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  // Copied into a string because a later `setenv` may invalidate the pointer from `getenv`. The
  // old value stays behind the stub's folder so that the stub itself still finds `mv`.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);

  // Spaces, `&`, `;`, `$(...)` and backquotes all mean something to a shell. If one saw these
  // targets they would be split up, or `touch` would run and leave the file `pwned` behind.
  const std::vector<std::string> targets = {
      "https://kestrova.example/help?q=a b&x=$(touch " + (dir / "pwned").string() + ")",
      "/home/user/My Videos/clip; rm -rf ~ `touch " + (dir / "pwned").string() + "`.mp4",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    // Without this the second round would find the first round's log and read the wrong target.
    fs::remove(log);
    ASSERT_TRUE(desktop::framework::open_with_system(target));
    // The call returns without waiting for the opener, so the log is awaited here for at most 600
    // times 50 ms, about 30 seconds.
    for (int i = 0; i < 600 && !fs::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Exactly one line, equal to the target byte for byte: one argument, nothing expanded.
    EXPECT_EQ(lines, std::vector<std::string>{target});
  }
  EXPECT_FALSE(fs::exists(dir / "pwned"));

  // A target that the opener would read as an option never reaches it; without an opener the
  // call fails at once.
  fs::remove(log);
  // Refused by its leading dash before anything is started. The log was removed just above, so its
  // absence at the end shows that the stub didn't run.
  EXPECT_EQ(desktop::framework::open_with_system("--help").error().message(), "refusing to open `--help`");
  ::setenv("PATH", (dir / "none").c_str(), 1);
  // With PATH pointing at a folder that doesn't exist, no opener can be found. The failure comes
  // back from the call itself with the system's reason, unlike a failure of an opener that did
  // start.
  EXPECT_EQ(desktop::framework::open_with_system("https://kestrova.example/").error().message(),
            "cannot start xdg-open: No such file or directory");
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(fs::exists(log));
  fs::remove_all(dir);
}

}  // namespace
