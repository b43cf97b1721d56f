#pragma once
// The page's commands of the service client: settings, the access-token answer, publication
// hashing and upload, the update check and report, and the update helper.
#include <memory>
#include <optional>
#include <string>

#include "common/files/paths.hpp"
#include "common/log/log_sink.hpp"
#include "service/access_token_bridge.hpp"
#include "shell/commands/ui_command_dispatcher.hpp"

namespace service {
class HttpClients;
}
namespace state {
class TaskStore;
}

namespace shell::commands {

struct ServiceObjects {
  std::shared_ptr<state::TaskStore> store;
  std::shared_ptr<service::HttpClients> http;
  std::shared_ptr<service::Bridge> tokens;
  common::files::AppPaths folders;  // the data folder of the update helper and the publication files
  std::optional<std::string> update_helper_path;  // KESTROVA_UPDATE_HELPER_PATH as start-up read it
  common::log::LogSink log;                       // the runtime's sink, handed to the commands' service calls
};

void register_service_commands(shell::commands::Dispatcher& dispatcher, const ServiceObjects& objects);

// Sends an event to every window of `app` (the access-token bridge's way to the page).
service::Emitter window_emitter(const desktop::AppHandle& app);

}  // namespace shell::commands
