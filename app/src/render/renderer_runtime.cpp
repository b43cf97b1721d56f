#include "render/renderer_runtime.hpp"

#include <cstdlib>
#include <system_error>

#include "common/paths.hpp"
#include "common/utf8.hpp"
#include "render/renderer_base.hpp"

namespace render {
namespace {

namespace fs = std::filesystem;
using error::Error;

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::optional<fs::path> shipped_render_app() {
  for (const fs::path& dir :
       {paths::resource_dir() / "renderer-app", paths::executable_dir().parent_path() / "render-app"})
    if (render_app_ready(dir)) return dir;
  return std::nullopt;
}

std::expected<RenderApp, Error> renderer_root_runtime(const fs::path& root) {
  auto pin = pinned_base();
  if (!pin) return std::unexpected(pin.error());
  auto incomplete = [] { return std::unexpected(Error::failed(std::string(kRendererRootIncomplete))); };
  if (!render_app_ready(root) || !is_file(root / pin->remotionCli)) return incomplete();
  auto node = resolve_node(root, *pin);
  if (!node) return incomplete();
  return RenderApp{.app_dir = root, .base_dir = root, .node = *node};
}

std::expected<RenderApp, Error> resolve_renderer_runtime(const resource_manager::ResourceManager& manager,
                                                         const fs::path& data_dir, std::string_view proxy_mode) {
  if (const char* root = std::getenv("KESTROVA_RENDERER_ROOT"); root && utf8::is_valid(root))
    return renderer_root_runtime(fs::path(root));
  auto app_dir = shipped_render_app();
  if (!app_dir) return std::unexpected(Error::failed(std::string(kRendererNotReady)));
  auto pin = pinned_base();
  if (!pin) return std::unexpected(Error::failed(std::string(kRendererBaseNotReady) + pin.error().message()));
  RendererBase base(manager, data_dir, *pin);
  auto base_dir = base.ensure(proxy_mode);
  if (!base_dir) return std::unexpected(Error::failed(std::string(kRendererBaseNotReady) + base_dir.error().message()));
  auto node = resolve_node(*base_dir, *pin);
  if (!node) return std::unexpected(node.error());
  return RenderApp{.app_dir = *app_dir, .base_dir = *base_dir, .node = *node};
}

}  // namespace render
