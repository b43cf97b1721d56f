#include "service/update_helper.hpp"

#include "common/files/installation.hpp"
#include "testing/own_namespace.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "common/crypto/uuid.hpp"
#include "testing/text_files.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

using testing_support::read_text;

using testing_support::write_text;

class UpdateHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kestrova-update-" + common::crypto::uuid_v4());
    fs::create_directories(root_);
    env_.data_dir = root_ / "data";
    env_.executable = root_ / "kestrova" / "bin" / "app";
    env_.pid = static_cast<uint32_t>(::getpid());
    env_.main_window = service::WindowBounds{-10, 20, 1280, 800};
  }
  void TearDown() override {
    if (silent_pid_ > 0) ::kill(silent_pid_, SIGKILL);
    // A stand-in that stays a while after its record ends with the test, not in a later one.
    std::istringstream pids(read_text(root_ / "helper-pids"));
    for (pid_t pid; pids >> pid;)
      if (child_of_ours(pid)) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Whether `pid` is still a process this test started (a number of one that ended and was
  // collected may belong to another process by now).
  static bool child_of_ours(pid_t pid) {
    std::istringstream stat(read_text("/proc/" + std::to_string(pid) + "/stat"));
    std::string skip;
    pid_t parent = 0;
    // pid (comm) state ppid: the name is the stand-in's own, without spaces.
    return stat >> skip >> skip >> skip >> parent && parent == ::getpid();
  }

  // A stand-in helper whose body is `script` (sh; $2 is the request file).
  void use_helper(const std::string& script) {
    fs::path helper = root_ / "install" / "kestrova-update-helper";
    write_text(helper, "#!/bin/sh\necho $$ >> '" + (root_ / "helper-pids").string() +
                           "'\nupdater=$(dirname \"$2\")\necho \"$@\" > \"$updater/helper-args\"\n" + script);
    fs::permissions(helper, fs::perms::owner_all);
    env_.helper_path_env = helper.string();
  }
  fs::path updater() const { return env_.data_dir / "updater"; }

  static service::StartRequest offer() {
    service::StartRequest r;
    r.updateMode = "optional";
    r.environment = "production";
    r.currentVersion = "2.2.9";
    r.targetVersion = "2.3.0";
    r.downloadUrl = "https://downloads.kestrova.example/kestrova-2.3.0.tar";
    r.sha256 = std::string(60, 'A') + "bcd9";
    r.sizeBytes = 1234;
    return r;
  }

  // A record for target 2.3.0 in the given state, written the way the helper writes it.
  static std::string state_script(const std::string& state, const std::string& extra = "") {
    return "printf '{\"state\":\"" + state + "\",\"targetVersion\":\"2.3.0\"" + extra +
           "}' > \"$updater/update-state.json.tmp\" && mv \"$updater/update-state.json.tmp\" "
           "\"$updater/update-state.json\"\n";
  }

  fs::path root_;
  service::Environment env_;
  pid_t silent_pid_ = 0;
};

TEST_F(UpdateHelperTest, RefusesABadOfferBeforeTouchingAnything) {
  struct Case {
    std::function<void(service::StartRequest&)> change;
    std::string error;
  };
  const Case cases[] = {
      {[](auto& r) { r.updateMode = "Force"; }, "Invalid update mode"},
      {[](auto& r) { r.updateMode = "force", r.silent = true; }, "Forced updates cannot run silently"},
      {[](auto& r) { r.environment = "staging"; }, "Invalid update environment"},
      {[](auto& r) { r.downloadUrl = "HTTPS://downloads.example/k.tar"; }, "Update download URL must use HTTPS"},
      {[](auto& r) { r.downloadUrl = "http://downloads.example/k.tar"; }, "Update download URL must use HTTPS"},
      {[](auto& r) { r.sha256 = std::string(63, 'a'); }, "Update service returned an invalid SHA256"},
      {[](auto& r) { r.sha256 = std::string(63, 'a') + "g"; }, "Update service returned an invalid SHA256"},
  };
  use_helper("exit 0\n");
  for (const auto& c : cases) {
    auto r = offer();
    c.change(r);
    auto started = service::start_update_helper(env_, r);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.error);
  }
  EXPECT_FALSE(fs::exists(updater())) << "the checks come before any file";

  for (std::string bad : {"2.3.0 beta", "2.3.0/../x", ""}) EXPECT_FALSE(service::safe_version(bad)) << bad;
  EXPECT_EQ(service::safe_version("2.3.0-beta_1").value(), "2.3.0-beta_1");
  auto r = offer();
  r.targetVersion = "2.3.0/../x";
  EXPECT_EQ(service::start_update_helper(env_, r).error().message(), "Invalid update version");
}

