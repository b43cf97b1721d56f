#pragma once
// What the sources of the GTK backend share (not part of the desktop layer's interface): the
// backend's state on the GTK thread and the call that runs on that thread. The backend's event
// loop, its notifications and the engine's automation are in gtk_backend.cpp, the windows and
// their menus in gtk_backend_window.cpp, the pages (the schemes, the command bridge, drops,
// navigation) in gtk_backend_web_view.cpp, the dialogs in gtk_backend_dialogs.cpp and the tray
// in gtk_backend_tray.cpp.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "desktop/gtk_backend.hpp"
#include "desktop/gtk_window_frame.hpp"
#include "desktop/session_instance.hpp"

namespace desktop {

inline constexpr const char* kAppOrigin = "app://localhost/";

// A new pixbuf of the RGBA image (the caller unrefs it), or null for an empty or short one.
GdkPixbuf* pixbuf_of(const TrayImage& image);

struct GtkBackend::Impl {
  GtkBackend* owner = nullptr;
  std::thread::id main_thread;
  std::atomic<bool> running{false};
  std::atomic<bool> stopped{false};  // run() has ended: nothing posted runs any more
  int exit_code = 0;
  struct Window {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WindowConfig config;
    uint64_t generation = 0;
    WindowFrame frame;  // title bar and application menu
  };
  std::map<std::string, Window> windows;  // GTK thread only
  uint64_t next_generation = 1;
  bool schemes_registered = false;
  AppIndicator* indicator = nullptr;
  GtkWidget* tray_menu = nullptr;
  std::optional<TrayConfig> tray;
  std::map<std::string, GtkWidget*> tray_items;  // by item id
  int tray_icon_serial = 0;
  bool tray_ticking = false;  // a tick being set by us, not by the user
  bool notify_ready = false;
  std::unique_ptr<SessionInstance> instance;                      // the single-instance name on the session bus
  std::vector<MenuItem> app_menu;                                 // the menu of every window created from now on
  std::map<std::string, std::vector<std::string>> dragged_paths;  // by window label, GTK thread only

  // A predefined item of the application menu, chosen in the window `label`.
  void run_menu_item(const std::string& label, uint64_t generation, const MenuItem& item);

  static void show_about(GtkWindow* parent, const MenuItem& item);

  // Bridge message handler data: the window's label and generation.
  struct BridgeTarget {
    Impl* impl;
    std::string label;
    uint64_t generation;
  };

  // A WebDriver session (WebKitWebDriver) reaches the windows through the engine's remote
  // automation; only a start that asked for it allows that.
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data);

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);

  void allow_automation(WebKitWebContext* context);

  void register_schemes();

  static void finish(WebKitURISchemeRequest* request, int status, const std::string& type, GInputStream* stream,
                     gint64 length, const std::vector<std::pair<std::string, std::string>>& headers);

  static GInputStream* memory_stream(std::string body);

  static void serve_app(WebKitURISchemeRequest* request, gpointer data);

  static void serve_asset_scheme(WebKitURISchemeRequest* request, gpointer data);

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);

  // Files dropped on a window: the engine shows a page only their names, so the window sends
  // their paths to its page as the event kFileDropEvent ({"paths": [...]}) when the drop
  // happens. The data of a drag arrives while it moves over the view, before the drop.
  static void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer user);

  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer user);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);

  static void on_destroy(GtkWidget*, gpointer data);

  // A window carries its page's title once the page names itself (an editor window follows the
  // clip's saved title); a page without a title leaves the window's own. A title bar that hides
  // its title keeps it hidden.
  static void on_page_title(WebKitWebView* view, GParamSpec*, gpointer data);

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer);

  // The window's size and its smallest size, fitted to the work area of its screen: a screen
  // smaller than the configured minimum gets a window of its own size rather than one whose
  // page runs off the screen. Done again whenever the screen's monitors change. The smallest
  // size is asked of the window's content (so that it counts without the frame's shadow, as
  // the window's own size does); the largest, rarely set, is a hint of the window.
  static void fit_to_screen(GtkWindow* window, GtkWidget* content, const WindowConfig& c, bool opening);

  static void on_monitors_changed(GdkScreen*, gpointer data);

  // Keeps the window's configuration with it and follows the screen's monitors while the window lives.
  static void follow_screen(GtkWidget* window, const WindowConfig& c);

  std::expected<void, common::Error> create(const WindowConfig& c);
};

namespace detail {

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// The answer of a window operation asked for once the event loop has ended.
template <class R>
R loop_ended() {
  if constexpr (is_expected<R>::value)
    return std::unexpected(common::Error::exiting("the event loop is not running"));
  else
    return R{};
}

}  // namespace detail

template <class F>
auto GtkBackend::on_main(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (std::this_thread::get_id() == impl_->main_thread) return fn();
  // `fn` refers to the caller's frame: once the caller has stopped waiting it must not run.
  struct Call {
    std::mutex mutex;
    bool abandoned = false;
    std::promise<R> promise;
  };
  auto call = std::make_shared<Call>();
  auto future = call->promise.get_future();
  post([call, &fn] {
    std::lock_guard lock(call->mutex);
    if (call->abandoned) return;
    if constexpr (std::is_void_v<R>) {
      fn();
      call->promise.set_value();
    } else {
      call->promise.set_value(fn());
    }
  });
  // A loop that has ended runs nothing posted any more: answer instead of waiting forever.
  while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (!impl_->stopped) continue;
    std::lock_guard lock(call->mutex);
    if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
    call->abandoned = true;
    if constexpr (std::is_void_v<R>)
      return;
    else
      return detail::loop_ended<R>();
  }
  return future.get();
}

}  // namespace desktop
