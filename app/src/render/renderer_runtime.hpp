#pragma once
// Where this program's renders run: the render app folder and the renderer base.
//
//   auto app = render::resolve_renderer_runtime(manager, data_dir, "none");
//   if (!app) return app.error();      // the renderer is not ready, with the reason
//
// `KESTROVA_RENDERER_ROOT` names one folder that is both the render app and the base (a
// renderer assembled by hand: the render app with the pin's Node.js executable and CLI script
// in it); nothing is downloaded then. Otherwise the render app is "renderer-app" in the
// program's resource folder (the build tree's render app when run from the build) and the base
// is the installed pinned base, downloaded first when needed.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "render/render_execution.hpp"

namespace resource_manager {
class ResourceManager;
}

namespace render {

inline constexpr std::string_view kRendererNotReady =
    "The renderer is not ready. Connect to the network and restart Kestrova to install its renderer base.";
inline constexpr std::string_view kRendererRootIncomplete =
    "KESTROVA_RENDERER_ROOT is not a compatible renderer runtime: The renderer runtime is incomplete";
inline constexpr std::string_view kRendererBaseNotReady =
    "The renderer base is not ready. Connect to the network and try again. Details: ";

// The render app folder the program ships: "renderer-app" in the resource folder, else the
// build tree's "render-app" beside the program's folder; none when neither is ready.
std::optional<std::filesystem::path> shipped_render_app();

// A folder given as `KESTROVA_RENDERER_ROOT`, checked as both render app and base.
std::expected<RenderApp, error::Error> renderer_root_runtime(const std::filesystem::path& root);

std::expected<RenderApp, error::Error> resolve_renderer_runtime(const resource_manager::ResourceManager& manager,
                                                                const std::filesystem::path& data_dir,
                                                                std::string_view proxy_mode);

}  // namespace render
