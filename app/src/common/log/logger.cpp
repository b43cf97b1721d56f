#include "common/log/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>

#include "common/threads/async_runtime.hpp"
#include "common/files/paths.hpp"
#include "common/json/json_record.hpp"
#include "common/threads/poison.hpp"
#include "common/time_util.hpp"
#include "common/text/utf8.hpp"

namespace fs = std::filesystem;

namespace common::json {
template <>
struct RecordDef<common::log::ClientLogRequest> {
  static const RecordDefinition<common::log::ClientLogRequest>& get() {
    using R = common::log::ClientLogRequest;
    static const RecordDefinition<R> def = [] {
      RecordDefinition<R> d;
      d.name = "ClientLogRequest";
      d.fields.push_back(field("level", &R::level, Presence::Optional));
      d.fields.push_back(field("source", &R::source, Presence::Optional));
      d.fields.push_back(field("message", &R::message, Presence::Required));
      d.fields.push_back(field("detail", &R::detail, Presence::Optional));
      return d;
    }();
    return def;
  }
};
}  // namespace common::json

namespace common::log {
namespace {

constexpr int64_t kRetentionSeconds = 2'592'000;  // 30 days

// The installed session: the log the free functions write to, replaced by each install and
// emptied when the guard of the current install goes. Lines written while none is installed
// (before the first install, or after its owner removed it) are dropped. Constant-initialised
// static storage, no heap object: it is usable before any constructor of the program has run,
// and it is never destroyed, so a thread that writes while the process exits still finds it
// (a log still installed then, init_session's form, stays open to the end of the process).
// Its lock is held only to read or replace the pointer; a log that is removed is released
// after the lock is.
struct Installed {
  std::shared_ptr<SessionLog> log;  // none: lines are dropped
  uint64_t install = 0;             // the number of the current install; 0: none
  uint64_t installs = 0;            // how many installs were made
};
union Holder {
  constexpr Holder() : installed() {}
  ~Holder() {}  // never destroys `installed` (see above)
  Installed installed;
};
constinit std::mutex installed_mutex;
constinit Holder holder;  // guarded by installed_mutex

std::shared_ptr<SessionLog> current_session() {
  std::lock_guard<std::mutex> lk(installed_mutex);
  return holder.installed.log;
}

// Makes `log` the installed session; returns the number of this install.
uint64_t install(std::shared_ptr<SessionLog> log) {
  std::lock_guard<std::mutex> lk(installed_mutex);
  Installed& installed = holder.installed;
  std::swap(installed.log, log);  // the previous log is released after the lock
  installed.install = ++installed.installs;
  return installed.install;
}

// Empties the installed session if install `number` is still the current one.
void uninstall(uint64_t number) {
  std::shared_ptr<SessionLog> removed;  // released after the lock
  std::lock_guard<std::mutex> lk(installed_mutex);
  Installed& installed = holder.installed;
  if (installed.install != number) return;
  removed = std::move(installed.log);
  installed.install = 0;
}

// The installed session's clock, the system clock without one.
std::chrono::system_clock::time_point now() {
  auto log = current_session();
  return log ? log->now() : std::chrono::system_clock::now();
}

std::string label_at(std::chrono::system_clock::time_point tp) { return common::local_date(tp); }

fs::path file_for(const fs::path& folder, const std::string& label) { return folder / ("client-" + label + ".log"); }

int open_append(const fs::path& path) { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666); }

void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

bool same_file_path(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  if (ea || eb) return false;
  return ca == cb;
}

// Modification time of `path` (not following links), none when it cannot be read.
std::optional<std::chrono::system_clock::time_point> modified_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

std::expected<std::chrono::system_clock::time_point, common::Error> retention_cutoff() {
  const auto current = now();
  const auto span = std::chrono::seconds(kRetentionSeconds);
  if (current.time_since_epoch() < std::chrono::system_clock::duration::min() + span)
    return std::unexpected(common::Error::failed("Invalid log retention cutoff"));
  return current - span;
}

bool is_plain_file(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::regular && !ec;
}

// Deletes the plain files of `folder` older than the retention cutoff that `wanted` accepts
// (given the entry and its UTF-8 name), logging each as "deleted old <what> <key>=<name>".
std::expected<uint64_t, common::Error> sweep_expired_files(
    const fs::path& folder, std::string_view what, std::string_view key,
    const std::function<bool(const fs::directory_entry&, const std::string&)>& wanted) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return 0;
  auto cutoff = retention_cutoff();
  if (!cutoff) return std::unexpected(cutoff.error());
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  uint64_t deleted = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (!is_plain_file(entry) || !common::text::is_valid_utf8(name) || !wanted(entry, name)) continue;
    auto mtime = modified_at(entry.path());
    if (!mtime || !(*mtime < *cutoff)) continue;
    const std::string named = std::string(key) + "=" + name;
    std::error_code rm;
    if (fs::remove(entry.path(), rm) && !rm) {
      log_event("info", "logger", "deleted old " + std::string(what) + " " + named);
      ++deleted;
    } else {
      log_error("logger", "failed to delete old " + std::string(what), named + " error=" + rm.message());
    }
  }
  return deleted;
}

