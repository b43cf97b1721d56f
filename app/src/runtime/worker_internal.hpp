#pragma once
// Helpers shared by the sources of the supervised workers (worker_process.cpp starts and holds
// them, worker_start.cpp starts a child, worker_stop.cpp stops a tree, worker_pipes.cpp holds
// their pipes); not part of the runtime's interface.
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "runtime/worker_process.hpp"

namespace runtime {

// A pidfd of `pid` (-1 with errno set when the kernel gives none).
int open_pidfd(pid_t pid);

// Starts the command with its streams on `pipes`: 0 and the child's id, or the error number.
int start_child(pid_t& pid, const Command& command, const Stdio (&modes)[3], const int (&pipes)[3][2],
                const std::string& tree_mark);

// The pipes of a child's standard streams, one per stream in pipe mode. The parent's ends stay
// close-on-exec; the child's ends are moved onto 0, 1 and 2. Whatever was not taken is closed.
class ChildPipes {
 public:
  ChildPipes() = default;
  ChildPipes(const ChildPipes&) = delete;
  ChildPipes& operator=(const ChildPipes&) = delete;
  ~ChildPipes() { close_all(); }

  std::expected<void, common::Error> open(const Stdio (&modes)[3]);

  const int (&fds() const)[3][2] { return fds_; }

  // The parent's end of stream i (the writing end of stdin, the reading end of the others).
  std::optional<Fd> take_parent_end(int i);

  void close_all();

 private:
  int fds_[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
};

// Reads a pipe to its end. Once `stop_fd` is signalled (the worker has ended and its tree is
// stopped), it reads only what the pipe already holds: a process that escaped the tree and
// keeps the pipe open cannot hold the reader.
std::string read_until_end(int fd, int stop_fd, std::optional<std::string>& error);

}  // namespace runtime
