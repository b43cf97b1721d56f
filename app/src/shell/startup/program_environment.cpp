/*
 * Gathers environment values into one struct through a single lookup helper, which keeps an unset
 * variable (nullopt) apart from an empty one.
 */
#include "shell/startup/program_environment.hpp"

#include <cstdlib>

#include "shell/services/system_language.hpp"

namespace shell::startup {
namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied because a later setenv may invalidate the pointer getenv returned.
  return std::string(value);
}

}  // namespace

common::Environment read_program_environment() {
  common::Environment environment;
  environment.search_path = variable("PATH");
  environment.renderer_root = variable("KESTROVA_RENDERER_ROOT");
  environment.renderer_base_url = variable("KESTROVA_RENDERER_BASE_URL");
  environment.update_helper_path = variable("KESTROVA_UPDATE_HELPER_PATH");
  // Receives the lookup itself, not a value, since several locale variables can decide.
  environment.language = shell::services::preferred_language(variable);
  return environment;
}

}  // namespace shell::startup