// An installation this user cannot replace (the Debian package's under a root-owned /opt): the
// updates come through the system's package manager, so no helper starts and nothing is written.
TEST_F(UpdateHelperTest, AnInstallationTheUserCannotReplaceStartsNoHelper) {
  using testing_support::Rerun;
  const auto here = testing_support::where_folders_can_be_read_only();
  if (here.outcome == Rerun::Skipped) GTEST_SKIP() << here.detail;
  if (here.outcome == Rerun::Failed) FAIL() << here.detail;
  if (here.outcome == Rerun::Passed) return;
  use_helper(state_script("helper_ready"));
  const fs::path opt = root_ / "opt";
  env_.executable = opt / "kestrova" / "bin" / "app";
  fs::create_directories(opt / "kestrova" / "bin");
  ASSERT_TRUE(testing_support::make_read_only(opt));
  auto started = service::start_update_helper(env_, offer());
  testing_support::restore_writes(opt);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), std::string(common::files::kUpdatedByPackageManager));
  EXPECT_FALSE(fs::exists(updater() / "update-request-2.3.0.json"));
  EXPECT_FALSE(fs::exists(updater() / "helper-args")) << "no helper was started";
}

TEST_F(UpdateHelperTest, StartsTheHelperWithARequestFileAndWaitsForItsReadyState) {
  write_text(updater() / "restart-requested", "1");
  write_text(updater() / "installing", "1");
  write_text(updater() / "update-state.json", R"({"state":"ready","targetVersion":"2.1.0"})");
  use_helper(state_script("helper_ready"));
  auto started = service::start_update_helper(env_, offer());
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->dump(), "{\"started\":true,\"statePath\":\"" + (updater() / "update-state.json").string() +
                                 "\",\"targetVersion\":\"2.3.0\"}");
  EXPECT_FALSE(fs::exists(updater() / "restart-requested"));
  EXPECT_FALSE(fs::exists(updater() / "installing"));

  const fs::path request = updater() / "update-request-2.3.0.json";
  EXPECT_EQ(read_text(updater() / "helper-args"), "--request " + request.string() + "\n");
  const fs::path copy = updater() / "bin" / "kestrova-update-helper-2.3.0";
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string text = read_text(request);
  auto record = Json::parse(text);
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"schemaVersion", "updateMode", "environment", "currentVersion", "targetVersion",
                                      "downloadUrl", "sha256", "sizeBytes", "releaseNotes", "mainWindowBounds",
                                      "mainPid", "installPath", "executablePath", "relaunchAfterInstall", "silent"}));
  EXPECT_EQ(record["schemaVersion"], 1);
  EXPECT_EQ(record["sha256"], std::string(60, 'a') + "bcd9") << "written in lower case";
  EXPECT_EQ(record["releaseNotes"], nullptr);
  EXPECT_EQ(record["mainWindowBounds"].dump(), R"({"x":-10,"y":20,"width":1280,"height":800})");
  EXPECT_EQ(record["mainPid"], ::getpid());
  EXPECT_EQ(record["installPath"], (root_ / "kestrova").string());
  EXPECT_EQ(record["relaunchAfterInstall"], false);
  EXPECT_TRUE(text.find("\n  \"updateMode\": \"optional\"") != std::string::npos) << "two-space indentation";
}

