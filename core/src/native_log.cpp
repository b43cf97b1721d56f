// Per-thread last error and the native log.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <sys/time.h>

#include "path_io.hpp"

namespace kestrova::internal {
namespace {

thread_local std::string t_last_error;

// The session log path handed over by the program after start-up (its daily log rolls over
// to a new file each day); it takes the place of KESTROVA_SESSION_LOG once set.
std::mutex g_session_log_mutex;
std::optional<std::string> g_session_log;

const char* or_default(const char* text, const char* fallback) { return text ? text : fallback; }

}  // namespace

void clear_last_native_error() { t_last_error.clear(); }

void set_last_native_error(const char* message) {
  t_last_error = or_default(message, "");
  append_native_log("error: " + t_last_error);
}

void report_native_failure(const char* operation, const char* message) {
  std::string text = or_default(operation, "native");
  text += ": ";
  text += or_default(message, "unknown");
  set_last_native_error(text.c_str());
}

int32_t fail_native(int32_t code, const char* operation, const char* message) {
  report_native_failure(operation, message);
  return code;
}

const char* last_native_error() { return t_last_error.c_str(); }

std::string copy_last_native_error() { return t_last_error; }

void log_native_event(const char* operation, const char* event) {
  std::string line = or_default(operation, "native");
  line += ": ";
  line += or_default(event, "");
  append_native_log(line);
}

void log_native_exit(const char* operation, int32_t code) {
  if (code == 0) {
    log_native_event(operation, "exit ok");
    return;
  }
  std::string event = "exit rc=" + std::to_string(code);
  if (!t_last_error.empty()) event += " | " + t_last_error;
  log_native_event(operation, event);
}

void set_session_log_path(const char* path) {
  std::lock_guard lock(g_session_log_mutex);
  if (path && *path) {
    g_session_log = path;
  } else {
    g_session_log.reset();
  }
}

std::filesystem::path native_log_path() {
  {
    std::lock_guard lock(g_session_log_mutex);
    if (g_session_log) return path_from_utf8(g_session_log->c_str());
  }
  const char* session = std::getenv("KESTROVA_SESSION_LOG");
  if (session && *session) return path_from_utf8(session);
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (xdg && xdg[0] == '/') {
    base = path_from_utf8(xdg);
  } else if (home && *home) {
    base = path_from_utf8(home) / ".local" / "share";
  } else {
    return {};
  }
  return base / "Kestrova" / "logs" / "native.log";
}

std::string escape_log_message(const std::string& message) {
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

void append_native_log(const std::string& message) {
  try {
    std::filesystem::path path = native_log_path();
    if (path.empty()) return;
    std::error_code ec;
    if (path.has_parent_path()) {
      std::filesystem::create_directories(path.parent_path(), ec);
      if (ec) return;
    }
    struct timeval now {};
    gettimeofday(&now, nullptr);
    std::tm local{};
    time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_usec / 1000));
    std::string line = stamp;
    line += " [info] [native] ";
    line += escape_log_message(message);
    line += '\n';
    std::FILE* file = std::fopen(path.c_str(), "ae");
    if (!file) return;
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
  } catch (...) {
    // The log never reports an error of its own.
  }
}

}  // namespace kestrova::internal
