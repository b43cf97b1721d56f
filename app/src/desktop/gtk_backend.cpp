#include "desktop/gtk_backend.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "common/json/json_reader.hpp"
#include "common/files/paths.hpp"
#include "desktop/gtk_window_frame.hpp"
#include "desktop/session_instance.hpp"
#include "desktop/framework/framework_commands.hpp"
#include "common/log/logger.hpp"

namespace desktop {

namespace {

constexpr const char* kAppOrigin = "app://localhost/";
// Where a window keeps a copy of its configuration for fitting it to its screen again.
constexpr const char* kSizeConfigKey = "kestrova-window-config";

struct Posted {
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  std::unique_ptr<Posted> p(static_cast<Posted*>(data));
  p->fn();
  return G_SOURCE_REMOVE;
}

std::string page_address(const WebviewUrl& url) {
  if (url.kind != WebviewUrl::Kind::App) return url.value;
  std::string path = url.value;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return kAppOrigin + path;
}

std::string js_literal(const nlohmann::ordered_json& value) {
  // ensure_ascii keeps U+2028/U+2029 out of the script text.
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

// A new pixbuf of the RGBA image (the caller unrefs it), or null for an empty or short one.
GdkPixbuf* pixbuf_of(const TrayImage& image) {
  if (!image.width || !image.height || image.rgba.size() != size_t(image.width) * image.height * 4) return nullptr;
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                                int(image.height), int(image.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// Before the toolkit starts: the program is known by its identifier, not by the file name of
// its executable. The Wayland application id then matches the desktop entry (so the desktop
// shows its icon and name), and the web engine keeps its data and cache in folders of that
// name under the user's data and cache folders.
void name_the_program(const std::string& identifier) {
  if (!identifier.empty()) g_set_prgname(identifier.c_str());
}

// After the toolkit started (it sets its own window class while starting) and before any
// window: the X11 window class is the identifier too, and every window's icon is the theme's
// when the program is installed (a scalable one), else the image carried by the program.
void set_window_identity(const std::string& identifier, const std::optional<TrayImage>& image) {
  if (!identifier.empty()) gdk_set_program_class(identifier.c_str());
  if (!identifier.empty() && gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), identifier.c_str())) {
    gtk_window_set_default_icon_name(identifier.c_str());
    return;
  }
  if (GdkPixbuf* pixbuf = image ? pixbuf_of(*image) : nullptr) {
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
}

}  // namespace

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
  std::unique_ptr<SessionInstance> instance;  // the single-instance name on the session bus
  std::vector<MenuItem> app_menu;             // the menu of every window created from now on
  std::map<std::string, std::vector<std::string>> dragged_paths;  // by window label, GTK thread only

  // A predefined item of the application menu, chosen in the window `label`.
  void run_menu_item(const std::string& label, uint64_t generation, const MenuItem& item) {
    auto it = windows.find(label);
    if (it == windows.end() || it->second.generation != generation) return;
    GtkWindow* window = GTK_WINDOW(it->second.window);
    WebKitWebView* view = it->second.view;
    const std::string& name = item.text;
    static const std::pair<const char*, const char*> editing[] = {
        {"Undo", WEBKIT_EDITING_COMMAND_UNDO},   {"Redo", WEBKIT_EDITING_COMMAND_REDO},
        {"Cut", WEBKIT_EDITING_COMMAND_CUT},     {"Copy", WEBKIT_EDITING_COMMAND_COPY},
        {"Paste", WEBKIT_EDITING_COMMAND_PASTE}, {"Select All", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
    for (const auto& [text, command] : editing)
      if (name == text) return webkit_web_view_execute_editing_command(view, command);
    if (name == "About") {
      show_about(window, item);
    } else if (name == "Hide") {
      for (auto& [l, w] : windows) gtk_widget_hide(w.window);
    } else if (name == "Quit") {
      owner->exit(0);
    } else if (name == "Close Window") {
      gtk_window_close(window);  // a close request, as the window's own button makes
    } else if (name == "Full Screen") {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
      if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN))
        gtk_window_unfullscreen(window);
      else
        gtk_window_fullscreen(window);
    } else if (name == "Minimize") {
      gtk_window_iconify(window);
    } else if (name == "Maximize") {
      if (gtk_window_is_maximized(window))
        gtk_window_unmaximize(window);
      else
        gtk_window_maximize(window);
    }
  }

  static void show_about(GtkWindow* parent, const MenuItem& item) {
    GtkWidget* about = gtk_about_dialog_new();
    GtkAboutDialog* dialog = GTK_ABOUT_DIALOG(about);
    if (item.about_name) gtk_about_dialog_set_program_name(dialog, item.about_name->c_str());
    if (item.about_version) gtk_about_dialog_set_version(dialog, item.about_version->c_str());
    if (item.about_copyright) gtk_about_dialog_set_copyright(dialog, item.about_copyright->c_str());
    if (GdkPixbuf* pixbuf = item.about_icon ? pixbuf_of(*item.about_icon) : nullptr) {
      gtk_about_dialog_set_logo(dialog, pixbuf);
      g_object_unref(pixbuf);
    }
    gtk_window_set_transient_for(GTK_WINDOW(about), parent);
    g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show_all(about);
  }

  // Bridge message handler data: the window's label and generation.
  struct BridgeTarget {
    Impl* impl;
    std::string label;
    uint64_t generation;
  };

  // A WebDriver session (WebKitWebDriver) reaches the windows through the engine's remote
  // automation; only a start that asked for it allows that.
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    auto it = impl->windows.find("main");
    if (it == impl->windows.end()) it = impl->windows.begin();
    return it == impl->windows.end() ? nullptr : it->second.view;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl->owner->services().app_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_automation_view), impl);
    common::log::write_line("warn", "app",
                            std::string("automation session started: ") + webkit_automation_session_get_id(session));
  }

  void allow_automation(WebKitWebContext* context) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(&Impl::on_automation_started), this);
  }

  void register_schemes() {
    if (schemes_registered) return;
    schemes_registered = true;
    WebKitWebContext* context = webkit_web_context_get_default();
    if (owner->services().allow_automation) allow_automation(context);
    webkit_web_context_register_uri_scheme(context, "app", &Impl::serve_app, this, nullptr);
    webkit_web_context_register_uri_scheme(context, "asset", &Impl::serve_asset_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
    webkit_security_manager_register_uri_scheme_as_secure(security, "asset");
  }

  static void finish(WebKitURISchemeRequest* request, int status, const std::string& type, GInputStream* stream,
                     gint64 length, const std::vector<std::pair<std::string, std::string>>& headers) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(response, h);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static GInputStream* memory_stream(std::string body) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    return stream;
  }

  static void serve_app(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    SchemeResponse r = serve_app_scheme(impl->owner->services(), path ? path : "");
    gint64 length = static_cast<gint64>(r.body.size());
    finish(request, r.status, r.media_type, memory_stream(std::move(r.body)), length, r.headers);
  }

  static void serve_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<std::string> range;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request))
      if (const char* r = soup_message_headers_get_one(h, "Range")) range = r;
    const auto& scope = impl->owner->services().scope;
    if (!scope) {
      finish(request, 403, "text/plain", memory_stream("asset protocol has no scope"), -1, {});
      return;
    }
    AssetResponse r = serve_asset(*scope, path ? path : "", range);
    std::string type = "application/octet-stream";
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [k, v] : r.headers) {
      if (k == "Content-Type")
        type = v;
      else
        headers.emplace_back(k, v);
    }
    if (r.file) {
      GFile* file = g_file_new_for_path(r.file->c_str());
      GFileInputStream* stream = g_file_read(file, nullptr, nullptr);
      g_object_unref(file);
      if (stream) {
        finish(request, r.status, type, G_INPUT_STREAM(stream), static_cast<gint64>(r.length), headers);
        return;
      }
      finish(request, 404, "text/plain", memory_stream("file not found"), -1, {});
      return;
    }
    gint64 length = static_cast<gint64>(r.body.size());
    finish(request, r.status, type, memory_stream(std::move(r.body)), length, headers);
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* target = static_cast<BridgeTarget*>(data);
    Impl* impl = target->impl;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_to_json(value, 0);
    auto message = common::json::parse_or_discarded<nlohmann::json>(text ? text : "null");
    g_free(text);
    if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer() ||
        !message.contains("cmd") || !message["cmd"].is_string())
      return;
    auto it = impl->windows.find(target->label);
    if (it == impl->windows.end() || it->second.generation != target->generation) return;
    const char* uri = webkit_web_view_get_uri(it->second.view);
    const CallOrigin origin =
        uri && std::string_view(uri).starts_with(kAppOrigin) ? CallOrigin::AppPage : CallOrigin::OtherPage;
    int64_t id = message["id"].get<int64_t>();
    std::string label = target->label;
    uint64_t generation = target->generation;
    GtkBackend* owner = impl->owner;
    std::weak_ptr<GtkBackend> weak = owner->weak_from_this();
    // Moved, never copied: a copy recurses once per level of the page's value, which the
    // dispatcher checks for depth before anything reads it.
    auto args = std::make_shared<const nlohmann::json>(message.contains("args") ? std::move(message["args"])
                                                                                 : nlohmann::json::object());
    CommandMessage m{message["cmd"].get<std::string>(), args, CommandMessage::Body::Json, label,
                     Reply([weak, label, generation, id](bool ok, const nlohmann::ordered_json& v) {
                       auto backend = weak.lock();
                       if (!backend) return;
                       std::string script = "window.__KESTROVA__ && window.__KESTROVA__._reply(" + std::to_string(id) +
                                            "," + (ok ? "true" : "false") + "," + js_literal(v) + ");";
                       backend->post([backend, label, generation, script] {
                         auto& ws = backend->impl_->windows;
                         auto w = ws.find(label);
                         if (w == ws.end() || w->second.generation != generation) return;
                         webkit_web_view_evaluate_javascript(w->second.view, script.c_str(), -1, nullptr, nullptr,
                                                             nullptr, nullptr, nullptr);
                       });
                     })};
    owner->services().invoke(std::move(m), origin);
  }

  // Files dropped on a window: the engine shows a page only their names, so the window sends
  // their paths to its page as the event kFileDropEvent ({"paths": [...]}) when the drop
  // happens. The data of a drag arrives while it moves over the view, before the drop.
  static void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer user) {
    auto* target = static_cast<BridgeTarget*>(user);
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
      for (gchar** u = uris; *u; ++u)
        if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
          paths.emplace_back(file);
          g_free(file);
        }
      g_strfreev(uris);
    }
    if (!paths.empty()) target->impl->dragged_paths[target->label] = std::move(paths);
  }

  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer user) {
    auto* target = static_cast<BridgeTarget*>(user);
    auto& dragged = target->impl->dragged_paths;
    auto it = dragged.find(target->label);
    if (it != dragged.end()) {
      nlohmann::ordered_json payload = {{"paths", it->second}};
      dragged.erase(it);
      target->impl->owner->emit(std::string(kFileDropEvent), payload, target->label);
    }
    return FALSE;  // the page sees the drop too
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* target = static_cast<BridgeTarget*>(data);
    auto& services = target->impl->owner->services();
    if (services.on_close_requested && services.on_close_requested(target->label)) return TRUE;
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* target = static_cast<BridgeTarget*>(data);
    auto it = target->impl->windows.find(target->label);
    if (it != target->impl->windows.end() && it->second.generation == target->generation)
      target->impl->windows.erase(it);
  }

  // A window carries its page's title once the page names itself (an editor window follows the
  // clip's saved title); a page without a title leaves the window's own. A title bar that hides
  // its title keeps it hidden.
  static void on_page_title(WebKitWebView* view, GParamSpec*, gpointer data) {
    const char* title = webkit_web_view_get_title(view);
    if (!title || !*title) return;
    auto* window = GTK_WINDOW(data);
    gtk_window_set_title(window, title);
    GtkWidget* bar = gtk_window_get_titlebar(window);
    if (bar && GTK_IS_HEADER_BAR(bar)) {
      const char* shown = gtk_header_bar_get_title(GTK_HEADER_BAR(bar));
      if (shown && *shown) gtk_header_bar_set_title(GTK_HEADER_BAR(bar), title);
    }
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    // Pages of the program stay in the window; anything else opens in the user's browser.
    if (uri && (std::string_view(uri).starts_with(kAppOrigin) || std::string_view(uri).starts_with("about:")))
      return FALSE;
    if (uri && (std::string_view(uri).starts_with("https://") || std::string_view(uri).starts_with("http://")) &&
        webkit_navigation_action_is_user_gesture(action))
      g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // The window's size and its smallest size, fitted to the work area of its screen: a screen
  // smaller than the configured minimum gets a window of its own size rather than one whose
  // page runs off the screen. Done again whenever the screen's monitors change. The smallest
  // size is asked of the window's content (so that it counts without the frame's shadow, as
  // the window's own size does); the largest, rarely set, is a hint of the window.
  static void fit_to_screen(GtkWindow* window, GtkWidget* content, const WindowConfig& c, bool opening) {
    GdkRectangle area{};
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) gdk_monitor_get_workarea(monitor, &area);
    const WindowSizes sizes = fit_to_work_area(c, area.width, area.height);
    if (opening) gtk_window_set_default_size(window, sizes.width, sizes.height);
    gtk_widget_set_size_request(content, sizes.min_width ? sizes.min_width : -1, sizes.min_height ? sizes.min_height : -1);
    if (!c.max_width && !c.max_height) return;
    GdkGeometry g{};
    g.max_width = static_cast<int>(c.max_width.value_or(G_MAXSHORT));
    g.max_height = static_cast<int>(c.max_height.value_or(G_MAXSHORT));
    gtk_window_set_geometry_hints(window, nullptr, &g, GDK_HINT_MAX_SIZE);
  }

  static void on_monitors_changed(GdkScreen*, gpointer data) {
    auto* window = GTK_WINDOW(data);
    const auto* config = static_cast<const WindowConfig*>(g_object_get_data(G_OBJECT(window), kSizeConfigKey));
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(window));
    if (config && content) fit_to_screen(window, content, *config, false);
  }

  // Keeps the window's configuration with it and follows the screen's monitors while the window lives.
  static void follow_screen(GtkWidget* window, const WindowConfig& c) {
    g_object_set_data_full(G_OBJECT(window), kSizeConfigKey, new WindowConfig(c),
                           [](gpointer config) { delete static_cast<WindowConfig*>(config); });
    if (GdkScreen* screen = gtk_widget_get_screen(window))
      g_signal_connect_object(screen, "monitors-changed", G_CALLBACK(&Impl::on_monitors_changed), window,
                              GConnectFlags(0));
  }

  std::expected<void, common::Error> create(const WindowConfig& c) {
    if (windows.count(c.label))
      return std::unexpected(common::Error::invalid_input("a window with the label `" + c.label + "` already exists"));
    register_schemes();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), c.title ? c.title->c_str() : kDefaultWindowTitle);
    gtk_window_set_resizable(GTK_WINDOW(window), c.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), c.decorations);
    gtk_window_set_deletable(GTK_WINDOW(window), c.closable);
    gtk_window_set_keep_above(GTK_WINDOW(window), c.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), c.skip_taskbar);
    gtk_window_set_accept_focus(GTK_WINDOW(window), c.focus);
    if (c.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (c.x && c.y) gtk_window_move(GTK_WINDOW(window), static_cast<int>(*c.x), static_cast<int>(*c.y));
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string bridge = bridge_script("window.webkit.messageHandlers.kestrova.postMessage(message)");
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    uint64_t generation = next_generation++;
    auto* target = new BridgeTarget{this, c.label, generation};
    g_signal_connect_data(content, "script-message-received::kestrova", G_CALLBACK(&Impl::on_script_message), target,
                          nullptr, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler(content, "kestrova");

    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                                       "is-controlled-by-automation",
                                                       owner->services().allow_automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    if (c.background_color) {
      const auto& bg = *c.background_color;
      GdkRGBA rgba{bg[0] / 255.0, bg[1] / 255.0, bg[2] / 255.0, bg[3] / 255.0};
      webkit_web_view_set_background_color(view, &rgba);
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), nullptr);
    g_signal_connect_object(view, "notify::title", G_CALLBACK(&Impl::on_page_title), window, GConnectFlags(0));
    g_signal_connect(view, "drag-data-received", G_CALLBACK(&Impl::on_drag_data), target);
    g_signal_connect(view, "drag-drop", G_CALLBACK(&Impl::on_drag_drop), target);
    std::string label = c.label;
    auto frame =
        build_window_frame(GTK_WINDOW(window), GTK_WIDGET(view), c, app_menu,
                           [this, label, generation](const MenuItem& item) { run_menu_item(label, generation, item); });
    gtk_container_add(GTK_CONTAINER(window), frame.root);
    fit_to_screen(GTK_WINDOW(window), frame.root, c, true);
    follow_screen(window, c);
    auto* close_target = new BridgeTarget{this, c.label, generation};
    g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), close_target);
    g_signal_connect_data(
        window, "destroy", G_CALLBACK(&Impl::on_destroy), close_target,
        [](gpointer d, GClosure*) { delete static_cast<BridgeTarget*>(d); }, GConnectFlags(0));
    g_object_weak_ref(
        G_OBJECT(view), [](gpointer d, GObject*) { delete static_cast<BridgeTarget*>(d); }, target);

    windows[c.label] = Window{window, view, c, generation, frame};
    webkit_web_view_load_uri(view, page_address(c.url).c_str());
    if (c.maximized) gtk_window_maximize(GTK_WINDOW(window));
    if (c.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
    if (c.visible) gtk_widget_show_all(window);
    return {};
  }
};

