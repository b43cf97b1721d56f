#include "render/renderer_runtime.hpp"

#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <system_error>

#include "common/files/paths.hpp"
#include "common/text/utf8.hpp"
#include "render/renderer_base.hpp"
#include "state/ffmpeg_locator.hpp"

namespace render {
namespace {

namespace fs = std::filesystem;
using common::Error;

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<fs::path> shipped_render_app(const fs::path& resource_dir) {
  for (const fs::path& dir :
       {resource_dir / "renderer-app", common::files::executable_dir().parent_path() / "render-app"})
    if (render_app_ready(dir)) return dir;
  return std::nullopt;
}

std::optional<fs::path> installed_renderer_base(const local_ai::resources::ResourceManager& manager,
                                                const fs::path& data_dir,
                                                const std::optional<std::string>& base_url) {
  auto pin = pinned_base(base_url);
  if (!pin) return std::nullopt;
  RendererBase base(manager, data_dir, *pin);
  auto dir = base.installed();
  if (!dir) return std::nullopt;
  return *dir;
}

std::optional<fs::path> find_on_search_path(std::string_view name, std::string_view search_path) {
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    // An empty entry is the current folder, which is never searched for a program to run.
    if (std::string_view dir = search_path.substr(start, end - start); !dir.empty() && dir.starts_with('/')) {
      fs::path candidate = fs::path(dir) / std::string(name);
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::expected<RenderApp, Error> renderer_root_runtime(const fs::path& root, std::string_view search_path,
                                                      state::FfmpegLocator& ffmpeg_locator,
                                                      const std::optional<std::string>& base_url) {
  auto pin = pinned_base(base_url);
  if (!pin) return std::unexpected(pin.error());
  // A program of the base: its own copy in the folder, else the system's.
  auto program = [&](const fs::path& own, std::string_view name) -> std::optional<fs::path> {
    if (is_executable_file(own)) return own;
    return find_on_search_path(name, search_path);
  };
  auto node = program(root / pin->nodeBinary, "node");
  auto ffmpeg = ffmpeg_locator.find_ffmpeg_executable();
  auto ffprobe = program(root / "bin" / "ffprobe", "ffprobe");
  if (!render_app_ready(root) || !node || !ffmpeg || !ffprobe) {
    return std::unexpected(Error::failed(std::string(kRendererRootIncomplete)));
  }
  return RenderApp{.app_dir = root, .base_dir = root, .node = *node, .ffmpeg = *ffmpeg, .ffprobe = *ffprobe};
}

std::expected<RenderApp, Error> resolve_renderer_runtime(const local_ai::resources::ResourceManager& manager,
                                                         const fs::path& data_dir, const fs::path& resource_dir,
                                                         std::string_view proxy_mode,
                                                         const common::Environment& environment,
                                                         state::FfmpegLocator& ffmpeg) {
  std::optional<std::string> root;
  if (const auto& value = environment.renderer_root; value && common::text::is_valid_utf8(*value)) root = value;
  return resolve_renderer_runtime(manager, data_dir, resource_dir, proxy_mode, root,
                                  environment.search_path.value_or(""), ffmpeg, environment.renderer_base_url);
}

std::expected<RenderApp, Error> system_base_runtime(const fs::path& app_dir, std::string_view search_path,
                                                    state::FfmpegLocator& ffmpeg) {
  struct Tool {
    std::string_view name;
    std::string_view package;
  };
  constexpr Tool kTools[] = {{"node", "nodejs"}, {"ffmpeg", "ffmpeg"}, {"ffprobe", "ffmpeg"}};
  std::optional<fs::path> found[std::size(kTools)];
  for (size_t i = 0; i < std::size(kTools); ++i) {
    // The ffmpeg is the program's one choice, shared with its other media steps.
    found[i] =
        kTools[i].name == "ffmpeg" ? ffmpeg.find_ffmpeg_executable() : find_on_search_path(kTools[i].name, search_path);
    if (!found[i]) {
      return std::unexpected(Error::failed(std::string(kRendererToolMissing) + std::string(kTools[i].name) +
                                           " (install the package " + std::string(kTools[i].package) +
                                           "; searched PATH " + std::string(search_path) + ")"));
    }
  }
  return RenderApp{.app_dir = app_dir, .base_dir = app_dir, .node = *found[0], .ffmpeg = *found[1], .ffprobe = *found[2]};
}

std::expected<RenderApp, Error> resolve_renderer_runtime(const local_ai::resources::ResourceManager& manager,
                                                         const fs::path& data_dir, const fs::path& resource_dir,
                                                         std::string_view proxy_mode,
                                                         const std::optional<std::string>& root,
                                                         std::string_view search_path, state::FfmpegLocator& ffmpeg,
                                                         const std::optional<std::string>& base_url) {
  if (root) return renderer_root_runtime(fs::path(*root), search_path, ffmpeg, base_url);
  auto app_dir = shipped_render_app(resource_dir);
  if (!app_dir) return std::unexpected(Error::failed(std::string(kRendererNotReady)));
  return system_base_runtime(*app_dir, search_path, ffmpeg);
}

}  // namespace render
