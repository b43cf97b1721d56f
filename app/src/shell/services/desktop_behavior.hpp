#pragma once
// The desktop application's behaviour around its main window and its tray icon: the desktop
// preferences in "desktop-behavior.json", the localisable tray and question texts, the tray
// icon with its menu and unread count, what closing the main window does (hide it to the
// tray, quit, or first ask once), the question before quitting during a URL import, and
// hiding and restoring the main window.
//
// Everything lives in one shared state object, `DesktopBehaviorState`, that start-up makes
// and hands to `install` (which fills it) and to the commands that serve it; the tray and
// close hooks hold it too. Nothing finds it through the application handle.
//
// Quitting: `quit_app` and `quit_for_update` end in `Backend::exit(0)`; the shell's shut-down
// runs from the desktop layer's exit hook (`Services::on_exit_requested`). They pause and stop
// nothing themselves.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/log/log_sink.hpp"
#include "common/threads/poison.hpp"
#include "desktop/shell.hpp"
#include "local_ai/runtime/local_llm_hardware_profile.hpp"
#include "runtime/url_import.hpp"

namespace shell::services {

inline constexpr const char* kPreferencesFile = "desktop-behavior.json";
inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kTrayId = "kestrova-main-tray";
inline constexpr const char* kOpenItem = "kestrova-tray-open";
inline constexpr const char* kUnreadItem = "kestrova-tray-unread";
inline constexpr const char* kBackgroundItem = "kestrova-tray-background";
inline constexpr const char* kQuitItem = "kestrova-tray-quit";

// The persisted desktop preferences; the field order is the key order of the file and of
// every JSON result that carries them.
struct DesktopBehavior {
  bool closeToTray = true;
  bool closeBehaviorConfirmed = false;
  uint32_t hardwareCheckCompletedVersion = 0;
  std::optional<local_ai::runtime::LocalLlmHardwareProfile> hardwareProfile;
  std::optional<std::string> hardwareIdentity;

  bool operator==(const DesktopBehavior&) const = default;
};

// The thirteen localisable texts; the defaults are used until the UI sends its language.
struct DesktopText {
  std::string open = "Open Kestrova";
  std::string noUnread = "No unread activity";
  std::string oneUnread = "1 unread notification";
  std::string manyUnread = "{count} unread notifications";
  std::string keepRunningWhenClosed = "Keep running when window closes";
  std::string quit = "Quit Kestrova";
  std::string runningTooltip = "Kestrova \u00b7 Running";
  std::string closeTitle = "Keep Kestrova running in the background?";
  std::string closeMessage =
      "Kestrova can keep long-running recognition, rendering, and publishing jobs active after the window "
      "closes. You can change this later in Settings or from the system tray.";
  std::string keepRunning = "Keep running";
  std::string quitDuringImportTitle = "Quit while video import is running?";
  std::string quitDuringImportMessage =
      "Kestrova is importing a video from a URL. If you quit now, the download will stop and you will need to "
      "import the URL again.";
  std::string keepDownloading = "Keep downloading";

