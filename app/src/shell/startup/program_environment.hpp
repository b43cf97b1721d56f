#pragma once
// The one reading of the process environment's values that the libraries use (see
// common/environment.hpp): start-up reads it once and hands it down with the runtime.
#include "common/environment.hpp"

namespace shell::startup {

// PATH, KESTROVA_RENDERER_ROOT, KESTROVA_RENDERER_BASE_URL, KESTROVA_UPDATE_HELPER_PATH (their
// users check them) and the language of the locale variables, as this process's environment
// holds them when called.
common::Environment read_program_environment();

}  // namespace shell::startup
