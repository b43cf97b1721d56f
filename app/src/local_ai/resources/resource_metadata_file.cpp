// The crash-safe write of a resource's "installed.json" and its recovery at the next lock.
//
// A write goes to ".installed.json.tmp", is flushed, then the live file moves to
// ".installed.json.previous", the temporary moves in and the previous copy is deleted. A crash
// leaves at most the two hidden siblings: the previous copy is restored when no live file is
// left, and an unfinished temporary file is never promoted.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "common/files/atomic_file.hpp"
#include "common/files/quiet_files.hpp"
#include "common/text/utf8.hpp"
#include "local_ai/resources/resource_records.hpp"

namespace local_ai::resources {
namespace fs = std::filesystem;
using common::Error;

namespace {

// Both names sit in the live file's own folder, so the renames between them stay on one file
// system, where a rename swaps the name in a single step instead of copying bytes.
struct Siblings {
  fs::path temporary;
  fs::path previous;
};

// A bare "installed.json" without a folder is refused, since the siblings are built from the
// parent path. With a folder, the leading dot and the suffix give ".installed.json.tmp" and
// ".installed.json.previous".
std::expected<Siblings, Error> siblings_of(const fs::path& path) {
  if (!path.has_parent_path() || !path.has_filename())
    return std::unexpected(Error::failed("Resource metadata path has no parent: " + path.string()));
  const std::string name = path.filename().native();
  if (!common::text::is_valid_utf8(name))
    return std::unexpected(Error::failed("Invalid resource metadata path: " + path.string()));
  return Siblings{path.parent_path() / ("." + name + ".tmp"), path.parent_path() / ("." + name + ".previous")};
}

Error fs_error(const std::error_code& ec) { return Error::failed(ec.message()); }

// Deletes `path` when it exists; the error when that fails.
std::expected<void, Error> remove_if_present(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling symbolic link still counts as present
  // and is removed.
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  // remove returns false with no error code when the entry vanished in the meantime, which is as
  // good as deleted.
  if (!fs::remove(path, ec) && ec) return std::unexpected(fs_error(ec));
  return {};
}

using common::files::remove_quietly;

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::expected<void, Error> write_synced(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(Error::failed(std::strerror(errno)));
  // The flush has to come before the caller's rename. Otherwise a crash could leave the live name
  // pointing at contents that never reached the disk.
  if (!common::files::write_all(fd, bytes) || ::fsync(fd) != 0) {
    // close may overwrite errno, so the cause of the failure is saved first.
    const int err = errno;
    ::close(fd);
    return std::unexpected(Error::failed(std::strerror(err)));
  }
  // close can still report a delayed write failure, so the file counts as written only when it
  // succeeds.
  if (::close(fd) != 0) return std::unexpected(Error::failed(std::strerror(errno)));
  return {};
}

}  // namespace

std::expected<void, Error> atomic_write(const fs::path& path, std::string_view bytes) {
  if (!path.has_parent_path())
    return std::unexpected(Error::failed("Resource metadata path has no parent: " + path.string()));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fs_error(ec));
  // Recovery must run before the siblings are deleted: after a crash between the two renames,
  // ".previous" holds the only record, and the deletion below would destroy it.
  if (auto ok = recover_atomic_file(path); !ok) return ok;
  auto names = siblings_of(path);
  if (!names) return std::unexpected(names.error());
  // Recovery removes leftovers quietly and may have left one behind; here a leftover that cannot
  // be deleted stops the write while the live file is still untouched.
  if (auto ok = remove_if_present(names->temporary); !ok) return ok;
  if (auto ok = remove_if_present(names->previous); !ok) return ok;
  if (auto ok = write_synced(names->temporary, bytes); !ok) return ok;
  bool moved_aside = false;
  if (present(path)) {
    fs::rename(path, names->previous, ec);
    if (ec) return std::unexpected(fs_error(ec));
    moved_aside = true;
  }
  fs::rename(names->temporary, path, ec);
  if (ec) {
    std::error_code ignored;
    // Puts the old record back under the live name. The caller gets the error of the failed move,
    // not of this rollback.
    if (moved_aside) fs::rename(names->previous, path, ignored);
    return std::unexpected(fs_error(ec));
  }
  // The new record is already live, so a failed deletion is not an error; the next recovery
  // removes the copy.
  if (moved_aside) remove_quietly(names->previous);
  return {};
}

std::expected<void, Error> recover_atomic_file(const fs::path& path) {
  auto names = siblings_of(path);
  if (!names) return std::unexpected(names.error());
  // With a live file in place, the siblings are leftovers of a write that failed early or stopped
  // just before its clean-up, so the live file wins.
  if (present(path)) {
    remove_quietly(names->temporary);
    remove_quietly(names->previous);
    return {};
  }
  std::error_code ec;
  // No live file but a previous copy means the write stopped between its two renames, so the old
  // record returns.
  if (present(names->previous)) {
    fs::rename(names->previous, path, ec);
    if (ec)
      return std::unexpected(Error::failed("Cannot restore resource metadata " + path.string() + ": " + ec.message()));
    remove_quietly(names->temporary);
    return {};
  }
  if (present(names->temporary)) return remove_if_present(names->temporary);
  return {};
}

// Recovers the current naming scheme first, then deals with ".metadata-*" files of the older one,
// which can supply the record only if no live file exists after that.
std::expected<void, Error> recover_manager_metadata(const fs::path& resource_dir) {
  const fs::path live = resource_dir / "installed.json";
  if (auto ok = recover_atomic_file(live); !ok) return ok;
  std::error_code ec;
  fs::directory_iterator it(resource_dir, ec);
  if (ec) return std::unexpected(fs_error(ec));
  std::vector<std::pair<fs::file_time_type, fs::path>> previous;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(fs_error(ec));
    const std::string name = it->path().filename().native();
    if (!common::text::is_valid_utf8(name) || name.size() < 10 || !name.starts_with(".metadata-")) continue;
    if (name.ends_with(".tmp")) {
      remove_quietly(it->path());
    } else if (name.ends_with(".previous")) {
      std::error_code time_ec;
      auto when = fs::last_write_time(it->path(), time_ec);
      // A copy whose time cannot be read is dated to the 1970 epoch, so it loses to copies with an
      // ordinary date.
      if (time_ec) when = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
      previous.emplace_back(when, it->path());
    }
  }
  // Pairs sort by time, then by path, which puts the newest copy at the back.
  std::sort(previous.begin(), previous.end());
  if (present(live) || previous.empty()) {
    for (const auto& [when, path] : previous) remove_quietly(path);
    return {};
  }
  // The other copies are deleted only after this rename succeeds, so a failure leaves them for a
  // later attempt.
  fs::rename(previous.back().second, live, ec);
  if (ec)
    return std::unexpected(
        Error::failed("Cannot restore legacy resource metadata " + live.string() + ": " + ec.message()));
  previous.pop_back();
  for (const auto& [when, path] : previous) remove_quietly(path);
  return {};
}

}  // namespace local_ai::resources
