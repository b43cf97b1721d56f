#pragma once
// The video import's commands and the hooks through which pausing, continuing, deleting and
// the task commands reach running imports.
//
//   auto imports = shell::commands::import_commands::make_services(rt, store, telemetry, emit);
//   shell::commands::import_commands::add_pause_hooks(*pause_hooks, imports);
//   shell::commands::import_commands::add_task_hooks(*tasks, imports);
//   shell::commands::import_commands::register_commands(dispatcher, imports, playback);
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "project/task_pause_commands.hpp"
#include "project/task_services.hpp"
#include "shell/commands/ui_command_dispatcher.hpp"
#include "url_import/url_import.hpp"
#include "url_import/url_preview.hpp"

namespace shell::playback {
class PlaybackServer;
}

namespace shell::commands {

using Emit = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

// The program's import services: system ffmpeg, xdg-open for the import folder, the downloader
// tool runtime in the data directory.
std::shared_ptr<url_import::ImportServices> make_services(std::shared_ptr<runtime::Runtime> rt,
                                                          std::shared_ptr<state::TaskStore> store,
                                                          std::shared_ptr<service::Telemetry> telemetry, Emit emit);

void add_import_pause_hooks(project::PauseHooks& hooks, const std::shared_ptr<url_import::ImportServices>& imports);
// The hand-over checks of start_task, and deletion's view of a running import.
void add_import_task_hooks(project::TaskServices& services, const std::shared_ptr<url_import::ImportServices>& imports);

// Remote HLS streams of a preview, registered with the playback server, which fetches them as
// the import fetches: https only, every connection's address checked.
url_import::RemoteStreamProxy playback_proxy(std::shared_ptr<shell::playback::PlaybackServer> playback);

void register_import_commands(shell::commands::Dispatcher& dispatcher,
                              const std::shared_ptr<url_import::ImportServices>& imports,
                              std::shared_ptr<shell::playback::PlaybackServer> playback = nullptr);

}  // namespace shell::commands
