// The GTK backend's side of the page's framework commands: window state and controls, page
// callbacks, monitors, the pointer, popup menus and the tray's label and visibility.
#include "desktop/gtk_backend.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "common/text/text.hpp"

namespace desktop {

namespace {

// Dark when the application prefers a dark theme or the theme's name contains "dark" in any letter
// case, so "Adwaita-dark" counts. A null widget falls back to the default settings, and without
// settings the answer is light.
bool dark_theme(GtkWidget* widget) {
  GtkSettings* settings = widget ? gtk_widget_get_settings(widget) : gtk_settings_get_default();
  if (!settings) return false;
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  // g_object_get returns a fresh copy of the name, which is why it is freed after the lowercase
  // copy is made; it may stay null.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  const std::string theme = common::text::to_lower_ascii(name ? name : "");
  g_free(name);
  return prefer_dark || theme.find("dark") != std::string::npos;
}

// Builds the menu of `entries`; each chosen item calls `on_item` with its id.
GtkWidget* build_menu(const std::vector<MenuEntry>& entries,
                      const std::shared_ptr<std::function<void(const std::string&)>>& on_item) {
  // Calls itself for each submenu and passes the same shared handler down, so items at every depth
  // report to one callback.
  GtkWidget* menu = gtk_menu_new();
  for (const auto& e : entries) {
    GtkWidget* w = nullptr;
    if (e.separator) {
      w = gtk_separator_menu_item_new();
    } else if (e.check) {
      w = gtk_check_menu_item_new_with_label(e.label.c_str());
      // The tick is set before "activate" is connected below. Changing it on a check item emits
      // that signal, so in the other order building a ticked item would already call `on_item`.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), e.checked);
    } else {
      w = gtk_menu_item_new_with_label(e.label.c_str());
    }
    gtk_widget_set_sensitive(w, e.enabled);
    // An entry with children only opens its submenu; its own id is not reported. Separators and
    // entries with an empty id get no handler either.
    if (!e.children.empty()) {
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build_menu(e.children, on_item));
    } else if (!e.separator && !e.id.empty()) {
      using Target = std::pair<std::shared_ptr<std::function<void(const std::string&)>>, std::string>;
      // The connection owns a Target with a share of the handler and a copy of the id, since an
      // item can be chosen after popup_menu has returned and `entries` is gone.
      g_signal_connect_data(
          w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* t = static_cast<Target*>(data);
            if (t->first && *t->first) (*t->first)(t->second);
          }),
          new Target(on_item, e.id), [](gpointer d, GClosure*) { delete static_cast<Target*>(d); }, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  return menu;
}

}  // namespace

// Collects the state on the GTK thread while the caller waits, so the lambda may write to `out` by
// reference. An unknown label gives nullopt. Positions and sizes are reported in device pixels:
// GTK's logical values times the scale factor.
std::optional<WindowInfo> GtkBackend::window_info(const std::string& label) {
  std::optional<WindowInfo> out;
  run_on_main([&] {
    auto native = native_window(label);
    if (!native) return;
    GtkWindow* window = GTK_WINDOW(native->window);
    WindowInfo info;
    // The window's own title, also when the title bar does not draw it (hidden title).
    info.title = native->config->title.value_or(kDefaultWindowTitle);
    // GTK 3 has whole-number scales: at scale 2 a page 1280 logical pixels wide is reported as
    // 2560. The products are widened to int64_t before multiplying.
    int scale = gtk_widget_get_scale_factor(native->window);
    info.scale_factor = scale;
    // There is no GdkWindow until the widget is realized. Until then the state bits are all clear
    // and the outer position keeps its default.
    GdkWindow* gdk = gtk_widget_get_window(native->window);
    GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    if (gdk) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      info.outer_x = int64_t(frame.x) * scale;
      info.outer_y = int64_t(frame.y) * scale;
      info.outer_width = int64_t(frame.width) * scale;
      info.outer_height = int64_t(frame.height) * scale;
    }
    GtkWidget* view = GTK_WIDGET(native->view);
    if (GdkWindow* inner = view ? gtk_widget_get_window(view) : nullptr) {
      int x = 0, y = 0;
      gdk_window_get_origin(inner, &x, &y);
      GtkAllocation a{};
      gtk_widget_get_allocation(view, &a);
      // The origin is that of the GdkWindow the view draws in. A view without a window of its own
      // shares its parent's, so its offset inside that window has to be added.
      info.inner_x = int64_t(x + (gtk_widget_get_has_window(view) ? 0 : a.x)) * scale;
      info.inner_y = int64_t(y + (gtk_widget_get_has_window(view) ? 0 : a.y)) * scale;
    }
    // The window's size is only the fallback. Once the view is realized its own allocation is
    // used, so the inner size is that of the page without a header bar.
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    if (view && gtk_widget_get_realized(view)) {
      w = gtk_widget_get_allocated_width(view);
      h = gtk_widget_get_allocated_height(view);
    }
    info.inner_width = int64_t(w) * scale;
    info.inner_height = int64_t(h) * scale;
    // With no frame to measure, the outer size is taken to be the inner one.
    if (!gdk) info.outer_width = info.inner_width, info.outer_height = info.inner_height;
    info.visible = gtk_widget_get_visible(native->window);
    info.focused = gtk_window_is_active(window);
    info.maximized = gtk_window_is_maximized(window);
    info.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
    info.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
    // The state bit is what the window system reports; the configured flag also counts, so a
    // window set up this way is reported as on top even when the bit is missing.
    info.always_on_top = (state & GDK_WINDOW_STATE_ABOVE) || native->config->always_on_top;
    info.resizable = gtk_window_get_resizable(window);
    info.decorated = gtk_window_get_decorated(window);
    info.closable = gtk_window_get_deletable(window);
    // A window of fixed size is never reported as maximizable, whatever its configuration says.
    info.maximizable = native->config->maximizable && info.resizable;
    info.minimizable = native->config->minimizable;
    info.enabled = gtk_widget_get_sensitive(native->window);
    info.theme = dark_theme(native->window) ? "dark" : "light";
    out = info;
  });
  return out;
}

