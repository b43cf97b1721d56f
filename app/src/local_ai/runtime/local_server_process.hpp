#pragma once
// Starting a local AI server: a supervised worker without a task (the servers are shared by
// every task), standard input from the null device, standard output and error piped into the
// local AI log by one reader thread each.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"
#include "runtime/worker_process.hpp"

namespace local_ai::runtime {

// Starts `program` with `args` and the inherited environment plus `variable`; its output goes
// to the log in `log_folder` (created when missing) under `log_name`. Refusals of the worker
// supervisor come back unchanged; any other start failure is "Failed to start local AI
// runtime: " and the system's error text. The start is noted in `log` (empty: the installed
// session).
std::expected<::runtime::ManagedChild, common::Error> spawn_logged_with_env(
    ::runtime::Supervisor& workers, const std::filesystem::path& log_folder, const std::filesystem::path& program,
    const std::vector<std::string>& args, const std::string& log_name,
    const std::optional<std::pair<std::string, std::string>>& variable, const common::log::LogSink& log = {});

}  // namespace local_ai::runtime