// Deletes crash dumps "kestrova*.dmp" older than the cutoff in `folder`.
std::expected<uint64_t, common::Error> cleanup_crash_dumps(const fs::path& folder) {
  return sweep_expired_files(folder, "crash dump", "file_name",
                             [](const fs::directory_entry&, const std::string& name) {
                               return name.starts_with("kestrova") && name.ends_with(".dmp");
                             });
}

}  // namespace

std::string escape_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string format_line(std::chrono::system_clock::time_point tp, std::string_view level, std::string_view category,
                        std::string_view message, std::optional<std::string_view> detail) {
  std::string line = common::local_datetime_millis(tp);
  line += " [";
  line += escape_line_breaks(level);
  line += "] [";
  line += escape_line_breaks(category);
  line += "] ";
  line += escape_line_breaks(message);
  if (detail && !detail->empty()) {
    line += " | ";
    line += escape_line_breaks(*detail);
  }
  return line;
}

std::string daily_file_label() { return label_at(now()); }

std::shared_ptr<SessionLog> SessionLog::open(const fs::path& folder, Clock clock) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return nullptr;
  const std::string label = label_at(clock ? clock() : std::chrono::system_clock::now());
  const fs::path path = file_for(folder, label);
  const int fd = open_append(path);
  if (fd < 0) return nullptr;
  return std::shared_ptr<SessionLog>(new SessionLog(std::move(clock), State{label, path, fd, {}}));
}

SessionLog::~SessionLog() {
  if (auto guard = state_.lock(); guard && (*guard)->fd >= 0) ::close((*guard)->fd);
}

std::chrono::system_clock::time_point SessionLog::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

fs::path SessionLog::path() const {
  auto guard = state_.lock();
  if (!guard) return {};
  return (*guard)->path;
}

void SessionLog::set_rollover_listener(RolloverListener listener) {
  if (auto guard = state_.lock()) (*guard)->on_rollover = std::move(listener);
}

void SessionLog::write_line(std::string_view level, std::string_view category, std::string_view message,
                            std::optional<std::string_view> detail) {
  auto guard = state_.lock();
  if (!guard) return;
  State& state = **guard;
  const auto tp = now();
  const std::string label = label_at(tp);
  if (label != state.label && state.path.has_parent_path()) {
    const fs::path next = file_for(state.path.parent_path(), label);
    const int fd = open_append(next);
    if (fd >= 0) {
      ::close(state.fd);
      state.fd = fd;
      state.label = label;
      state.path = next;
      if (state.on_rollover) state.on_rollover(next);
    }
  }
  std::string line = format_line(tp, level, category, message, detail);
  line.push_back('\n');
  write_all(state.fd, line);
}

namespace {

// Publishes `path` in KESTROVA_SESSION_LOG; false when it is not valid UTF-8 and so not
// handed on in an altered form (the media core would write to another file): the media core
// then keeps its own log.
bool publish_session_path(const fs::path& path) {
  if (!common::text::is_valid_utf8(path.string())) return false;
  ::setenv("KESTROVA_SESSION_LOG", path.c_str(), 1);
  return true;
}

// Writes the session line in `log`, and why its path is not published when it is not.
void write_session_lines(SessionLog& log, const fs::path& path, bool published) {
  log.write_line("info", "logger", "session started pid=" + std::to_string(::getpid()), std::nullopt);
  if (!published)
    log.write_line("warn", "logger",
                   "log path is not valid UTF-8; native lines go to the media core's own log path=" +
                       common::text::lossy_utf8(path.string()),
                   std::nullopt);
}

// The `logs` folder of `data_dir`, made if missing; none without a data directory or when it
// cannot be made.
std::optional<fs::path> logs_folder(const fs::path& data_dir) {
  if (data_dir.empty()) return std::nullopt;
  fs::path logs = data_dir / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (ec) return std::nullopt;
  return logs;
}

}  // namespace

std::shared_ptr<SessionLog> open_session(const fs::path& data_dir, SessionOptions options) {
  const auto logs = logs_folder(data_dir);
  if (!logs) return nullptr;
  const auto today = options.clock ? options.clock() : std::chrono::system_clock::now();
  const fs::path path = file_for(*logs, label_at(today));
  const bool published = publish_session_path(path);
  auto log = SessionLog::open(*logs, std::move(options.clock));
  if (!log) return nullptr;
  if (options.on_rollover) log->set_rollover_listener(std::move(options.on_rollover));
  write_session_lines(*log, path, published);
  return log;
}

InstalledSession::InstalledSession(std::shared_ptr<SessionLog> log) : install_(log ? install(std::move(log)) : 0) {}

InstalledSession::~InstalledSession() {
  if (install_ != 0) uninstall(install_);
}

