/*
 * Runs renderer-runtime resolution against real folders, symlinks and system tools, ending with
 * one real render. The first three tests are tables: a case builds a folder tree and a search
 * path, hands both to an ffmpeg locator and to the resolver, then checks either the refusal text
 * or the exact paths chosen. The tool files placed in those trees are symlinks to the system's
 * programs, so no fake tools are needed, but node, ffmpeg and ffprobe must be installed. Scratch
 * data lives under the fixture's temporary folder, with one numbered subfolder per case so that
 * cases cannot see each other's files.
 */
#include "render/renderer_runtime.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "media/kestrova_ffi.hpp"
#include "render/renderer_base.hpp"
#include "state/ffmpeg_locator.hpp"
#include "testing/resource_fixture.hpp"
#include "testing/runtime_env.hpp"

namespace {

namespace fs = std::filesystem;

// Set by the build as a macro. Cases that need another layout change a copy, because the same tree
// serves the other cases and tests as well.
const fs::path kBuildRenderApp = KESTROVA_RENDER_APP_DIR;

// The ffmpeg locator a renderer root is resolved with: the root as its renderer base, nothing
// beside the program unless given.
state::FfmpegLocator root_locator(const fs::path& root, std::string_view search_path,
                                  std::optional<fs::path> program_dir = std::nullopt) {
  // The search path is copied into a string, and `root` is captured by value, so the locator does
  // not depend on the caller's arguments staying alive.
  return state::FfmpegLocator({.executable_dir = std::move(program_dir),
                               .renderer_base = [root]() -> std::optional<fs::path> { return root; },
                               .search_path = std::string(search_path)});
}

// A copy of the build's render app, changed by `edit`.
fs::path render_app_copy(const fs::path& dir, const std::function<void(const fs::path&)>& edit) {
  // Links inside the tree are copied as links. The target must not hold the same files already,
  // since the copy has no overwrite option and would throw.
  fs::copy(kBuildRenderApp, dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  if (edit) edit(dir);
  return dir;
}

// Passes each folder as the explicit renderer root. Refused cases check only the error; accepted
// ones check that the paths point into the given root or at the system's tools. The checks after
// the loop cover all cases together, as they share one resource manager.
TEST(RendererRoot, AFolderThatIsBothRenderAppAndBaseIsUsedAsItStandsAndNothingIsDownloaded) {
  testing_support::ResourceFixture f;
  const std::string system_path = "/usr/local/bin:/usr/bin:/bin";
  auto system_node = render::find_on_search_path("node", system_path);
  ASSERT_TRUE(system_node) << "these tests need Debian's node";
  // Feeds the relative PATH case: dropping the first character of the absolute path makes it
  // relative, so "/tmp/x/dot" becomes the entry "tmp/x/dot".
  const fs::path dot = f.tmp.path / "dot";
  fs::create_directories(dot);
  fs::create_symlink(*system_node, dot / "node");

  struct Case {
    std::string name;
    std::function<fs::path(const fs::path&)> folder;  // made in the given scratch folder
    std::string search_path;
    std::optional<fs::path> node;  // none: refused as incomplete
  };
  // Gives back a function instead of a folder, so the copy is made when the loop reaches the case
  // and its scratch folder exists. `edit` is captured by value because the parameter is gone by
  // then.
  auto copy = [](std::function<void(const fs::path&)> edit) {
    return [edit](const fs::path& scratch) { return render_app_copy(scratch / "renderer", edit); };
  };
  const std::vector<Case> cases = {
      {"the build's render app, node from PATH", [](const fs::path&) { return kBuildRenderApp; }, system_path,
       *system_node},
      {"its own bin/node, ffmpeg and ffprobe without PATH", copy([&](const fs::path& d) {
         // create_symlink throws when the name is taken, so this relies on the build's app having
         // a bin folder without these three tools.
         for (const char* tool : {"node", "ffmpeg", "ffprobe"})
           fs::create_symlink(*render::find_on_search_path(tool, system_path), d / "bin" / tool);
       }),
       "", fs::path("bin/node")},
      {"node of its own, but no ffprobe anywhere", copy([&](const fs::path& d) {
         // Two of the three tools are present, which leaves ffprobe as the one reason for the
         // refusal.
         for (const char* tool : {"node", "ffmpeg"})
           fs::create_symlink(*render::find_on_search_path(tool, system_path), d / "bin" / tool);
       }),
       "", std::nullopt},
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
    // The pointer difference is the case's index, so the third case works in "case-2". This holds
    // only while `c` is a reference into `cases`; a copy would have an unrelated address.
    const fs::path scratch = f.tmp.path / ("case-" + std::to_string(&c - cases.data()));
    fs::create_directories(scratch);
    const fs::path root = c.folder(scratch);
    auto ffmpeg = root_locator(root, c.search_path);
    // The locator and the resolver get the same search path, so a tool found by one is within
    // reach of the other.
    auto app = render::resolve_renderer_runtime(f.manager, f.tmp.path, f.tmp.path, "none", root.string(), c.search_path,
                                                ffmpeg);
    if (!c.node) {
      ASSERT_FALSE(app);
      // One text covers every refusal in the table, whether a tool, a file, the execute bits or
      // the whole folder is missing.
      EXPECT_EQ(app.error().message(),
                "KESTROVA_RENDERER_ROOT is not a compatible renderer runtime: The renderer runtime is incomplete");
      continue;
    }
    ASSERT_TRUE(app) << app.error().message();
    EXPECT_EQ(app->app_dir, root);
    EXPECT_EQ(app->base_dir, root);
    // A relative expectation is taken from the root: "bin/node" means the copy's own node, while
    // the system's absolute path is compared as it is.
    EXPECT_EQ(app->node, c.node->is_absolute() ? *c.node : root / *c.node);
    // Only the file names are compared, because the folder differs between the accepted cases. The
    // order of places is checked in the next test.
    EXPECT_TRUE(app->ffmpeg && app->ffmpeg->filename() == "ffmpeg");
    EXPECT_TRUE(app->ffprobe && app->ffprobe->filename() == "ffprobe");
  }
  // Nothing was registered, downloaded or installed.
  auto pin = render::pinned_base(std::nullopt);
  ASSERT_TRUE(pin);
  EXPECT_FALSE(fs::exists(f.tmp.path / "renderer-runtimes"));
  EXPECT_FALSE(fs::exists(f.resource_dir(pin->id)));
  // The result wraps a bool, so asserting `installed` shows only that the query worked; the answer
  // itself is read through `*installed`.
  auto installed = f.manager.installed(pin->id);
  ASSERT_TRUE(installed);
  EXPECT_FALSE(*installed);
}

// Calls renderer_root_runtime directly, so a refusal carries the bare text without the
// KESTROVA_RENDERER_ROOT prefix. Going down the table, the preferred place is taken away each time
// until no ffmpeg is left.
TEST(RendererRoot, ItsFfmpegIsTheOneTheLocatorFindsBesideTheProgramThenInTheFolderThenOnPath) {
  testing_support::ResourceFixture f;
  const std::string system_path = "/usr/local/bin:/usr/bin:/bin";
  const auto system_ffmpeg = render::find_on_search_path("ffmpeg", system_path);
  ASSERT_TRUE(system_ffmpeg) << "these tests need Debian's ffmpeg";
  struct Case {
    std::string name;
    bool beside_program, in_folder;
    std::string search_path;
    std::optional<fs::path> expected;  // relative: to the case's scratch folder; none: incomplete
  };
  const std::vector<Case> cases = {
      {"beside the program before the folder's", true, true, system_path, fs::path("program/ffmpeg/bin/ffmpeg")},
      {"the folder's bin/ffmpeg before PATH", false, true, system_path, fs::path("renderer/bin/ffmpeg")},
      {"the system's on PATH", false, false, system_path, *system_ffmpeg},
      {"none anywhere", false, false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path scratch = f.tmp.path / ("case-" + std::to_string(&c - cases.data()));
    fs::create_directories(scratch);
    const fs::path root = render_app_copy(scratch / "renderer", [&](const fs::path& d) {
      // node and ffprobe are in the folder in every case, so the outcome depends on ffmpeg alone,
      // even with an empty search path.
      for (const char* tool : {"node", "ffprobe"})
        fs::create_symlink(*render::find_on_search_path(tool, system_path), d / "bin" / tool);
      if (c.in_folder) fs::create_symlink(*system_ffmpeg, d / "bin" / "ffmpeg");
    });
    if (c.beside_program) {
      fs::create_directories(scratch / "program" / "ffmpeg" / "bin");
      fs::create_symlink(*system_ffmpeg, scratch / "program" / "ffmpeg" / "bin" / "ffmpeg");
    }
    // The program folder is named in all cases but created only for the first, so the locator also
    // has to pass over a folder that does not exist.
    auto ffmpeg = root_locator(root, c.search_path, scratch / "program");
    auto app = render::renderer_root_runtime(root, c.search_path, ffmpeg);
    if (!c.expected) {
      ASSERT_FALSE(app);
      EXPECT_EQ(app.error().message(), render::kRendererRootIncomplete);
      continue;
    }
    ASSERT_TRUE(app) << app.error().message();
    ASSERT_TRUE(app->ffmpeg);
    // All the links lead to the same system ffmpeg, so the paths must be compared unresolved to
    // tell which place won. In the first case that is "case-0/program/ffmpeg/bin/ffmpeg" under the
    // temporary folder.
    EXPECT_EQ(*app->ffmpeg, c.expected->is_absolute() ? *c.expected : scratch / *c.expected);
    EXPECT_EQ(ffmpeg.remembered(), app->ffmpeg) << "the render and the other media steps share the one found";
  }
}

// First checks system_base_runtime tool by tool, then resolve_renderer_runtime without a renderer
// root, where the app comes from the resource folder.
TEST(SystemRendererBase, TheShippedRenderAppRunsOnTheSystemsToolsAndAMissingOneIsNamed) {
  testing_support::ResourceFixture f;
  const std::string system_path = "/usr/local/bin:/usr/bin:/bin";
  // A PATH folder holding only some of the tools.
  auto only = [&](std::string name, std::vector<std::string> tools) {
    // Each call needs a name of its own: a second call with the same name would meet the existing
    // links and throw.
    const fs::path dir = f.tmp.path / name;
    fs::create_directories(dir);
    for (const auto& tool : tools) {
      auto found = render::find_on_search_path(tool, system_path);
      // ASSERT macros return without a value and cannot be used in a lambda that returns a string,
      // so the failure is recorded and the folder is made without the tool.
      if (!found) ADD_FAILURE() << "these tests need Debian's " << tool;
      else fs::create_symlink(*found, dir / tool);
    }
    return dir.string();
  };
  struct Case {
    std::string name;
    std::string search_path;
    // The start of the message after the kRendererToolMissing prefix. The rest is left open, hence
    // the trailing semicolon in the table. With an empty PATH all three are missing and node is
    // the one named first.
    std::string missing;  // empty: complete
    bool beside_program = false;  // an ffmpeg in the program's folder, which the locator takes first
  };
  const std::vector<Case> cases = {
      {"all three on PATH", system_path, ""},
      {"no node", only("no-node", {"ffmpeg", "ffprobe"}), "node (install the package nodejs;"},
      {"no ffmpeg", only("no-ffmpeg", {"node", "ffprobe"}), "ffmpeg (install the package ffmpeg;"},
      {"no ffprobe", only("no-ffprobe", {"node", "ffmpeg"}), "ffprobe (install the package ffmpeg;"},
      {"an empty PATH", "", "node (install the package nodejs;"},
      {"an ffmpeg beside the program before PATH's", system_path, "", true},
      {"an ffmpeg beside the program, none on PATH", only("beside-no-ffmpeg", {"node", "ffprobe"}), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = f.tmp.path / ("program-" + std::to_string(&c - cases.data()));
    const fs::path beside = program / "ffmpeg" / "bin" / "ffmpeg";
    if (c.beside_program) {
      fs::create_directories(beside.parent_path());
      fs::create_symlink(*render::find_on_search_path("ffmpeg", system_path), beside);
    }
    // No renderer base is set, so an ffmpeg can come only from the program's folder or PATH.
    state::FfmpegLocator ffmpeg({.executable_dir = program, .search_path = c.search_path});
    auto app = render::system_base_runtime(kBuildRenderApp, c.search_path, ffmpeg);
    if (!c.missing.empty()) {
      ASSERT_FALSE(app);
      EXPECT_TRUE(app.error().message().starts_with(std::string(render::kRendererToolMissing) + c.missing))
          << app.error().message();
      continue;
    }
    ASSERT_TRUE(app) << app.error().message();
    EXPECT_EQ(app->app_dir, kBuildRenderApp);
    EXPECT_EQ(app->node, *render::find_on_search_path("node", c.search_path));
    // Complete cases without a program copy all search `system_path`, so looking there gives the
    // expected file.
    EXPECT_EQ(app->ffmpeg, c.beside_program ? beside : render::find_on_search_path("ffmpeg", system_path));
    // ffprobe comes from PATH even when ffmpeg was taken from beside the program; the two need not
    // share a folder.
    EXPECT_EQ(app->ffprobe, render::find_on_search_path("ffprobe", c.search_path));
    EXPECT_EQ(ffmpeg.remembered(), app->ffmpeg) << "the render and the other media steps share the one found";
  }
  // Without a renderer root the program takes the render app it ships (the build's, here) and
  // downloads nothing.
  auto ffmpeg = root_locator(kBuildRenderApp, system_path);
  const fs::path resources = testing_support::environment_folders().resource;
  // The nullopt stands where the other tests pass the renderer root, and selects the shipped app.
  auto app =
      render::resolve_renderer_runtime(f.manager, f.tmp.path, resources, "none", std::nullopt, system_path, ffmpeg);
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_TRUE(render::render_app_ready(app->app_dir));
  EXPECT_FALSE(fs::exists(f.tmp.path / "renderer-runtimes"));
  // A resource folder that holds a render app: that one is taken.
  const fs::path given = f.tmp.path / "resources";
  fs::create_directories(given);
  fs::create_symlink(kBuildRenderApp, given / "renderer-app");
  auto shipped =
      render::resolve_renderer_runtime(f.manager, f.tmp.path, given, "none", std::nullopt, system_path, ffmpeg);
  ASSERT_TRUE(shipped) << shipped.error().message();
  // The app folder is the link as given, not the build folder it leads to.
  EXPECT_EQ(shipped->app_dir, given / "renderer-app");
  EXPECT_EQ(render::shipped_render_app(given), given / "renderer-app");
}

// Goes the whole way from resolving the runtime to probing the finished file. It needs a system
// ffmpeg with libx264, AAC and the lavfi test sources.
TEST(RendererRoot, TheBuildsRenderAppRendersAVideoSpecAsTheRoot) {
  testing_support::ResourceFixture f;
  auto ffmpeg = root_locator(kBuildRenderApp, "/usr/local/bin:/usr/bin:/bin");
  auto app = render::resolve_renderer_runtime(f.manager, f.tmp.path, f.tmp.path, "none", kBuildRenderApp.string(),
                                              "/usr/local/bin:/usr/bin:/bin", ffmpeg);
  ASSERT_TRUE(app) << app.error().message();
  const fs::path source = f.tmp.path / "source.mp4", spec = f.tmp.path / "spec.json", out = f.tmp.path / "out.mp4";
  // Makes two seconds of 320x180 test picture with a tone. The command runs through the shell, so
  // the path is in single quotes.
  const std::string make =
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x180:rate=30:duration=2 -f lavfi -i "
      "sine=frequency=440:sample_rate=48000:duration=2 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest '" +
      source.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // The segment takes 500 to 1500 ms and asks for 1000 ms, so the speed stays the same and one of
  // the two seconds is used. The stream is a temporary that closes at the end of the statement, so
  // the file is complete before the render reads it.
  std::ofstream(spec) << R"({"format":"9:16","outputResolution":{"width":180,"height":320},
    "segments":[{"sourceMediaId":"main","sourceStartMs":500,"sourceEndMs":1500,"targetDurationMs":1000}]})";
  render::RenderActivity activity;
  std::optional<std::string> report;
  auto done = render::render_video_spec_files(f.rt, activity, *app, spec, source, out, report);
  ASSERT_TRUE(done) << done.error().message();
  auto info = media::probe_media(out);
  ASSERT_TRUE(info) << info.error();
  // The source is 320 wide and 180 high, so the swapped numbers show that the spec's size was
  // applied.
  EXPECT_EQ(info->width, 180);
  EXPECT_EQ(info->height, 320);
  // Accepts 0.85 to 1.15 s, which rules out the full two seconds of the source.
  EXPECT_NEAR(info->duration_sec, 1.0, 0.15);
  ASSERT_TRUE(report);
  // Matches the raw text, so the report must be written without spaces around the colon.
  EXPECT_NE(report->find("\"encoder\":\"libx264\""), std::string::npos) << *report;
}

}  // namespace
