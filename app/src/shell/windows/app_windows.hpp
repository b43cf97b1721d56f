#pragma once
// Windows of the application: each holds one webview showing the embedded front end.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "desktop/shell.hpp"

namespace shell::windows {

// Builds the window and its webview from the configuration; the error's text otherwise.
std::expected<void, common::Error> create(const desktop::AppHandle& app, const desktop::WindowConfig& config);

// The command through which the page opens editor windows: only labels beginning with
// "editor-" showing a page of the embedded front end; otherwise invalid input, "Only bundled
// editor windows can be opened". An editor window already open under the label is shown, unminimised and
// focused instead.
std::expected<void, common::Error> create_app_webview_window(const desktop::AppHandle& app,
                                                             const desktop::WindowConfig& options);

// The application menu bar: the desktop layer's menu entries.
using MenuItem = desktop::MenuItem;

// The default menu bar (application menu, File, Edit, View, Window, Help) with the About item
// of the application menu carrying the program's name, version, notice and icon.
std::vector<MenuItem> default_menu_bar();
// The application's default window icon as the desktop layer takes images (the windows', the
// tray's and the About box's); none when the context carries none.
std::optional<desktop::TrayImage> default_icon_image();
// The application menu builder, under the name the program's design gives it (the application menu
// is macOS's; the desktop layer shows it as the window's menu): `default_bar` with its first
// submenu's first item replaced by the About item of the program's name, version, notice and
// icon; unchanged when it holds no submenu first.
std::expected<std::vector<MenuItem>, common::Error> build_macos_app_menu(const std::vector<MenuItem>& default_bar);

}  // namespace shell::windows