std::shared_ptr<SessionLog> init_session(const fs::path& data_dir, SessionOptions options) {
  const auto logs = logs_folder(data_dir);
  if (!logs) return nullptr;
  if (auto log = current_session(); log && log->path().parent_path() == *logs) {
    // A later call in the same data directory repeats only the session line.
    const fs::path path = file_for(*logs, label_at(log->now()));
    write_session_lines(*log, path, publish_session_path(path));
    return log;
  }
  auto log = open_session(data_dir, std::move(options));
  if (log) install(log);  // installed for good: no guard removes it
  return log;
}

void write_line(std::string_view level, std::string_view category, std::string_view message,
                std::optional<std::string_view> detail) {
  if (auto log = current_session()) log->write_line(level, category, message, detail);
}

void log_event(std::string_view level, std::string_view category, std::string message) {
  write_line(level, category, message, std::nullopt);
}

void log_error(std::string_view category, std::string_view message, std::string detail) {
  write_line("error", category, message, std::string_view(detail));
}

void log_client_event(const ClientLogRequest& request) {
  const std::optional<std::string_view> detail =
      request.detail ? std::optional<std::string_view>(*request.detail) : std::nullopt;
  write_line(request.level.value_or("info"), request.source.value_or("frontend"), request.message, detail);
}

void LogSink::write_line(std::string_view level, std::string_view category, std::string_view message,
                         std::optional<std::string_view> detail) const {
  if (!handed_) {
    common::log::write_line(level, category, message, detail);
    return;
  }
  if (auto log = log_.lock()) log->write_line(level, category, message, detail);
}

void LogSink::log_event(std::string_view level, std::string_view category, std::string message) const {
  write_line(level, category, message, std::nullopt);
}

void LogSink::log_error(std::string_view category, std::string_view message, std::string detail) const {
  write_line("error", category, message, std::string_view(detail));
}

void LogSink::log_client_event(const ClientLogRequest& request) const {
  const std::optional<std::string_view> detail =
      request.detail ? std::optional<std::string_view>(*request.detail) : std::nullopt;
  write_line(request.level.value_or("info"), request.source.value_or("frontend"), request.message, detail);
}

std::expected<ClientLogRequest, common::Error> read_client_log_request(const nlohmann::ordered_json& request) {
  auto parsed = common::json::read_value<ClientLogRequest>(request);
  if (!parsed) return std::unexpected(common::Error::invalid_input(parsed.error().message));
  return *parsed;
}

std::optional<fs::path> current_log_path() {
  auto log = current_session();
  if (!log) return std::nullopt;
  fs::path path = log->path();
  if (path.empty()) return std::nullopt;
  return path;
}

void set_rollover_listener(RolloverListener listener) {
  if (auto log = current_session()) log->set_rollover_listener(std::move(listener));
}

std::expected<uint64_t, common::Error> cleanup_old_logs_in_dir(const fs::path& folder, std::string_view prefix,
                                                               const std::optional<fs::path>& current_log,
                                                               bool accept_client_underscore) {
  return sweep_expired_files(
      folder, "client log", "log_name", [&](const fs::directory_entry& entry, const std::string& name) {
        if (!name.ends_with(".log")) return false;
        if (!name.starts_with(prefix) && !(accept_client_underscore && name.starts_with("client_"))) return false;
        return !(current_log && same_file_path(entry.path(), *current_log));
      });
}

std::expected<uint64_t, common::Error> cleanup_old_client_logs_internal(const common::files::AppPaths& folders) {
  auto dir = folders.data_dir();
  if (!dir) return std::unexpected(dir.error());
  const std::optional<fs::path> current = current_log_path();
  uint64_t total = 0;
  auto logs = cleanup_old_logs_in_dir(*dir / "logs", "client-", current, true);
  if (!logs) return logs;
  total += *logs;
  auto local_ai = cleanup_old_logs_in_dir(*dir / "local-ai", "local-ai-", std::nullopt, false);
  if (!local_ai) return local_ai;
  total += *local_ai;
  auto crashes = cleanup_old_logs_in_dir(*dir / "crashes", "crash-", std::nullopt, false);
  if (!crashes) return crashes;
  total += *crashes;
  auto dumps = cleanup_crash_dumps(*dir / "crashes");
  if (!dumps) return dumps;
  return total + *dumps;
}

std::expected<uint64_t, common::Error> cleanup_old_client_logs(common::threads::Executor& executor,
                                                               const common::files::AppPaths& folders) {
  auto job = executor.spawn_blocking([folders] { return cleanup_old_client_logs_internal(folders); });
  auto outcome = job.join();
  if (!outcome) return std::unexpected(common::Error::failed("Log cleanup worker failed: " + outcome.error().message));
  if (!*outcome) return std::unexpected(outcome->error());
  write_line("info", "logger", "cleanup_old_client_logs deleted=" + std::to_string(**outcome) + " retention_days=30");
  return **outcome;
}

}  // namespace common::log
