#pragma once
// Which commands the front end may call, and from which windows. The tables are fixed when
// the program is built; the checker runs before a call reaches the command dispatcher.
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace desktop {

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;  // command names of the manifest's module
  std::vector<std::string> deny;
};

struct Manifest {
  std::string key;                       // "__app-acl__", "core:window", "dialog", ...
  std::vector<std::string> default_set;  // permission ids, or "manifest:set" in "core"
  std::map<std::string, Permission> permissions;
};

// One grant of the capability: a whole manifest's default set, or one named permission.
struct Grant {
  std::string manifest;
  std::string permission;  // "default" for the default set
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;  // label patterns
  bool local_only = true;
  std::vector<Grant> permissions;
};

struct ResolvedEntry {
  bool local = true;
  std::vector<std::string> windows;
};

// The application's own command list (the manifest "__app-acl__"), in its declared order.
const std::vector<std::string>& app_commands();
// The 14 manifests, in key order.
const std::vector<Manifest>& manifests();
const Capability& capability();

// The command key of a manifest's command: the plain name for the application manifest,
// else "plugin:" + module (the manifest key without "core:") + "|" + command.
std::string command_key(std::string_view manifest_key, std::string_view command);

// Expands the capability's grants into the allowed-command table, keys sorted.
std::map<std::string, std::vector<ResolvedEntry>> resolve(const std::vector<Manifest>& manifests,
                                                          const Capability& capability);

// "*" matches any run of characters (none included); every other character only itself.
bool pattern_matches(std::string_view pattern, std::string_view label);

// The run-time checker.
class PermissionAuthority {
 public:
  PermissionAuthority();  // from the program's own tables
  explicit PermissionAuthority(std::map<std::string, std::vector<ResolvedEntry>> allowed);

  // Lets the call through, or refuses it with "Command <key> not allowed by ACL".
  // `from_app_origin` is true for calls from the program's own front end.
  std::expected<void, common::Error> check(std::string_view key, std::string_view window_label,
                                           bool from_app_origin) const;

  const std::map<std::string, std::vector<ResolvedEntry>>& allowed() const { return allowed_; }

 private:
  std::map<std::string, std::vector<ResolvedEntry>> allowed_;
};

}  // namespace desktop
