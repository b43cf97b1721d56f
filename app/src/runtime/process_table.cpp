#include "runtime/process_table.hpp"

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/files/quiet_files.hpp"

namespace runtime {

using common::files::errno_text;

std::optional<ProcessInfo> probe_process(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  std::string f;
  while (rest >> f) fields.push_back(f);
  if (fields.size() < 20) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  info.state = fields[0].empty() ? '?' : fields[0][0];
  info.ppid = static_cast<pid_t>(std::stol(fields[1]));
  info.pgrp = static_cast<pid_t>(std::stol(fields[2]));
  info.start_time = std::stoull(fields[19]);
  return info;
}

std::expected<std::map<pid_t, ProcessInfo>, common::Error> snapshot_processes() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr)
    return std::unexpected(common::Error::failed("cannot read the process table: " + errno_text(errno)));
  std::map<pid_t, ProcessInfo> out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    if (auto info = probe_process(static_cast<pid_t>(pid))) out.emplace(info->pid, *info);
  }
  ::closedir(dir);
  return out;
}

}  // namespace runtime
