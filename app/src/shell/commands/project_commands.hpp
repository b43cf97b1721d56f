#pragma once
// The page's commands of project data and work: pausing, continuing and aborting projects,
// pointing a project at its moved original video,
// the analysis documents and library figures, thumbnails and covers, the diagnostics of the
// analysis graph, the publishing automation choices and the exports.
//
// Every argument comes from the page and is untrusted: records are read strictly, identifiers
// are trimmed and looked up (or refused before they become a path), times and counts are
// checked before anything is written.
#include <memory>

#include "shell/commands/ui_command_dispatcher.hpp"

namespace project {
struct TaskServices;
struct PauseHooks;
}  // namespace project
namespace project::data {
class ThumbnailGenerator;
struct TaskThumbnailInputs;
}  // namespace project::data
namespace state {
class TaskStore;
}

namespace shell::commands {

struct ProjectObjects {
  std::shared_ptr<state::TaskStore> store;
  // The task commands' shared objects (pause, continue and abort need them).
  std::shared_ptr<project::TaskServices> tasks;
  // The renders and imports that pausing reaches; none: nothing of them runs in this start.
  std::shared_ptr<project::PauseHooks> pause_hooks;
  // The one thumbnail generator of the program.
  std::shared_ptr<project::data::ThumbnailGenerator> thumbnails;
  // The clip render states and the asset scope of the thumbnail commands (the generator is
  // taken from `thumbnails`).
  std::shared_ptr<project::data::TaskThumbnailInputs> thumbnail_inputs;
};

void register_project_commands(shell::commands::Dispatcher& dispatcher, const ProjectObjects& objects);

}  // namespace shell::commands