// The result tells whether the window exists, not whether the action took effect: minimizing,
// maximizing and moving are requests that a window manager may ignore.
bool GtkBackend::window_action(const std::string& label, WindowAction action) {
  bool found = false;
  run_on_main([&] {
    auto native = native_window(label);
    if (!native) return;
    found = true;
    GtkWindow* window = GTK_WINDOW(native->window);
    switch (action) {
      case WindowAction::Minimize: gtk_window_iconify(window); break;
      case WindowAction::Unminimize: gtk_window_deiconify(window); break;
      case WindowAction::ToggleMaximize:
        if (gtk_window_is_maximized(window))
          gtk_window_unmaximize(window);
        else
          gtk_window_maximize(window);
        break;
      case WindowAction::Focus: gtk_window_present(window); break;
      case WindowAction::StartDragging: {
        // The move follows the pointer from where it is now (the page calls this on a press).
        GdkDisplay* display = gtk_widget_get_display(native->window);
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        int x = 0, y = 0;
        if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
        // Button 1 and the current time stand in for the press event, which a call from the page
        // does not carry. Without a pointer device the start point is 0, 0.
        gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
        break;
      }
    }
  });
  return found;
}

void GtkBackend::call_page_callback(const std::string& label, uint64_t callback,
                                    const nlohmann::ordered_json& payload) {
  // Callback 7 with payload {"n":1} becomes a call of _callback(7,{"n":1}), skipped by the && when
  // the page has no bridge object. The dump is compact and pure ASCII, and invalid UTF-8 is
  // replaced, where the default handler would throw.
  std::string script = "window.__KESTROVA__ && window.__KESTROVA__._callback(" + std::to_string(callback) + "," +
                       payload.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace) + ");";
  // The queued call does not keep the backend alive; if it is gone by then, the callback is
  // dropped. The window is looked up when the call runs, as it may have closed in the meantime.
  std::weak_ptr<GtkBackend> weak = weak_from_this();
  post([weak, label, script] {
    auto self = weak.lock();
    if (!self) return;
    if (auto native = self->native_window(label))
      webkit_web_view_evaluate_javascript(native->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
  });
}

// Lists the monitors with the primary one first, in device pixels; without a display the list is
// empty.
std::vector<MonitorInfo> GtkBackend::monitors() {
  std::vector<MonitorInfo> out;
  run_on_main([&] {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    // May be null, in which case the monitor at index 0 takes the first place.
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      MonitorInfo info;
      const char* model = gdk_monitor_get_model(m);
      // A monitor without a model name is called by its index, such as "monitor 0".
      info.name = model ? model : "monitor " + std::to_string(i);
      int scale = gdk_monitor_get_scale_factor(m);
      info.scale_factor = scale;
      GdkRectangle g{}, work{};
      gdk_monitor_get_geometry(m, &g);
      gdk_monitor_get_workarea(m, &work);
      info.x = int64_t(g.x) * scale, info.y = int64_t(g.y) * scale;
      info.width = int64_t(g.width) * scale, info.height = int64_t(g.height) * scale;
      info.work_x = int64_t(work.x) * scale, info.work_y = int64_t(work.y) * scale;
      info.work_width = int64_t(work.width) * scale, info.work_height = int64_t(work.height) * scale;
      // Putting the primary in front keeps the others in their order: with index 2 of three as
      // primary the result is 2, 0, 1.
      if (m == primary || (!primary && i == 0))
        out.insert(out.begin(), info);
      else
        out.push_back(info);
    }
  });
  return out;
}