TEST_F(UpdateHelperTest, AHelperThatExitsFailsFastAndASilentOneTimesOut) {
  // Its own message, not the 8 s wait's: the exit ended the wait.
  use_helper("exit 1\n");
  auto exited = service::start_update_helper(env_, offer());
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().message(), "Update helper exited during startup with exit status: 1");

  // A record for another version does not count, whatever its state.
  use_helper(
      "printf '{\"state\":\"ready\",\"targetVersion\":\"9.9.9\"}' > \"$updater/update-state.json\"\n"
      "echo $$ > \"$updater/helper-pid\"\nexec sleep 60\n");
  const auto t0 = std::chrono::steady_clock::now();
  auto silent = service::start_update_helper(env_, offer());
  const auto waited = std::chrono::steady_clock::now() - t0;
  silent_pid_ = std::stoi(read_text(updater() / "helper-pid"));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "Update helper did not become ready in time");
  EXPECT_GE(waited, std::chrono::seconds(8));
}

TEST_F(UpdateHelperTest, AFailureTheHelperRecordsEndsTheWaitWithItsText) {
  use_helper(state_script("failed", ",\"error\":\"update target version is not newer than the installed version\"") +
             "exec sleep 2\n");
  EXPECT_EQ(service::start_update_helper(env_, offer()).error().message(),
            "update target version is not newer than the installed version");
  use_helper(state_script("rollback") + "exec sleep 2\n");
  EXPECT_EQ(service::start_update_helper(env_, offer()).error().message(), "Update helper failed during startup");
}

TEST_F(UpdateHelperTest, KeepsThePrivateCopyUntilTheHelperChanges) {
  const fs::path source = root_ / "helper-src";
  const fs::path copy = root_ / "bin" / "kestrova-update-helper-2.3.0";
  fs::create_directories(copy.parent_path());
  write_text(source, "one");
  ASSERT_TRUE(service::copy_helper_if_changed(source, copy));
  EXPECT_EQ(read_text(copy), "one");
  const auto first = fs::last_write_time(copy);
  ASSERT_TRUE(service::copy_helper_if_changed(source, copy));
  EXPECT_EQ(fs::last_write_time(copy), first) << "an unchanged helper is not copied again";
  write_text(source, "two");
  ASSERT_TRUE(service::copy_helper_if_changed(source, copy));
  EXPECT_EQ(read_text(copy), "two");
  EXPECT_FALSE(fs::exists(root_ / "bin" / "kestrova-update-helper-2.3.new")) << "the temporary copy was renamed";
  EXPECT_FALSE(service::copy_helper_if_changed(root_ / "missing", copy));
}

TEST_F(UpdateHelperTest, FindsTheHelperInItsCandidateOrder) {
  env_.helper_path_env = (root_ / "nowhere" / "helper").string();
  env_.resource_dir = root_ / "resources";
  env_.executable = root_ / "kestrova" / "bin" / "app";
  EXPECT_EQ(service::resolve_bundled_helper(env_).error().message(), "Bundled Kestrova update helper was not found");
  write_text(root_ / "kestrova" / "Helpers" / "kestrova-update-helper", "5");
  EXPECT_EQ(service::resolve_bundled_helper(env_).value(), root_ / "kestrova" / "Helpers" / "kestrova-update-helper");
  write_text(root_ / "kestrova" / "bin" / "kestrova-update-helper", "4");
  EXPECT_EQ(service::resolve_bundled_helper(env_).value(), root_ / "kestrova" / "bin" / "kestrova-update-helper");
  write_text(root_ / "resources" / "update-helper" / "kestrova-update-helper", "2");
  EXPECT_EQ(service::resolve_bundled_helper(env_).value(),
            root_ / "resources" / "update-helper" / "kestrova-update-helper");

  EXPECT_EQ(service::resolve_install_path("/opt/kestrova/bin/app").value(), "/opt/kestrova");
  EXPECT_FALSE(service::resolve_install_path("/opt/kestrova/app"));
  EXPECT_FALSE(service::resolve_install_path("/bin/app"));
}

