#include "shell/services/desktop_behavior.hpp"

#include "shell/services/desktop_behavior_codec.hpp"

#include <algorithm>
#include <functional>

#include "common/files/atomic_file.hpp"
#include "common/json/json_record.hpp"
#include "shell/services/hardware_check.hpp"
#include "local_ai/runtime/local_llm_hardware_profile_codec.hpp"

namespace shell::services {

namespace {

constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// The preferences as they are read from the file: the profile and the identity accept any
// value at first and are checked afterwards.
struct StoredBehavior {
  bool closeToTray = true;
  bool closeBehaviorConfirmed = false;
  uint32_t hardwareCheckCompletedVersion = 0;
  std::optional<common::json::Json> hardwareProfile;  // null reads as none
  common::json::Json hardwareIdentity;
};

}  // namespace
}  // namespace shell::services

namespace common::json {

template <>
struct RecordDef<shell::services::StoredBehavior> {
  static const RecordDefinition<shell::services::StoredBehavior>& get() {
    using B = shell::services::StoredBehavior;
    static const RecordDefinition<B> def{
        "DesktopBehavior",
        {
            field_default("closeToTray", &B::closeToTray, true),
            field("closeBehaviorConfirmed", &B::closeBehaviorConfirmed),
            field("hardwareCheckCompletedVersion", &B::hardwareCheckCompletedVersion),
            field("hardwareProfile", &B::hardwareProfile),
            field("hardwareIdentity", &B::hardwareIdentity),
        },
        false,  // one JSON object, not the array form
    };
    return def;
  }
};

const RecordDefinition<shell::services::DesktopText>& RecordDef<shell::services::DesktopText>::get() {
  using T = shell::services::DesktopText;
  constexpr auto R = Presence::Required;
  static const RecordDefinition<T> def{
      "DesktopText",
      {
          field("open", &T::open, R),
          field("noUnread", &T::noUnread, R),
          field("oneUnread", &T::oneUnread, R),
          field("manyUnread", &T::manyUnread, R),
          field("keepRunningWhenClosed", &T::keepRunningWhenClosed, R),
          field("quit", &T::quit, R),
          field("runningTooltip", &T::runningTooltip, R),
          field("closeTitle", &T::closeTitle, R),
          field("closeMessage", &T::closeMessage, R),
          field("keepRunning", &T::keepRunning, R),
          field("quitDuringImportTitle", &T::quitDuringImportTitle, R),
          field("quitDuringImportMessage", &T::quitDuringImportMessage, R),
          field("keepDownloading", &T::keepDownloading, R),
      },
  };
  return def;
}

}  // namespace common::json

