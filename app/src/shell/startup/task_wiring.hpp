#pragma once
// The task commands' services as the application builds them at start-up: the shared state
// objects, the page's events and asset scope, the local analysis, the local AI supervisor,
// model preparation, the telemetry as the observer of a project's life, the access-token bridge
// and the profanity list.
#include <filesystem>
#include <memory>

#include "desktop/shell.hpp"

namespace local_ai::resources {
class ResourceStore;
}
namespace project {
struct TaskServices;
class TaskAnalyser;
class TaskLifeObserver;
}  // namespace project
namespace service {
class Telemetry;
}
namespace runtime {
struct Runtime;
}
namespace pipeline::graph {
class LocalAiRuntimeService;
}
namespace smart_clip::llm {
struct LlmRequestServices;
}

namespace shell::startup {
struct AppObjects;
}
namespace local_ai::runtime {
class LocalAiRuntime;
}
namespace state {
class TaskStore;
}
namespace perception::face_detection {
class FaceDetector;
}

namespace shell::startup {

// `app` is held weakly: events and the asset scope reach the application while it exists.
std::shared_ptr<project::TaskServices> make_task_services(const desktop::AppHandle& app,
                                                          const shell::startup::AppObjects& objects);

// The usage telemetry as the observer of every project's life (submission, stages, end,
// cancellation: the lifecycle reports of the same names); none without a telemetry.
std::shared_ptr<project::TaskLifeObserver> make_task_telemetry(std::shared_ptr<service::Telemetry> telemetry);

// The local AI supervisor as a graph run's nodes use it (the task run's analysis and the
// promo's): each server is started with the backend preference stored in the settings.
std::shared_ptr<pipeline::graph::LocalAiRuntimeService> make_run_local_ai(
    std::shared_ptr<local_ai::runtime::LocalAiRuntime> ai, std::shared_ptr<state::TaskStore> store);

// The on-device analysis through clip production (pipeline_analysis::analyze_project). The
// language-model server handle and the shared request services may be none (candidate modes).
// With a resource store, each analysis uses the installed (else the newest cached) verified
// game-classifier release; without one, or without a release, the embedded scene model. The
// face detector serves the precision step (none: no face hints).
std::shared_ptr<project::TaskAnalyser> make_local_analyser(
    std::shared_ptr<runtime::Runtime> rt, std::filesystem::path data_dir,
    std::shared_ptr<pipeline::graph::LocalAiRuntimeService> local_ai,
    std::shared_ptr<smart_clip::llm::LlmRequestServices> llm_requests,
    std::shared_ptr<const local_ai::resources::ResourceStore> classifier_store = nullptr,
    std::shared_ptr<const perception::face_detection::FaceDetector> face_detector = nullptr);

}  // namespace shell::startup
