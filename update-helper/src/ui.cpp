/*
 * Shows a GTK window with a WebKit page while a detached worker thread runs the update. The
 * worker's progress reaches the window only through the state file: a timer rereads it on the GTK
 * thread, hands new text to the page and notes the state. Page messages and close requests are
 * then judged by that state, and a close also takes the swap lock so that it cannot land in the
 * middle of a swap. Both ways out, the end of the loop and a cancel, leave through _exit because
 * the worker may still be running.
 */
#include "ui.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/json/json_reader.hpp"
#include "common/files/atomic_file.hpp"
#include "update_page.hpp"

namespace update_helper {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Logical pixels: placement multiplies them by the scale factor, so at scale 2 the window counts
// as 1240 by 1040.
constexpr int kWidth = 620;
constexpr int kHeight = 520;
constexpr guint kReadEveryMs = 200;

// Shared by the GTK callbacks and the worker. The worker reads request_path and services and
// writes only `started`, which is why that one is atomic; the other changing fields belong to the
// GTK thread and need no lock as long as that stays so.
struct Window {
  fs::path request_path;
  fs::path updater;
  WindowServices services;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string last_text;
  std::string last_state;
  std::optional<Clock::time_point> succeeded_at;
  bool page_loaded = false;
  std::atomic<bool> started{false};
  int exit_code = 0;
  // Test hooks of the tests' program: a close asked for, or a page message posted, when the
  // window first sees the named state.
  std::string close_at, post_at, post_message;
};

void end_loop(Window& w, int code) {
  w.exit_code = code;
  gtk_main_quit();
}

gboolean on_refresh(gpointer data);

// The exchange lets one run go at a time: a call made while `started` is true does nothing. The
// flag drops only after a failure has been recorded. g_idle_add may be called from another thread,
// and it moves the final read of the state file back to the GTK loop.
void spawn_worker(Window& w) {
  if (w.started.exchange(true)) return;
  std::thread([&w] {
    auto ran = w.services.run(w.request_path);
    if (!ran && ran.error().record) w.services.record_failure(w.request_path, ran.error().error.message());
    w.started = false;
    g_idle_add(on_refresh, &w);
  }).detach();
}

// Gives an empty string for a discarded parse, a non-object or a state that is not a string. The
// contains test must come first, since [] on a const object requires the key to exist.
std::string state_name(const nlohmann::json& record) {
  return record.is_object() && record.contains("state") && record["state"].is_string()
             ? record["state"].get<std::string>()
             : std::string();
}

// Each hook is emptied before it acts, so it fires once. A post whose state shows up before the
// page has loaded is not lost: on_load_changed clears last_text, and the reread comes back here.
void run_test_hooks(Window& w) {
  if (!w.close_at.empty() && w.last_state == w.close_at) {
    w.close_at.clear();
    gtk_window_close(GTK_WINDOW(w.window));  // as the window manager's close button does
  }
  if (w.page_loaded && !w.post_at.empty() && w.last_state == w.post_at) {
    w.post_at.clear();
    const std::string script = "window.ipc.postMessage(" + nlohmann::json(w.post_message).dump() + ");";
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

void read_state_file(Window& w) {
  auto text = common::files::read_file(w.updater / update_helper::kFileName);
  if (text && *text != w.last_text) {
    auto record = common::json::parse_or_discarded<nlohmann::json>(*text);
    // Stored even when the text does not parse, so the same bad text is not parsed again on every
    // tick.
    w.last_text = *text;
    if (!record.is_discarded()) {
      w.last_state = state_name(record);
      const std::string script = "window.__kestrovaUpdate(" + *text + ");";
      webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      if (w.last_state == "succeeded" && !w.succeeded_at) w.succeeded_at = Clock::now();
      run_test_hooks(w);
    }
  }
  // Stands outside the change test because the text stays the same after success. With a tick
  // every 200 ms, the window closes about 1 to 1.2 seconds after it first sees "succeeded".
  if (w.succeeded_at && Clock::now() - *w.succeeded_at >= std::chrono::seconds(1)) end_loop(w, 0);
}

gboolean on_refresh(gpointer data) {
  read_state_file(*static_cast<Window*>(data));
  return G_SOURCE_REMOVE;
}

gboolean on_tick(gpointer data) {
  read_state_file(*static_cast<Window*>(data));
  return G_SOURCE_CONTINUE;
}

void write_markers(const fs::path& updater) {
  for (const char* name : {"relaunch-after-install", "restart-requested"})
    (void)common::files::write_atomically(updater / name, "1");
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* body = jsc_value_to_string(value);
  const std::string message = body ? body : "";
  g_free(body);
  // The state tested is the one last read from the file, so a message that does not fit it is
  // dropped. The two pairs of states match those in which the page shows its buttons.
  if (message == "install" && (w.last_state == "ready" || w.last_state == "waiting_for_main_exit")) {
    write_markers(w.updater);
  } else if (message == "retry" && (w.last_state == "failed" || w.last_state == "rollback")) {
    spawn_worker(w);
  }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto& w = *static_cast<Window*>(data);
  w.page_loaded = true;
  w.last_text.clear();  // the new page gets the record even when the file has not changed
  g_idle_add(on_refresh, &w);
}

// Reads the file afresh, because last_state can be a tick old when the user closes the window. It
// falls back to last_state only if the file cannot be read.
std::string current_state(const Window& w) {
  auto text = common::files::read_file(w.updater / update_helper::kFileName);
  return text ? state_name(common::json::parse_or_discarded<nlohmann::json>(*text)) : w.last_state;
}

bool installing(std::string_view state) { return state == "installing" || state == "relaunching"; }

gboolean ignore_close_while_installing() {
  std::fputs("kestrova-update-helper: the window stays open while the update is installed\n", stderr);
  return TRUE;
}

// Returning TRUE keeps GTK from destroying the window, so each path decides for itself how things
// end. A close during "downloading" takes the lock, records the cancel and exits with 1; one that
// finds "succeeded" after the wait ends the loop with 0.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  // A close asked for while the update is installed is ignored, whatever the install has
  // reached by the time the swap lock is free: the answer follows the moment of the close.
  if (installing(current_state(w))) return ignore_close_while_installing();
  // Never between the two steps of the swap: wait for it, then judge by the state it left.
  std::unique_lock swap(*w.services.swap_lock);
  const std::string state = current_state(w);
  if (installing(state)) return ignore_close_while_installing();
  if (state == "failed" || state == "rollback" || state == "succeeded") {
    end_loop(w, state == "succeeded" ? 0 : 1);
    return TRUE;
  }
  // Canceled: the record is the last write of this process (the state file refuses the
  // worker's later ones), and the process ends with the swap lock still held.
  w.services.record_cancel(w.request_path);
  // _exit flushes no stdio buffers and runs no destructors, so output is flushed by hand and the
  // lock is never released to the worker.
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace

// Works in 64 bits and clamps at the end, so extreme bounds cannot overflow. With x 100 and width
// 1000, a 620 wide window goes to 100 + 380 / 2 = 290; over a width of 400 it goes to 100 - 110 =
// -10.
std::pair<int32_t, int32_t> centred_position(const update_helper::WindowBounds& b, int64_t outer_width,
                                             int64_t outer_height) {
  auto clamp = [](int64_t v) {
    return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  };
  return {clamp(int64_t(b.x) + (int64_t(b.width) - outer_width) / 2),
          clamp(int64_t(b.y) + (int64_t(b.height) - outer_height) / 2)};
}

std::string run_update_window(const fs::path& request_path, const std::optional<update_helper::WindowBounds>& bounds,
                              WindowServices services) {
  if (!gtk_init_check(nullptr, nullptr)) return "failed to create update window: cannot open the display";
  static Window w;  // lives until the process ends; the worker may still use it then
  w.request_path = request_path;
  w.updater = request_path.parent_path();
  w.services = std::move(services);
  w.close_at = w.services.close_at;
  w.post_at = w.services.post_at;
  w.post_message = w.services.post_message;
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (w.window == nullptr) return "failed to create update window: GTK made no window";
  gtk_window_set_title(GTK_WINDOW(w.window), "Kestrova Software Update");
  gtk_window_set_default_size(GTK_WINDOW(w.window), kWidth, kHeight);
  // A window that cannot be resized takes its size from the request, not from the default size.
  gtk_widget_set_size_request(w.window, kWidth, kHeight);
  gtk_window_set_resizable(GTK_WINDOW(w.window), FALSE);
  if (bounds) {
    // The bounds are taken as device pixels while gtk_window_move wants logical ones. At scale 2,
    // x 100 and width 2000 give 100 + (2000 - 1240) / 2 = 480, which becomes 240.
    const int scale = gtk_widget_get_scale_factor(w.window);
    auto [x, y] = centred_position(*bounds, int64_t(kWidth) * scale, int64_t(kHeight) * scale);
    gtk_window_move(GTK_WINDOW(w.window), x / scale, y / scale);
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can arrive unheard. The name "ipc"
  // must match in both calls and in the page's script.
  g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(on_message), &w);
  webkit_user_content_manager_register_script_message_handler(content, "ipc");
  w.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  if (w.view == nullptr) return "failed to create update view: WebKit made no view";
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  webkit_web_view_load_html(w.view, std::string(kUpdatePage).c_str(), "about:blank");
  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), &w);
  gtk_widget_show_all(w.window);
  gtk_window_present(GTK_WINDOW(w.window));
  spawn_worker(w);
  if (w.updater.empty()) return "invalid update request path";
  g_timeout_add(kReadEveryMs, on_tick, &w);
  gtk_main();
  std::fflush(nullptr);
  ::_exit(w.exit_code);
}

}  // namespace update_helper