namespace shell::services {

namespace {

void log(const common::log::LogSink& sink, std::string_view level, const std::string& message) {
  sink.write_line(level, "desktop", message);
}

// The state's log; the empty sink (the installed session) without a state.
common::log::LogSink sink_of(const DesktopBehaviorState* state) { return state ? state->log : common::log::LogSink(); }

bool has_main_window(const desktop::AppHandle& app) {
  auto labels = app->window_labels();
  return std::find(labels.begin(), labels.end(), kMainWindow) != labels.end();
}

void exit_application(const desktop::AppHandle& app) { app->exit(0); }

// The explicit quit: from here on a close of the main window goes through.
void quit_now(const desktop::AppHandle& app, DesktopBehaviorState* state) {
  if (state) state->quit_requested.store(true);
  log(sink_of(state), "info", "explicit application quit requested");
  exit_application(app);
}

uint64_t running_imports(const DesktopBehaviorState& state) { return state.imports ? state.imports->count.load() : 0; }

// Shows `dialog` unless the question behind `open` is already on screen; the answer reaches
// `answered` on the event loop while both the application and the state still exist.
void ask_once(
    const desktop::AppHandle& app, const std::shared_ptr<DesktopBehaviorState>& state,
    std::atomic<bool> DesktopBehaviorState::*open, const desktop::MessageDialog& dialog,
    std::function<void(const desktop::AppHandle&, const std::shared_ptr<DesktopBehaviorState>&, bool)> answered) {
  if (((*state).*open).exchange(true)) return;  // already on screen
  std::weak_ptr<desktop::Backend> weak_app = app;
  std::weak_ptr<DesktopBehaviorState> weak_state = state;
  app->message_dialog(dialog, [weak_app, weak_state, open, answered = std::move(answered)](bool ok) {
    auto app = weak_app.lock();
    auto state = weak_state.lock();
    if (!app || !state) return;
    ((*state).*open).store(false);
    answered(app, state, ok);
  });
}

}  // namespace

// ---- preferences -------------------------------------------------------------------------

DesktopBehavior read_preferences(const std::filesystem::path& path, const common::log::LogSink& log_sink) {
  auto text = common::files::read_file(path);
  if (!text) return DesktopBehavior{};
  return read_preferences_text(*text, log_sink);
}

DesktopBehavior read_preferences_text(std::string_view text, const common::log::LogSink& log_sink) {
  DesktopBehavior out;
  if (!common::json::valid_utf8(text)) return out;
  auto stored = common::json::read_text<StoredBehavior>(text);
  if (!stored) {
    log(log_sink, "warn", "failed to read desktop behavior preferences: " + stored.error().message);
    return out;
  }
  out.closeToTray = stored->closeToTray;
  out.closeBehaviorConfirmed = stored->closeBehaviorConfirmed;
  out.hardwareCheckCompletedVersion = stored->hardwareCheckCompletedVersion;
  if (stored->hardwareProfile) {
    auto profile = common::json::read_value<local_ai::runtime::LocalLlmHardwareProfile>(*stored->hardwareProfile);
    if (profile)
      out.hardwareProfile = std::move(*profile);
    else
      log(log_sink, "warn", "discarding invalid saved hardware profile: " + profile.error().message);
  }
  if (stored->hardwareIdentity.is_string()) {
    auto identity = stored->hardwareIdentity.get<std::string>();
    if (shell::services::is_stored_identity(identity)) out.hardwareIdentity = std::move(identity);
  }
  return out;
}

nlohmann::ordered_json behavior_json(const DesktopBehavior& b) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["closeToTray"] = b.closeToTray;
  out["closeBehaviorConfirmed"] = b.closeBehaviorConfirmed;
  out["hardwareCheckCompletedVersion"] = b.hardwareCheckCompletedVersion;
  out["hardwareProfile"] =
      b.hardwareProfile ? common::json::write_json(*b.hardwareProfile) : nlohmann::ordered_json(nullptr);
  out["hardwareIdentity"] = b.hardwareIdentity ? nlohmann::ordered_json(*b.hardwareIdentity) : nullptr;
  return out;
}

std::string preferences_text(const DesktopBehavior& behavior) {
  std::string text = common::json::dump_pretty(behavior_json(behavior));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::expected<void, common::Error> save_preferences(const std::filesystem::path& path,
                                                    const DesktopBehavior& behavior) {
  if (auto done = common::files::write_atomically(path, preferences_text(behavior)); !done)
    return std::unexpected(done.error());
  return {};
}

std::expected<DesktopText, common::Error> read_desktop_text(const nlohmann::ordered_json& value) {
  auto out = common::json::read_value<DesktopText>(value);
  if (!out) return std::unexpected(common::Error::invalid_input(out.error().message));
  return *out;
}

// ---- tray images and texts --------------------------------------------------------------

desktop::TrayImage default_tray_image() {
  desktop::TrayImage image;
  image.width = image.height = 32;
  image.rgba.assign(32 * 32 * 4, 0);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      if ((x - 16) * (x - 16) + (y - 16) * (y - 16) > 196) continue;
      uint8_t* p = &image.rgba[(size_t(y) * 32 + x) * 4];
      p[0] = 35, p[1] = 91, p[2] = 67, p[3] = 255;
    }
  return image;
}