GtkBackend::GtkBackend(std::shared_ptr<Services> services) : Backend(std::move(services)), impl_(new Impl) {
  impl_->owner = this;
  impl_->main_thread = std::this_thread::get_id();
}

GtkBackend::~GtkBackend() = default;

Backend::InstanceRole GtkBackend::claim_single_instance(const std::vector<std::string>& args) {
  // Later starts arrive on the default main context, which the GTK loop runs.
  auto role = SessionInstance::claim(
      services_->identifier, args, nullptr,
      [this](const std::vector<std::string>& later, const std::string& cwd) {
        deliver_second_start(*this, later, cwd);
      },
      impl_->instance);
  if (role == InstanceRole::Primary)
    if (auto links = services_->deep_links_in(args); !links.empty())
      services_->set_current_deep_links(std::move(links));
  return role;
}

namespace {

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

}  // namespace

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
      return loop_ended<R>();
  }
  return future.get();
}

int GtkBackend::run(std::function<void()> setup) {
  impl_->main_thread = std::this_thread::get_id();
  name_the_program(services_->identifier);
  if (!gtk_init_check(nullptr, nullptr)) {
    common::log::write_line("error", "desktop", "cannot open the display");
    return 1;
  }
  set_window_identity(services_->identifier, services_->window_icon);
  impl_->register_schemes();
  impl_->running = true;
  if (setup) post(std::move(setup));
  gtk_main();
  impl_->running = false;
  // Destroying a window removes it from the table, so take the table first.
  std::vector<GtkWidget*> left;
  for (auto& [label, w] : impl_->windows) left.push_back(w.window);
  impl_->windows.clear();
  for (GtkWidget* w : left) gtk_widget_destroy(w);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  impl_->stopped = true;
  return impl_->exit_code;
}

