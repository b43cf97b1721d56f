#pragma once
// The application's daily log: one "client-YYYY-MM-DD.log" per local calendar day in the
// `logs` folder of the data directory. Every component writes its lines here; the media
// core library appends its own lines to the same file.
//
// Line layout: "{local time with ms} [{level}] [{category}] {message}[ | {detail}]", with
// carriage returns and line feeds in level, category, message and detail written as the
// two characters "\r" and "\n", so that one call is always one line.
//
// The open file is a SessionLog object: start-up opens it once with open_session and hands it
// to what needs it (the media core's hand-over of the path) and to the runtime object, which
// owns it and installs it (InstalledSession) as the log the free functions below write to for
// as long as the runtime lives. Tests and tools open and install theirs in one call, with
// their own clock if they like:
//
//   auto log = common::log::init_session(data_dir, {.clock = [&] { return fake_now; }});
//   common::log::log_event("info", "task", "started");   // a line in log->path()
//
// Lock order: a SessionLog's lock is the innermost of the program; only the roll-over
// listener is called under it. The lock of the installed session is held only to read or
// replace which log that is, with no other lock taken under it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/files/paths.hpp"
#include "common/log/log_sink.hpp"
#include "common/threads/poison.hpp"

namespace common::threads {
class Executor;
}

namespace common::log {

// The wall clock a log reads (day labels, time stamps, the retention cutoff); empty: the
// system clock.
using Clock = std::function<std::chrono::system_clock::time_point()>;
// Called (under the log's lock: keep it short and never write to the log from it) with the
// new path whenever the log rolls over to a new day.
using RolloverListener = std::function<void(const std::filesystem::path&)>;

// The daily log of one session: the open file and its day, the clock it reads and the
// listener told of each roll-over. Safe for concurrent use.
class SessionLog {
 public:
  // Opens (for appending) today's file "client-YYYY-MM-DD.log" in `folder`; none when it
  // cannot be opened.
  static std::shared_ptr<SessionLog> open(const std::filesystem::path& folder, Clock clock);
  ~SessionLog();
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  // Appends one line; rolls over to a new file when the local date has changed. Never fails.
  void write_line(std::string_view level, std::string_view category, std::string_view message,
                  std::optional<std::string_view> detail);
  // The file now open.
  std::filesystem::path path() const;
  std::chrono::system_clock::time_point now() const;
  void set_rollover_listener(RolloverListener listener);

 private:
  struct State {
    std::string label;  // the local date of the open file
    std::filesystem::path path;
    int fd = -1;
    RolloverListener on_rollover;
  };
  SessionLog(Clock clock, State state) : clock_(std::move(clock)), state_(std::move(state)) {}
  const Clock clock_;
  mutable common::threads::Mutex<State> state_;
};

struct SessionOptions {
  Clock clock;                   // empty: the system clock
  RolloverListener on_rollover;  // empty: none yet (set_rollover_listener)
};

// Opens today's file in the `logs` folder of the data directory `data_dir`, publishes its path
// in KESTROVA_SESSION_LOG and writes the session line in it; installs nothing. Call once at
// start-up, before other threads start. None (and nothing visible) on failure or without a
// data directory (empty).
std::shared_ptr<SessionLog> open_session(const std::filesystem::path& data_dir, SessionOptions options = {});

// Makes `log` the session log the free functions below write to while the guard lives. When
// the guard goes it removes the log only if its install is still the current one: a later
// install (in another data directory, as each test has, or of the same log by a later owner,
// as start-up hands its log on to the runtime object) is not undone by an earlier guard. A
// guard without a log installs and removes nothing.
//
//   auto log = common::log::open_session(data_dir);
//   common::log::InstalledSession installed(log);
//   common::log::log_event("info", "app", "started");   // a line in log->path()
class InstalledSession {
 public:
  explicit InstalledSession(std::shared_ptr<SessionLog> log);
  ~InstalledSession();
  InstalledSession(const InstalledSession&) = delete;
  InstalledSession& operator=(const InstalledSession&) = delete;

 private:
  const uint64_t install_;  // the number of this guard's install; 0 without a log
};

// The tests' and tools' one-call form: open_session, and the log installed for the rest of the
// process (no guard removes it). A later call in the same data directory (its options unused)
// publishes the path and writes the session line again and returns the session already
// installed; one in another data directory (each test has its own) opens and installs that
// directory's file in its place. None on failure or without a data directory (empty).
std::shared_ptr<SessionLog> init_session(const std::filesystem::path& data_dir, SessionOptions options = {});

// The installed session's SessionLog::write_line; nothing while none is installed.
void write_line(std::string_view level, std::string_view category, std::string_view message,
                std::optional<std::string_view> detail = std::nullopt);
void log_event(std::string_view level, std::string_view category, std::string message);
void log_error(std::string_view category, std::string_view message, std::string detail);

// The local date "%Y-%m-%d" of today (by the session's clock).
std::string daily_file_label();

// The path of the installed session's file, none while none is installed.
std::optional<std::filesystem::path> current_log_path();

// The installed session's SessionLog::set_rollover_listener (nothing without one). The media
// core wrappers use it to hand the path to the library, and worker spawning reads
// current_log_path() for the children's environment.
void set_rollover_listener(RolloverListener listener);

// The retention sweep of the data folder: old client logs, local AI logs, crash logs and crash
// dumps.
std::expected<uint64_t, common::Error> cleanup_old_client_logs_internal(const common::files::AppPaths& folders);
// One folder of the sweep.
std::expected<uint64_t, common::Error> cleanup_old_logs_in_dir(const std::filesystem::path& folder,
                                                               std::string_view prefix,
                                                               const std::optional<std::filesystem::path>& current_log,
                                                               bool accept_client_underscore);

// A line sent by the UI (command "log_client_event").
struct ClientLogRequest {
  std::optional<std::string> level;   // default "info"
  std::optional<std::string> source;  // written as the category; default "frontend"
  std::string message;
  std::optional<std::string> detail;
};
void log_client_event(const ClientLogRequest& request);
// Reads the command's argument `request` ("level", "source", "message", "detail"); the
// reader's message as invalid input.
std::expected<ClientLogRequest, common::Error> read_client_log_request(const nlohmann::ordered_json& request);

// The UI command: runs the sweep as a job of `executor`, logs and returns the count.
std::expected<uint64_t, common::Error> cleanup_old_client_logs(common::threads::Executor& executor,
                                                               const common::files::AppPaths& folders);

// Escapes CR then LF as the two-character sequences "\r" and "\n".
std::string escape_line_breaks(std::string_view text);

// The layout of one line at time `now` (no trailing line feed).
std::string format_line(std::chrono::system_clock::time_point now, std::string_view level, std::string_view category,
                        std::string_view message, std::optional<std::string_view> detail);

}  // namespace common::log
