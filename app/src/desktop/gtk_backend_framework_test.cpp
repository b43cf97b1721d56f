// The window and event framework commands on the GTK backend, called by the real page in a
// real window (a private Xvfb and session bus; the window runs in a child process with a hard
// time limit). The X server has no window manager, so the checks stay with what GTK itself
// decides: titles, sizes, visibility, the window list, monitors and event delivery.
#include "desktop/gtk_backend.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/windows/app_context.hpp"
#include "common/files/atomic_file.hpp"
#include "testing/private_desktop.hpp"
#include "shell/commands/ui_command_dispatcher.hpp"
#include "shell/commands/ui_command_table.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Names the environment variable that tells the child process where to write its findings; the
// parent test sets it to the root of its private session.
constexpr const char* kFrameworkOut = "KESTROVA_GTK_FRAMEWORK_OUT";

// The page's side of every check: calls through the page's own bridge, awaited in the page.
constexpr const char* kPageScript = R"JS(
const k = window.__KESTROVA__;
const call = async (cmd, args) => {
  try { return { ok: true, value: await k.invoke(cmd, args || {}) }; }
  catch (e) { return { ok: false, error: String(e) }; }
};
const sleep = ms => new Promise(r => setTimeout(r, ms));
const until = async (check) => { for (let i = 0; i < 400 && !check(); i++) await sleep(50); return check(); };
const out = {};
for (const key of ['title', 'inner_size', 'outer_size', 'scale_factor', 'is_visible', 'is_resizable',
                   'is_decorated', 'is_closable', 'get_all_windows', 'available_monitors', 'theme'])
  out[key] = await call('plugin:window|' + key, { label: 'main' });
out.webview_size = await call('plugin:webview|webview_size', { label: 'main' });
out.set_title_refused = await call('plugin:window|set_title', { label: 'main', value: 'x' });
for (const key of ['minimize', 'unminimize', 'toggle_maximize', 'toggle_maximize', 'set_focus', 'start_dragging'])
  out['control_' + key] = await call('plugin:window|' + key, { label: 'main' });

// Events: a listener of any target, one of this window, and the program's own emit.
const got = [];
const anyHandler = k.callback(e => got.push(['any', e]));
const mainHandler = k.callback(e => got.push(['main', e]));
out.listen_any = await call('plugin:event|listen', { event: 'ping', target: { kind: 'Any' }, handler: anyHandler });
out.listen_main = await call('plugin:event|listen',
                             { event: 'pong', target: { kind: 'WebviewWindow', label: 'main' }, handler: mainHandler });
out.emit = await call('plugin:event|emit', { event: 'ping', payload: { n: 1 } });
await until(() => got.length >= 1);
out.emit_to_other = await call('plugin:event|emit_to', { target: 'editor-1', event: 'pong', payload: 'not here' });
out.emit_to_main = await call('plugin:event|emit_to', { target: 'main', event: 'pong', payload: 2 });
await until(() => got.length >= 2);
out.unlisten = await call('plugin:event|unlisten', { event: 'ping', eventId: out.listen_any.value });
await call('plugin:event|emit', { event: 'ping', payload: 'after unlisten' });
await call('plugin:event|emit', { event: 'pong', payload: 3 });
await until(() => got.length >= 3);
out.got = got;
return out;
)JS";

// Builds the body of an async function that catches a refused call, so the test gets {ok: false,
// error} as data and not a rejection. Dumping the name and arguments as JSON also quotes them for
// JavaScript.
std::string invoke_script(const std::string& cmd, const json& args) {
  return "try { return { ok: true, value: await window.__KESTROVA__.invoke(" + json(cmd).dump() + ", " + args.dump() +
         ") }; } catch (e) { return { ok: false, error: String(e) }; }";
}