void GtkBackend::exit(int code) {
  post([this, code] {
    impl_->exit_code = code;
    if (services_->on_exit_requested) services_->on_exit_requested(code);
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void GtkBackend::post(std::function<void()> fn) {
  // Always queued, never run on the spot: g_main_context_invoke would run `fn` on the calling
  // thread whenever no loop holds the context (before run() and after it), and GTK belongs
  // to the main thread.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &run_posted, new Posted{std::move(fn)}, nullptr);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

std::expected<void, common::Error> GtkBackend::create_window(const WindowConfig& config) {
  return on_main([&] { return impl_->create(config); });
}

std::vector<std::string> GtkBackend::window_labels() const {
  return const_cast<GtkBackend*>(this)->on_main([&] {
    std::vector<std::string> out;
    for (const auto& [label, _] : impl_->windows) out.push_back(label);
    return out;
  });
}

bool GtkBackend::show_window(const std::string& label) {
  return on_main([&] {
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return false;
    gtk_widget_show_all(it->second.window);
    gtk_window_deiconify(GTK_WINDOW(it->second.window));
    gtk_window_present(GTK_WINDOW(it->second.window));
    return true;
  });
}

bool GtkBackend::hide_window(const std::string& label) {
  return on_main([&] {
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return false;
    gtk_widget_hide(it->second.window);
    return true;
  });
}

bool GtkBackend::close_window(const std::string& label) {
  return on_main([&] {
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return false;
    gtk_widget_destroy(it->second.window);
    return true;
  });
}

std::optional<bool> GtkBackend::is_window_visible(const std::string& label) const {
  return const_cast<GtkBackend*>(this)->on_main([&]() -> std::optional<bool> {
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return std::nullopt;
    return gtk_widget_get_visible(it->second.window) != FALSE;
  });
}

std::optional<std::pair<int, int>> GtkBackend::TEST_window_size(const std::string& label) {
  return on_main([&]() -> std::optional<std::pair<int, int>> {
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return std::nullopt;
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(it->second.window), &w, &h);
    return std::pair{w, h};
  });
}

void GtkBackend::emit(const std::string& event, const nlohmann::ordered_json& payload,
                      const std::optional<std::string>& label) {
  std::string script =
      "window.__KESTROVA__ && window.__KESTROVA__._event(" + js_literal(event) + "," + js_literal(payload) + ");";
  post([this, script, label] {
    for (auto& [l, w] : impl_->windows) {
      if (label && *label != l) continue;
      webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
  framework::deliver_to_listeners(*this, event, payload, label);
}

std::future<std::expected<std::string, common::Error>> GtkBackend::TEST_evaluate(const std::string& label,
                                                                                 const std::string& body) {
  using Result = std::expected<std::string, common::Error>;
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  post([this, label, body, promise] {
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) {
      promise->set_value(std::unexpected(common::Error::not_found("no window " + label)));
      return;
    }
    auto* holder = new std::shared_ptr<std::promise<Result>>(promise);
    webkit_web_view_call_async_javascript_function(
        it->second.view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<Result>>> p(
              static_cast<std::shared_ptr<std::promise<Result>>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (!value) {
            (*p)->set_value(std::unexpected(common::Error::failed(error ? error->message : "evaluation failed")));
            if (error) g_error_free(error);
            return;
          }
          char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          (*p)->set_value(std::string(json ? json : "null"));
          g_free(json);
          g_object_unref(value);
        },
        holder);
  });
  return future;
}

void GtkBackend::message_dialog(const MessageDialog& d, std::function<void(bool)> done) {
  post([this, d, done] {
    GtkWindow* parent = nullptr;
    if (d.parent_label)
      if (auto it = impl_->windows.find(*d.parent_label); it != impl_->windows.end())
        parent = GTK_WINDOW(it->second.window);
    GtkMessageType type = d.kind == MessageDialog::Kind::Error     ? GTK_MESSAGE_ERROR
                          : d.kind == MessageDialog::Kind::Warning ? GTK_MESSAGE_WARNING
                                                                   : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", d.title.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", d.message.c_str());
    if (d.ok_first) gtk_dialog_add_button(GTK_DIALOG(dialog), d.ok_label.c_str(), GTK_RESPONSE_OK);
    if (d.cancel_label) gtk_dialog_add_button(GTK_DIALOG(dialog), d.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
    if (!d.ok_first) gtk_dialog_add_button(GTK_DIALOG(dialog), d.ok_label.c_str(), GTK_RESPONSE_OK);
    auto* callback = new std::function<void(bool)>(done);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer data) {
          auto* cb = static_cast<std::function<void(bool)>*>(data);
          if (*cb) (*cb)(response == GTK_RESPONSE_OK);
          *cb = nullptr;
          gtk_widget_destroy(GTK_WIDGET(dlg));
        }),
        callback, [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
  });
}

void GtkBackend::file_dialog(const FileDialog& d, std::function<void(std::vector<std::filesystem::path>)> done) {
  // Shown without a nested loop: the answer comes through the dialog's "response" signal, so
  // the event loop (and an exit request) carries on while the dialog is open.
  post([d, done] {
    GtkFileChooserAction action = d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                  : d.save    ? GTK_FILE_CHOOSER_ACTION_SAVE
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(d.title.c_str(), nullptr, action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), d.multiple);
    if (d.save) gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    if (d.start_in) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), d.start_in->c_str());
    for (const auto& [name, exts] : d.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, name.c_str());
      for (const auto& e : exts) gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    using Done = std::function<void(std::vector<std::filesystem::path>)>;
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
          auto* cb = static_cast<Done*>(data);
          std::vector<std::filesystem::path> out;
          if (response == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
            for (GSList* f = files; f; f = f->next) {
              out.emplace_back(static_cast<char*>(f->data));
              g_free(f->data);
            }
            g_slist_free(files);
          }
          Done answer = std::move(*cb);
          *cb = nullptr;
          // The dialog goes once its signal has finished.
          g_idle_add(
              +[](gpointer d) -> gboolean {
                g_object_unref(d);
                return G_SOURCE_REMOVE;
              },
              dialog);
          if (answer) answer(std::move(out));
        }),
        new Done(done), [](gpointer data, GClosure*) { delete static_cast<Done*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

void GtkBackend::notify(const std::string& title, const std::string& body) {
  post([this, title, body] {
    if (!impl_->notify_ready) impl_->notify_ready = notify_init(services_->app_name.c_str());
    if (!impl_->notify_ready) return;
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
      common::log::write_line("warn", "desktop", "notification not shown", error ? error->message : "");
      if (error) g_error_free(error);
    }
    g_object_unref(n);
  });
}

namespace {

// AppIndicator shows icons from files: each image gets a new PNG file in our private
// temporary folder (a new name, so the indicator reloads it).
std::expected<std::string, common::Error> write_tray_png(const common::files::AppPaths& folders, const TrayImage& image,
                                                         int serial) {
  if (image.width == 0 || image.height == 0 || image.rgba.size() != size_t(image.width) * image.height * 4)
    return std::unexpected(common::Error::invalid_input("invalid tray image"));
  auto dir = folders.temp_dir();
  if (!dir) return std::unexpected(dir.error());
  std::string file =
      (*dir / ("tray-icon-" + std::to_string(::getpid()) + "-" + std::to_string(serial % 2) + ".png")).string();
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                               int(image.height), int(image.width) * 4, nullptr, nullptr);
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string message = error ? error->message : "cannot write the tray image";
    if (error) g_error_free(error);
    return std::unexpected(common::Error::failed(message));
  }
  return file;
}

}  // namespace

