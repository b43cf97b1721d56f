/*
 * Runs each worker operation in a forked child and brings its result back as JSON through a pipe,
 * while a second pipe carries the child's standard error. The parent drains both pipes to their
 * ends and only then reaps the child. An answer counts only if the child exited with success and
 * its bytes decode; otherwise the failure is put together from the exit status and the last line
 * of diagnostics. The child works on a copy of the worker's memory, so nothing but the answer
 * reaches the caller.
 */
#include "perception/speaker_diarization/speaker_isolation.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

#include "common/files/atomic_file.hpp"
#include "common/json/json_reader.hpp"
#include "common/text/text.hpp"
#include "perception/game_scene/game_scene_run.hpp"

namespace perception::speaker_diarization {

namespace {

using Operation = std::function<std::expected<nlohmann::json, common::Error>()>;

// A diagnostics line longer than this keeps its first part only.
constexpr size_t kMaxLineBytes = 4096;

// The last line of text that is not blank, of what passes through in pieces.
class LastLine {
 public:
  // A line may be split over several pieces, so the unfinished part is kept between calls. Bytes
  // beyond the limit are dropped until the next newline, which bounds memory however long a line
  // grows.
  void add(std::string_view piece) {
    for (char c : piece) {
      if (c == '\n') {
        keep_current();
      } else if (current_.size() < kMaxLineBytes) {
        current_.push_back(c);
      }
    }
  }
  std::string line() {
    // Text after the last newline counts as a line too, since a process that dies often leaves its
    // message unterminated.
    keep_current();
    return last_;
  }

 private:
  void keep_current() {
    // A blank line leaves the earlier text in place, so trailing newlines do not wipe out the
    // message.
    if (!common::text::trim(current_).empty()) last_ = std::string(common::text::trim(current_));
    current_.clear();
  }
  std::string current_, last_;
};

// The child's answer as JSON text; bytes of a library's message that are not UTF-8 become
// U+FFFD, so that any text the operation gave can be sent.
std::string encode_answer(const std::expected<nlohmann::json, common::Error>& result) {
  // The key tells the outcome: "output" holds the result, "error" the message alone. decode_answer
  // relies on the same two keys.
  const nlohmann::json answer =
      result ? nlohmann::json{{"output", *result}} : nlohmann::json{{"error", result.error().message()}};
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::expected<nlohmann::json, common::Error>> decode_answer(const std::string& bytes) {
  const nlohmann::json answer = common::json::parse_or_discarded(bytes);
  if (answer.is_object() && answer.contains("output")) return answer["output"];
  if (answer.is_object() && answer.contains("error") && answer["error"].is_string())
    return std::unexpected(common::Error::failed(answer["error"].get<std::string>()));
  // Cut-off or foreign bytes are no answer at all, which differs from an error that the operation
  // itself reported.
  return std::nullopt;
}

[[noreturn]] void run_child(const Operation& operation, int answer_fd, int diagnostics_fd, pid_t parent) {
  // The child ends with the worker, however the worker ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the worker died between fork and prctl, its death signal will never come; a changed parent
  // id reveals that.
  if (::getppid() != parent) ::_exit(1);
  ::dup2(diagnostics_fd, STDERR_FILENO);
  const std::string bytes = encode_answer(guarded_operation(operation));
  // _exit does not flush stdio buffers, so pending diagnostics would be lost without this.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(common::files::write_all(answer_fd, bytes) ? 0 : 1);
}

// Reads both pipes to their ends: the answer kept, the diagnostics passed on to this process's
// standard error and their last line kept.
void collect(int answer_fd, int diagnostics_fd, std::string& answer, LastLine& last_line) {
  // Both pipes are watched together. Reading one to its end first could block forever, with the
  // child stuck writing to the other, full one.
  pollfd fds[2] = {{answer_fd, POLLIN, 0}, {diagnostics_fd, POLLIN, 0}};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // poll ignores negative descriptors, so a finished pipe no longer wakes the loop while the
        // other is still open.
        p.fd = -1;
        --open;
        continue;
      }
      const std::string_view piece(buffer, static_cast<size_t>(n));
      if (p.fd == answer_fd) {
        answer.append(piece);
      } else {
        last_line.add(piece);
        common::files::write_all(STDERR_FILENO, piece);
      }
    }
  }
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return status;
}

std::expected<nlohmann::json, common::Error> in_child(const Operation& operation) {
  int answer[2], diagnostics[2];
  // Close-on-exec keeps the pipe ends out of programs started with exec, where a stray write end
  // would hold the pipe open.
  if (::pipe2(answer, O_CLOEXEC) != 0)
    return std::unexpected(
        common::Error::failed(std::string("Cannot start the speaker engine: ") + std::strerror(errno)));
  if (::pipe2(diagnostics, O_CLOEXEC) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(answer[0]);
    ::close(answer[1]);
    return std::unexpected(
        common::Error::failed(std::string("Cannot start the speaker engine: ") + std::strerror(error)));
  }
  // Unflushed output would be copied into the child by fork and printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) run_child(operation, answer[1], diagnostics[1], parent);
  // The parent's write ends are closed next: while it held them, collect would never see the pipes
  // end.
  const int fork_error = errno;
  ::close(answer[1]);
  ::close(diagnostics[1]);
  std::string bytes;
  LastLine last_line;
  if (pid > 0) collect(answer[0], diagnostics[0], bytes, last_line);
  ::close(answer[0]);
  ::close(diagnostics[0]);
  if (pid < 0)
    return std::unexpected(
        common::Error::failed(std::string("Cannot start the speaker engine: ") + std::strerror(fork_error)));
  // Waiting comes after reading, because a child whose answer overfills the pipe cannot exit until
  // someone reads it.
  const runtime::ExitStatus status{wait_for(pid)};
  if (status.success())
    if (auto decoded = decode_answer(bytes)) return std::move(*decoded);
  const std::string line = last_line.line();
  return std::unexpected(
      common::Error::failed(std::string(kEngineEnded) + perception::game_scene::describe_status(status) +
                            "): " + (line.empty() ? std::string("no diagnostics were captured") : line)));
}

}  // namespace

std::expected<nlohmann::json, common::Error> IsolatedOperations::full_audio(const WorkerRequest& request) {
  // Capturing by reference is enough, as in_child returns only after the child has ended.
  return in_child([&] { return inner_.full_audio(request); });
}

std::expected<nlohmann::json, common::Error> IsolatedOperations::match_clips(const WorkerRequest& request) {
  return in_child([&] { return inner_.match_clips(request); });
}

}  // namespace perception::speaker_diarization
