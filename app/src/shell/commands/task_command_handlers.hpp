#pragma once
// The project lifecycle and source-path commands of the page: start, resume, reanalyse,
// copy, delete, the restart and exit commands, the source probes and the playback address.
#include <memory>

#include "shell/commands/ui_command_dispatcher.hpp"

namespace project {
struct TaskServices;
}
namespace shell::playback {
class PlaybackServer;
}

namespace shell::commands {

// Each handler holds `tasks` (none: "state not managed" answers) and, for the playback
// address, `playback`.
void register_task_commands(shell::commands::Dispatcher& dispatcher,
                            const std::shared_ptr<project::TaskServices>& tasks,
                            const std::shared_ptr<shell::playback::PlaybackServer>& playback);

}  // namespace shell::commands
