#include "testing/app_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/crypto/uuid.hpp"

namespace testing_support {
namespace fs = std::filesystem;

namespace {
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

fs::path app_binary() { return KESTROVA_APP_PATH; }

fs::path copy_program(const fs::path& folder, bool with_onnx_runtime) {
  fs::create_directories(folder);
  const fs::path built = app_binary();
  fs::copy_file(built, folder / "app");
  for (const auto& entry : fs::directory_iterator(built.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("libkestrova_core") || (with_onnx_runtime && name == "libonnxruntime.so"))
      fs::copy(entry.path(), folder / name);
  }
  return folder / "app";
}

AppProcess::AppProcess() {
  home_ = fs::temp_directory_path() / ("kestrova-app-" + common::crypto::uuid_v4());
  fs::create_directories(home_ / "data");
  fs::create_directories(home_ / "config");
  fs::create_directories(home_ / "tmp");
  env_["HOME"] = home_.string();
  env_["XDG_DATA_HOME"] = (home_ / "data").string();
  env_["XDG_CONFIG_HOME"] = (home_ / "config").string();
  env_["TMPDIR"] = (home_ / "tmp").string();
  env_["KESTROVA_HEADLESS"] = "1";
  env_["LANG"] = "C.UTF-8";
  if (const char* path = std::getenv("PATH")) env_["PATH"] = path;
  // No session bus of the test runner: the child must not reach the user's keyring.
  env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home_ / "no-bus").string();
}

AppProcess::~AppProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(home_, ec);
}

bool AppProcess::start(const std::vector<std::string>& args, std::optional<fs::path> program) {
  const fs::path exe = program.value_or(app_binary());
  std::vector<std::string> argv_text{exe.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env_) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = (home_ / "stdout").string(), err = (home_ / "stderr").string();
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, home_.c_str());
  int rc = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  reaped_ = false;
  return rc == 0;
}

std::optional<int> AppProcess::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void AppProcess::signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::string AppProcess::out() const { return slurp(home_ / "stdout"); }
std::string AppProcess::err() const { return slurp(home_ / "stderr"); }

std::string AppProcess::log() const {
  std::string all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_dir() / "logs", ec))
    if (entry.path().filename().string().starts_with("client-")) all += slurp(entry.path());
  return all;
}

bool AppProcess::wait_for_log(const std::string& text, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return log().find(text) != std::string::npos;
}

std::string crash_report_line(const AppProcess& app, int archived) {
  return "Kestrova crash reports: " + (app.data_dir() / "crashs").string() + " (archived " +
         std::to_string(archived) + ")\n";
}

}  // namespace testing_support