desktop::TrayImage badge_image(const desktop::TrayImage& image) {
  const uint64_t w = image.width, h = image.height;
  if (image.rgba.size() != w * h * 4 || w < 8 || h < 8) return image;
  const int64_t m = int64_t(std::min(w, h));
  int64_t d = m / 3 + (m % 3 != 0 ? 1 : 0);
  d = std::max<int64_t>(d, 4);
  const int64_t r = d / 2;
  const int64_t cx = int64_t(w) - 1 - r, cy = r + 1;
  desktop::TrayImage out = image;
  auto paint = [&](int64_t radius, uint8_t red, uint8_t green, uint8_t blue) {
    for (int64_t y = std::max<int64_t>(0, cy - radius); y <= std::min<int64_t>(h - 1, cy + radius); ++y)
      for (int64_t x = std::max<int64_t>(0, cx - radius); x <= std::min<int64_t>(w - 1, cx + radius); ++x) {
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > radius * radius) continue;
        uint8_t* p = &out.rgba[(size_t(y) * w + size_t(x)) * 4];
        p[0] = red, p[1] = green, p[2] = blue, p[3] = 255;
      }
  };
  paint(r + 1, 255, 255, 255);
  paint(r, 231, 76, 60);
  return out;
}

std::string unread_label(const DesktopText& texts, uint32_t count) {
  if (count == 0) return texts.noUnread;
  if (count == 1) return texts.oneUnread;
  const std::string needle = "{count}", number = std::to_string(count);
  std::string out;
  const std::string& in = texts.manyUnread;
  size_t at = 0;
  for (size_t hit; (hit = in.find(needle, at)) != std::string::npos; at = hit + needle.size())
    out.append(in, at, hit - at).append(number);
  out.append(in, at, std::string::npos);
  return out;
}

// ---- start-up ----------------------------------------------------------------------------

std::expected<void, common::Error> initialize(const desktop::AppHandle& app,
                                              const std::shared_ptr<DesktopBehaviorState>& state,
                                              const std::filesystem::path& data_dir,
                                              std::optional<desktop::TrayImage> window_icon) {
  state->preferences_path = data_dir / kPreferencesFile;
  const DesktopBehavior behavior = read_preferences(state->preferences_path, state->log);
  **state->current_behavior.lock() = behavior;
  state->tray_image = window_icon ? std::move(*window_icon) : default_tray_image();
  const DesktopText texts;

  desktop::TrayConfig tray;
  tray.id = kTrayId;
  tray.tooltip = texts.runningTooltip;
  tray.icon = state->tray_image;
  tray.items = {
      {state->open_item, texts.open, true},
      {state->unread_item, texts.noUnread, false},
      {"", "", true},
      {state->background_item, texts.keepRunningWhenClosed, true, true, behavior.closeToTray},
      {"", "", true},
      {state->quit_item, texts.quit, true},
  };

  // The tray holds the state as long as the backend holds the tray.
  std::weak_ptr<desktop::Backend> weak = app;
  tray.on_item = [weak, state](const std::string& id) {
    auto app = weak.lock();
    if (!app) return;
    if (id == kOpenItem)
      restore_main_window(app);
    else if (id == kBackgroundItem)
      toggle_close_to_tray(app, *state);
    else if (id == kQuitItem)
      quit_app(app, state);
  };
  tray.on_double_click = [weak] {
    if (auto app = weak.lock()) restore_main_window(app);
  };
  // A tray that cannot be made fails the start; the state keeps what was read.
  if (auto created = app->create_tray(std::move(tray)); !created) return created;
  log(state->log, "info", "system tray initialized");
  return {};
}

std::expected<void, common::Error> install(const desktop::AppHandle& app,
                                           const std::shared_ptr<DesktopBehaviorState>& state,
                                           const std::filesystem::path& data_dir,
                                           std::optional<desktop::TrayImage> window_icon) {
  auto done = initialize(app, state, data_dir, std::move(window_icon));
  if (!done) return done;
  std::weak_ptr<desktop::Backend> weak = app;
  app->services().on_close_requested = [weak, state](const std::string& label) {
    auto app = weak.lock();
    return app && handle_window_event(app, state, label, WindowEvent::CloseRequested);
  };
  return {};
}