TEST(GtkBackendFramework, DISABLED_WindowAndEventKeysChild) {
  const char* out = std::getenv(kFrameworkOut);
  ASSERT_NE(out, nullptr);
  fs::path out_dir = out;
  ::setenv("XDG_DATA_HOME", (out_dir / "data").c_str(), 1);
  // Created after XDG_DATA_HOME is set, so a data path looked up from here on lies under the
  // output directory.
  auto ctx = shell::windows::create_on_thread(desktop::FrontendAssetTable::embedded());
  ASSERT_TRUE(ctx) << ctx.error();
  auto services = std::make_shared<desktop::Services>();
  services->authority = ctx->authority;
  services->assets = ctx->assets;
  services->app_version = ctx->config.version;
  services->identifier = ctx->config.identifier;
  auto backend = std::make_shared<desktop::GtkBackend>(services);
  shell::commands::Dispatcher dispatcher{std::make_shared<common::threads::Executor>()};
  shell::commands::register_command_table(dispatcher, {});
  // Installed before run() creates the windows, so the commands are in place when the pages start
  // calling them.
  dispatcher.install(backend);

  json f = json::object();
  std::thread checker;
  // Waits for the page's answer, which needs a turning GTK loop, so it is called from the checker
  // thread and not from the setup function. A failed evaluation comes back as an object with
  // "evaluate_error" and thus shows up in the findings; text that is not JSON gives a discarded
  // value instead of an exception.
  auto evaluate = [&](const std::string& label, const std::string& body) {
    auto r = backend->TEST_evaluate(label, body).get();
    return r ? json::parse(*r, nullptr, false) : json{{"evaluate_error", r.error().message()}};
  };
  auto wait_for_page = [&](const std::string& label) {
    // Polls up to 600 times with 50 ms between tries, at least 30 seconds in all. An error object
    // does not equal true, so a page that is not ready yet is simply asked again. When time runs
    // out the checks go on, and their findings show the failure.
    for (int i = 0; i < 600; ++i) {
      if (evaluate(label, "return !!window.__KESTROVA__ && document.readyState === 'complete';") == true) return;
      std::this_thread::sleep_for(50ms);
    }
  };
  int code = backend->run([&] {
    desktop::WindowConfig main = ctx->config.windows.front();
    // A copy of the main window's configuration with its own label, by which the later calls tell
    // the two windows apart.
    desktop::WindowConfig editor = main;
    editor.label = "editor-1";
    editor.title = "Editor";
    editor.width = 640;
    editor.height = 480;
    for (const auto& c : {main, editor})
      if (auto made = backend->create_window(c); !made) f["create_error"] = made.error().message();
    // Started after the setup's last write to `f`, so the two threads do not write to it at the
    // same time. The checks need a thread of their own because this function has to return for the
    // event loop to go on.
    checker = std::thread([&] {
      wait_for_page("main");
      wait_for_page("editor-1");
      // Must finish before the program's own "pong" below: the page's listener for it stays
      // registered, and an earlier one would add a fourth entry to `got`, which has to hold
      // exactly three.
      f["page"] = evaluate("main", kPageScript);
      // The program's own event reaches the page's listener of that window.
      backend->emit("pong", nlohmann::ordered_json("from the program"), std::string("main"));
      // The emit waits for the listen call to resolve, so the event cannot pass before its
      // listener exists. The promise resolves with the whole event, of which the parent checks the
      // payload.
      f["after_program_emit"] = evaluate("main",
                                         "const k = window.__KESTROVA__; return await new Promise(r => {"
                                         "const h = k.callback(e => r(e));"
                                         "k.invoke('plugin:event|listen', {event: 'late', handler: h}).then(() =>"
                                         "k.invoke('plugin:event|emit', {event: 'late', payload: 'seen'})); });");
      // Hidden by the program, shown again by the page.
      backend->hide_window("main");
      // Asked from the editor's page about the main window, so these three calls also show that
      // the label argument, not the calling page, picks the window.
      f["hidden"] = evaluate("editor-1", invoke_script("plugin:window|is_visible", {{"label", "main"}}));
      f["show"] = evaluate("editor-1", invoke_script("plugin:window|show", {{"label", "main"}}));
      f["shown"] = evaluate("editor-1", invoke_script("plugin:window|is_visible", {{"label", "main"}}));
      // Without a label the command is about the calling window, hence the expected title
      // "Editor".
      f["editor_title"] = evaluate("editor-1", invoke_script("plugin:window|title", json::object()));
      // The page closes the editor window; the window list follows.
      f["close"] = evaluate("main", invoke_script("plugin:window|close", {{"label", "editor-1"}}));
      // The close command can answer before the window has left the table, so this waits up to 200
      // times 50 ms, about 10 seconds, for a single label to remain.
      for (int i = 0; i < 200 && backend->window_labels().size() != 1; ++i) std::this_thread::sleep_for(50ms);
      f["windows_after_close"] = evaluate("main", invoke_script("plugin:window|get_all_windows", json::object()));
      // A context menu made by the page opens over its window.
      f["popup"] =
          evaluate("main",
                   "const k = window.__KESTROVA__;"
                   "const menu = await k.invoke('plugin:menu|new', {kind: 'Menu', options: {items: ["
                   "{id: 'rename', text: 'Rename'}, {item: 'Separator'}, {id: 'pin', text: 'Pin', checked: true}"
                   "]}, handler: k.callback(() => {})});"
                   "try { return { ok: true, value: await k.invoke('plugin:menu|popup', {rid: menu[0], "
                   "kind: 'Menu', window: 'main', at: {Logical: {x: 20, y: 30}}}) }; }"
                   "catch (e) { return { ok: false, error: String(e) }; }");
      // Ends run() below, which returns this code.
      backend->exit(0);
    });
  });
  // The findings are read only after the checker has ended. It is not joinable if the setup never
  // got as far as starting it.
  if (checker.joinable()) checker.join();
  f["exit_code"] = code;
  ASSERT_TRUE(common::files::write_atomically(out_dir / "findings.json", f.dump(2)));
}

