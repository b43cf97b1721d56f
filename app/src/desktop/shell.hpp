#pragma once
// The desktop layer: what the program needs of a desktop framework with the system webview.
// One interface, two backends: GTK 3 + WebKitGTK (gtk_backend) for the desktop, and a
// headless one (headless_backend) for the headless modes; tests script the headless one
// through a subclass of their own (testing/scripted_backend.hpp).
//
// Threads: `Backend::run` owns the main thread; every other call may come from any thread
// (the GTK backend forwards them to its event loop).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/files/paths.hpp"
#include "common/log/log_sink.hpp"
#include "desktop/command_permissions.hpp"
#include "desktop/asset_scope.hpp"
#include "desktop/dialog_choices.hpp"
#include "desktop/window_config.hpp"
#include "desktop/frontend_assets.hpp"

namespace desktop {

namespace framework::detail {
struct FrameworkState;
}

// The answer handle of one command call: completed exactly once. A handle dropped without an
// answer rejects the call, so the page never waits forever.
class Reply {
 public:
  using Sink = std::function<void(bool ok, const nlohmann::ordered_json& value)>;
  explicit Reply(Sink sink);
  void resolve(const nlohmann::ordered_json& value) const;
  void reject(const nlohmann::ordered_json& value) const;
  void reject(const std::string& message) const;
  bool completed() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One command call from a page.
struct CommandMessage {
  std::string name;
  // What the call carried: a JSON arguments object, or bytes (then `args` is null).
  enum class Body { Json, Bytes };
  std::shared_ptr<const nlohmann::json> args;  // the arguments object
  Body body = Body::Json;
  std::string window_label;
  Reply reply;
};

// Where a command call came from: a page of the application's own origin, or another page
// (the permission list decides what each may call).
enum class CallOrigin { AppPage, OtherPage };

struct MessageDialog {
  enum class Kind { Info, Warning, Error };
  std::string title;
  std::string message;
  Kind kind = Kind::Info;
  std::string ok_label = "OK";
  std::optional<std::string> cancel_label;  // a second button when given
  std::optional<std::string> parent_label;
  // Button order: by default the cancel button stands first and OK last; a question whose
  // OK answer is its first button sets this.
  bool ok_first = false;
  // The button labels in the order the dialog shows them.
  std::vector<std::string> buttons() const;
};

struct FileDialog {
  std::string title;
  bool save = false;
  bool directory = false;
  bool multiple = false;
  std::optional<std::filesystem::path> start_in;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions
};

struct TrayItem {
  std::string id;  // empty for a separator
  std::string label;
  bool enabled = true;
  bool check = false;    // a check item, ticked when `checked`
  bool checked = false;  // choosing a check item does not tick it: the handler sets the tick
};

// An 8-bit RGBA image, rows top to bottom.
struct TrayImage {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct TrayConfig {
  std::string id;  // the tray icon's identifier, for the in-place updates below
  std::string tooltip;
  std::optional<TrayImage> icon;  // none: the backend's own icon
  std::vector<TrayItem> items;
  std::function<void(const std::string& id)> on_item;
  std::function<void()> on_activate;      // left click, where the tray reports it
  std::function<void()> on_double_click;  // left double click, where the tray reports it
};

// One entry of the application menu: a predefined item (its action belongs to the desktop
// layer and is named by `text`: "About", "Services", "Hide", "Hide Others", "Quit", "Close
// Window", "Undo", "Redo", "Cut", "Copy", "Paste", "Select All", "Full Screen", "Minimize",
// "Maximize"), a separator, or a submenu titled `text`.
struct MenuItem {
  enum class Kind { Predefined, Separator, Submenu };
  Kind kind = Kind::Predefined;
  std::string text;
  std::vector<MenuItem> children;  // submenus
  // What the About item shows.
  std::optional<std::string> about_name, about_version, about_copyright;
  std::optional<TrayImage> about_icon;
};

// ---- records of the framework commands (see Backend's last block) ------------------------
// A window as the page's window commands see it. Positions and sizes in physical pixels.
struct WindowInfo {
  std::string title;
  int64_t outer_x = 0, outer_y = 0, inner_x = 0, inner_y = 0;
  int64_t outer_width = 0, outer_height = 0, inner_width = 0, inner_height = 0;
  double scale_factor = 1.0;
  bool visible = true, focused = false, maximized = false, minimized = false, fullscreen = false;
  bool resizable = true, decorated = true, always_on_top = false, maximizable = true, minimizable = true;
  bool closable = true, enabled = true;
  std::optional<std::string> theme;  // "light" or "dark", none when the desktop does not say
};

enum class WindowAction { Minimize, Unminimize, ToggleMaximize, Focus, StartDragging };

// A monitor in physical pixels; `work_*` the part that panels leave free.
struct MonitorInfo {
  std::string name;
  int64_t x = 0, y = 0, width = 0, height = 0;
  int64_t work_x = 0, work_y = 0, work_width = 0, work_height = 0;
  double scale_factor = 1.0;
};

// An entry of a popup menu: an item (with an id), a check item, a separator (empty id and
// label, no children) or a submenu (children).
struct MenuEntry {
  std::string id;
  std::string label;
  bool enabled = true;
  bool check = false;
  bool checked = false;
  bool separator = false;
  std::vector<MenuEntry> children;
};

// The user's base folders, which the page library's path commands name by number
// ("plugin:path|resolve_directory"). Resolved once where the program starts
// (framework::resolve_base_folders) and handed to the framework's command table through the
// services; empty when none were given (a test's services), and the path commands then
// answer relative paths.
struct BaseFolders {
  std::filesystem::path home;                    // $HOME when not empty, else the user database's home folder
  std::filesystem::path data;                    // $XDG_DATA_HOME when absolute, else home/.local/share
  std::filesystem::path config;                  // $XDG_CONFIG_HOME when absolute, else home/.config
  std::filesystem::path cache;                   // $XDG_CACHE_HOME when absolute, else home/.cache
  std::optional<std::filesystem::path> runtime;  // $XDG_RUNTIME_DIR; none when unset or empty
};

// What the backends consult: permissions, the embedded front end, the asset scope and the
// command handler, plus the hooks of single instance, deep links and window closing. The
// application's own objects are not here: its command handlers are built with them.
struct Services {
  Services();
  std::shared_ptr<const desktop::PermissionAuthority> authority;
  std::shared_ptr<const desktop::FrontendAssetTable> assets;
  std::shared_ptr<AssetScope> scope;
  // What the person chose in the pages' file and folder dialogs (desktop/dialog_choices.hpp).
  const std::shared_ptr<DialogChoices> choices = std::make_shared<DialogChoices>();
  std::string content_security_policy;
  std::string app_name = "Kestrova";
  std::string app_version;
  // The program's identifier ("com.kestrova.app"): also the name the windowing system and the
  // web engine know the program by (its desktop entry's name, its window class, the folders
  // the engine keeps its data in), and the name of its icon in the icon theme.
  std::string identifier;
  // The windows' icon when the icon theme has none under `identifier`.
  std::optional<TrayImage> window_icon;
  std::vector<std::string> url_schemes;  // deep links, as "kestrova"
  // The folders the path commands answer with (see BaseFolders).
  BaseFolders base_folders;
  // The program runs from an AppImage ($APPIMAGE set and not empty, as start-up read it): the
  // bundle type the page asks for.
  bool appimage = false;
  // The program's folders: the tray's icon images are written into their temporary folder.
  // None in a test's services (no tray image can then be shown).
  common::files::AppPaths app_paths;
  // Where the desktop layer writes its lines: the runtime's log once start-up has built the
  // runtime (set before the event loop runs); until then, and in a test's services, the empty
  // sink, which writes to the installed session.
  common::log::LogSink log;
  // The windows accept a WebDriver session (the engine's remote automation). Off unless the
  // program was started with the switch that asks for it (app_startup::Options).
  bool allow_automation = false;
  // The application's command handler: true when it took the call (and answers it).
  std::function<bool(CommandMessage&)> dispatcher;
  // A second start of the program reached this, the running, instance: the second start's
  // whole argument list (its program path first) and its working directory. Runs on the event
  // loop. See Backend::claim_single_instance.
  std::function<void(const std::vector<std::string>& args, const std::string& cwd)> on_second_instance;
  // A deep link (an argument in one of `url_schemes`) that a second start brought, after
  // on_second_instance has seen the whole start. Runs on the event loop. Links carry secrets
  // (authorisation codes): never log them unredacted.
  std::function<void(const std::string& url)> on_deep_link;
  // The user asked to close a window: true keeps it open.
  std::function<bool(const std::string& label)> on_close_requested;
  // The event loop was asked to exit with this code.
  std::function<void(int code)> on_exit_requested;
  // The framework's own "plugin:" commands beyond those answered here (windows, events,
  // dialogs, menus, tray...): true when it took the call. See desktop/framework/framework_commands.hpp.
  std::function<bool(CommandMessage&)> framework_commands;
  // What the framework commands keep between calls (resources, event listeners), made with
  // the services. See desktop/framework/framework_support.hpp.
  const std::shared_ptr<framework::detail::FrameworkState> framework_state;

