#pragma once
// The headless backend: windows are records, pages are the caller. For the headless modes of
// the program and for tests. Everything it was asked to show is recorded; every message
// dialog is accepted at once and every file dialog chooses nothing. Tests that script the
// user's answers or the desktop's failures use testing_support::ScriptedBackend
// (testing/scripted_backend.hpp), a subclass.
#include <condition_variable>
#include <deque>
#include <future>
#include <map>

#include <nlohmann/json.hpp>

#include "desktop/shell.hpp"

namespace desktop {

class SessionInstance;

class HeadlessBackend : public Backend {
 public:
  // Where the single instance is claimed: only in this process (the promo mode; tests play
  // later starts with ScriptedBackend::second_start), or on the session bus like the GTK
  // backend (the program itself).
  enum class InstanceScope { Process, SessionBus };
  explicit HeadlessBackend(std::shared_ptr<Services> services, InstanceScope scope = InstanceScope::Process);
  ~HeadlessBackend() override;

  // Process scope: always the Primary instance (its own deep links become current).
  // Session-bus scope: as the GTK backend, through GApplication; later starts are received
  // on a thread of the backend's own and delivered on its event loop.
  InstanceRole claim_single_instance(const std::vector<std::string>& args) override;
  int run(std::function<void()> setup) override;
  void exit(int code) override;
  void post(std::function<void()> fn) override;

  std::expected<void, common::Error> create_window(const WindowConfig& config) override;
  std::vector<std::string> window_labels() const override;
  bool show_window(const std::string& label) override;
  bool hide_window(const std::string& label) override;
  bool close_window(const std::string& label) override;
  std::optional<bool> is_window_visible(const std::string& label) const override;

  void emit(const std::string& event, const nlohmann::ordered_json& payload,
            const std::optional<std::string>& label = std::nullopt) override;
  void message_dialog(const MessageDialog& dialog, std::function<void(bool accepted)> done) override;
  void file_dialog(const FileDialog& dialog, std::function<void(std::vector<std::filesystem::path>)> done) override;
  void notify(const std::string& title, const std::string& body) override;
  void set_tray(std::optional<TrayConfig> tray) override;
  void set_badge(std::optional<int64_t> count) override;
  bool has_tray(const std::string& tray_id) const override;
  std::expected<void, common::Error> set_tray_item_text(const std::string& item_id, const std::string& text) override;
  std::expected<void, common::Error> set_tray_item_checked(const std::string& item_id, bool checked) override;
  std::expected<void, common::Error> set_tray_tooltip(const std::string& tray_id, const std::string& text) override;
  std::expected<void, common::Error> set_tray_icon(const std::string& tray_id, const TrayImage& image) override;
  // ---- shell block ----
  std::expected<void, common::Error> create_tray(TrayConfig tray) override;
  std::expected<void, common::Error> window_step(const std::string& label, WindowStep step) override;
  void set_app_menu(std::vector<MenuItem> menu) override;
  std::vector<MenuItem> app_menu() const;
  // ---- end of the shell block ----

  // ---- framework commands of the page (headless_backend_framework.cpp) --------------------
  std::optional<WindowInfo> window_info(const std::string& label) override;
  bool window_action(const std::string& label, WindowAction action) override;
  void call_page_callback(const std::string& label, uint64_t callback, const nlohmann::ordered_json& payload) override;
  std::vector<MonitorInfo> monitors() override;
  std::optional<std::pair<double, double>> cursor_position() override;
  std::expected<void, common::Error> popup_menu(const std::string& label, const std::vector<MenuEntry>& entries,
                                                std::optional<std::pair<double, double>> at,
                                                std::function<void(const std::string& id)> on_item) override;
  std::expected<void, common::Error> set_tray_title(const std::string& tray_id, const std::string& title) override;
  std::expected<void, common::Error> set_tray_visible(const std::string& tray_id, bool visible) override;
  std::optional<std::string> current_tray_id() const override;

  // What the page was given back: its callbacks, in call order.
  struct PageCallback {
    std::string label;
    uint64_t callback = 0;
    nlohmann::ordered_json payload;
  };
  std::vector<PageCallback> page_callbacks() const;
  // The popup menus shown, and a choice in the last one (false when it has no such item).
  struct Popup {
    std::string label;
    std::vector<MenuEntry> entries;
    std::optional<std::pair<double, double>> at;
  };
  std::vector<Popup> popups() const;
  bool choose_popup_item(const std::string& id);
  // Window moves started by the page, the tray's title and visibility.
  int drags(const std::string& label) const;
  std::string tray_title() const;
  bool tray_visible() const;

  // ---- the page side -------------------------------------------------------------------
  struct Answer {
    bool ok = false;
    nlohmann::ordered_json value;
  };
  // A call from the page of `label` (which need not exist: the label is what the call claims).
  std::future<Answer> invoke(const std::string& label, const std::string& name,
                             nlohmann::json args = nlohmann::json::object(), CallOrigin origin = CallOrigin::AppPage);
  // The same call with a raw byte body.
  std::future<Answer> invoke_bytes(const std::string& label, const std::string& name);
  // A request of the application scheme.
  SchemeResponse request_page(const std::string& path) const { return serve_app_scheme(*services_, path); }
  // The user presses a window's close button.
  void request_close(const std::string& label);

  struct Emitted {
    std::string event;
    nlohmann::ordered_json payload;
    std::optional<std::string> label;
  };
  std::vector<Emitted> emitted() const;
  std::vector<MessageDialog> dialogs() const;
  std::vector<std::pair<std::string, std::string>> notifications() const;
  std::optional<TrayConfig> tray() const;
  std::optional<int64_t> badge() const;
  std::optional<WindowConfig> window(const std::string& label) const;
  bool exited() const;
  int exit_code() const;

 protected:
  // A later start of the program reached this instance: delivered on the event loop, through
  // deliver_second_start.
  void receive_later_start(std::vector<std::string> args, std::string cwd);

 private:
  struct WindowRecord {
    WindowConfig config;
    bool visible = true;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    int drags = 0;
  };
  InstanceScope scope_;
  std::unique_ptr<SessionInstance> instance_;
  struct BusLoop;  // the loop that receives later starts from the session bus
  std::unique_ptr<BusLoop> bus_loop_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool exit_requested_ = false;
  int exit_code_ = 0;
  std::map<std::string, WindowRecord> windows_;
  std::vector<Emitted> emitted_;
  std::vector<MessageDialog> dialogs_;
  std::vector<std::pair<std::string, std::string>> notifications_;
  std::optional<TrayConfig> tray_;
  std::optional<int64_t> badge_;
  // shell block
  std::vector<MenuItem> app_menu_;
  std::vector<PageCallback> page_callbacks_;
  std::vector<Popup> popups_;
  std::function<void(const std::string&)> popup_choice_;
  std::string tray_title_;
  bool tray_visible_ = true;
};

}  // namespace desktop
