// The page's own list of the commands it calls (frontend/src/commands.json, which its bridge
// enforces): each is permitted to the window "main" and to editor windows, and answered, by the
// command table for application commands and by the framework for "plugin:" keys (and not with
// a "not available" text).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop/command_permissions.hpp"
#include "desktop/framework/framework_commands.hpp"
#include "render/clip_render_queue.hpp"
#include "render/clip_renders.hpp"
#include "render/promo_render_store.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_runner.hpp"
#include "shell/commands/ui_command_table.hpp"
#include "url_import/url_import.hpp"
#include "state/publishing_store.hpp"
#include "state/task_store.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/runtime_env.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json page_commands() {
  std::ifstream in(fs::path(KESTROVA_TEST_SOURCE_DIR) / "frontend" / "src" / "commands.json");
  if (!in) return nullptr;
  return json::parse(in, nullptr, false);
}

TEST(PageCommands, EveryCommandThePagesCallIsPermittedAndAnswered) {
  const json page = page_commands();
  ASSERT_TRUE(page.is_object() && page["app"].is_array() && page["framework"].is_array())
      << "frontend/src/commands.json is missing or malformed";
  ASSERT_FALSE(page["app"].empty());

  testing_support::ScratchDataHome home;
  auto credentials = std::make_shared<testing_support::MemoryCredentialStore>();
  auto store = state::TaskStore::open(home.data_dir() / "state.json", {credentials, {}});
  auto publishing = state::PublishingStore::create(home.data_dir() / "publishing-state.json", credentials);
  auto rt = std::make_shared<runtime::Runtime>(home.paths());
  // The render commands are in the table once the program has its render queue.
  render::ClipRenderHost host;
  host.rt = rt;
  host.store = store;
  host.queue = std::make_shared<render::ClipRenderQueue>(home.data_dir() / "clip-render-queue.json", rt->pause);
  host.activity = std::make_shared<render::RenderActivity>();
  shell::commands::Dispatcher table{std::make_shared<common::threads::Executor>()};
  shell::commands::register_command_table(table, {.store = store,
                                                  .publishing = publishing,
                                                  .runtime = std::make_shared<runtime::TaskRuntime>(),
                                                  .rt = rt,
                                                  .clip_renders = render::ClipRenders::create(std::move(host)),
                                                  .promos = std::make_shared<render::RodaVezezuRenderStore>(
                                                      home.data_dir() / "roda-vezezu-render-state.json", rt->pause),
                                                  .imports = std::make_shared<url_import::ImportServices>(rt, store)});

  const desktop::PermissionAuthority authority;
  auto permitted = [&](const std::string& key) {
    for (const char* window : {"main", "editor-clip-1"})
      EXPECT_TRUE(authority.check(key, window, true).has_value()) << key << " from " << window;
  };
  for (const auto& name : page["app"]) {
    permitted(name);
    EXPECT_TRUE(table.handles(name.get<std::string>())) << name << " has no handler in the command table";
  }
  const auto& framework = desktop::framework::keys();
  const auto& unavailable = desktop::framework::unavailable_keys();
  for (const auto& key : page["framework"]) {
    permitted(key);
    EXPECT_NE(std::find(framework.begin(), framework.end(), key), framework.end()) << key << " is not answered";
    EXPECT_EQ(std::find(unavailable.begin(), unavailable.end(), key), unavailable.end()) << key << " is unavailable";
  }
}

}  // namespace
