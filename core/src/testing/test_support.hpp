#pragma once
// Test-only helpers: a scratch folder per test, the native log redirected into it, and
// media made with the ffmpeg command line at test time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "generated_media.hpp"

namespace kestrova::testing {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::vector<std::string> read_lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs a shell command quietly; true when it exits with 0.
inline bool shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Output of a shell command (stdout only).
inline std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// A fresh folder per test with KESTROVA_SESSION_LOG pointing into it.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kt-core-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    ASSERT_NE(mkdtemp(buffer.data()), nullptr);
    dir_ = buffer.data();
    log_ = dir_ / "logs" / "native.log";
    setenv("KESTROVA_SESSION_LOG", log_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::vector<std::string> log_lines() const { return read_lines(log_); }

  std::filesystem::path dir_;
  std::filesystem::path log_;
};

// Media shared by the tests of one program, made once on first use.
class SharedMedia {
 public:
  // The path of a file made by `ffmpeg -nostdin -y <arguments> <path>`, made once (its media
  // from the build's cache of generated media).
  static std::string get(const std::string& name, const std::string& arguments) {
    struct Folder {
      std::filesystem::path path;
      Folder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kt-media-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data())) std::abort();
        path = buffer.data();
      }
      ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
      }
    };
    static Folder folder;
    const std::filesystem::path& dir = folder.path;
    std::filesystem::path file = dir / name;
    if (!std::filesystem::exists(file)) {
      std::string command = "ffmpeg -nostdin -y -loglevel error " + arguments + " " + file.string();
      if (generated_media("-nostdin -y -loglevel error " + arguments, file) != 0) {
        ADD_FAILURE() << "could not make " << name << ": " << command;
      }
    }
    return file.string();
  }
};

}  // namespace kestrova::testing