void GtkBackend::set_tray(std::optional<TrayConfig> tray) {
  post([this, tray = std::move(tray)] {
    impl_->tray = tray;
    impl_->tray_items.clear();
    if (!tray) {
      if (impl_->indicator) app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
      return;
    }
    if (!impl_->indicator) {
      impl_->indicator = app_indicator_new(services_->identifier.empty() ? "kestrova" : services_->identifier.c_str(),
                                           "video-x-generic", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    }
    if (tray->icon) {
      if (auto file = write_tray_png(services_->app_paths, *tray->icon, impl_->tray_icon_serial++))
        app_indicator_set_icon_full(impl_->indicator, file->c_str(), tray->tooltip.c_str());
    }
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : tray->items) {
      GtkWidget* w = nullptr;
      if (item.id.empty()) {
        w = gtk_separator_menu_item_new();
      } else if (item.check) {
        w = gtk_check_menu_item_new_with_label(item.label.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);  // before any handler
      } else {
        w = gtk_menu_item_new_with_label(item.label.c_str());
      }
      gtk_widget_set_sensitive(w, item.enabled);
      if (!item.id.empty()) {
        impl_->tray_items[item.id] = w;
        using Target = std::pair<GtkBackend*, std::string>;
        void (*on_activate)(GtkMenuItem*, gpointer) = [](GtkMenuItem* menu_item, gpointer data) {
          auto* self = static_cast<Target*>(data);
          auto& impl = *self->first->impl_;
          if (impl.tray_ticking) return;  // our own change of a tick (set_active activates too)
          // GTK has already flipped a check item: undo it, the handler sets the tick it decides.
          if (GTK_IS_CHECK_MENU_ITEM(menu_item)) {
            auto* check = GTK_CHECK_MENU_ITEM(menu_item);
            impl.tray_ticking = true;
            gtk_check_menu_item_set_active(check, !gtk_check_menu_item_get_active(check));
            impl.tray_ticking = false;
          }
          auto& t = self->first->impl_->tray;
          if (t && t->on_item) t->on_item(self->second);
        };
        g_signal_connect_data(
            w, "activate", G_CALLBACK(on_activate), new Target(this, item.id),
            [](gpointer d, GClosure*) { delete static_cast<Target*>(d); }, GConnectFlags(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
    impl_->tray_menu = menu;
    app_indicator_set_title(impl_->indicator, tray->tooltip.c_str());
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  });
}

void GtkBackend::TEST_activate_tray_item(const std::string& item_id) {
  on_main([&] {
    if (auto it = impl_->tray_items.find(item_id); it != impl_->tray_items.end())
      gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
  });
}

std::optional<GtkBackend::TrayItemView> GtkBackend::TEST_tray_item(const std::string& item_id) {
  return on_main([&]() -> std::optional<TrayItemView> {
    auto it = impl_->tray_items.find(item_id);
    if (it == impl_->tray_items.end()) return std::nullopt;
    TrayItemView view;
    if (const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(it->second))) view.label = label;
    view.check = GTK_IS_CHECK_MENU_ITEM(it->second);
    if (view.check) view.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(it->second));
    return view;
  });
}

bool GtkBackend::has_tray(const std::string& tray_id) const {
  auto* self = const_cast<GtkBackend*>(this);
  return self->on_main([&] { return impl_->tray && impl_->tray->id == tray_id && impl_->indicator; });
}

std::expected<void, common::Error> GtkBackend::set_tray_item_text(const std::string& item_id, const std::string& text) {
  return on_main([&]() -> std::expected<void, common::Error> {
    auto it = impl_->tray_items.find(item_id);
    if (it == impl_->tray_items.end())
      return std::unexpected(common::Error::not_found("menu item `" + item_id + "` not found"));
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    return {};
  });
}

std::expected<void, common::Error> GtkBackend::set_tray_item_checked(const std::string& item_id, bool checked) {
  return on_main([&]() -> std::expected<void, common::Error> {
    auto it = impl_->tray_items.find(item_id);
    if (it == impl_->tray_items.end() || !GTK_IS_CHECK_MENU_ITEM(it->second))
      return std::unexpected(common::Error::not_found("check menu item `" + item_id + "` not found"));
    impl_->tray_ticking = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), checked);
    impl_->tray_ticking = false;
    return {};
  });
}

