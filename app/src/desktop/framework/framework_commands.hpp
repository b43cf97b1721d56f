#pragma once
// The desktop framework's own commands, those the page calls under "plugin:<module>|<command>"
// keys: window controls and state, events, dialogs, notifications, the tray, menus, images,
// paths and the app's identity. Arguments are one JSON object with camelCase keys, as the
// framework's page library sends them; a window is named by `label` (default: the caller).
//
// Keys that have no meaning on this desktop (mobile and macOS services) answer
// "Command <key> is not available on Linux: <why>", never "not found"; the few the program
// keeps from the page (developer tools, its own menus, where it writes) "Command <key> is not
// available: <why>".
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"
#include "desktop/shell.hpp"

namespace desktop::framework {

namespace detail {
class CommandTable;
}

// The environment's values of the variables the base folders come from, as the composition
// root reads them (null: unset): HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and
// XDG_RUNTIME_DIR.
struct BaseFolderVariables {
  const char* home = nullptr;
  const char* data_home = nullptr;
  const char* config_home = nullptr;
  const char* cache_home = nullptr;
  const char* runtime_dir = nullptr;
};
// The base folders by the rules of BaseFolders; the user database is asked only when HOME is
// unset or empty.
BaseFolders resolve_base_folders(const BaseFolderVariables& variables);

// Puts the handler of the framework commands into the backend's services
// (Services::framework_commands). The handler holds the backend weakly and its own table of
// the commands, whose path commands answer with the services' base folders.
void install(const AppHandle& app);

// Answers one call when its key is a command of `table`; false otherwise.
bool answer(const detail::CommandTable& table, Backend& backend, CommandMessage& message);

// Every key answered here, and those among them that answer a "not available" text.
const std::vector<std::string>& keys();
const std::vector<std::string>& unavailable_keys();

// Hands an emitted event to the page listeners registered with "plugin:event|listen": every
// listener when `label` is none, else the listeners of any target and those of that window.
// Each gets {event, id, payload} through its page callback. Both backends call this from emit().
void deliver_to_listeners(Backend& backend, const std::string& event, const nlohmann::ordered_json& payload,
                          const std::optional<std::string>& label);

// Starts the system's opener (xdg-open, found on PATH) with `target` (a web address or a
// local path) as its one argument: no shell sees it. Fails when the opener cannot be started
// or the target looks like an option; the opener's own failure is said in `log` (empty: the
// installed session), not waited for.
std::expected<void, common::Error> open_with_system(const std::string& target, common::log::LogSink log = {});

}  // namespace desktop::framework
