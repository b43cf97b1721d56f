#include "runtime/task_runner.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <unistd.h>

#include "common/internal_error.hpp"
#include "common/json/json_record.hpp"
#include "common/files/paths.hpp"
#include "common/files/storage_ids.hpp"

namespace {

template <class M>
auto lock_or_die(M& mutex) {
  auto guard = mutex.lock();
  if (!guard) throw common::InternalError("runtime poisoned");
  return std::move(*guard);
}

}  // namespace

bool runtime::TaskRuntime::try_mark_running(const std::string& task_id) {
  auto guard = lock_or_die(running_);
  return !guard->insert(task_id).second;
}

void runtime::TaskRuntime::mark_finished(const std::string& task_id) {
  auto guard = lock_or_die(running_);
  guard->erase(task_id);
}

bool runtime::TaskRuntime::is_running(const std::string& task_id) {
  auto guard = lock_or_die(running_);
  return guard->contains(task_id);
}

std::set<std::string> runtime::TaskRuntime::running_ids() {
  auto guard = lock_or_die(running_);
  return *guard;
}

size_t runtime::TaskRuntime::running_count() {
  auto guard = lock_or_die(running_);
  return guard->size();
}

namespace runtime {

std::expected<std::filesystem::path, common::Error> task_work_dir(const common::files::AppPaths& folders,
                                                                  const std::string& task_id) {
  if (auto ok = common::files::check_task_folder_id(task_id); !ok) return std::unexpected(ok.error());
  auto dir = folders.data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "tasks" / task_id;
}

std::expected<std::filesystem::path, common::Error> task_temp_dir(const common::files::AppPaths& folders,
                                                                  const std::string& task_id) {
  if (auto ok = common::files::check_task_folder_id(task_id); !ok) return std::unexpected(ok.error());
  if (folders.temp.empty()) return std::unexpected(common::Error::failed("failed to resolve temporary folder"));
  // Our private per-user temporary folder stands in for the shared system one; when it
  // cannot be made safe, the path still names where the folder would be.
  auto base = folders.temp_dir();
  const std::filesystem::path root = base ? *base : folders.temp;
  return root / "Kestrova" / "tasks" / task_id;
}

namespace {

// The first component of `path` below `root`, when `path` lies strictly inside it.
std::optional<std::string> child_of(const std::filesystem::path& path, const std::filesystem::path& root) {
  std::error_code ec;
  auto canonical_root = std::filesystem::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  auto rel = path.lexically_relative(canonical_root);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return rel.begin()->string();
}

}  // namespace

std::optional<std::string> task_folder_owner(const common::files::AppPaths& folders,
                                             const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  if (ec) return std::nullopt;
  std::vector<std::filesystem::path> roots;
  if (auto data = folders.data_dir()) {
    roots.push_back(*data / "tasks");
    roots.push_back(*data / "rendered-clips");
  }
  // Any valid id names the temporary root's layout.
  if (auto temp = task_temp_dir(folders, "x")) roots.push_back(temp->parent_path());
  for (const auto& root : roots)
    if (auto id = child_of(canonical, root)) return id;
  return std::nullopt;
}

std::expected<std::vector<runtime::ActivityGuard>, common::Error> hold_task_folders(
    const common::files::AppPaths& folders, runtime::Activities* activities,
    const std::vector<std::filesystem::path>& paths) {
  std::vector<runtime::ActivityGuard> held;
  if (!activities) return held;
  for (const auto& path : paths) {
    if (path.empty()) continue;
    auto owner = task_folder_owner(folders, path);
    if (!owner) continue;
    auto activity = activities->activity_unless_removing(*owner);
    if (!activity) return std::unexpected(common::Error::busy(std::string(kProjectBeingDeleted)));
    held.push_back(std::move(*activity));
  }
  return held;
}

bool can_auto_resume(std::string_view status) {
  static constexpr std::array<std::string_view, 5> kStatuses = {"queued", "running", "uploading", "transcoding",
                                                                "downloading"};
  return std::find(kStatuses.begin(), kStatuses.end(), status) != kStatuses.end();
}

bool can_manual_resume(std::string_view status) {
  static constexpr std::array<std::string_view, 11> kStatuses = {"failed",
                                                                 "paused",
                                                                 "queued",
                                                                 "running",
                                                                 "uploading",
                                                                 "interrupted",
                                                                 "transcoding",
                                                                 "downloading",
                                                                 "waiting_models",
                                                                 "model_setup_failed",
                                                                 "local_ai_unavailable"};
  return std::find(kStatuses.begin(), kStatuses.end(), status) != kStatuses.end();
}

}  // namespace runtime
