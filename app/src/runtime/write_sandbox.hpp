#pragma once
// A write sandbox for outside programs the program runs on data from the network (the video
// downloader): under it a process, and everything it starts, may create, change and remove
// files only below the folders it was given (and write to /dev/null); reading and running
// programs stay as they were. It is the kernel's Landlock, entered by the worker between fork
// and exec (worker_process::Command::write_ruleset_fd), so it cannot be left.
//
//   auto sandbox = write_sandbox::Ruleset::make({staging_folder});
//   if (sandbox) command.write_ruleset_fd = sandbox->fd();   // else: the kernel has none
//   auto child = workers.spawn(command);                      // sandbox outlives the spawn
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/worker_process.hpp"

namespace runtime {

class Ruleset {
 public:
  // The ruleset; why none can be made otherwise: unavailable for a kernel without Landlock,
  // failed for a folder that cannot be opened.
  static std::expected<Ruleset, common::Error> make(const std::vector<std::filesystem::path>& writable);
  int fd() const { return fd_.get(); }

 private:
  explicit Ruleset(runtime::Fd fd) : fd_(std::move(fd)) {}
  runtime::Fd fd_;
};

// In the child between fork and exec (async-signal-safe): no new privileges, then the
// ruleset. 0, or the error number.
int enter(int ruleset_fd);

}  // namespace runtime
