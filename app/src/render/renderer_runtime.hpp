#pragma once
// Where this program's renders run: the render app folder and the renderer base.
//
//   auto app = render::resolve_renderer_runtime(manager, data_dir, rt.app_paths.resource, "none", rt.environment,
//                                               rt.ffmpeg);
//   if (!app) return app.error();      // the renderer is not ready, with the reason
//
// `KESTROVA_RENDERER_ROOT` names one folder that is both the render app and the base; nothing
// is downloaded then. It is complete when it holds the render app's files (renderer_base.hpp,
// `render_app_ready`, which includes the native renderer bin/kestrova-render) and a Node.js:
// its own "bin/node" (the pin's), else the `node` found on PATH (Debian's), an ffprobe
// ("bin/ffprobe", else PATH) and the ffmpeg the program's ffmpeg locator finds (beside the
// program, else the folder's "bin/ffmpeg", else PATH) for the render's media checks.
// The build's <build>/render-app is such a folder as it stands. Otherwise the render app is the
// one the program ships, "renderer-app" in the program's resource folder (an installed folder's
// share/kestrova/renderer-app; the build tree's render app when run from the build), and the
// renderer base is the system's: the `node` and `ffprobe` found on PATH (Debian's nodejs and
// ffmpeg packages) and the ffmpeg the program's ffmpeg locator finds (beside the program, else
// PATH's). A missing one is named in the error.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/environment.hpp"
#include "common/error.hpp"
#include "render/render_execution.hpp"

namespace local_ai::resources {
class ResourceManager;
}
namespace state {
class FfmpegLocator;
}

namespace render {

inline constexpr std::string_view kRendererNotReady =
    "The renderer is not ready. Connect to the network and restart Kestrova to install its renderer base.";
inline constexpr std::string_view kRendererRootIncomplete =
    "KESTROVA_RENDERER_ROOT is not a compatible renderer runtime: The renderer runtime is incomplete";
inline constexpr std::string_view kRendererToolMissing = "The renderer needs the system's ";

// The render app folder the program ships: "renderer-app" in the resource folder
// `resource_dir`, else the build tree's "render-app" beside the program's folder; none when
// neither is ready.
std::optional<std::filesystem::path> shipped_render_app(const std::filesystem::path& resource_dir);

// The verified installed renderer base, none when there is none or it cannot be read; never
// downloads (what the ffmpeg locator asks). `base_url` replaces the pin's address (see pinned_base).
std::optional<std::filesystem::path> installed_renderer_base(const local_ai::resources::ResourceManager& manager,
                                                             const std::filesystem::path& data_dir,
                                                             const std::optional<std::string>& base_url);

// The first executable regular file `name` in the folders of `search_path` (a PATH value).
std::optional<std::filesystem::path> find_on_search_path(std::string_view name, std::string_view search_path);

// A folder given as `KESTROVA_RENDERER_ROOT`, checked as both render app and base; `search_path`
// is where a Node.js and an ffprobe are looked for when the folder has none of its own; the
// ffmpeg is the one `ffmpeg` finds; `base_url` replaces the pin's address (see pinned_base).
std::expected<RenderApp, common::Error> renderer_root_runtime(
    const std::filesystem::path& root, std::string_view search_path, state::FfmpegLocator& ffmpeg,
    const std::optional<std::string>& base_url = std::nullopt);

// The shipped render app `app_dir` with the system's node and ffprobe from `search_path` and the
// ffmpeg `ffmpeg` finds.
std::expected<RenderApp, common::Error> system_base_runtime(const std::filesystem::path& app_dir,
                                                            std::string_view search_path, state::FfmpegLocator& ffmpeg);

// `root` is the value of `KESTROVA_RENDERER_ROOT` when set (the first overload takes it, PATH and
// the base address from the environment start-up read); `resource_dir` is the program's resource
// folder (AppPaths::resource), where the shipped render app is looked for.
std::expected<RenderApp, common::Error> resolve_renderer_runtime(const local_ai::resources::ResourceManager& manager,
                                                                 const std::filesystem::path& data_dir,
                                                                 const std::filesystem::path& resource_dir,
                                                                 std::string_view proxy_mode,
                                                                 const common::Environment& environment,
                                                                 state::FfmpegLocator& ffmpeg);
std::expected<RenderApp, common::Error> resolve_renderer_runtime(
    const local_ai::resources::ResourceManager& manager, const std::filesystem::path& data_dir,
    const std::filesystem::path& resource_dir, std::string_view proxy_mode, const std::optional<std::string>& root,
    std::string_view search_path, state::FfmpegLocator& ffmpeg,
    const std::optional<std::string>& base_url = std::nullopt);

}  // namespace render
