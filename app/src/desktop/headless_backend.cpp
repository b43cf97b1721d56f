#include "desktop/headless_backend.hpp"

#include <glib.h>

#include <thread>

#include "desktop/session_instance.hpp"

#include "desktop/framework/framework_commands.hpp"

namespace desktop {

// A GLib main context of the backend's own, run on a thread while the instance holds its name
// on the session bus (there is no GTK loop to run the default one).
struct HeadlessBackend::BusLoop {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
  }
  ~BusLoop() {
    if (thread.joinable()) {
      // Quit from inside the loop, so a quit before it has started running is not lost.
      g_main_context_invoke(
          context,
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop);
      thread.join();
    }
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

HeadlessBackend::HeadlessBackend(std::shared_ptr<Services> services, InstanceScope scope)
    : Backend(std::move(services)), scope_(scope) {}

HeadlessBackend::~HeadlessBackend() {
  // The loop first: nothing is delivered once the name is given up.
  bus_loop_.reset();
  instance_.reset();
}

Backend::InstanceRole HeadlessBackend::claim_single_instance(const std::vector<std::string>& args) {
  if (scope_ == InstanceScope::SessionBus && !instance_) {
    auto loop = std::make_unique<BusLoop>();
    auto role = SessionInstance::claim(
        services_->identifier, args, loop->context,
        [this](const std::vector<std::string>& later, const std::string& cwd) { receive_later_start(later, cwd); },
        instance_, services_->log);
    if (role == InstanceRole::Secondary) return role;
    if (instance_) {
      loop->start();
      bus_loop_ = std::move(loop);
    }
  }
  if (auto links = services_->deep_links_in(args); !links.empty()) services_->set_current_deep_links(std::move(links));
  return InstanceRole::Primary;
}

void HeadlessBackend::receive_later_start(std::vector<std::string> args, std::string cwd) {
  post([this, args = std::move(args), cwd = std::move(cwd)] { deliver_second_start(*this, args, cwd); });
}

int HeadlessBackend::run(std::function<void()> setup) {
  if (setup) setup();
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return exit_requested_ || !queue_.empty(); });
    if (!queue_.empty()) {
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
      continue;
    }
    if (exit_requested_) return exit_code_;
  }
}

void HeadlessBackend::exit(int code) {
  std::function<void(int)> hook;
  {
    std::lock_guard lock(mutex_);
    if (exit_requested_) return;
    exit_requested_ = true;
    exit_code_ = code;
    hook = services_->on_exit_requested;
  }
  cv_.notify_all();
  if (hook) hook(code);
}

void HeadlessBackend::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

std::expected<void, common::Error> HeadlessBackend::create_window(const WindowConfig& config) {
  std::lock_guard lock(mutex_);
  if (windows_.count(config.label))
    return std::unexpected(
        common::Error::invalid_input("a window with the label `" + config.label + "` already exists"));
  windows_[config.label] = WindowRecord{config, config.visible};
  return {};
}

std::vector<std::string> HeadlessBackend::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, _] : windows_) out.push_back(label);
  return out;
}

bool HeadlessBackend::show_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.visible = true;
  it->second.minimized = false;
  it->second.focused = true;
  return true;
}

bool HeadlessBackend::hide_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.visible = false;
  return true;
}

bool HeadlessBackend::close_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  return windows_.erase(label) > 0;
}

std::optional<bool> HeadlessBackend::is_window_visible(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.visible;
}

void HeadlessBackend::emit(const std::string& event, const nlohmann::ordered_json& payload,
                           const std::optional<std::string>& label) {
  {
    std::lock_guard lock(mutex_);
    emitted_.push_back({event, payload, label});
  }
  framework::deliver_to_listeners(*this, event, payload, label);
}

void HeadlessBackend::message_dialog(const MessageDialog& dialog, std::function<void(bool)> done) {
  {
    std::lock_guard lock(mutex_);
    dialogs_.push_back(dialog);
  }
  if (done) post([done] { done(true); });
}

void HeadlessBackend::file_dialog(const FileDialog&, std::function<void(std::vector<std::filesystem::path>)> done) {
  if (done) post([done] { done({}); });
}

void HeadlessBackend::notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  notifications_.emplace_back(title, body);
}

void HeadlessBackend::set_tray(std::optional<TrayConfig> tray) {
  std::lock_guard lock(mutex_);
  tray_ = std::move(tray);
}

