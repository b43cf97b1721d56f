/*
 * Shows the program's tray icon through AppIndicator, with a GTK menu built from a TrayConfig.
 * set_tray does the main work in a posted block: it stores the config, creates the indicator once,
 * rebuilds the menu and records its widgets by item id. The setters and queries then work on that
 * shared state in impl_ through on_main, finding a widget by item id or checking the tray id
 * first. A click goes from the GTK activate signal to the on_item callback of the config stored at
 * that moment.
 */
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include "common/files/paths.hpp"
#include "desktop/gtk_backend_impl.hpp"

namespace desktop {

namespace {

// AppIndicator shows icons from files: each image gets a new PNG file in our private
// temporary folder (a new name, so the indicator reloads it).
std::expected<std::string, common::Error> write_tray_png(const common::files::AppPaths& folders, const TrayImage& image,
                                                         int serial) {
  // The pixbuf below reads the pixel buffer with no length of its own, so the size must match
  // exactly: 32 by 32 needs 4096 bytes. Widening to size_t first keeps the product from being
  // computed in a narrower type.
  if (image.width == 0 || image.height == 0 || image.rgba.size() != size_t(image.width) * image.height * 4)
    return std::unexpected(common::Error::invalid_input("invalid tray image"));
  auto dir = folders.temp_dir();
  if (!dir) return std::unexpected(dir.error());
  // The parity of the serial picks one of two names per process: serial 4 ends in -0.png and
  // serial 5 in -1.png. Consecutive serials therefore differ in path while the files do not pile
  // up.
  std::string file =
      (*dir / ("tray-icon-" + std::to_string(::getpid()) + "-" + std::to_string(serial % 2) + ".png")).string();
  // The pixbuf borrows the bytes of image.rgba without copying and has no destroy callback, so it
  // must be released before the image goes away. A row is width * 4 bytes, with no padding.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                               int(image.height), int(image.width) * 4, nullptr, nullptr);
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    // The text is copied out before g_error_free releases it.
    std::string message = error ? error->message : "cannot write the tray image";
    if (error) g_error_free(error);
    return std::unexpected(common::Error::failed(message));
  }
  return file;
}

}  // namespace

// Replaces the whole tray, or hides it when given no config. The work is posted, so nothing about
// its outcome reaches the caller.
void GtkBackend::set_tray(std::optional<TrayConfig> tray) {
  post([this, tray = std::move(tray)] {
    impl_->tray = tray;
    // The map holds bare pointers to widgets of the previous menu, so it is emptied before that
    // menu is replaced. This also means a hidden tray has no items to find.
    impl_->tray_items.clear();
    if (!tray) {
      // Hiding keeps the indicator, and a later set_tray reuses it instead of creating a second
      // one.
      if (impl_->indicator) app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
      return;
    }
    if (!impl_->indicator) {
      // The themed icon name is what a new indicator shows until an image file is set, so it stays
      // if the config has no icon.
      impl_->indicator = app_indicator_new(services_->identifier.empty() ? "kestrova" : services_->identifier.c_str(),
                                           "video-x-generic", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    }
    if (tray->icon) {
      // A failed write leaves the current icon in place and the menu is still built.
      if (auto file = write_tray_png(services_->app_paths, *tray->icon, impl_->tray_icon_serial++))
        app_indicator_set_icon_full(impl_->indicator, file->c_str(), tray->tooltip.c_str());
    }
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : tray->items) {
      GtkWidget* w = nullptr;
      // An empty id marks a separator, which gets neither a map entry nor a handler.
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
        // If two items share an id, the later widget takes the map entry, though both still report
        // that id when clicked.
        impl_->tray_items[item.id] = w;
        using Target = std::pair<GtkBackend*, std::string>;
        // Has no captures so that it converts to a plain C callback; the backend and item id
        // arrive through data. For an unticked item, a click makes GTK tick it, the block below
        // unticks it, and on_item then decides whether it becomes ticked through
        // set_tray_item_checked.
        void (*on_activate)(GtkMenuItem*, gpointer) = [](GtkMenuItem* menu_item, gpointer data) {
          auto* self = static_cast<Target*>(data);
          auto& impl = *self->first->impl_;
          if (impl.tray_ticking) return;  // our own change of a tick (set_active activates too)
          // GTK has already flipped a check item: undo it, the handler sets the tick it decides.
          if (GTK_IS_CHECK_MENU_ITEM(menu_item)) {
            auto* check = GTK_CHECK_MENU_ITEM(menu_item);
            // set_active emits activate again and re-enters this handler. Without the flag, each
            // nested call would flip the tick once more and never end.
            impl.tray_ticking = true;
            gtk_check_menu_item_set_active(check, !gtk_check_menu_item_get_active(check));
            impl.tray_ticking = false;
          }
          auto& t = self->first->impl_->tray;
          if (t && t->on_item) t->on_item(self->second);
        };
        // The signal closure owns the Target, and its destroy callback deletes it when the handler
        // is disconnected or the widget is destroyed.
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
    // Made active last, once the icon, menu and title are in place.
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  });
}

// Emits the same signal as a click, so the handler in set_tray runs in full, including the undoing
// of the tick. An unknown id does nothing.
void GtkBackend::TEST_activate_tray_item(const std::string& item_id) {
  on_main([&] {
    if (auto it = impl_->tray_items.find(item_id); it != impl_->tray_items.end())
      gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
  });
}

// Reads the live widget rather than the stored config, so it reflects later changes of text and
// tick.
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

// Needs the config as well as the indicator, since the indicator outlives a hidden tray. The
// const_cast is there because on_main is not const.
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

// A plain item or separator is reported as not found too. The flag keeps the activate handler from
// treating this change as a click, so on_item is not called.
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
    // Stored as well as shown, because set_tray_icon passes the stored tooltip as the description
    // of the next icon.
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
    // On failure the indicator keeps the icon it has.
    if (!file) return std::unexpected(file.error());
    app_indicator_set_icon_full(impl_->indicator, file->c_str(), impl_->tray->tooltip.c_str());
    return {};
  });
}

void GtkBackend::set_badge(std::optional<int64_t> count) {
  post([this, count] {
    if (!impl_->indicator) return;
    // A missing, zero or negative count gives an empty label, which clears the badge; 5 gives "5".
    // The "99" below is only a guide to the width to reserve.
    std::string label = count && *count > 0 ? std::to_string(*count) : "";
    app_indicator_set_label(impl_->indicator, label.c_str(), "99");
  });
}

std::expected<void, common::Error> GtkBackend::create_tray(TrayConfig tray) {
  // The indicator shows its image from a file: one that cannot be written is a tray that
  // cannot be made.
  if (tray.icon) {
    // Written ahead so that a failure can be returned; set_tray writes the image again under its
    // own serial, and errors in that posted work are not reported here.
    auto written = on_main([&] { return write_tray_png(services_->app_paths, *tray.icon, impl_->tray_icon_serial++); });
    if (!written) return std::unexpected(written.error());
  }
  set_tray(std::move(tray));
  return {};
}

// Reads impl_ directly instead of through on_main, so call it on the GTK thread. The pointer is
// borrowed: no reference is added for the caller.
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

}  // namespace desktop
