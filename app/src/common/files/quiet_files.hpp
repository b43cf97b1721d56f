#pragma once
// Small file-system helpers that never throw, for the many places that only need a yes or no,
// a best-effort clean-up or a text to put in a message.
#include <cstdint>
#include <filesystem>
#include <string>

namespace common::files {

// The system's text of an errno value ("No such file or directory"), as strerror gives it.
std::string errno_text(int err);

// The same with the number after it: "No such file or directory (os error 2)".
std::string os_error_text(int err);

// True when the path names a regular file (links followed); false when it names something
// else, nothing, or cannot be checked.
bool is_file(const std::filesystem::path& path);

// True when the path names a regular file (links followed) holding at least one byte.
bool is_non_empty_file(const std::filesystem::path& path);

// The file's length in bytes (links followed); 0 when it has none or cannot be read.
uint64_t file_size_or_zero(const std::filesystem::path& path);

// The path's extension without its dot ("mp4"); empty when there is none or it is not UTF-8.
std::string extension_text(const std::filesystem::path& path);

// Removes the file or empty folder if it is there; a failure is ignored (best-effort clean-up).
void remove_quietly(const std::filesystem::path& path);

// The path as UTF-8 text for messages and records: each byte sequence that is not UTF-8 shown
// as U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace common::files
