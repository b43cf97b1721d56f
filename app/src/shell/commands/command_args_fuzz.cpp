// Fuzz target: the argument records the page sends with its commands. The input is parsed as
// the bridge parses a message, then every argument reader takes the value: the command
// records, the settings' notification switches and production preferences, the publishing
// settings and the desktop texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/commands/command_args.hpp"
#include "shell/services/desktop_behavior.hpp"
#include "state/pipeline_config.hpp"
#include "state/publishing_store.hpp"
#include "state/task_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  const auto ordered = nlohmann::ordered_json::parse(text, nullptr, false);
  (void)shell::commands::read_client_log_request(value);
  (void)shell::commands::read_tool_update_request(value);
  (void)shell::commands::read_url_preview_request(value);
  (void)shell::commands::read_continue_task_session(value);
  (void)shell::commands::read_copy_task_request(value);
  (void)shell::commands::read_auth_context(value);
  (void)shell::commands::read_start_task_request(value);
  (void)shell::commands::read_orvane_cloud_credentials(value);
  (void)shell::commands::read_sessions(value);
  (void)shell::commands::read_notification_preferences(value);
  (void)state::read_preferences_value(value);
  (void)state::read_task_value(ordered);
  (void)state::read_notifications_value(ordered);
  (void)state::read_settings_value(ordered);
  (void)shell::services::read_desktop_text(ordered);
  return 0;
}
