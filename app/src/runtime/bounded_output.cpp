#include "runtime/bounded_output.hpp"

#include "runtime/task_scope.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

namespace runtime {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollSlice{50};

// Reads what one pipe holds into `into` (up to `limit`, the rest dropped); false at its end.
bool read_some(Fd& fd, std::string& into, size_t limit, bool& cut) {
  char buffer[8192];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) {
    fd = Fd();
    return false;
  }
  const size_t room = into.size() < limit ? limit - into.size() : 0;
  into.append(buffer, std::min(room, static_cast<size_t>(n)));
  if (static_cast<size_t>(n) > room) cut = true;
  return true;
}

// Waits up to one slice for either pipe and reads what came.
void drain(std::optional<Fd>& out, std::optional<Fd>& err, BoundedOutput& result, size_t limit) {
  pollfd fds[2];
  nfds_t count = 0;
  std::string* targets[2] = {nullptr, nullptr};
  std::optional<Fd>* owners[2] = {nullptr, nullptr};
  for (auto [fd, target] : {std::pair{&out, &result.output.stdout_bytes}, std::pair{&err, &result.output.stderr_bytes}}) {
    if (!*fd || !**fd) continue;
    fds[count] = {(*fd)->get(), POLLIN, 0};
    targets[count] = target;
    owners[count] = fd;
    ++count;
  }
  if (count == 0) {
    ::usleep(static_cast<useconds_t>(std::chrono::microseconds(kPollSlice).count()));
    return;
  }
  if (::poll(fds, count, static_cast<int>(kPollSlice.count())) <= 0) return;
  for (nfds_t i = 0; i < count; ++i)
    if (fds[i].revents != 0) read_some(**owners[i], *targets[i], limit, result.cut);
}

bool open(const std::optional<Fd>& fd) { return fd && *fd; }

}  // namespace

std::expected<BoundedOutput, common::Error> output_within(Supervisor& workers, Command command,
                                                          const OutputLimits& limits) {
  command.in = Stdio::Null;
  command.out = Stdio::Pipe;
  command.err = Stdio::Pipe;
  auto child = workers.spawn(command);
  if (!child) return std::unexpected(std::move(child.error()));
  std::optional<Fd> out = child->take_stdout(), err = child->take_stderr();
  BoundedOutput result;
  const std::optional<std::string> owner = runtime::current_task_id();
  std::optional<ExitStatus> status;
  const auto deadline = Clock::now() + limits.within;
  // Until the worker has ended and both pipes are at their end (a process it left behind may
  // hold them open: then until the deadline, after which it is stopped with the tree).
  while (!status || open(out) || open(err)) {
    if (Clock::now() >= deadline) {
      result.timed_out = !status;
      break;
    }
    if (!status && workers.must_stop(owner)) break;
    drain(out, err, result, limits.max_bytes);
    if (!status) {
      auto done = child->try_wait();
      if (!done) return std::unexpected(std::move(done.error()));
      status = *done;
    }
  }
  child->kill_and_wait();
  if (status) result.output.status = *status;
  return result;
}

}  // namespace runtime
