#include "local_ai/runtime/local_server_process.hpp"

#include <system_error>

#include "common/files/quiet_files.hpp"
#include "common/log/logger.hpp"
#include "common/text/utf8.hpp"
#include "local_ai/runtime/local_ai_log.hpp"
#include "runtime/task_scope.hpp"

namespace fs = std::filesystem;

namespace local_ai::runtime {
namespace {

constexpr const char* kStartFailed = "Failed to start local AI runtime: ";

// The program's extension without its dot; empty when it has none or it is not UTF-8.
using common::files::extension_text;

}  // namespace

std::expected<::runtime::ManagedChild, common::Error> spawn_logged_with_env(
    ::runtime::Supervisor& workers, const fs::path& log_folder, const fs::path& program,
    const std::vector<std::string>& args, const std::string& log_name,
    const std::optional<std::pair<std::string, std::string>>& variable, const common::log::LogSink& log) {
  std::error_code ec;
  fs::create_directories(log_folder, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));

  ::runtime::Command command;
  command.program = program.string();
  command.args = args;
  if (variable) command.env[variable->first] = variable->second;
  command.in = ::runtime::Stdio::Null;
  command.out = ::runtime::Stdio::Pipe;
  command.err = ::runtime::Stdio::Pipe;
  std::optional<::runtime::ManagedChild> child;
  {
    // The server belongs to no task: pausing one task must not end a server every task shares.
    ::runtime::ContextGuard no_task(std::nullopt);
    auto spawned = workers.spawn(command);
    if (!spawned) {
      const common::Error& e = spawned.error();
      if (e.is_exiting() || e.is_paused() || e.is_cancelled()) return std::unexpected(e);
      return std::unexpected(common::Error::failed(kStartFailed + e.message()));
    }
    child.emplace(std::move(*spawned));
  }
  // A child whose pipes nobody reads would block on its next write: without both readers the
  // start fails and the child is stopped (when `child` goes).
  std::pair<std::optional<::runtime::Fd>, const char*> streams[] = {{child->take_stdout(), "stdout"},
                                                                    {child->take_stderr(), "stderr"}};
  for (auto& [pipe, stream] : streams) {
    if (!pipe) continue;
    if (auto started = capture_output(std::move(*pipe), log_folder, log_name, stream); !started)
      return std::unexpected(common::Error::unavailable(kStartFailed + started.error().message()));
  }
  log.write_line("info", "local-ai",
                 "started local AI runtime executable_ext=" + extension_text(program) + " log_name=" + log_name);
  return std::move(*child);
}

}  // namespace local_ai::runtime
