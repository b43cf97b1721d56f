#pragma once
// The page's render commands: clip renders and their states, rendered-clip export, publishing
// and playback, renders of a spec into a chosen folder, the editor's load and save, and promo
// renders with their states. Also the render part of pausing, continuing and deleting.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "shell/commands/ui_command_dispatcher.hpp"

namespace render {
class ClipRenders;
class RodaVezezuRenderStore;
class RenderActivity;
}  // namespace render
namespace project {
struct PauseHooks;
struct TaskServices;
}  // namespace project
namespace shell::playback {
class PlaybackServer;
}

namespace shell::commands {

struct RenderObjects {
  std::shared_ptr<render::ClipRenders> clips;  // the queue, the worker and what they share
  std::shared_ptr<render::RodaVezezuRenderStore> promos;
  std::shared_ptr<shell::playback::PlaybackServer> playback;
  // Adds one local file to the page's asset scope; none: the scope is not there.
  std::function<std::expected<void, common::Error>(const std::filesystem::path&)> allow_asset;
};

void register_render_commands(shell::commands::Dispatcher& dispatcher, const RenderObjects& objects);

// What pausing and continuing reach of the render queues: their records paused and resumed,
// their running jobs, the worker restarted. `activity` counts renders outside the queues.
void add_render_pause_hooks(project::PauseHooks& hooks, const std::shared_ptr<render::ClipRenders>& clips,
                            const std::shared_ptr<render::RodaVezezuRenderStore>& promos,
                            const std::shared_ptr<render::RenderActivity>& activity);

// What deletion and a finished analysis reach: running renders of the project, the hold that
// keeps its clip renders from starting while it is deleted, removal of its render records, and
// its deferred clip renders.
void add_render_task_hooks(project::TaskServices& services, const std::shared_ptr<render::ClipRenders>& clips,
                           const std::shared_ptr<render::RodaVezezuRenderStore>& promos,
                           const std::shared_ptr<render::RenderActivity>& activity);

}  // namespace shell::commands
