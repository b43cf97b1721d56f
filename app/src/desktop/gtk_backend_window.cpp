/*
 * Builds and drives the backend's windows: each is a GTK top-level window holding one web view,
 * recorded in a map under its label. Creation wires the signals, records the window and starts the
 * page load, and the destroy handler takes the record out again, so closing by label and closing
 * by the user end on the same path. A window also carries a generation number, which the menu and
 * destroy callbacks compare before they act, so that one left over from an earlier window leaves a
 * newer one with the same label alone. Apart from native_window, the public methods run their
 * bodies through on_main.
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>

#include "desktop/gtk_backend_impl.hpp"

namespace desktop {

namespace {

// Where a window keeps a copy of its configuration for fitting it to its screen again.
constexpr const char* kSizeConfigKey = "kestrova-window-config";

// Only App addresses are rewritten. Leading slashes go because the path is joined straight onto
// kAppOrigin: both "/docs/a.html" and "//docs/a.html" give kAppOrigin followed by "docs/a.html".
// An empty path gives the origin alone.
std::string page_address(const WebviewUrl& url) {
  if (url.kind != WebviewUrl::Kind::App) return url.value;
  std::string path = url.value;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return kAppOrigin + path;
}

}  // namespace

// Picks the action by the item's text, so these strings have to match the texts used where the
// menu is defined; a text that matches none of them does nothing.
void GtkBackend::Impl::run_menu_item(const std::string& label, uint64_t generation, const MenuItem& item) {
  auto it = windows.find(label);
  // The menu callback holds a label and a generation instead of a pointer, so a window that has
  // gone, or was replaced under the same label, is noticed here before its widgets are touched.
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
    // Hides all windows in the map, not just the one whose menu was used. Hiding destroys nothing,
    // so the map keeps its entries while it is walked.
    for (auto& [l, w] : windows) gtk_widget_hide(w.window);
  } else if (name == "Quit") {
    owner->exit(0);
  } else if (name == "Close Window") {
    gtk_window_close(window);  // a close request, as the window's own button makes
  } else if (name == "Full Screen") {
    // The GdkWindow is null until the widget is realized; such a window counts as not full screen
    // and is asked to become so.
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

void GtkBackend::Impl::show_about(GtkWindow* parent, const MenuItem& item) {
  GtkWidget* about = gtk_about_dialog_new();
  GtkAboutDialog* dialog = GTK_ABOUT_DIALOG(about);
  if (item.about_name) gtk_about_dialog_set_program_name(dialog, item.about_name->c_str());
  if (item.about_version) gtk_about_dialog_set_version(dialog, item.about_version->c_str());
  if (item.about_copyright) gtk_about_dialog_set_copyright(dialog, item.about_copyright->c_str());
  // The dialog takes its own reference to the logo, so the one held here is dropped once the logo
  // is set. With no icon, or none that could be turned into a pixbuf, the logo is left alone.
  if (GdkPixbuf* pixbuf = item.about_icon ? pixbuf_of(*item.about_icon) : nullptr) {
    gtk_about_dialog_set_logo(dialog, pixbuf);
    g_object_unref(pixbuf);
  }
  gtk_window_set_transient_for(GTK_WINDOW(about), parent);
  // The dialog is not run modally, so nothing waits for it: whichever response ends it, closing
  // included, destroys it.
  g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show_all(about);
}

// Returning TRUE stops GTK's default handling and the window stays open. FALSE lets GTK destroy
// it, which leads on to on_destroy. Without an on_close_requested service the window simply
// closes.
gboolean GtkBackend::Impl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* target = static_cast<BridgeTarget*>(data);
  auto& services = target->impl->owner->services();
  if (services.on_close_requested && services.on_close_requested(target->label)) return TRUE;
  return FALSE;
}

// Takes the window out of the map however it came to be destroyed. The generation check keeps the
// entry if the label now belongs to another window.
void GtkBackend::Impl::on_destroy(GtkWidget*, gpointer data) {
  auto* target = static_cast<BridgeTarget*>(data);
  auto it = target->impl->windows.find(target->label);
  if (it != target->impl->windows.end() && it->second.generation == target->generation) target->impl->windows.erase(it);
}

// Applies the configured sizes within the monitor's work area. With opening false only the limits
// are renewed and the default size is left as it was, so a change of monitors does not reset a
// size the user chose.
void GtkBackend::Impl::fit_to_screen(GtkWindow* window, GtkWidget* content, const WindowConfig& c, bool opening) {
  GdkRectangle area{};
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  // Some displays name no primary monitor; the first one then stands in. With no monitor at all
  // the area stays 0 by 0 and is passed on like that.
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  const WindowSizes sizes = fit_to_work_area(c, area.width, area.height);
  if (opening) gtk_window_set_default_size(window, sizes.width, sizes.height);
  // A minimum of 0 means none, which GTK writes as -1. The request is set on the content, and the
  // window cannot shrink below what its content asks for.
  gtk_widget_set_size_request(content, sizes.min_width ? sizes.min_width : -1,
                              sizes.min_height ? sizes.min_height : -1);
  if (!c.max_width && !c.max_height) return;
  GdkGeometry g{};
  // The hint covers both directions at once, so a missing one needs a value too large to matter: a
  // maximum width of 800 with no maximum height gives 800 by G_MAXSHORT.
  g.max_width = static_cast<int>(c.max_width.value_or(G_MAXSHORT));
  g.max_height = static_cast<int>(c.max_height.value_or(G_MAXSHORT));
  gtk_window_set_geometry_hints(window, nullptr, &g, GDK_HINT_MAX_SIZE);
}

// Works from the copy of the configuration that follow_screen attached to the window, so it needs
// neither the label nor the map.
void GtkBackend::Impl::on_monitors_changed(GdkScreen*, gpointer data) {
  auto* window = GTK_WINDOW(data);
  const auto* config = static_cast<const WindowConfig*>(g_object_get_data(G_OBJECT(window), kSizeConfigKey));
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(window));
  if (config && content) fit_to_screen(window, content, *config, false);
}

// The copy belongs to the window and is deleted along with its object data. Connecting through
// g_signal_connect_object ends the handler with the window, which matters because the screen
// outlives it.
void GtkBackend::Impl::follow_screen(GtkWidget* window, const WindowConfig& c) {
  g_object_set_data_full(G_OBJECT(window), kSizeConfigKey, new WindowConfig(c),
                         [](gpointer config) { delete static_cast<WindowConfig*>(config); });
  if (GdkScreen* screen = gtk_widget_get_screen(window))
    g_signal_connect_object(screen, "monitors-changed", G_CALLBACK(&Impl::on_monitors_changed), window,
                            GConnectFlags(0));
}

// Makes the window hidden, fills it, records it and only then loads the page and shows it. A label
// already in use is refused before any widget exists, so that failure leaves nothing to undo.
std::expected<void, common::Error> GtkBackend::Impl::create(const WindowConfig& c) {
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
  // A position needs both coordinates; x without y, or the reverse, is ignored.
  if (c.x && c.y) gtk_window_move(GTK_WINDOW(window), static_cast<int>(*c.x), static_cast<int>(*c.y));
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The handler name "kestrova" occurs in this expression, in the signal detail and in the
  // registration below; all three must agree or messages from the page do not arrive.
  std::string bridge = bridge_script("window.webkit.messageHandlers.kestrova.postMessage(message)");
  // Injected at document start, so the bridge is there before the page's own scripts run, and in
  // the top frame only, so embedded frames do not get it.
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // One number is shared by both targets, the menu callback and the map entry; the later
  // comparisons rely on their being equal.
  uint64_t generation = next_generation++;
  auto* target = new BridgeTarget{this, c.label, generation};
  // Connected before the handler is registered, so no message can come in without a listener.
  g_signal_connect_data(content, "script-message-received::kestrova", G_CALLBACK(&Impl::on_script_message), target,
                        nullptr, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler(content, "kestrova");

  // Both properties can only be given at construction, hence g_object_new instead of a setter
  // afterwards.
  WebKitWebView* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "is-controlled-by-automation",
                                   owner->services().allow_automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  if (c.background_color) {
    const auto& bg = *c.background_color;
    // Scales each channel from 0..255 to the 0..1 that GDK uses: 255 becomes 1.0 and 51 becomes
    // 0.2. The divisor is a double, so the fraction is kept.
    GdkRGBA rgba{bg[0] / 255.0, bg[1] / 255.0, bg[2] / 255.0, bg[3] / 255.0};
    webkit_web_view_set_background_color(view, &rgba);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), nullptr);
  g_signal_connect_object(view, "notify::title", G_CALLBACK(&Impl::on_page_title), window, GConnectFlags(0));
  g_signal_connect(view, "drag-data-received", G_CALLBACK(&Impl::on_drag_data), target);
  g_signal_connect(view, "drag-drop", G_CALLBACK(&Impl::on_drag_drop), target);
  // The menu callback outlives this call, so it captures its own copy of the label and not the
  // reference c.
  std::string label = c.label;
  auto frame =
      build_window_frame(GTK_WINDOW(window), GTK_WIDGET(view), c, app_menu,
                       [this, label, generation](const MenuItem& item) { run_menu_item(label, generation, item); });
  gtk_container_add(GTK_CONTAINER(window), frame.root);
  // The default size only counts before the window is first shown, so this comes ahead of the show
  // below. The minimum goes on frame.root and therefore includes a menu bar, if there is one.
  fit_to_screen(GTK_WINDOW(window), frame.root, c, true);
  follow_screen(window, c);
  // A second target, because the lifetimes differ: this one is deleted with the closure of the
  // window's destroy handler, the other when the view goes away. Sharing one would delete it
  // twice.
  auto* close_target = new BridgeTarget{this, c.label, generation};
  g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), close_target);
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(&Impl::on_destroy), close_target,
      [](gpointer d, GClosure*) { delete static_cast<BridgeTarget*>(d); }, GConnectFlags(0));
  g_object_weak_ref(
      G_OBJECT(view), [](gpointer d, GObject*) { delete static_cast<BridgeTarget*>(d); }, target);

  // Recorded before the load starts, so that code looking up the label while the page loads finds
  // the window.
  windows[c.label] = Window{window, view, c, generation, frame};
  webkit_web_view_load_uri(view, page_address(c.url).c_str());
  // Maximizing and full screen are requested before showing, so the window opens in that state.
  // With visible false it stays hidden until something shows it.
  if (c.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (c.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  if (c.visible) gtk_widget_show_all(window);
  return {};
}

std::expected<void, common::Error> GtkBackend::create_window(const WindowConfig& config) {
  return on_main([&] { return impl_->create(config); });
}

std::vector<std::string> GtkBackend::window_labels() const {
  // on_main is not const, hence the cast; the body only reads the map.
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
    // Showing does not bring back a minimized window, so it is deiconified before being presented.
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

// Destroys the window outright. No delete-event is sent, so on_close_requested is not asked and
// cannot keep it open.
bool GtkBackend::close_window(const std::string& label) {
  return on_main([&] {
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return false;
    // on_destroy erases the map entry during this call, so the iterator must not be used after it.
    gtk_widget_destroy(it->second.window);
    return true;
  });
}

// No value means an unknown label, false a hidden window. A minimized window still counts as
// visible, since only the widget's visible flag is read.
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

// Does exactly one step per call, so a caller wanting a minimized, hidden window in front has to
// ask for the steps one by one.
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

// create reads this menu when it builds a window's frame, and the items keep copies, so windows
// already open keep the menu they were built with.
void GtkBackend::set_app_menu(std::vector<MenuItem> menu) {
  on_main([&] { impl_->app_menu = std::move(menu); });
}

// Activates the real widget, so the call goes through the same handler as a click. Disabled items
// are refused, as they would be for a user.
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
    // A header bar built by build_window_frame does not count as the system's, nor does the hidden
    // placeholder of the overlay style.
    view.system_title_bar_shown = system_bar && gtk_widget_get_visible(system_bar) && system_bar != bar;
    int x = 0;
    // Translating the page's origin into window coordinates gives the height of whatever lies
    // above the page; x is needed by the call but not used.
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
    // The style context returns an allocated copy of the colour, which is freed below.
    gtk_style_context_get(style, gtk_style_context_get_state(style), "background-color", &color, nullptr);
    if (color) {
      view.bar_background_alpha = color->alpha;
      gdk_rgba_free(color);
    }
    // The window controls: the header bar's title buttons, as their style classes name them.
    std::vector<GtkWidget*> stack{bar};
    // Walks the widget tree with an explicit stack: each widget taken off puts its children on,
    // until none are left.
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
    // The walk's order depends on how GTK nests the buttons, so the names are sorted to give a
    // stable result: close, maximize, minimize.
    std::sort(view.controls.begin(), view.controls.end());
    return view;
  });
}

// Looks in the map on the calling thread, without on_main. The config pointer leads into the map
// entry, so it must not be kept beyond the window's destruction.
std::optional<GtkBackend::NativeWindow> GtkBackend::native_window(const std::string& label) {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return std::nullopt;
  return NativeWindow{it->second.window, it->second.view, &it->second.config};
}

}  // namespace desktop
