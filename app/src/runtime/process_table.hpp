#pragma once
// The process table (here /proc): what it says about the processes of this machine.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>

#include "common/error.hpp"

namespace runtime {

// What the process table says about one process.
struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  char state = '?';
  uint64_t start_time = 0;
};

// Every process of the table, by id.
std::expected<std::map<pid_t, ProcessInfo>, common::Error> snapshot_processes();
// One process; none when it does not exist.
std::optional<ProcessInfo> probe_process(pid_t pid);

}  // namespace runtime