std::expected<void, common::Error> GtkBackend::set_tray_tooltip(const std::string& tray_id, const std::string& text) {
  return on_main([&]() -> std::expected<void, common::Error> {
    if (!impl_->indicator || !impl_->tray || impl_->tray->id != tray_id)
      return std::unexpected(common::Error::not_found("tray icon `" + tray_id + "` not found"));
    impl_->tray->tooltip = text;
    app_indicator_set_title(impl_->indicator, text.c_str());
    return {};
  });
}

std::expected<void, common::Error> GtkBackend::set_tray_icon(const std::string& tray_id, const TrayImage& image) {
  return on_main([&]() -> std::expected<void, common::Error> {
    if (!impl_->indicator || !impl_->tray || impl_->tray->id != tray_id)
      return std::unexpected(common::Error::not_found("tray icon `" + tray_id + "` not found"));
    auto file = write_tray_png(services_->app_paths, image, impl_->tray_icon_serial++);
    if (!file) return std::unexpected(file.error());
    app_indicator_set_icon_full(impl_->indicator, file->c_str(), impl_->tray->tooltip.c_str());
    return {};
  });
}

void GtkBackend::set_badge(std::optional<int64_t> count) {
  post([this, count] {
    if (!impl_->indicator) return;
    std::string label = count && *count > 0 ? std::to_string(*count) : "";
    app_indicator_set_label(impl_->indicator, label.c_str(), "99");
  });
}

