#include "state/ffmpeg_locator.hpp"

#include "common/files/quiet_files.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace state {

namespace fs = std::filesystem;

namespace {

using common::files::is_file;

std::optional<fs::path> first_regular(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates)
    if (is_file(c)) return c;
  return std::nullopt;
}

// The search path's "ffmpeg" that can be run; relative entries are never searched.
std::optional<fs::path> on_search_path(std::string_view search_path) {
  size_t start = 0;
  while (start <= search_path.size() && !search_path.empty()) {
    size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    if (std::string_view dir = search_path.substr(start, end - start); dir.starts_with('/')) {
      const fs::path candidate = fs::path(dir) / "ffmpeg";
      if (is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

FfmpegPlaces program_ffmpeg_places(const common::Environment& environment) {
  FfmpegPlaces places;
  std::error_code ec;
  if (auto exe = fs::read_symlink("/proc/self/exe", ec); !ec && exe.has_parent_path()) {
    places.executable_dir = exe.parent_path();
  }
  if (const auto& root = environment.renderer_root; root && root->starts_with('/')) {
    places.renderer_base = [base = fs::path(*root)]() -> std::optional<fs::path> { return base; };
  }
  if (environment.search_path) places.search_path = *environment.search_path;
  return places;
}

std::vector<fs::path> bundle_ffmpeg_candidates(const fs::path& executable_dir) {
  const fs::path tail = fs::path("ffmpeg") / "bin" / "ffmpeg";
  std::vector<fs::path> out{executable_dir / tail, executable_dir / "resources" / tail,
                            executable_dir / "Resources" / tail};
  if (executable_dir.has_parent_path() && executable_dir.parent_path() != executable_dir) {
    out.push_back(executable_dir.parent_path() / "Resources" / tail);
    out.push_back(executable_dir.parent_path() / "resources" / tail);
  }
  return out;
}

std::vector<fs::path> renderer_base_ffmpeg_candidates(const fs::path& base) {
  const fs::path packages = base / "node_modules" / "@remotion";
  return {packages / "compositor-linux-x64-gnu" / "ffmpeg", packages / "compositor-win32-x64-msvc" / "ffmpeg",
          packages / "compositor-darwin-arm64" / "ffmpeg", base / "bin" / "ffmpeg"};
}

namespace {

std::optional<fs::path> search(const FfmpegPlaces& places) {
  if (places.executable_dir) {
    if (auto hit = first_regular(bundle_ffmpeg_candidates(*places.executable_dir))) return hit;
  }
  if (places.renderer_base) {
    if (auto base = places.renderer_base()) {
      if (auto hit = first_regular(renderer_base_ffmpeg_candidates(*base))) return hit;
    }
  }
  return on_search_path(places.search_path);
}

}  // namespace

std::optional<fs::path> FfmpegLocator::find_ffmpeg_executable() {
  {
    std::lock_guard lock(mu_);
    if (remembered_ && is_file(*remembered_)) return remembered_;
  }
  // The search runs unlocked: concurrent first calls may both search, the first result stays.
  FfmpegPlaces places;
  {
    std::lock_guard lock(mu_);
    places = places_;
  }
  auto found = search(places);
  if (found) {
    std::lock_guard lock(mu_);
    if (!remembered_) remembered_ = found;
  }
  return found;
}

void FfmpegLocator::set_renderer_base(std::function<std::optional<fs::path>()> renderer_base) {
  std::lock_guard lock(mu_);
  places_.renderer_base = std::move(renderer_base);
}

std::optional<fs::path> FfmpegLocator::remembered() const {
  std::lock_guard lock(mu_);
  return remembered_;
}

}  // namespace state
