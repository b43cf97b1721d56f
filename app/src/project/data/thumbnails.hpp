#pragma once
// Still images of a project for the interface: frames of the source video at times the page
// chooses, or of a clip that has been rendered. Images are cached as JPEG files in the
// project's "thumbnails" folder under "<key>-<milliseconds>-<version>.jpg", where the version
// is a signature of the source's path, size and modification time, so a repeated request costs
// a metadata lookup and a changed source yields new names.
//
// One ThumbnailGenerator serves the whole program (start-up makes it): it extracts one image at
// a time across the task thumbnails, the project covers and the cover prewarm.
//
//   project::commands::ThumbnailGenerator generator;   // the media core's extraction
//   auto results = generator.ensure_thumbnails_blocking(source, work_dir / "thumbnails", items);
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/files/paths.hpp"
#include "common/threads/poison.hpp"
#include "project/exports/export_requests.hpp"
#include "runtime/task_scope.hpp"

namespace state {
class TaskStore;
}

namespace project::data {

inline constexpr size_t kMaxThumbnailItems = 200;

struct ThumbnailResult {
  std::string key;
  std::optional<std::string> path;
  std::optional<std::string> error;
};

// What the clip thumbnails need of a clip's render state.
struct RenderedClipState {
  std::string clipId;
  std::string status;
  std::optional<std::string> outputPath;
  std::string updatedAt;
};

// The image extraction: source, output image, time in seconds, largest dimension; a failure's
// message is the item's error.
using ThumbnailExtract = std::function<std::expected<void, common::Error>(
    const std::filesystem::path& source, const std::filesystem::path& output, double time_sec, int32_t max_dimension)>;

class ThumbnailGenerator {
 public:
  ThumbnailGenerator();  // the media core's extraction
  explicit ThumbnailGenerator(ThumbnailExtract extract) : extract_(std::move(extract)) {}
  ThumbnailGenerator(const ThumbnailGenerator&) = delete;
  ThumbnailGenerator& operator=(const ThumbnailGenerator&) = delete;

  // One result per item, in item order; never fails as a whole.
  std::vector<ThumbnailResult> ensure_thumbnails_blocking(
      const std::filesystem::path& source, const std::filesystem::path& cache_dir,
      const std::vector<project::exports::ThumbnailRequestItem>& items);

  // ---- for tests ----
  common::threads::Lock& TEST_generation_lock() { return generation_lock_; }

 private:
  ThumbnailResult ensure_one(const std::filesystem::path& source, const std::filesystem::path& cache_dir,
                             const std::string& base_signature, const project::exports::ThumbnailRequestItem& item);
  ThumbnailResult generate_locked(const std::filesystem::path& source, const std::filesystem::path& cache_dir,
                                  const std::filesystem::path& target,
                                  const project::exports::ThumbnailRequestItem& item);

  ThumbnailExtract extract_;
  // Held from the second reuse check to the rename of one image.
  common::threads::Lock generation_lock_;
};

// 12 lowercase hex digits of SHA-256 over the path, size, modification time and `version`.
std::string thumbnail_source_signature(const std::filesystem::path& path, const std::optional<std::string>& version);
// ASCII letters, digits, "-" and "_" kept, others "-", "-" trimmed, at most 80; "frame" when empty.
std::string sanitize_thumbnail_key(std::string_view key);
// A regular file larger than 128 bytes.
bool usable_thumbnail(const std::filesystem::path& path);

// What the task thumbnail command needs besides the store.
struct TaskThumbnailInputs {
  ThumbnailGenerator* generator = nullptr;
  // The project's clip render states (none: no clip is rendered).
  std::function<std::vector<RenderedClipState>(const std::string& task_id)> render_states;
  // Grants the page access to one generated image.
  std::function<std::expected<void, common::Error>(const std::filesystem::path&)> allow_asset;
  // Counts the command as an activity of its task, refused while the task is being deleted;
  // none: not counted.
  runtime::Activities* activities = nullptr;
};

// The command body: "Task not found" (not found), "Too many thumbnail requests" (invalid input),
// the work folder's error, or an asset-scope error; otherwise the immediate item errors, then the generated results.
std::expected<std::vector<ThumbnailResult>, common::Error> ensure_task_thumbnails(
    const common::files::AppPaths& folders, const state::TaskStore& store, const TaskThumbnailInputs& inputs,
    const project::exports::EnsureTaskThumbnailsRequest& request);

nlohmann::ordered_json thumbnail_results_json(const std::vector<ThumbnailResult>& results);
// Reads an array of results as written by thumbnail_results_json (all three keys required).
std::optional<std::vector<ThumbnailResult>> read_thumbnail_results(std::string_view text);

}  // namespace project::data
