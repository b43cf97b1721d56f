#include "shell/windows/app_windows.hpp"

#include <algorithm>

#include "shell/windows/app_context.hpp"

namespace shell::windows {

std::expected<void, common::Error> create(const desktop::AppHandle& app, const desktop::WindowConfig& config) {
  return app->create_window(config);
}

std::expected<void, common::Error> create_app_webview_window(const desktop::AppHandle& app,
                                                             const desktop::WindowConfig& options) {
  bool bundled_label = options.label.size() >= 7 && options.label.starts_with("editor-");
  bool bundled_page = options.url.kind == desktop::WebviewUrl::Kind::App;
  if (!bundled_label || !bundled_page)
    return std::unexpected(common::Error::invalid_input("Only bundled editor windows can be opened"));
  // A clip's editor that is open already comes to the front instead of failing as a taken label.
  const auto open = app->window_labels();
  if (std::ranges::find(open, options.label) != open.end() && app->show_window(options.label)) return {};
  return create(app, options);
}

namespace {
MenuItem item(std::string text) { return MenuItem{MenuItem::Kind::Predefined, std::move(text), {}}; }
MenuItem separator() { return MenuItem{MenuItem::Kind::Separator, "", {}}; }
MenuItem submenu(std::string text, std::vector<MenuItem> children) {
  return MenuItem{MenuItem::Kind::Submenu, std::move(text), std::move(children)};
}
}  // namespace

std::vector<MenuItem> default_menu_bar() {
  return {submenu(shell::windows::kProductName, {item("About"), separator(), item("Services"), separator(),
                                                 item("Hide"), item("Hide Others"), separator(), item("Quit")}),
          submenu("File", {item("Close Window")}),
          submenu("Edit", {item("Undo"), item("Redo"), separator(), item("Cut"), item("Copy"), item("Paste"),
                           item("Select All")}),
          submenu("View", {item("Full Screen")}),
          submenu("Window", {item("Minimize"), item("Maximize"), separator(), item("Close Window")}),
          submenu("Help", {})};
}

std::optional<desktop::TrayImage> default_icon_image() {
  const auto icon = shell::windows::default_window_icon();
  if (!icon.rgba || !icon.width || !icon.height) return std::nullopt;
  return desktop::TrayImage{std::vector<uint8_t>(icon.rgba, icon.rgba + size_t(icon.width) * icon.height * 4),
                            icon.width, icon.height};
}

std::expected<std::vector<MenuItem>, common::Error> build_macos_app_menu(const std::vector<MenuItem>& default_bar) {
  std::vector<MenuItem> bar = default_bar;
  if (bar.empty() || bar.front().kind != MenuItem::Kind::Submenu) return bar;
  MenuItem about = item("About");
  about.about_name = shell::windows::kProductName;
  about.about_version = shell::windows::kVersion;
  about.about_copyright = "Copyright © 2026 Kestrova. All rights reserved.";
  about.about_icon = default_icon_image();
  auto& first = bar.front().children;
  if (!first.empty()) first.erase(first.begin());
  first.insert(first.begin(), about);
  return bar;
}

}  // namespace shell::windows
