#pragma once
// The set of tasks whose local pipeline thread (analysis, reanalysis or copy) is running,
// the folders a task keeps its files in, and which statuses may be resumed.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/files/paths.hpp"
#include "common/threads/poison.hpp"
#include "runtime/task_scope.hpp"

namespace runtime {

// The running set of one program (runtime::Runtime::tasks).
class TaskRuntime {
 public:
  // True when the task was already running (nothing changes); otherwise marks it running.
  bool try_mark_running(const std::string& task_id);
  void mark_finished(const std::string& task_id);
  bool is_running(const std::string& task_id);
  std::set<std::string> running_ids();
  size_t running_count();

 private:
  common::threads::Mutex<std::set<std::string>> running_;
};

// Task ids come from the page and from stored files; before one becomes a folder name it
// must pass common::files::check_task_folder_id.

// <data dir>/tasks/<id>: the task's artifacts. Not created here. Refuses an unsafe id (invalid
// input).
std::expected<std::filesystem::path, common::Error> task_work_dir(const common::files::AppPaths& folders,
                                                                  const std::string& task_id);
// <temporary folder of `folders`>/Kestrova/tasks/<id>: the task's temporary files. Not created
// here (the temporary folder itself is, as AppPaths::temp_dir makes it). Refuses an unsafe id
// (invalid input); failed when `folders` have no temporary folder.
std::expected<std::filesystem::path, common::Error> task_temp_dir(const common::files::AppPaths& folders,
                                                                  const std::string& task_id);

// The task whose work, temporary or rendered-clips folder holds `path` (links resolved as far
// as the path exists), none when it lies in none of them.
std::optional<std::string> task_folder_owner(const common::files::AppPaths& folders, const std::filesystem::path& path);

inline constexpr const char* kProjectBeingDeleted = "Project is being deleted";

// Counts a piece of work that reads or writes `paths` as an activity of every task whose
// folders hold one of them, so that deleting such a task waits for the work to end. Refuses
// with kProjectBeingDeleted (busy) when one of those tasks is being deleted. No counts: nothing
// held.
std::expected<std::vector<runtime::ActivityGuard>, common::Error> hold_task_folders(
    const common::files::AppPaths& folders, runtime::Activities* activities,
    const std::vector<std::filesystem::path>& paths);

bool can_auto_resume(std::string_view status);
bool can_manual_resume(std::string_view status);

}  // namespace runtime