  // The deep-link service's current links: those the program was opened with, replaced by
  // those of each later start that brought any; none before the first. The page asks for them
  // with "plugin:deep-link|get_current".
  std::optional<std::vector<std::string>> current_deep_links() const;
  void set_current_deep_links(std::vector<std::string> urls);
  // The arguments of a start (its program path, the first, excluded) that are links of one of
  // `url_schemes` ("kestrova:..."; the scheme's case does not matter).
  std::vector<std::string> deep_links_in(const std::vector<std::string>& args) const;

  // Entry of every call from a page: the permission check, the framework's own commands, then
  // the dispatcher. Refusals: "Command <name> not allowed by ACL", "Command <name> not found".
  void invoke(CommandMessage message, CallOrigin origin);

 private:
  mutable std::mutex deep_link_mutex_;
  std::optional<std::vector<std::string>> current_deep_links_;
};

// One page request of the application scheme.
struct SchemeResponse {
  int status = 200;
  std::string media_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};
// Serves a path of the application scheme from the embedded front end, pages with the
// content-security policy.
SchemeResponse serve_app_scheme(const Services& services, const std::string& path);

class Backend {
 public:
  virtual ~Backend() = default;

  // Single instance. Called once, on the main thread, before run(), with the program's whole
  // argument list. The first instance on the session gets Primary: its own deep links become
  // the current ones, and every later start of the program reaches it through
  // deliver_second_start (Services::on_second_instance, then on_deep_link). A later start gets
  // Secondary once it has handed its arguments and working directory to the running instance:
  // its caller then ends the process with 0 without building anything else.
  enum class InstanceRole { Primary, Secondary };
  virtual InstanceRole claim_single_instance(const std::vector<std::string>& args) = 0;