// Gives the pointer's position on the screen, or nullopt when there is no display, seat or pointer
// device.
std::optional<std::pair<double, double>> GtkBackend::cursor_position() {
  std::optional<std::pair<double, double>> out;
  run_on_main([&] {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    GdkScreen* screen = nullptr;
    double x = 0, y = 0;
    gdk_device_get_position_double(pointer, &screen, &x, &y);
    // The scale is that of the monitor under the pointer: 100.5, 40 on a monitor of scale 2 gives
    // 201, 80. The fraction is cut only for this lookup, not in the result.
    GdkMonitor* m = gdk_display_get_monitor_at_point(display, int(x), int(y));
    int scale = m ? gdk_monitor_get_scale_factor(m) : 1;
    out = std::pair{x * scale, y * scale};
  });
  return out;
}

std::expected<void, common::Error> GtkBackend::popup_menu(const std::string& label,
                                                          const std::vector<MenuEntry>& entries,
                                                          std::optional<std::pair<double, double>> at,
                                                          std::function<void(const std::string& id)> on_item) {
  // Starts as the error for an unknown label; the paths that find the window replace it. Success
  // means the menu was asked to open, not that an item was chosen.
  std::expected<void, common::Error> result = std::unexpected(common::Error::not_found("window not found"));
  // Shared with the menu items, because the choice comes after this method has returned.
  auto handler = std::make_shared<std::function<void(const std::string&)>>(std::move(on_item));
  run_on_main([&] {
    auto native = native_window(label);
    if (!native) return;
    GtkWidget* menu = build_menu(entries, handler);
    // Ties the menu to the window, which takes over the new menu's floating reference.
    gtk_menu_attach_to_widget(GTK_MENU(menu), native->window, nullptr);
    // The menu goes once it has closed (after the chosen item's "activate").
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                       g_idle_add(
                           +[](gpointer m) -> gboolean {
                             gtk_widget_destroy(GTK_WIDGET(m));
                             return G_SOURCE_REMOVE;
                           },
                           shell);
                     }),
                     nullptr);
    gtk_widget_show_all(menu);
    GdkWindow* gdk = gtk_widget_get_window(native->window);
    // A window that was never realized has nothing to open the menu on. The menu is destroyed here
    // because it never opens, so no "deactivate" would come to do it.
    if (!gdk) {
      result = std::unexpected(common::Error::failed("the window is not shown"));
      gtk_widget_destroy(menu);
      return;
    }
    // A page call carries no pointer event: the menu opens at a rectangle of the window, the
    // given point of the page (below a header bar) or where the pointer is.
    int x = 0, y = 0;
    if (at) {
      // Turns a point of the page into one of the window: if the page starts 40 pixels below the
      // window's top, 20, 30 becomes 20, 70.
      gtk_widget_translate_coordinates(GTK_WIDGET(native->view), native->window, int(at->first), int(at->second), &x,
                                       &y);
    } else {
      GdkDisplay* display = gtk_widget_get_display(native->window);
      GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
      if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
        gdk_window_get_device_position(gdk, pointer, &x, &y, nullptr);
    }
    GdkRectangle rect{x, y, 1, 1};
    // Both gravities are north-west, so the menu's top left corner is placed at the point.
    gtk_menu_popup_at_rect(GTK_MENU(menu), gdk, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    result = {};
  });
  return result;
}

std::expected<void, common::Error> GtkBackend::set_tray_title(const std::string& tray_id, const std::string& title) {
  std::expected<void, common::Error> result =
      std::unexpected(common::Error::not_found("tray icon `" + tray_id + "` not found"));
  run_on_main([&] {
    AppIndicator* indicator = native_indicator(tray_id);
    if (!indicator) return;
    // The second text is the guide from which the panel can work out the label's width; here it is
    // the title itself.
    app_indicator_set_label(indicator, title.c_str(), title.c_str());
    result = {};
  });
  return result;
}

std::expected<void, common::Error> GtkBackend::set_tray_visible(const std::string& tray_id, bool visible) {
  std::expected<void, common::Error> result =
      std::unexpected(common::Error::not_found("tray icon `" + tray_id + "` not found"));
  run_on_main([&] {
    AppIndicator* indicator = native_indicator(tray_id);
    if (!indicator) return;
    // The passive status hides the icon but keeps the indicator object and its menu, so the active
    // status can bring it back.
    app_indicator_set_status(indicator, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    result = {};
  });
  return result;
}

}  // namespace desktop
