// The headless backend's side of the page's framework commands: window state and controls
// kept in the window records, page callbacks, popups and the tray's title recorded for tests.
#include "desktop/headless_backend.hpp"

namespace desktop {

std::optional<WindowInfo> HeadlessBackend::window_info(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  const auto& w = it->second;
  const auto& c = w.config;
  WindowInfo info;
  info.title = c.title.value_or(kDefaultWindowTitle);
  info.outer_x = info.inner_x = static_cast<int64_t>(c.x.value_or(0));
  info.outer_y = info.inner_y = static_cast<int64_t>(c.y.value_or(0));
  info.outer_width = info.inner_width = static_cast<int64_t>(c.width);
  info.outer_height = info.inner_height = static_cast<int64_t>(c.height);
  info.visible = w.visible;
  info.focused = w.focused;
  info.maximized = w.maximized;
  info.minimized = w.minimized;
  info.fullscreen = c.fullscreen;
  info.resizable = c.resizable;
  info.decorated = c.decorations;
  info.always_on_top = c.always_on_top;
  info.maximizable = c.maximizable;
  info.minimizable = c.minimizable;
  info.closable = c.closable;
  return info;
}

bool HeadlessBackend::window_action(const std::string& label, WindowAction action) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  auto& w = it->second;
  switch (action) {
    case WindowAction::Minimize: w.minimized = true, w.focused = false; break;
    case WindowAction::Unminimize: w.minimized = false; break;
    case WindowAction::ToggleMaximize: w.maximized = !w.maximized; break;
    case WindowAction::Focus:
      for (auto& [_, other] : windows_) other.focused = false;
      w.focused = true;
      break;
    case WindowAction::StartDragging: ++w.drags; break;
  }
  return true;
}

void HeadlessBackend::call_page_callback(const std::string& label, uint64_t callback,
                                         const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mutex_);
  page_callbacks_.push_back({label, callback, payload});
}

std::vector<MonitorInfo> HeadlessBackend::monitors() {
  MonitorInfo m;
  m.name = "headless";
  m.width = m.work_width = 1920;
  m.height = m.work_height = 1080;
  return {m};
}

std::optional<std::pair<double, double>> HeadlessBackend::cursor_position() { return std::pair{0.0, 0.0}; }

std::expected<void, common::Error> HeadlessBackend::popup_menu(const std::string& label,
                                                               const std::vector<MenuEntry>& entries,
                                                               std::optional<std::pair<double, double>> at,
                                                               std::function<void(const std::string& id)> on_item) {
  std::lock_guard lock(mutex_);
  if (!windows_.count(label)) return std::unexpected(common::Error::not_found("window not found"));
  popups_.push_back({label, entries, at});
  popup_choice_ = std::move(on_item);
  return {};
}

std::expected<void, common::Error> HeadlessBackend::set_tray_title(const std::string& tray_id,
                                                                   const std::string& title) {
  std::lock_guard lock(mutex_);
  if (!tray_ || tray_->id != tray_id)
    return std::unexpected(common::Error::not_found("tray icon `" + tray_id + "` not found"));
  tray_title_ = title;
  return {};
}

std::expected<void, common::Error> HeadlessBackend::set_tray_visible(const std::string& tray_id, bool visible) {
  std::lock_guard lock(mutex_);
  if (!tray_ || tray_->id != tray_id)
    return std::unexpected(common::Error::not_found("tray icon `" + tray_id + "` not found"));
  tray_visible_ = visible;
  return {};
}

std::optional<std::string> HeadlessBackend::current_tray_id() const {
  std::lock_guard lock(mutex_);
  if (!tray_) return std::nullopt;
  return tray_->id;
}

std::vector<HeadlessBackend::PageCallback> HeadlessBackend::page_callbacks() const {
  std::lock_guard lock(mutex_);
  return page_callbacks_;
}

std::vector<HeadlessBackend::Popup> HeadlessBackend::popups() const {
  std::lock_guard lock(mutex_);
  return popups_;
}

bool HeadlessBackend::choose_popup_item(const std::string& id) {
  std::function<void(const std::string&)> choice;
  {
    std::lock_guard lock(mutex_);
    if (popups_.empty()) return false;
    std::function<bool(const std::vector<MenuEntry>&)> has = [&](const std::vector<MenuEntry>& entries) {
      for (const auto& e : entries)
        if ((!e.id.empty() && e.id == id && e.enabled) || has(e.children)) return true;
      return false;
    };
    if (!has(popups_.back().entries)) return false;
    choice = popup_choice_;
  }
  if (choice) choice(id);
  return true;
}

int HeadlessBackend::drags(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? 0 : it->second.drags;
}

std::string HeadlessBackend::tray_title() const {
  std::lock_guard lock(mutex_);
  return tray_title_;
}

bool HeadlessBackend::tray_visible() const {
  std::lock_guard lock(mutex_);
  return tray_visible_;
}

}  // namespace desktop