  // Runs the event loop on the calling (main) thread until exit(); `setup` runs inside the
  // loop before anything else. Returns the exit code.
  virtual int run(std::function<void()> setup) = 0;
  virtual void exit(int code) = 0;
  // Runs `fn` on the event loop.
  virtual void post(std::function<void()> fn) = 0;

  // Windows, by label. create_window waits until the window exists (or failed).
  virtual std::expected<void, common::Error> create_window(const WindowConfig& config) = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual bool show_window(const std::string& label) = 0;  // shows, unminimises and focuses
  virtual bool hide_window(const std::string& label) = 0;
  virtual bool close_window(const std::string& label) = 0;  // no close question
  virtual std::optional<bool> is_window_visible(const std::string& label) const = 0;

  // Named events: to every window, or to one.
  virtual void emit(const std::string& event, const nlohmann::ordered_json& payload,
                    const std::optional<std::string>& label = std::nullopt) = 0;

  virtual void message_dialog(const MessageDialog& dialog, std::function<void(bool accepted)> done) = 0;
  virtual void file_dialog(const FileDialog& dialog, std::function<void(std::vector<std::filesystem::path>)> done) = 0;
  virtual void notify(const std::string& title, const std::string& body) = 0;
  virtual void set_tray(std::optional<TrayConfig> tray) = 0;
  virtual void set_badge(std::optional<int64_t> count) = 0;