// ---- operations --------------------------------------------------------------------------

DesktopText desktop_text(DesktopBehaviorState& state) {
  auto guard = state.tray_presentation.lock();
  if (!guard) return DesktopText{};
  return (*guard)->current_text;
}

std::expected<DesktopBehavior, common::Error> get_desktop_behavior(DesktopBehaviorState& state) {
  auto guard = state.current_behavior.lock();
  if (!guard) return std::unexpected(common::Error::failed(kPoisoned));
  return **guard;
}

std::expected<DesktopBehavior, common::Error> set_close_to_tray_internal(const desktop::AppHandle& app,
                                                                         DesktopBehaviorState& state, bool value) {
  DesktopBehavior copy;
  {
    auto guard = state.current_behavior.lock();
    if (!guard) return std::unexpected(common::Error::failed(kPoisoned));
    (*guard)->closeToTray = value;
    (*guard)->closeBehaviorConfirmed = true;
    // Saved under the lock, so writers of the file never overlap.
    if (auto saved = save_preferences(state.preferences_path, **guard); !saved) return std::unexpected(saved.error());
    copy = **guard;
  }
  if (auto ticked = app->set_tray_item_checked(state.background_item, value); !ticked)
    return std::unexpected(ticked.error());
  log(state.log, "info", std::string("close_to_tray=") + (value ? "true" : "false"));
  return copy;
}

void toggle_close_to_tray(const desktop::AppHandle& app, DesktopBehaviorState& state) {
  std::expected<DesktopBehavior, common::Error> done = std::unexpected(common::Error::failed(kPoisoned));
  bool current = false;
  bool readable = false;
  if (auto guard = state.current_behavior.lock()) {
    current = (*guard)->closeToTray;
    readable = true;
  }
  if (readable) done = set_close_to_tray_internal(app, state, !current);
  if (!done) log(state.log, "warn", "failed to update close behavior: " + done.error().message());
}

std::expected<void, common::Error> update_tray_activity_text(const desktop::AppHandle& app, DesktopBehaviorState& state,
                                                             const DesktopText& texts, uint32_t count) {
  const std::string label = unread_label(texts, count);
  if (auto set = app->set_tray_item_text(state.unread_item, label); !set) return set;
  if (!app->has_tray(kTrayId)) return {};
  const std::string tooltip = count != 0 ? "Kestrova \u00b7 " + label : texts.runningTooltip;
  return app->set_tray_tooltip(kTrayId, tooltip);
}

std::expected<void, common::Error> set_tray_unread_count(const desktop::AppHandle& app, DesktopBehaviorState& state,
                                                         uint32_t count) {
  DesktopText texts;
  {
    auto guard = state.tray_presentation.lock();
    if (!guard) return std::unexpected(common::Error::failed(kPoisoned));
    (*guard)->unread_count = count;
    texts = (*guard)->current_text;
  }
  if (auto updated = update_tray_activity_text(app, state, texts, count); !updated) return updated;
  if (app->has_tray(kTrayId)) {
    auto image = count != 0 ? badge_image(state.tray_image) : state.tray_image;
    if (auto set = app->set_tray_icon(kTrayId, image); !set) return set;
  }
  if (has_main_window(app)) app->set_badge(count != 0 ? std::optional<int64_t>(count) : std::nullopt);
  return {};
}

std::expected<void, common::Error> set_native_desktop_language(const desktop::AppHandle& app,
                                                               const std::string& window_label,
                                                               DesktopBehaviorState& state, const DesktopText& texts) {
  if (window_label != kMainWindow) return {};
  uint32_t count = 0;
  {
    auto guard = state.tray_presentation.lock();
    if (!guard) return std::unexpected(common::Error::failed(kPoisoned));
    (*guard)->current_text = texts;
    count = (*guard)->unread_count;
  }
  if (auto set = app->set_tray_item_text(state.open_item, texts.open); !set) return set;
  if (auto set = app->set_tray_item_text(state.background_item, texts.keepRunningWhenClosed); !set) return set;
  if (auto set = app->set_tray_item_text(state.quit_item, texts.quit); !set) return set;
  return update_tray_activity_text(app, state, texts, count);
}

