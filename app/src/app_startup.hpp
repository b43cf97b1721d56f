#pragma once
// Start-up, set-up and shut-down of the desktop and promo modes: the shared state objects in
// their fixed order, the application built from the generated context (on a thread with an
// 8 MiB stack), the set-up step, the second-instance hook and the exit sequence that stops
// what the program owns before the process ends.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell.hpp"
#include "headless_promo.hpp"

namespace app_startup {

struct Options {
  // The desktop backend for these services; default: GTK when a display is there (and
  // KESTROVA_HEADLESS is not set), else the headless backend. The promo mode is always headless.
  std::function<std::shared_ptr<desktop::Backend>(std::shared_ptr<desktop::Services>)> make_backend;
  // Called on the event loop once set-up has run (tests drive the application from here).
  std::function<void(const desktop::AppHandle&)> on_ready;
  // SIGTERM, SIGINT and SIGHUP ask the application to exit (the program itself; not tests).
  bool handle_signals = false;
  // The program's arguments, its path first (for the single-instance hand-over).
  std::vector<std::string> args;
};

// Continues the start after the mode selection; returns when the event loop ends, with the
// exit status. Fatal failures print their message on standard error and return non-zero.
int run(std::optional<headless_promo::HeadlessPromoRequest> promo, Options options = {});

// What the set-up step receives.
struct SetupData {
  std::filesystem::path data_dir;
  std::vector<desktop::WindowConfig> windows;  // taken over from the context, in order
  std::optional<headless_promo::HeadlessPromoRequest> promo;
};
// The windows the set-up step creates itself: every configuration with the create flag, in
// order, with the flag cleared there and in `windows` (so the framework creates none of them).
// Configurations without the flag are never created; the promo mode takes (and keeps) none.
std::vector<desktop::WindowConfig> take_over_windows(std::vector<desktop::WindowConfig>& windows, bool promo);

// The set-up step: the error text ends the application.
std::expected<void, std::string> setup_application(const desktop::AppHandle& app, const SetupData& data);

// The exit sequence (once per runtime object, so once per process): refuse and stop workers, local servers and downloads,
// and stop the application's playback server.
void handle_exit_requested(const desktop::AppHandle& app);

// A second start of the program reached this instance.
void handle_second_instance(const desktop::AppHandle& app, const std::vector<std::string>& args,
                            const std::string& cwd);
// Brings the window "main" to the front.
void restore_main_window_for_external_activation(const desktop::AppHandle& app);

}  // namespace app_startup