  // In-place changes of the tray set by set_tray: items by their id, the icon by its tray id.
  // Each fails with the framework's text when the item or tray is not there.
  virtual bool has_tray(const std::string& tray_id) const;
  virtual std::expected<void, common::Error> set_tray_item_text(const std::string& item_id, const std::string& text);
  virtual std::expected<void, common::Error> set_tray_item_checked(const std::string& item_id, bool checked);
  virtual std::expected<void, common::Error> set_tray_tooltip(const std::string& tray_id, const std::string& text);
  virtual std::expected<void, common::Error> set_tray_icon(const std::string& tray_id, const TrayImage& image);

  // ---- shell: tray creation, external activation, application menu ----------------------
  // The tray of set_tray, failing with the framework's text when it cannot be made (then
  // nothing is shown).
  virtual std::expected<void, common::Error> create_tray(TrayConfig tray);
  // One step of bringing a window to the front; each fails with the framework's text.
  enum class WindowStep { Unminimize, Show, Focus };
  virtual std::expected<void, common::Error> window_step(const std::string& label, WindowStep step);
  // The application menu of every window created after this call. Choosing a predefined item
  // runs its action in the window it was chosen in.
  virtual void set_app_menu(std::vector<MenuItem> menu);
  // ---- end of the shell block -----------------------------------------------------------

  // ---- framework commands of the page ------------------------------------------------
  // What the "plugin:" commands (desktop/framework/framework_commands.hpp) need beyond the members above:
  // window state and controls, page callbacks, monitors, the pointer, popup menus and the
  // tray's label and visibility. Every label names a window; an absent one answers none/false.
  virtual std::optional<WindowInfo> window_info(const std::string& label) = 0;
  virtual bool window_action(const std::string& label, WindowAction action) = 0;
  // Calls the page callback `callback` (registered by the page's bridge) of the window.
  virtual void call_page_callback(const std::string& label, uint64_t callback,
                                  const nlohmann::ordered_json& payload) = 0;
  virtual std::vector<MonitorInfo> monitors() = 0;                         // the primary one first
  virtual std::optional<std::pair<double, double>> cursor_position() = 0;  // physical pixels
  // A context menu over the window, at `at` (logical pixels in the window) or the pointer.
  // `on_item` gets the chosen entry's id.
  virtual std::expected<void, common::Error> popup_menu(const std::string& label, const std::vector<MenuEntry>& entries,
                                                        std::optional<std::pair<double, double>> at,
                                                        std::function<void(const std::string& id)> on_item) = 0;
  // The text beside the tray icon, and whether the icon is shown (the tray of set_tray).
  virtual std::expected<void, common::Error> set_tray_title(const std::string& tray_id, const std::string& title) = 0;
  virtual std::expected<void, common::Error> set_tray_visible(const std::string& tray_id, bool visible) = 0;
  // The id of the tray that set_tray shows, none without one.
  virtual std::optional<std::string> current_tray_id() const = 0;

  Services& services() { return *services_; }
  std::shared_ptr<Services> services_ptr() const { return services_; }

 protected:
  explicit Backend(std::shared_ptr<Services> services) : services_(std::move(services)) {}
  std::shared_ptr<Services> services_;
};

// The event a window sends its page when files are dropped on it: {"paths": [local paths]}.
inline constexpr std::string_view kFileDropEvent = "window-file-drop";

// The application handle that command handlers receive: a shared reference to the backend.
using AppHandle = std::shared_ptr<Backend>;

// A later start of the program reached the running instance (on its event loop): hands the
// start to Services::on_second_instance; then, when it brought deep links, they become the
// current ones, go to Services::on_deep_link one by one and are sent to every window as the
// event "deep-link://new-url" (payload: the list of links).
void deliver_second_start(Backend& backend, const std::vector<std::string>& args, const std::string& cwd);

// JavaScript of the page bridge, injected into every page before its own scripts:
// window.__KESTROVA__.invoke(name, args) -> Promise, .listen(event, handler) -> unlisten,
// .callback(fn, once) -> the number a command takes as its `handler` (see call_page_callback).
// `post` is the expression that sends one message object to the shell.
std::string bridge_script(const std::string& post);

}  // namespace desktop