void HeadlessBackend::set_badge(std::optional<int64_t> count) {
  std::lock_guard lock(mutex_);
  badge_ = count;
}

bool HeadlessBackend::has_tray(const std::string& tray_id) const {
  std::lock_guard lock(mutex_);
  return tray_ && tray_->id == tray_id;
}

std::expected<void, common::Error> HeadlessBackend::set_tray_item_text(const std::string& item_id,
                                                                       const std::string& text) {
  std::lock_guard lock(mutex_);
  if (tray_)
    for (auto& item : tray_->items)
      if (!item.id.empty() && item.id == item_id) {
        item.label = text;
        return {};
      }
  return std::unexpected(common::Error::not_found("menu item `" + item_id + "` not found"));
}

std::expected<void, common::Error> HeadlessBackend::set_tray_item_checked(const std::string& item_id, bool checked) {
  std::lock_guard lock(mutex_);
  if (tray_)
    for (auto& item : tray_->items)
      if (!item.id.empty() && item.id == item_id && item.check) {
        item.checked = checked;
        return {};
      }
  return std::unexpected(common::Error::not_found("check menu item `" + item_id + "` not found"));
}

std::expected<void, common::Error> HeadlessBackend::set_tray_tooltip(const std::string& tray_id,
                                                                     const std::string& text) {
  std::lock_guard lock(mutex_);
  if (!tray_ || tray_->id != tray_id)
    return std::unexpected(common::Error::not_found("tray icon `" + tray_id + "` not found"));
  tray_->tooltip = text;
  return {};
}

std::expected<void, common::Error> HeadlessBackend::set_tray_icon(const std::string& tray_id, const TrayImage& image) {
  std::lock_guard lock(mutex_);
  if (!tray_ || tray_->id != tray_id)
    return std::unexpected(common::Error::not_found("tray icon `" + tray_id + "` not found"));
  tray_->icon = image;
  return {};
}

std::future<HeadlessBackend::Answer> HeadlessBackend::invoke(const std::string& label, const std::string& name,
                                                             nlohmann::json args, CallOrigin origin) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  CommandMessage m{name, std::make_shared<const nlohmann::json>(std::move(args)), CommandMessage::Body::Json, label,
                   Reply([promise](bool ok, const nlohmann::ordered_json& v) {
                     promise->set_value(Answer{ok, v});
                   })};
  services_->invoke(std::move(m), origin);
  return future;
}

std::future<HeadlessBackend::Answer> HeadlessBackend::invoke_bytes(const std::string& label, const std::string& name) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  CommandMessage m{name, nullptr, CommandMessage::Body::Bytes, label,
                   Reply([promise](bool ok, const nlohmann::ordered_json& v) {
                     promise->set_value(Answer{ok, v});
                   })};
  services_->invoke(std::move(m), CallOrigin::AppPage);
  return future;
}

void HeadlessBackend::request_close(const std::string& label) {
  bool keep = services_->on_close_requested && services_->on_close_requested(label);
  if (!keep) close_window(label);
}

std::vector<HeadlessBackend::Emitted> HeadlessBackend::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}
std::vector<MessageDialog> HeadlessBackend::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}
std::vector<std::pair<std::string, std::string>> HeadlessBackend::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}
std::optional<TrayConfig> HeadlessBackend::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}
std::optional<int64_t> HeadlessBackend::badge() const {
  std::lock_guard lock(mutex_);
  return badge_;
}
std::optional<WindowConfig> HeadlessBackend::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.config;
}
bool HeadlessBackend::exited() const {
  std::lock_guard lock(mutex_);
  return exit_requested_;
}
int HeadlessBackend::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

// ---- shell block ----------------------------------------------------------------------

std::expected<void, common::Error> HeadlessBackend::create_tray(TrayConfig tray) {
  std::lock_guard lock(mutex_);
  tray_ = std::move(tray);
  return {};
}

std::expected<void, common::Error> HeadlessBackend::window_step(const std::string& label, WindowStep step) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(common::Error::not_found("window `" + label + "` not found"));
  if (step == WindowStep::Unminimize) it->second.minimized = false;
  if (step == WindowStep::Show) it->second.visible = true;
  return {};
}

void HeadlessBackend::set_app_menu(std::vector<MenuItem> menu) {
  std::lock_guard lock(mutex_);
  app_menu_ = std::move(menu);
}

std::vector<MenuItem> HeadlessBackend::app_menu() const {
  std::lock_guard lock(mutex_);
  return app_menu_;
}

}  // namespace desktop
