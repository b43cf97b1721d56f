#pragma once
// Whole-file reads and writes with the operating system's error text, for the model and
// worker files of perception/ (whose messages append that text unchanged).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace perception {

// The file's bytes, or strerror's text (not_found when the file does not exist).
std::expected<std::string, common::Error> read_file(const std::filesystem::path& path);
// Creates or truncates the file and writes every byte (short writes continued); with
// `durable` the data is flushed to disk before the file is closed.
std::expected<void, common::Error> write_file(const std::filesystem::path& path, std::string_view bytes,
                                              bool durable = false);
// The rule of a worker mode's files, asked before any work: each output (its response, its
// progress file) must be another file than every input (its request) and than the other
// outputs, by identity (another spelling, a link, a hard link: the same file), and must be
// writable where it is named. The program's words for the first refusal; none when all pass.
std::optional<std::string> refused_worker_outputs(const std::vector<std::filesystem::path>& outputs,
                                                  const std::vector<std::filesystem::path>& inputs);
// A worker's response or progress written whole: through a new temporary beside it (never a
// fixed name) and one rename, so that no reader sees half of it and no link at the name is
// written through.
std::expected<void, common::Error> publish_worker_file(const std::filesystem::path& path, std::string_view bytes);

// Copies what `fd` (a worker's standard error) holds so far into `log_fd`, until it has no more
// to give now (its end, an error, or nothing yet on a non-blocking descriptor); stops quietly
// when the log cannot be written. Nothing happens when either descriptor is negative.
void drain(int fd, int log_fd);

}  // namespace perception