// Holds update.lock the way a running helper does.
struct LockHolder {
  explicit LockHolder(const fs::path& updater) {
    fs::create_directories(updater);
    fd = ::open((updater / "update.lock").c_str(), O_RDWR | O_CREAT, 0644);
    // flock locks belong to the open file: a child process holds it for us.
    pid = ::fork();
    if (pid == 0) {
      ::flock(fd, LOCK_EX);
      ::pause();
      ::_exit(0);
    }
    ::close(fd);
    for (int i = 0; i < 200; ++i) {
      int probe = ::open((updater / "update.lock").c_str(), O_RDWR);
      bool busy = ::flock(probe, LOCK_EX | LOCK_NB) != 0;
      ::close(probe);
      if (busy) break;
      ::usleep(10000);
    }
  }
  ~LockHolder() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  int fd = -1;
  pid_t pid = 0;
};

TEST_F(UpdateHelperTest, ReportsTheHelperStateWithItsCorrections) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(service::get_update_helper_state(env_.data_dir).value().dump(), R"({"state":"idle"})");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30)) << "four reads 10 ms apart";

  write_text(updater() / "update-state.json", R"({"state":"ready","targetVersion":"2.3.0","error":null})");
  write_text(updater() / "restart-requested", "1");
  write_text(updater() / "installing", "1");
  {
    LockHolder helper(updater());
    auto state = service::get_update_helper_state(env_.data_dir).value();
    EXPECT_EQ(state["state"], "restart_requested");
    EXPECT_EQ(state["message"], "Restart requested by the update helper");
  }
  auto dead = service::get_update_helper_state(env_.data_dir).value();
  EXPECT_EQ(dead["state"], "failed");
  EXPECT_EQ(dead["message"], "Update helper stopped unexpectedly");
  EXPECT_EQ(dead["error"], "The update helper exited before the update completed.");
  EXPECT_NE(read_text(updater() / "update-state.json").find("\"ready\""), std::string::npos) << "not written back";

  write_text(updater() / "update-state.json", R"({"state":"succeeded","targetVersion":"2.3.0"})");
  EXPECT_EQ(service::get_update_helper_state(env_.data_dir).value()["state"], "succeeded");
  write_text(updater() / "update-state.json", "{not json");
  EXPECT_FALSE(service::get_update_helper_state(env_.data_dir));
}

TEST_F(UpdateHelperTest, RestartsOnlyForAReadyUpdate) {
  std::vector<int> exits;
  auto exit = [&](int code) { exits.push_back(code); };
  write_text(updater() / "update-state.json", R"({"state":"downloading"})");
  EXPECT_EQ(service::restart_for_update(env_.data_dir, exit).error().message(), "The update is not ready to install");
  EXPECT_TRUE(exits.empty());
  EXPECT_FALSE(fs::exists(updater() / "relaunch-after-install"));
  write_text(updater() / "update-state.json", R"({"state":"waiting_for_main_exit"})");
  ASSERT_TRUE(service::restart_for_update(env_.data_dir, exit));
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(read_text(updater() / "relaunch-after-install"), "1");
}

TEST_F(UpdateHelperTest, CleansTheBackupOnlyWhenNoHelperRuns) {
  const fs::path exe = root_ / "kestrova" / "bin" / "app";
  EXPECT_FALSE(service::cleanup_macos_update_backup(env_.data_dir, exe).value()) << "no updater folder";
  fs::create_directories(updater());
  EXPECT_FALSE(service::cleanup_macos_update_backup(env_.data_dir, exe).value()) << "no backup";
  write_text(root_ / "kestrova.backup" / "bin" / "app", "old");
  {
    LockHolder helper(updater());
    EXPECT_FALSE(service::cleanup_macos_update_backup(env_.data_dir, exe).value()) << "a helper runs";
  }
  EXPECT_TRUE(service::cleanup_macos_update_backup(env_.data_dir, exe).value());
  EXPECT_FALSE(fs::exists(root_ / "kestrova.backup"));
  EXPECT_EQ(service::cleanup_macos_update_backup(env_.data_dir, root_ / "Kestrova 2" / "bin" / "app").error().message(),
            "Refusing to clean an unexpected application path");
  write_text(root_ / "kestrova.backup", "a file");
  EXPECT_EQ(service::cleanup_macos_update_backup(env_.data_dir, exe).error().message(),
            "The update backup path is not an application directory");
}

}  // namespace