// ---- shell block ----------------------------------------------------------------------

std::expected<void, common::Error> GtkBackend::create_tray(TrayConfig tray) {
  // The indicator shows its image from a file: one that cannot be written is a tray that
  // cannot be made.
  if (tray.icon) {
    auto written = on_main([&] { return write_tray_png(services_->app_paths, *tray.icon, impl_->tray_icon_serial++); });
    if (!written) return std::unexpected(written.error());
  }
  set_tray(std::move(tray));
  return {};
}

std::expected<void, common::Error> GtkBackend::window_step(const std::string& label, WindowStep step) {
  return on_main([&]() -> std::expected<void, common::Error> {
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end())
      return std::unexpected(common::Error::not_found("window `" + label + "` not found"));
    GtkWindow* window = GTK_WINDOW(it->second.window);
    switch (step) {
      case WindowStep::Unminimize: gtk_window_deiconify(window); break;
      case WindowStep::Show: gtk_widget_show_all(GTK_WIDGET(window)); break;
      case WindowStep::Focus: gtk_window_present(window); break;
    }
    return {};
  });
}

void GtkBackend::set_app_menu(std::vector<MenuItem> menu) {
  on_main([&] { impl_->app_menu = std::move(menu); });
}

bool GtkBackend::TEST_activate_menu_item(const std::string& label, const std::vector<std::string>& path) {
  return on_main([&] {
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return false;
    GtkWidget* item = find_menu_item(it->second.frame.menu, path);
    if (!item || !gtk_widget_is_sensitive(item)) return false;
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    return true;
  });
}

