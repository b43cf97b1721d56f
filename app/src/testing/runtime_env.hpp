#pragma once
// Test support: a private application data directory for one test process.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/log/logger.hpp"
#include "common/files/paths.hpp"
#include "common/crypto/uuid.hpp"

namespace testing_support {

// Points XDG_DATA_HOME at a fresh folder and the data-directory name at "Kestrova"; removes
// the folder again when destroyed.
class ScratchDataHome {
 public:
  ScratchDataHome() {
    root_ = std::filesystem::temp_directory_path() / ("kestrova-test-" + common::crypto::uuid_v4());
    std::filesystem::create_directories(root_);
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    ::unsetenv("KESTROVA_APP_DATA_DIR_NAME");
  }
  ~ScratchDataHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const { return root_ / "Kestrova"; }
  // The program's folders with this data directory, as start-up hands them down.
  common::files::AppPaths paths() const { return common::files::AppPaths::with_data(data_dir()); }

 private:
  std::filesystem::path root_;
};

// The program's folders as this process's environment names them (a ScratchDataHome moves
// them), read as the program's start-up reads them.
inline common::files::AppPaths environment_folders() { return common::files::AppPaths::from_environment(); }

// How often `needle` stands in the session's log file (common::log::init_session first).
inline size_t count_in_session_log(const std::string& needle) {
  std::ifstream in(*common::log::current_log_path());
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

}  // namespace testing_support
