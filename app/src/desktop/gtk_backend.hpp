#pragma once
// The desktop backend on GTK 3 and WebKitGTK 4.1: one GtkWindow with a WebKitWebView per
// window, the application scheme "app://localhost/" serving the embedded front end, the
// asset scheme "asset://localhost/<path>" serving scoped local files, and the command bridge
// over the script message handler "kestrova".
#include <expected>
#include <future>
#include <thread>

#include "common/error.hpp"
#include "desktop/shell.hpp"

struct _GtkWidget;
struct _WebKitWebView;
struct _AppIndicator;

namespace desktop {

class GtkBackend : public Backend, public std::enable_shared_from_this<GtkBackend> {
 public:
  explicit GtkBackend(std::shared_ptr<Services> services);
  ~GtkBackend() override;

  // Through GApplication on the session bus, with the identifier of the services as its name.
  // Without a session bus there is no single instance: every start is Primary (logged).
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
  // ---- end of the shell block ----

  // ---- framework commands of the page (gtk_backend_framework.cpp) --------------------------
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
  // What that file reaches of the window table and the tray, on the GTK thread only.
  struct NativeWindow {
    _GtkWidget* window = nullptr;
    _WebKitWebView* view = nullptr;
    const WindowConfig* config = nullptr;
  };
  std::optional<NativeWindow> native_window(const std::string& label);
  _AppIndicator* native_indicator(const std::string& tray_id);
  // Runs `fn` on the GTK thread and waits for it.
  void run_on_main(const std::function<void()>& fn);

  struct Impl;

  // ---- extra methods (for testing) that are not part of the Backend interface -------------
  // Runs `body` as the body of an async JavaScript function in the window's page and gives the
  // JSON of its (awaited) result, or the error of a rejection (not_found: no such window).
  std::future<std::expected<std::string, common::Error>> TEST_evaluate(const std::string& label,
                                                                       const std::string& body);
  // The application menu item `path` (submenu title, then item text) of the window, chosen as
  // a click would; false when the window shows no such item.
  bool TEST_activate_menu_item(const std::string& label, const std::vector<std::string>& path);
  // The window's menu as it shows it: each entry as "Title" for a submenu, "Title/Item" for an
  // item ("Title/-" a separator), with "(disabled)" after an item that cannot be chosen.
  std::vector<std::string> TEST_menu_entries(const std::string& label);
  // The window's title bar as it stands: the page's top edge and height, the system title
  // bar, and the header bar with the window controls ("close", "maximize", "minimize").
  struct TitleBarView {
    bool system_title_bar_shown = false;
    int page_top = 0, page_height = 0;
    bool bar_shown = false, bar_over_page = false, menu_button = false;
    int bar_top = 0, bar_height = 0;
    double bar_background_alpha = 1;
    std::string title;
    std::vector<std::string> controls;  // sorted
  };
  std::optional<TitleBarView> TEST_title_bar(const std::string& label);
  // A tray menu item chosen as a click would choose it, and an item's label and tick as the
  // menu shows them.
  void TEST_activate_tray_item(const std::string& item_id);
  struct TrayItemView {
    std::string label;
    bool check = false;
    bool checked = false;
  };
  std::optional<TrayItemView> TEST_tray_item(const std::string& item_id);
  // The window's current size in logical pixels.
  std::optional<std::pair<int, int>> TEST_window_size(const std::string& label);

 private:
  // Runs `fn` on the GTK thread and waits for it (directly when already there).
  template <class F>
  auto on_main(F fn) -> decltype(fn());
  std::unique_ptr<Impl> impl_;
};

}  // namespace desktop
