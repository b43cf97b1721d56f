#pragma once
// The one place that decides which `ffmpeg` program the media steps outside the media core run
// (the project build's picture probe, the import's conversions, the renderer and its
// diagnostics).
//
//   state::FfmpegLocator ffmpeg(state::program_ffmpeg_places(rt.environment));
//   if (auto program = ffmpeg.find_ffmpeg_executable()) run(*program, args);
//   else skip_or_report();                 // the locator itself reports nothing
//
// Candidates, the first regular file wins (links followed, the execute bit not tested):
//   1. beside the program (the installed folder): "ffmpeg/bin/ffmpeg", "resources/ffmpeg/bin/
//      ffmpeg", "Resources/ffmpeg/bin/ffmpeg" in its folder, then "Resources/…" and
//      "resources/…" in that folder's parent;
//   2. the installed renderer base, never installed or downloaded for this: its compositor
//      packages' ffmpeg (Linux, then the two other platforms' names), then its "bin/ffmpeg"
//      (the layout of a renderer folder given as KESTROVA_RENDERER_ROOT);
//   3. the system's ffmpeg on the search path (Debian's, on Linux). The system's renderer base
//      takes its ffmpeg from this locator too, so the media steps run the program the render does.
// The first path found is remembered for the life of the locator and answered at the cost of
// one file-status query while it exists; when it disappears every call searches again (and a
// path found then is answered but not remembered).
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/environment.hpp"

namespace state {

struct FfmpegPlaces {
  // The folder of the running program; none when it cannot be determined.
  std::optional<std::filesystem::path> executable_dir;
  // The installed renderer base's folder; none (or a function answering none) when there is
  // none. It must not install anything.
  std::function<std::optional<std::filesystem::path>()> renderer_base;
  // A PATH value searched last; empty: not searched.
  std::string search_path;
};

// This program's places: its own folder, the environment's renderer root (KESTROVA_RENDERER_ROOT)
// as the renderer base when absolute, and its search path (PATH).
FfmpegPlaces program_ffmpeg_places(const common::Environment& environment);

// The candidates of step 1 and 2 in their order (the search path's come after).
std::vector<std::filesystem::path> bundle_ffmpeg_candidates(const std::filesystem::path& executable_dir);
std::vector<std::filesystem::path> renderer_base_ffmpeg_candidates(const std::filesystem::path& base);

class FfmpegLocator {
 public:
  explicit FfmpegLocator(FfmpegPlaces places) : places_(std::move(places)) {}

  // Any thread, any time; never fails, never downloads.
  std::optional<std::filesystem::path> find_ffmpeg_executable();
  // Start-up adds the downloaded renderer base once the resource manager is there.
  void set_renderer_base(std::function<std::optional<std::filesystem::path>()> renderer_base);
  // The first path found, kept even when its file is gone.
  std::optional<std::filesystem::path> remembered() const;

 private:
  mutable std::mutex mu_;
  FfmpegPlaces places_;
  std::optional<std::filesystem::path> remembered_;
};

}  // namespace state
