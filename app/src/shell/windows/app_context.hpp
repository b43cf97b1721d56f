#pragma once
// The application context: the fixed record built once at start-up, before any window
// exists, and handed to the desktop layer: the configuration (identity, the window "main",
// the asset-protocol scope, the URL scheme), the permission authority, the embedded front end
// and the package information.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/files/paths.hpp"
#include "desktop/command_permissions.hpp"
#include "desktop/window_config.hpp"
#include "desktop/frontend_assets.hpp"

namespace shell::windows {

inline constexpr const char* kProductName = "Kestrova";
inline constexpr const char* kVersion = KESTROVA_VERSION;
inline constexpr const char* kBundleIdentifier = "com.kestrova.app";
inline constexpr const char* kDevUrl = "http://127.0.0.1:1421/";
inline constexpr const char* kUrlScheme = "kestrova";

struct Configuration {
  std::string product_name = kProductName;
  std::string version = kVersion;
  std::string identifier = kBundleIdentifier;
  std::vector<desktop::WindowConfig> windows;
  std::vector<std::string> asset_scope;  // patterns with $DATA, $APPDATA, $TEMP
  bool asset_protocol_enabled = false;   // stored off; not consulted
  std::string dev_url = kDevUrl;
  std::string frontend_dist;
  std::vector<std::string> icons;
  // Plugin settings by service name, as JSON text ("deep-link" -> {"desktop":{"schemes":[...]}}).
  std::vector<std::pair<std::string, std::string>> plugins;

  // The URL schemes of the deep-link service's settings.
  std::vector<std::string> deep_link_schemes() const;
};

// The constant configuration of the program.
Configuration configuration();

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};
std::expected<SemVer, common::Error> parse_semver(const std::string& text);

struct PackageInfo {
  std::string name = kProductName;
  SemVer version;
  std::string authors, description;
  std::string crate_name = "kestrova_app";
};

struct Icon {
  uint32_t width = 0, height = 0;
  const uint8_t* rgba = nullptr;  // static data, rows top to bottom
};
// The 32 × 32 default window icon: the application's mark, light on transparent.
Icon default_window_icon();

struct AppContext {
  Configuration config;
  PackageInfo package;
  Icon default_window_icon;
  std::shared_ptr<const desktop::PermissionAuthority> authority;
  std::shared_ptr<const desktop::FrontendAssetTable> assets;
};

// Assembles the context from the asset store. Throws on a fixed text that does not parse.
AppContext create(desktop::FrontendAssetTable assets);

// Runs create() on a thread with an 8 MiB stack and waits for it. Unavailable ("unable to
// create thread with 8MiB stack: <error>") when the thread cannot start; failed ("panicked:
// <what>") when creation threw.
std::expected<AppContext, common::Error> create_on_thread(desktop::FrontendAssetTable assets);

// The user's folders "$DATA" and "$APPDATA" stand on, as start-up resolved them: the data
// folder ($XDG_DATA_HOME when absolute, else ~/.local/share) and the configuration folder
// ($XDG_CONFIG_HOME when absolute, else $HOME/.config when $HOME is absolute). None: unknown.
struct ScopeBases {
  std::optional<std::filesystem::path> data;
  std::optional<std::filesystem::path> config;
};

// Resolves "$DATA", "$APPDATA" (the configuration folder joined with `identifier`) and "$TEMP"
// (the temporary folder of `folders`, made as AppPaths::temp_dir makes it) at the start of a
// scope pattern. None when the base folder cannot be determined.
std::optional<std::string> resolve_scope_pattern(const std::string& pattern, const std::string& identifier,
                                                 const common::files::AppPaths& folders, const ScopeBases& bases);

}  // namespace shell::windows
