#pragma once
// The local AI log: what the local language-model and speech servers write on their standard
// output and error, one file per local day, "local-ai-YYYY-MM-DD.log" in the folder "local-ai"
// of the data directory.
//
// Line layout: "{local date and time with ms} [{log name}] [{stream}] {text}", with carriage
// returns and line feeds of the text written as the two characters "\r" and "\n". Each line is
// one write to a file opened for appending, so the readers of several servers may append to
// the same day's file at the same time.
//
//   capture_output(std::move(stdout_fd), folder, "local-whisper-runtime.log", "stdout");
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/worker_process.hpp"

namespace local_ai::runtime {

// The folder of the local AI log inside the data directory.
std::filesystem::path local_ai_log_folder(const std::filesystem::path& data_dir);
// "local-ai-" + local date + ".log" for the time `now`.
std::string local_ai_log_file_name(std::chrono::system_clock::time_point now);
// One line of the log at time `now` (with its trailing line feed).
std::string local_ai_log_line(std::chrono::system_clock::time_point now, std::string_view log_name,
                              std::string_view stream, std::string_view text);

// Appends one line to today's file in `folder` (created with mode 0666 less the umask). Never
// fails: a file that cannot be opened or written drops the line.
void append_local_ai_log(const std::filesystem::path& folder, std::string_view log_name, std::string_view stream,
                         std::string_view text);

// Copies everything readable from `pipe` into the log, line by line, until the writer closes
// it: trailing line feeds and carriage returns are removed, invalid UTF-8 is replaced, and a
// last line without a line feed is written too. A read error is written once, as "failed to
// read runtime log stream: " and the error, and ends the copy. Blocks; closes the pipe.
void copy_output_lines(::runtime::Fd pipe, const std::filesystem::path& folder, const std::string& log_name,
                       const std::string& stream);

// Runs copy_output_lines on a detached thread of its own; unavailable, with the system's error
// text, when the thread cannot be created.
std::expected<void, common::Error> capture_output(::runtime::Fd pipe, const std::filesystem::path& folder,
                                                  const std::string& log_name, const std::string& stream);

}  // namespace local_ai::runtime
