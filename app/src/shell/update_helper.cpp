#include "shell/update_helper.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "common/atomic_file.hpp"
#include "common/paths.hpp"
#include "state/task_store.hpp"

namespace update_helper {
namespace fs = std::filesystem;

namespace {

// True when another process holds the exclusive lock on `lock_path`.
bool helper_alive(const fs::path& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool held_elsewhere = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
  } else {
    held_elsewhere = errno == EWOULDBLOCK;
  }
  ::close(fd);
  return held_elsewhere;
}

}  // namespace

bool defer_startup_for_active_update() {
  auto data = paths::app_data_dir();
  if (!data) return false;
  const fs::path folder = *data / "updater";
  std::error_code ec;
  if (!fs::is_regular_file(folder / "installing", ec)) return false;
  if (!helper_alive(folder / "update.lock")) return false;
  return atomic_file::write(folder / "relaunch-after-install", "1").has_value();
}

}  // namespace update_helper