std::vector<std::string> GtkBackend::TEST_menu_entries(const std::string& label) {
  return on_main([&] {
    auto it = impl_->windows.find(label);
    return it == impl_->windows.end() ? std::vector<std::string>{} : menu_entries(it->second.frame.menu);
  });
}

std::optional<GtkBackend::TitleBarView> GtkBackend::TEST_title_bar(const std::string& label) {
  return on_main([&]() -> std::optional<TitleBarView> {
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return std::nullopt;
    TitleBarView view;
    GtkWidget* window = it->second.window;
    GtkWidget* page = GTK_WIDGET(it->second.view);
    GtkWidget* bar = it->second.frame.title_bar;
    GtkWidget* system_bar = gtk_window_get_titlebar(GTK_WINDOW(window));
    view.system_title_bar_shown = system_bar && gtk_widget_get_visible(system_bar) && system_bar != bar;
    int x = 0;
    gtk_widget_translate_coordinates(page, window, 0, 0, &x, &view.page_top);
    view.page_height = gtk_widget_get_allocated_height(page);
    if (!bar) return view;
    view.bar_shown = gtk_widget_get_mapped(bar);
    view.bar_over_page = gtk_widget_get_ancestor(bar, GTK_TYPE_OVERLAY) != nullptr;
    gtk_widget_translate_coordinates(bar, window, 0, 0, &x, &view.bar_top);
    view.bar_height = gtk_widget_get_allocated_height(bar);
    if (const gchar* title = gtk_header_bar_get_title(GTK_HEADER_BAR(bar))) view.title = title;
    GtkStyleContext* style = gtk_widget_get_style_context(bar);
    GdkRGBA* color = nullptr;
    gtk_style_context_get(style, gtk_style_context_get_state(style), "background-color", &color, nullptr);
    if (color) {
      view.bar_background_alpha = color->alpha;
      gdk_rgba_free(color);
    }
    // The window controls: the header bar's title buttons, as their style classes name them.
    std::vector<GtkWidget*> stack{bar};
    while (!stack.empty()) {
      GtkWidget* w = stack.back();
      stack.pop_back();
      if (GTK_IS_BUTTON(w) && gtk_widget_get_mapped(w)) {
        GtkStyleContext* ctx = gtk_widget_get_style_context(w);
        if (gtk_style_context_has_class(ctx, "titlebutton"))
          for (const char* name : {"minimize", "maximize", "close"})
            if (gtk_style_context_has_class(ctx, name)) view.controls.push_back(name);
        if (GTK_IS_MENU_BUTTON(w)) view.menu_button = true;
      }
      // The header bar holds its title buttons as internal children.
      if (GTK_IS_CONTAINER(w))
        gtk_container_forall(
            GTK_CONTAINER(w),
            [](GtkWidget* child, gpointer data) { static_cast<std::vector<GtkWidget*>*>(data)->push_back(child); },
            &stack);
    }
    std::sort(view.controls.begin(), view.controls.end());
    return view;
  });
}

// ---- what the framework commands reach (gtk_backend_framework.cpp) -----------------------

std::optional<GtkBackend::NativeWindow> GtkBackend::native_window(const std::string& label) {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return std::nullopt;
  return NativeWindow{it->second.window, it->second.view, &it->second.config};
}

_AppIndicator* GtkBackend::native_indicator(const std::string& tray_id) {
  if (!impl_->indicator || !impl_->tray || impl_->tray->id != tray_id) return nullptr;
  return impl_->indicator;
}

std::optional<std::string> GtkBackend::current_tray_id() const {
  return const_cast<GtkBackend*>(this)->on_main([&]() -> std::optional<std::string> {
    if (!impl_->tray || !impl_->indicator) return std::nullopt;
    return impl_->tray->id;
  });
}

void GtkBackend::run_on_main(const std::function<void()>& fn) {
  on_main([&] { fn(); });
}

}  // namespace desktop
