#pragma once
// The steps of start-up that build the application's shared objects and wire them (not part of
// the start-up's interface): the state and local AI objects in app_objects.cpp, the task
// services, the set-up data and the command table in command_wiring.cpp; app_startup.cpp
// runs them in their fixed order.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/files/paths.hpp"
#include "shell/startup/app_startup.hpp"

namespace project {
class PauseHooks;
}
namespace project::data {
class ThumbnailGenerator;
}
namespace shell::commands {
class Dispatcher;
}

namespace shell::startup {
namespace fs = std::filesystem;

// The state objects, in their fixed order. The runtime object (the session's log, the pause
// gate, the cancel words, the worker supervisor and the media work lock) comes first: the
// others are given the parts of it they use.
void open_state_objects(AppObjects& objects, const common::files::AppPaths& folders,
                        std::shared_ptr<common::log::SessionLog> log, bool promo, const std::string& service_url);

// The local AI objects: the user's own files, the face detector on them, the runtime packages,
// where the servers come from and their supervisor. The command bodies of the runtime packages
// may outlive the objects on pool threads: the services keep what they use alive.
void add_local_ai_objects(AppObjects& objects, const fs::path& data_dir, const Options& options);

// The project commands' services with the hooks of the renders and the imports, the cover
// prewarm after each analysis, and what pausing reaches beyond the task services: running
// renders and the local AI servers' pause flag (the render queues and video import add theirs
// when they are part of the program).
std::shared_ptr<project::PauseHooks> wire_task_services(
    AppObjects& objects, const fs::path& data_dir, const std::shared_ptr<desktop::Backend>& backend, bool promo,
    const std::shared_ptr<project::data::ThumbnailGenerator>& thumbnails);

// What the set-up step receives: the windows it creates, the promo and its body, and the stores
// whose inactive installs it removes.
SetupData setup_data(const AppObjects& objects, const fs::path& data_dir, std::vector<desktop::WindowConfig> windows,
                     std::optional<shell::promo::HeadlessPromoRequest> promo);

// The command table over the objects. The thumbnail commands hand each generated image to the
// page through the asset scope.
void register_command_table(shell::commands::Dispatcher& dispatcher, const AppObjects& objects,
                            const std::shared_ptr<project::PauseHooks>& pause_hooks,
                            const std::shared_ptr<project::data::ThumbnailGenerator>& thumbnails);

}  // namespace shell::startup