  bool operator==(const DesktopText&) const = default;
};

// What the tray shows, kept together under one lock.
struct TrayPresentation {
  DesktopText current_text;
  uint32_t unread_count = 0;
};

struct DesktopBehaviorState {
  std::filesystem::path preferences_path;
  desktop::TrayImage tray_image;
  // The four tray menu items, by their identifiers (`background_item` is the check item).
  std::string open_item = kOpenItem;
  std::string unread_item = kUnreadItem;
  std::string background_item = kBackgroundItem;
  std::string quit_item = kQuitItem;
  common::threads::Mutex<DesktopBehavior> current_behavior;
  common::threads::Mutex<TrayPresentation> tray_presentation;
  std::atomic<bool> quit_requested{false};     // an explicit quit was decided; never cleared
  std::atomic<bool> close_prompt_open{false};  // the first-close question is on screen
  std::atomic<bool> quit_prompt_open{false};   // the import question is on screen
  // The running URL imports that a quit asks about (the runtime's count); none: no imports.
  std::shared_ptr<const runtime::ActiveImports> imports;
  // Where the behaviour writes its lines; empty: the installed session.
  common::log::LogSink log;
};

// Window events that reach this module.
enum class WindowEvent { CloseRequested, Other };

// ---- preferences -------------------------------------------------------------------------
// Reads the preferences file: defaults when it cannot be read (no log line) and defaults plus
// one warning in `log` (empty: the installed session) when it does not parse. Never fails.
DesktopBehavior read_preferences(const std::filesystem::path& path, const common::log::LogSink& log = {});
// The same for the file's bytes.
DesktopBehavior read_preferences_text(std::string_view text, const common::log::LogSink& log = {});
// The file's text: two-space indented, no line break after the closing brace.
std::string preferences_text(const DesktopBehavior& behavior);
// The JSON object of the preferences (results of the commands).
nlohmann::ordered_json behavior_json(const DesktopBehavior& behavior);
// Writes the preferences through a temporary sibling and a rename.
std::expected<void, common::Error> save_preferences(const std::filesystem::path& path, const DesktopBehavior& behavior);

// The UI's `text` argument: all thirteen keys required, each a string.
std::expected<DesktopText, common::Error> read_desktop_text(const nlohmann::ordered_json& value);

// ---- tray images and texts --------------------------------------------------------------
// The generated tray image when the application has no window icon: a 32 × 32 green disc.
desktop::TrayImage default_tray_image();
// The tray image with a red unread dot in its top right corner (unchanged when it is smaller
// than 8 × 8 or its bytes do not match its size).
desktop::TrayImage badge_image(const desktop::TrayImage& image);
// The unread item's label for `count`.
std::string unread_label(const DesktopText& texts, uint32_t count);

// ---- start-up ----------------------------------------------------------------------------
// Reads the preferences into `state` and builds the tray icon and its menu, whose items act
// on `state`. `window_icon` is the application's default window icon, when it has one.
std::expected<void, common::Error> initialize(const desktop::AppHandle& app,
                                              const std::shared_ptr<DesktopBehaviorState>& state,
                                              const std::filesystem::path& data_dir,
                                              std::optional<desktop::TrayImage> window_icon = std::nullopt);
// What the shell's set-up calls: `initialize`, then routes the close requests of the desktop
// layer to `handle_window_event` with the same state.
std::expected<void, common::Error> install(const desktop::AppHandle& app,
                                           const std::shared_ptr<DesktopBehaviorState>& state,
                                           const std::filesystem::path& data_dir,
                                           std::optional<desktop::TrayImage> window_icon = std::nullopt);

// ---- operations --------------------------------------------------------------------------
DesktopText desktop_text(DesktopBehaviorState& state);
std::expected<DesktopBehavior, common::Error> get_desktop_behavior(DesktopBehaviorState& state);
std::expected<DesktopBehavior, common::Error> set_close_to_tray_internal(const desktop::AppHandle& app,
                                                                         DesktopBehaviorState& state, bool value);
void toggle_close_to_tray(const desktop::AppHandle& app, DesktopBehaviorState& state);
std::expected<void, common::Error> set_tray_unread_count(const desktop::AppHandle& app, DesktopBehaviorState& state,
                                                         uint32_t count);
std::expected<void, common::Error> update_tray_activity_text(const desktop::AppHandle& app, DesktopBehaviorState& state,
                                                             const DesktopText& texts, uint32_t count);
std::expected<void, common::Error> set_native_desktop_language(const desktop::AppHandle& app,
                                                               const std::string& window_label,
                                                               DesktopBehaviorState& state, const DesktopText& texts);
std::expected<DesktopBehavior, common::Error> complete_hardware_check(
    DesktopBehaviorState& state, uint32_t version, std::optional<local_ai::runtime::LocalLlmHardwareProfile> profile,
    std::optional<std::string> identity);

// A window event; true when a close request is prevented (the window stays).
bool handle_window_event(const desktop::AppHandle& app, const std::shared_ptr<DesktopBehaviorState>& state,
                         const std::string& label, WindowEvent event);
void show_first_close_dialog(const desktop::AppHandle& app, const std::shared_ptr<DesktopBehaviorState>& state);
// Says in `log` whether the window was hidden.
void hide_main_window(const desktop::AppHandle& app, const common::log::LogSink& log);
void restore_main_window(const desktop::AppHandle& app);
// `state` is none where the program has no desktop behaviour (the promo mode): then nothing
// asks first and no quit is recorded.
void quit_app(const desktop::AppHandle& app, const std::shared_ptr<DesktopBehaviorState>& state);
void quit_for_update(const desktop::AppHandle& app, DesktopBehaviorState* state);

}  // namespace shell::services
