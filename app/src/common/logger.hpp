#pragma once
// The application's daily log: one "client-YYYY-MM-DD.log" per local calendar day in the
// `logs` folder of the data directory. Every component writes its lines here; the media
// core library appends its own lines to the same file.
//
// Line layout: "{local time with ms} [{level}] [{category}] {message}[ | {detail}]", with
// carriage returns and line feeds in level, category, message and detail written as the
// two characters "\r" and "\n", so that one call is always one line.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace logger {

// Opens today's file, publishes its path in KESTROVA_SESSION_LOG and writes the session line.
// Call once at start-up, before other threads start. Does nothing visible on failure.
void init_session();

// Appends one line; rolls over to a new file when the local date has changed. Never fails.
void write_line(std::string_view level, std::string_view category, std::string_view message,
                std::optional<std::string_view> detail = std::nullopt);
void log_event(std::string_view level, std::string_view category, std::string message);
void log_error(std::string_view category, std::string_view message, std::string detail);

// The local date "%Y-%m-%d" of today.
std::string daily_file_label();

// The path of the file now open, none before init_session (or after it failed).
std::optional<std::filesystem::path> current_log_path();

// Called (under the log's lock: keep it short and never write to the log from it) with the new path whenever the log
// rolls over to a new day. The media core wrappers use it to hand the path to the library, and worker spawning reads
// current_log_path() for the children's environment.
void set_rollover_listener(std::function<void(const std::filesystem::path&)> listener);

// The retention sweep: old client logs, local AI logs, crash logs and crash dumps.
std::expected<uint64_t, std::string> cleanup_old_client_logs_internal();
// One folder of the sweep.
std::expected<uint64_t, std::string> cleanup_old_logs_in_dir(const std::filesystem::path& folder,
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
// Reads the command's argument `request` ("level", "source", "message", "detail").
std::expected<ClientLogRequest, std::string> read_client_log_request(const nlohmann::ordered_json& request);

// The UI command: runs the sweep on the blocking pool, logs and returns the count.
std::expected<uint64_t, std::string> cleanup_old_client_logs();

// Escapes CR then LF as the two-character sequences "\r" and "\n".
std::string escape_line_breaks(std::string_view text);

// The layout of one line at time `now` (no trailing line feed).
std::string format_line(std::chrono::system_clock::time_point now, std::string_view level, std::string_view category,
                        std::string_view message, std::optional<std::string_view> detail);

// For tests only, never called by the program: replaces the wall clock the log reads (day
// labels, time stamps, retention cutoff); nullptr restores the real one.
void TEST_set_clock(std::function<std::chrono::system_clock::time_point()> clock);

}  // namespace logger
