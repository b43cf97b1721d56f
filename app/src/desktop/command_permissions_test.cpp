#include "desktop/command_permissions.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using desktop::PermissionAuthority;

TEST(CommandPermissions, ResolvedTableHoldsTheAppAndFrameworkCommands) {
  PermissionAuthority authority;
  const auto& allowed = authority.allowed();
  size_t plugin = 0, app = 0;
  for (const auto& [key, entries] : allowed) {
    (key.starts_with("plugin:") ? plugin : app)++;
    ASSERT_FALSE(entries.empty());
    for (const auto& e : entries) {
      EXPECT_TRUE(e.local);
      EXPECT_EQ(e.windows, (std::vector<std::string>{"editor-*", "main"}));
    }
  }
  EXPECT_EQ(desktop::app_commands().size(), 120u);
  EXPECT_EQ(std::set<std::string>(desktop::app_commands().begin(), desktop::app_commands().end()).size(), 120u);
  EXPECT_EQ(app, 120u);
  EXPECT_EQ(plugin, 106u);
  EXPECT_EQ(allowed.size(), 226u);
  EXPECT_EQ(desktop::manifests().size(), 14u);
}

TEST(CommandPermissions, CheckAdmitsOnlyListedKeysFromBundledWindows) {
  PermissionAuthority authority;
  struct Case {
    std::string key, label;
    bool local;
    bool allowed;
  };
  const Case cases[] = {
      {"get_tasks", "main", true, true},
      {"get_tasks", "editor-", true, true},
      {"get_tasks", "editor-clip-7", true, true},
      {"plugin:window|close", "editor-x", true, true},
      {"get_tasks", "editor", true, false},
      {"get_tasks", "Editor-1", true, false},
      {"get_tasks", "Main", true, false},
      {"get_tasks", "main-2", true, false},
      {"get_tasks", "settings", true, false},
      {"get_tasks", "main", false, false},  // a page that is not the program's own front end
      {"Get_tasks", "main", true, false},
      {"get_tasks ", "main", true, false},
      {"get_task", "main", true, false},
      {"list_server_tasks", "main", true, true},  // permitted, even without a handler
      {"get_system_language", "main", true, true},
      {"inspect_client_pipeline_graph", "main", true, false},
      {"inspect_client_pipeline_run", "main", true, false},
      {"evaluate_client_highlight_recall", "main", true, false},
      {"plugin:window|close", "main", true, true},
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:window|toggle_maximize", "main", true, true},
      {"plugin:window|internal_toggle_maximize", "main", true, true},
      {"plugin:window|maximize", "main", true, false},
      {"plugin:window|hide", "main", true, false},
      {"plugin:window|set_size", "main", true, false},
      {"plugin:window|create", "main", true, false},
      {"plugin:webview|create_webview_window", "main", true, false},
      {"plugin:notification|notify", "main", true, true},
      {"plugin:notification|is_permission_granted", "main", true, true},
      {"plugin:notification|show", "main", true, false},
      {"plugin:dialog|message", "main", true, true},
      {"plugin:dialog|ask", "main", true, false},
      {"plugin:deep-link|get_current", "main", true, true},
      {"plugin:deep-link|register", "main", true, false},
      {"plugin:event|listen", "editor-a", true, true},
      {"plugin:path|resolve_directory", "main", true, true},
      {"plugin:tray|set_icon", "main", true, true},
      {"plugin:menu|set_as_help_menu_for_nsapp", "main", true, true},
      {"plugin:resources|close", "main", true, true},
      {"plugin:image|from_bytes", "main", true, true},
      {"plugin:app|version", "main", true, true},
      {"plugin:app|app_hide", "main", true, false},
      {"plugin:window|close", "editor", true, false},
      {"core:window|close", "main", true, false},
  };
  for (const auto& c : cases) {
    auto r = authority.check(c.key, c.label, c.local);
    EXPECT_EQ(r.has_value(), c.allowed) << c.key << " from " << c.label;
    if (!r) {
      EXPECT_EQ(r.error().message(), "Command " + c.key + " not allowed by ACL");
    }
  }
}

TEST(CommandPermissions, PatternsMatchStarsAndLiteralsOnly) {
  struct Case {
    std::string pattern, label;
    bool match;
  };
  const Case cases[] = {{"main", "main", true},
                        {"main", "mainx", false},
                        {"main", "", false},
                        {"editor-*", "editor-", true},
                        {"editor-*", "editor-a-b", true},
                        {"editor-*", "editor", false},
                        {"*", "", true},
                        {"a*b*c", "aXbYc", true},
                        {"a*b*c", "aXbY", false},
                        {"e?", "e?", true},
                        {"e?", "ex", false}};
  for (const auto& c : cases)
    EXPECT_EQ(desktop::pattern_matches(c.pattern, c.label), c.match) << c.pattern << " " << c.label;
}

TEST(CommandPermissions, DoubledGrantsBehaveAsOne) {
  auto allowed = desktop::resolve(desktop::manifests(), desktop::capability());
  allowed["plugin:dialog|message"].push_back(allowed["plugin:dialog|message"].front());
  PermissionAuthority authority(allowed);
  EXPECT_TRUE(authority.check("plugin:dialog|message", "main", true));
  EXPECT_FALSE(authority.check("plugin:dialog|message", "other", true));
}

}  // namespace
