#pragma once
// The page's telemetry commands: a client event, a batch of UI clicks, the diagnostics upload
// and the activity heartbeat. Each runs its work as a job of the blocking pool (the access
// token is asked from the page, and the requests block).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/log/log_sink.hpp"
#include "service/heartbeat.hpp"
#include "shell/commands/ui_command_dispatcher.hpp"

namespace state {
class TaskStore;
struct AppConfig;
}  // namespace state
namespace service {
class Bridge;
}
namespace service {
class Telemetry;
class Diagnostics;
class PerformanceSampler;
}  // namespace service

namespace shell::commands {

struct TelemetryObjects {
  std::shared_ptr<state::TaskStore> store;
  std::shared_ptr<service::Bridge> tokens;  // none: requests go signed
  std::shared_ptr<service::Telemetry> telemetry;
  std::shared_ptr<service::Diagnostics> diagnostics;
  std::shared_ptr<service::PerformanceSampler> performance;
  // Where the settings come from; none: the store's (tests point the service address at a
  // stand-in here, which the store never keeps).
  std::function<std::optional<state::AppConfig>()> settings;
  // The clip renders the heartbeat lists beside the projects; none: projects only.
  std::function<std::vector<service::ActivityRender>()> renders;
  // The data folder: the installation key that signs the reports.
  std::filesystem::path data_dir;
  // Where the commands write their lines; empty: the installed session.
  common::log::LogSink log;
};

void register_telemetry_commands(shell::commands::Dispatcher& dispatcher, const TelemetryObjects& objects);

}  // namespace shell::commands
