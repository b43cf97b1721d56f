#pragma once
// What the benchmarks share: timing a shell command, and text replacement in command lines and
// filter graphs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

// The wall time of `command` in seconds; a failing command ends the benchmark.
inline double timed(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  int status = std::system(command.c_str());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (status != 0) {
    std::fprintf(stderr, "command failed (%d): %s\n", status, command.c_str());
    std::exit(1);
  }
  return seconds;
}

inline void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace bench
