#pragma once
// The two rules for identifiers that become folder or file names, and the sanitizer behind
// the stricter one. They differ on purpose:
//
// - check_task_folder_id accepts any id that is one folder name. It guards every task folder
//   (task_runner::task_work_dir, task_temp_dir), and ids read from stored files pass it as they
//   were written, whatever characters they hold, so their folders stay reachable.
// - is_safe_storage_id accepts only an id already in the form safe_storage_id gives names:
//   ASCII letters, digits, "-", "." and "_", neither starting nor ending with "-" or ".". It is
//   the rule of identifiers the page sends to the pipeline-run inspection ("Invalid project ID").
//
// Every id the strict rule accepts that is at most 255 bytes also passes the wide one.
//
//   if (auto ok = common::files::check_task_folder_id(id); !ok) return std::unexpected(ok.error());
//   if (!common::files::is_safe_storage_id(id)) return std::unexpected(std::string("Invalid project ID"));
#include <expected>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common::files {

// A single safe path component: not empty, not "." or "..", no "/" or NUL, at most 255
// bytes, valid UTF-8. The error (invalid input) names the id and says why it is refused.
std::expected<void, common::Error> check_task_folder_id(std::string_view task_id);

// A task or clip identifier as a folder or file name: ASCII letters, digits, "-", "." and "_"
// kept, every run of other characters one "-", "-" and "." trimmed from both ends; "clip"
// when nothing is left.
std::string safe_storage_id(std::string_view id);

// Whether `id` is not empty and already its own safe_storage_id.
bool is_safe_storage_id(std::string_view id);

}  // namespace common::files