std::expected<DesktopBehavior, common::Error> complete_hardware_check(
    DesktopBehaviorState& state, uint32_t version, std::optional<local_ai::runtime::LocalLlmHardwareProfile> profile,
    std::optional<std::string> identity) {
  const auto path = state.preferences_path;
  return shell::services::complete_hardware_check(
      state.current_behavior, version, std::move(profile), std::move(identity),
      [&](const DesktopBehavior& next) { return save_preferences(path, next); });
}

bool handle_window_event(const desktop::AppHandle& app, const std::shared_ptr<DesktopBehaviorState>& state,
                         const std::string& label, WindowEvent event) {
  if (event != WindowEvent::CloseRequested || label != kMainWindow) return false;
  if (!state || state->quit_requested.load()) return false;
  DesktopBehavior behavior;  // a poisoned lock counts as not yet chosen
  if (auto guard = state->current_behavior.lock())
    behavior = **guard;
  else
    behavior = DesktopBehavior{true, false};
  if (behavior.closeBehaviorConfirmed) {
    if (behavior.closeToTray)
      hide_main_window(app, state->log);
    else
      quit_app(app, state);
  } else {
    show_first_close_dialog(app, state);
  }
  return true;
}

void show_first_close_dialog(const desktop::AppHandle& app, const std::shared_ptr<DesktopBehaviorState>& state) {
  const DesktopText texts = desktop_text(*state);
  desktop::MessageDialog dialog;
  dialog.title = texts.closeTitle;
  dialog.message = texts.closeMessage;
  dialog.ok_label = texts.keepRunning;
  dialog.cancel_label = texts.quit;
  dialog.ok_first = true;  // "Keep running", then "Quit Kestrova"
  ask_once(app, state, &DesktopBehaviorState::close_prompt_open, dialog,
           [](const auto& app, const auto& state, bool keep) {
             if (auto saved = set_close_to_tray_internal(app, *state, keep); !saved)
               log(state->log, "warn", "failed to save close behavior: " + saved.error().message());
             if (keep)
               hide_main_window(app, state->log);
             else
               quit_app(app, state);
           });
}

void hide_main_window(const desktop::AppHandle& app, const common::log::LogSink& log_sink) {
  if (!has_main_window(app)) return;
  if (app->hide_window(kMainWindow))
    log(log_sink, "info", "main window hidden to system tray");
  else
    log(log_sink, "warn", "failed to hide main window: window `main` could not be hidden");
}

void restore_main_window(const desktop::AppHandle& app) {
  // show_window un-minimises, shows and focuses; failures are ignored.
  if (has_main_window(app)) app->show_window(kMainWindow);
}

void quit_app(const desktop::AppHandle& app, const std::shared_ptr<DesktopBehaviorState>& state) {
  if (!state || running_imports(*state) == 0) {
    quit_now(app, state.get());
    return;
  }
  const DesktopText texts = desktop_text(*state);
  desktop::MessageDialog dialog;
  dialog.title = texts.quitDuringImportTitle;
  dialog.message = texts.quitDuringImportMessage;
  dialog.ok_label = texts.quit;
  dialog.cancel_label = texts.keepDownloading;
  dialog.ok_first = true;  // "Quit Kestrova", then "Keep downloading"
  ask_once(app, state, &DesktopBehaviorState::quit_prompt_open, dialog,
           [](const auto& app, const auto& state, bool quit) {
             if (!quit) {
               log(state->log, "info", "active url import quit canceled");
               return;
             }
             log(state->log, "info",
                 "active url import quit confirmed count=" + std::to_string(running_imports(*state)));
             quit_now(app, state.get());
           });
}

void quit_for_update(const desktop::AppHandle& app, DesktopBehaviorState* state) {
  sink_of(state).write_line("info", "update", "required update helper ready; quitting application");
  quit_now(app, state);
}

}  // namespace shell::services
