#include "render/renderer_runtime.hpp"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "render/renderer_base.hpp"
#include "testing/resource_fixture.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kBuildRenderApp = KESTROVA_RENDER_APP_DIR;

// A copy of the build's render app, changed by `edit`.
fs::path render_app_copy(const fs::path& dir, const std::function<void(const fs::path&)>& edit) {
  fs::copy(kBuildRenderApp, dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  if (edit) edit(dir);
  return dir;
}

TEST(RendererRoot, AFolderThatIsBothRenderAppAndBaseIsUsedAsItStandsAndNothingIsDownloaded) {
  testing_support::ResourceFixture f;
  const std::string system_path = "/usr/local/bin:/usr/bin:/bin";
  auto system_node = render::find_on_search_path("node", system_path);
  ASSERT_TRUE(system_node) << "these tests need Debian's node";
  const fs::path dot = f.tmp.path / "dot";
  fs::create_directories(dot);
  fs::create_symlink(*system_node, dot / "node");

  struct Case {
    std::string name;
    std::function<fs::path(const fs::path&)> folder;  // made in the given scratch folder
    std::string search_path;
    std::optional<fs::path> node;  // none: refused as incomplete
  };
  auto copy = [](std::function<void(const fs::path&)> edit) {
    return [edit](const fs::path& scratch) { return render_app_copy(scratch / "renderer", edit); };
  };
  const std::vector<Case> cases = {
      {"the build's render app, node from PATH", [](const fs::path&) { return kBuildRenderApp; }, system_path,
       *system_node},
      {"its own bin/node wins over PATH",
       copy([&](const fs::path& d) { fs::create_symlink(*system_node, d / "bin" / "node"); }), "",
       fs::path("bin/node")},
      {"no node anywhere", copy(nullptr), "", std::nullopt},
      {"a relative PATH entry is not searched", copy(nullptr), ".:" + dot.string().substr(1), std::nullopt},
      {"no tsconfig.json", copy([](const fs::path& d) { fs::remove(d / "tsconfig.json"); }), system_path, std::nullopt},
      {"no page bundle", copy([](const fs::path& d) { fs::remove_all(d / "dist"); }), system_path, std::nullopt},
      {"no renderer", copy([](const fs::path& d) { fs::remove(d / "bin" / "kestrova-render"); }), system_path,
       std::nullopt},
      {"a renderer without execute bits",
       copy([](const fs::path& d) { ::chmod((d / "bin" / "kestrova-render").c_str(), 0644); }), system_path,
       std::nullopt},
      {"a folder that does not exist", [](const fs::path& s) { return s / "missing"; }, system_path, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path scratch = f.tmp.path / ("case-" + std::to_string(&c - cases.data()));
    fs::create_directories(scratch);
    const fs::path root = c.folder(scratch);
    auto app = render::resolve_renderer_runtime(f.manager, f.tmp.path, "none", root.string(), c.search_path);
    if (!c.node) {
      ASSERT_FALSE(app);
      EXPECT_EQ(app.error().message(),
                "KESTROVA_RENDERER_ROOT is not a compatible renderer runtime: The renderer runtime is incomplete");
      continue;
    }
    ASSERT_TRUE(app) << app.error().message();
    EXPECT_EQ(app->app_dir, root);
    EXPECT_EQ(app->base_dir, root);
    EXPECT_EQ(app->node, c.node->is_absolute() ? *c.node : root / *c.node);
    EXPECT_FALSE(app->browser);
  }
  // Nothing was registered, downloaded or installed.
  auto pin = render::pinned_base();
  ASSERT_TRUE(pin);
  EXPECT_FALSE(fs::exists(f.tmp.path / "renderer-runtimes"));
  EXPECT_FALSE(fs::exists(f.resource_dir(pin->id)));
  auto installed = f.manager.installed(pin->id);
  ASSERT_TRUE(installed);
  EXPECT_FALSE(*installed);
}

}  // namespace