// Runs the child case in a private desktop session, then compares its findings with the expected
// values. The real windows live in the child, so a crash or hang there ends as a failed assertion
// here.
TEST(GtkBackendFramework, WindowAndEventKeysWorkInARealWindow) {
  testing_support::PrivateDesktop session;
  ASSERT_TRUE(session.running()) << session.error();
  auto result = testing_support::run_own_case(session, "GtkBackendFramework.DISABLED_WindowAndEventKeysChild",
                                              {std::string(kFrameworkOut) + "=" + session.root().string()}, 180s);
  // Checked from the outside in: started, ended within 180 seconds, exit code 0, and only then the
  // file. The child's output goes with the later failures, as it tells what went wrong.
  ASSERT_TRUE(result.started);
  ASSERT_FALSE(result.timed_out) << result.output;
  ASSERT_EQ(result.exit_code, 0) << result.output;
  auto text = common::files::read_file(session.root() / "findings.json");
  ASSERT_TRUE(text) << result.output;
  json f = json::parse(*text);
  // Comes first because the checks below mean little if a window could not be created.
  ASSERT_FALSE(f.contains("create_error")) << f["create_error"];
  const json& p = f["page"];
  ASSERT_TRUE(p.is_object()) << f.dump(2);
  // Unwraps a successful call. A failed one becomes {"failed": ...}, which matches no expected
  // value and puts the page's error into the failure message.
  auto value = [&](const char* key) { return p[key]["ok"] == true ? p[key]["value"] : json{{"failed", p[key]}}; };

  EXPECT_EQ(value("title"), "Kestrova");
  EXPECT_EQ(value("inner_size"), (json{{"width", 1280}, {"height", 800}}));
  EXPECT_EQ(value("webview_size"), value("inner_size"));
  // Only a lower bound, since a frame may add to the width.
  EXPECT_GE(value("outer_size")["width"].get<int>(), 1280) << p["outer_size"];
  EXPECT_EQ(value("scale_factor"), 1.0);
  EXPECT_EQ(value("is_visible"), true);
  EXPECT_EQ(value("is_resizable"), true);
  EXPECT_EQ(value("is_decorated"), true);
  EXPECT_EQ(value("is_closable"), true);
  EXPECT_EQ(value("get_all_windows"), (json{"editor-1", "main"}));
  // Has to be an ASSERT: the next line reads element 0.
  ASSERT_EQ(value("available_monitors").size(), 1u) << p["available_monitors"];
  EXPECT_EQ(value("available_monitors")[0]["size"], (json{{"width", 1600}, {"height", 1000}}));
  EXPECT_TRUE(value("theme") == "light" || value("theme") == "dark") << p["theme"];
  // The page may not set titles, so the call must be refused with exactly this text.
  EXPECT_EQ(p["set_title_refused"]["error"], "Command plugin:window|set_title not allowed by ACL");
  // Six calls but five keys: the second toggle_maximize overwrites the result of the first.
  // Without a window manager only the acceptance of the call is checked, not its effect.
  for (const char* key : {"control_minimize", "control_unminimize", "control_toggle_maximize", "control_set_focus",
                          "control_start_dragging"})
    EXPECT_EQ(p[key], (json{{"ok", true}, {"value", nullptr}})) << key;

  // Event delivery, in order: the global emit, the emit to this window (not the one to the
  // other window), then nothing for the listener that was removed.
  ASSERT_EQ(value("listen_any").is_number(), true) << p["listen_any"];
  // Each entry is the listener's tag and the event it received. The "ping" sent after unlisten
  // goes out before the last "pong", so if it were still delivered it would be expected at index
  // 2, where the payload 3 has to be.
  const json& got = p["got"];
  ASSERT_EQ(got.size(), 3u) << got;
  // The event carries the id that its listen call returned, the same one that unlisten takes.
  EXPECT_EQ(got[0], (json{"any", {{"event", "ping"}, {"id", value("listen_any")}, {"payload", {{"n", 1}}}}}));
  EXPECT_EQ(got[1], (json{"main", {{"event", "pong"}, {"id", value("listen_main")}, {"payload", 2}}}));
  EXPECT_EQ(got[2], (json{"main", {{"event", "pong"}, {"id", value("listen_main")}, {"payload", 3}}}));
  EXPECT_EQ(f["after_program_emit"]["payload"], "seen") << f["after_program_emit"];

  EXPECT_EQ(f["hidden"], (json{{"ok", true}, {"value", false}}));
  // A command without a result resolves to null.
  EXPECT_EQ(f["show"], (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(f["shown"], (json{{"ok", true}, {"value", true}}));
  EXPECT_EQ(f["editor_title"], (json{{"ok", true}, {"value", "Editor"}}));
  EXPECT_EQ(f["close"], (json{{"ok", true}, {"value", nullptr}}));
  // The inner braces make a list with one element, ["main"]: the editor is gone from the page's
  // view of the windows too.
  EXPECT_EQ(f["windows_after_close"], (json{{"ok", true}, {"value", {"main"}}}));
  EXPECT_EQ(f["popup"], (json{{"ok", true}, {"value", nullptr}}));
  // The code given to exit() has to come back as the result of run().
  EXPECT_EQ(f["exit_code"], 0);
}

}  // namespace
