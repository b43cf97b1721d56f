#pragma once
// The renderer base: the downloaded runtime the render app runs on. On this platform it holds
// Debian's Node.js, the render program and the ffmpeg and ffprobe the render diagnostics and
// the audio override use; no browser. Exactly one version is pinned; it is installed through
// the verified resource store (local_ai/resources/resource_manager.hpp) into
// "<data>/renderer-runtimes/base/<version>-<first 12 digest digits>" and checked again on use.
//
//   render::RendererBase base(manager, data_dir, *render::pinned_base(rt.environment.renderer_base_url));
//   auto dir = base.ensure("system");          // downloads and installs when needed
//
// Archive layout (relative to the install folder): the pin's `nodeBinary` and `remotionCli`,
// "bin/ffmpeg", "bin/ffprobe" and "renderer-base-manifest.json".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace local_ai::resources {
class ResourceManager;
class ResourceStore;
}  // namespace local_ai::resources

namespace render {

struct BasePin {
  uint32_t schemaVersion = 0;
  std::string id, platform, arch, version, url, sha256;
  uint64_t sizeBytes = 0;
  std::string nodeBinary, remotionCli;
};

// The pin compiled into the program, `base_url` (KESTROVA_RENDERER_BASE_URL as start-up read it)
// replacing its address when given.
std::expected<BasePin, common::Error> pinned_base(const std::optional<std::string>& base_url);
// A pin document checked as the compiled one is; `url_override` (when not blank) replaces the address.
std::expected<BasePin, common::Error> read_base_pin(std::string_view document, std::optional<std::string> url_override);

// A relative path of plain name components; "Unsafe renderer base path: ..." otherwise.
std::expected<std::filesystem::path, common::Error> base_relative(std::string_view text);
// The install folder name: the version made safe, "-", the first 12 digest digits.
std::string install_folder_name(const BasePin& pin);
// The manifest matches the pin and every required file is there (and executable where it must be).
std::expected<void, common::Error> base_files_present(const std::filesystem::path& dir, const BasePin& pin);
// Extracts a renderer base ZIP into `staging`, refusing entries that would leave it.
std::expected<void, common::Error> extract_base_archive(const local_ai::resources::ResourceStore& store,
                                                        const std::filesystem::path& archive,
                                                        const std::filesystem::path& staging);

// Paths of the base's programs.
std::expected<std::filesystem::path, common::Error> resolve_node(const std::filesystem::path& base, const BasePin& pin);
std::expected<std::filesystem::path, common::Error> resolve_compositor_binary(const std::filesystem::path& base,
                                                                              std::string_view tool);
// The render app folder holds what a render needs: "dist/bundle/index.html", the scripts
// "render-local-video-spec.mjs" and "remotion-render.config.mjs", "tsconfig.json" and the executable renderer
// "bin/kestrova-render" they launch.
bool render_app_ready(const std::filesystem::path& dir);

class RendererBase {
 public:
  RendererBase(const local_ai::resources::ResourceManager& manager, std::filesystem::path data_dir, BasePin pin)
      : manager_(manager), data_dir_(std::move(data_dir)), pin_(std::move(pin)) {}

  std::filesystem::path root() const { return data_dir_ / "renderer-runtimes" / "base"; }
  // The verified installed base, none when not installed; never downloads.
  std::expected<std::optional<std::filesystem::path>, common::Error> installed();
  // The installed base, downloaded and installed first when needed.
  std::expected<std::filesystem::path, common::Error> ensure(std::string_view proxy_mode);

 private:
  std::expected<std::optional<std::filesystem::path>, common::Error> installation_path(std::string_view metadata);
  void remember(const std::filesystem::path& dir);

  const local_ai::resources::ResourceManager& manager_;
  std::filesystem::path data_dir_;
  BasePin pin_;
  std::mutex cache_mutex_;
  std::optional<std::filesystem::path> cache_;  // set once, the first value stays
};

}  // namespace render
