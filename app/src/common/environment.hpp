#pragma once
// The values of the process environment the program's libraries use, read once where the
// program starts (shell/startup, the composition root) and handed down with the runtime
// (runtime::Runtime::environment) or in the services that take them, as the folders are
// (common::files::AppPaths). No library reads its process environment itself: a test hands in
// the values it wants here.
//
//   common::Environment environment;          // at the composition root
//   if (const char* path = std::getenv("PATH")) environment.search_path = path;
//   runtime::Runtime rt(folders, log, environment);
//   auto places = state::program_ffmpeg_places(rt.environment);   // anywhere below it
//
// An unset variable is none. The default record is a test's: nothing given, and the search
// path the system's usual one.
#include <optional>
#include <string>

namespace common {

// Where programs are looked for when PATH is not given (a test's runtime).
inline constexpr const char* kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

struct Environment {
  // PATH: where the programs the program starts are looked for (ffmpeg, node, yt-dlp).
  std::optional<std::string> search_path = std::string(kDefaultSearchPath);
  // KESTROVA_RENDERER_ROOT: one folder that is both the render app and the renderer base, used
  // in place of the installed ones.
  std::optional<std::string> renderer_root;
  // KESTROVA_RENDERER_BASE_URL: replaces the address of the renderer base's compiled pin.
  std::optional<std::string> renderer_base_url;
  // KESTROVA_UPDATE_HELPER_PATH: the update helper program tried first.
  std::optional<std::string> update_helper_path;
  // The user's preferred language in the "ll-CC" form, from LANGUAGE, LC_ALL, LC_MESSAGES and
  // LANG (shell::services::preferred_language); none when they name none.
  std::optional<std::string> language;
};

}  // namespace common
