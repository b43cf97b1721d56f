#pragma once
// Readers that take a path get the fuzz input as a file: one folder per process, made once,
// under the temporary folder (scripts/fuzz points it at a folder of its own).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

inline const std::filesystem::path& fuzz_work_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-fuzz.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return std::filesystem::path(pattern);
  }();
  return dir;
}

// Writes `bytes` to `name` in the work folder and returns its path.
inline std::filesystem::path fuzz_file(std::string_view name, const void* bytes, size_t size) {
  std::filesystem::path path = fuzz_work_dir() / std::string(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  out.close();
  if (!out) std::abort();
  return path;
}
