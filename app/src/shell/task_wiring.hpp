#pragma once
// The task commands' services as the application builds them at start-up: the shared state
// objects, the page's events and asset scope, the local analysis, the local AI supervisor,
// model preparation, telemetry, the access-token bridge and the profanity list.
#include <memory>

#include "desktop/shell.hpp"

namespace commands {
struct TaskServices;
}

namespace app_startup {
struct AppObjects;
}

namespace task_wiring {

// `app` is held weakly: events and the asset scope reach the application while it exists.
std::shared_ptr<commands::TaskServices> make_task_services(const desktop::AppHandle& app,
                                                           const app_startup::AppObjects& objects);

}  // namespace task_wiring
