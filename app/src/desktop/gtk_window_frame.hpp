#pragma once
// The frame of a GTK window around its webview: the title bar its configuration asks for and
// the application menu.
//
// The overlay title bar: GTK 3 has no transparent system title bar that a page can run under.
// The window is drawn by the client without a title bar of its own, the webview fills it to
// the top edge, and a transparent header bar holding the window controls (and the menu
// button) floats over the page's top right corner; pressing on the bar's free part moves the
// window, a double click maximises it.
#include <gtk/gtk.h>

#include <functional>
#include <vector>

#include "desktop/shell.hpp"
#include "desktop/window_config.hpp"

namespace desktop {

struct WindowFrame {
  GtkWidget* root = nullptr;       // what the window holds
  GtkWidget* title_bar = nullptr;  // the header bar with the window controls, when there is one
  GtkWidget* menu = nullptr;       // the menu bar, or the menu the menu button opens
};

using OnMenuItem = std::function<void(const MenuItem& item)>;

// Builds the frame of `window` around `view` (GTK thread, before the window is shown).
// `menu` empty: no application menu. Choosing a predefined item calls `on_item`.
WindowFrame build_window_frame(GtkWindow* window, GtkWidget* view, const WindowConfig& config,
                               const std::vector<MenuItem>& menu, OnMenuItem on_item);

// Whether the predefined item has a meaning here (those of the macOS services and of other
// applications do not: they are shown, but cannot be chosen).
bool menu_item_available(const MenuItem& item);

// The entries of a frame's menu, as "Title", "Title/Item", "Title/-", with " (disabled)"
// after an entry that cannot be chosen.
std::vector<std::string> menu_entries(GtkWidget* menu);
// The menu item at `path` (titles from the top), or null.
GtkWidget* find_menu_item(GtkWidget* menu, const std::vector<std::string>& path);

}  // namespace desktop
