// Whole update runs of the helper program against a loopback HTTPS server: the silent run,
// its failures, a second helper, a power cut (SIGKILL) at each step of the swap (the exchange
// and the two renames of a file system without it) and an empty install path.
#include "run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/crypto/sha256.hpp"
#include "package.hpp"
#include "common/files/installation.hpp"
#include "package_fixture.hpp"
#include "testing/own_namespace.hpp"
#include "testing/service_stand_in.hpp"
#include "ui.hpp"

// Drives the built helper as a separate process and judges it from outside: by its exit status,
// its output, the state file, the marker files and the version that each folder's program prints.
// UpdateFixture sets up one case in a scratch folder; a test edits its request and switches, and
// must call write_request before it starts the helper, which reads only the file. Tests that look
// at a run midway name a sleeping process as mainPid, let StatePoller wait for
// "waiting_for_main_exit", then kill and reap the sleeper so the swap can go on. The window tests
// start the same helper from a shell script beside an X server.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Bounds only a hang; a run on a loaded machine takes seconds.
constexpr auto kHangBound = std::chrono::minutes(5);
// The build passes the path in as a macro. It must be a real path, because posix_spawn does not
// search PATH.
const char* const kHelper = KESTROVA_UPDATE_HELPER_FOR_TESTS;

// A file that is missing or cannot be opened gives an empty string, not an error; the polling code
// relies on this while a file does not exist yet.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The child gets exactly `env` and inherits nothing from the test's environment. `args` must not
// be empty, since args[0] is the program to start. The caller has to reap the returned pid.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 is opened first and then duplicated to 2, so both streams land in one file in the
  // order they are written. O_APPEND keeps what is already there, which is why finish removes the
  // file after reading it.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The arrays only borrow the strings of `args` and `env`, which outlive the call. Both need the
  // closing null pointer, by which posix_spawn finds their end.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// `killed` is set for SIGKILL alone. A process that ended by any signal keeps status -1, so a
// crash can be mistaken for neither a planned power cut nor an exit code.
struct Ended {
  bool killed = false;
  int status = -1;
  std::string output;
};

// An installed old version, the new one as a signed package on the server, a request for it.
struct UpdateFixture {
  // Members are initialised in the order of declaration, so the scratch folder must stay ahead of
  // the paths built from it. It is also destroyed after them and after the server.
  update_helper::Scratch s;
  testing_support::ServiceStandIn server{true};
  fs::path data = s.path / "data";
  fs::path updater = data / "Kestrova" / "updater";
  fs::path install = s.path / "apps" / "kestrova";
  fs::path package = s.path / "Kestrova-2.3.0.kpkg";
  fs::path request_path = updater / "update-request-2.3.0.json";
  // The server's handler reads this member through `this` at each request, so the fixture must
  // stay at one address while the server runs.
  std::string package_bytes;
  ordered_json request;
  // Stays the public key of test_key() whichever signer the constructor is given. That is how a
  // package signed by other_key() becomes an untrusted one.
  std::string trusted_key = update_helper::public_key_base64(update_helper::test_key());
  bool with_ca = true;
  // The swap step at which the helper is to die, for example "exchanged". While empty, the
  // variable is left out of the environment and the run goes through.
  std::string kill_at;
  std::vector<std::string> extra_env;

  // `stated`: the version the package's folder states under its seal (none: 2.3.0, "": none).
  explicit UpdateFixture(const common::crypto::PrivateKey& signer = update_helper::test_key(),
                         const std::function<void(const fs::path&)>& tamper = nullptr,
                         const std::optional<std::string>& stated = std::nullopt) {
    fs::create_directories(updater);
    update_helper::make_app_folder(install, "2.2.9");
    const fs::path work = s.path / "package-work";
    update_helper::make_package(work, "2.3.0", signer, package, stated);
    // Tampering comes after the folder was sealed, and the folder is then zipped again, so the
    // archive itself is sound and only the seal inside no longer fits.
    if (tamper) {
      tamper(work / "kestrova");
      (void)update_helper::zip_folder(work / "kestrova", package);
    }
    // Read only after any tampering, so the sha256 and sizeBytes of the request match the bytes
    // served. A tampered package therefore passes the size and digest checks and fails at the
    // signature.
    package_bytes = slurp(package);
    server.on("/Kestrova-2.3.0.kpkg", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package_bytes, "application/zip");
    });
    // A request that succeeds as it stands: size and digest come from the served bytes, and
    // mainPid names a process that has ended, so the run does not wait. Each test changes only the
    // fields it is about.
    request = {{"schemaVersion", 1},
               {"updateMode", "optional"},
               {"environment", "test"},
               {"currentVersion", "2.2.9"},
               {"targetVersion", "2.3.0"},
               {"downloadUrl", server.url("/Kestrova-2.3.0.kpkg")},
               {"sha256", common::crypto::sha256_hex(package_bytes)},
               {"sizeBytes", package_bytes.size()},
               {"releaseNotes", "Faster renders"},
               {"mainPid", dead_pid()},
               {"installPath", install.string()},
               {"executablePath", (install / "bin" / "app").string()},
               {"relaunchAfterInstall", false},
               {"silent", true}};
  }

  // The child must be reaped here: until then it would remain as a zombie and its pid would still
  // exist for the helper. _exit skips the exit handlers and the buffered output that the child
  // copied from the test.
  static uint32_t dead_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return uint32_t(pid);
  }

  // With no text the current `request` is written; other text goes out unchanged, which allows a
  // file that is not JSON. The temporary stream closes at the end of the statement, so the file is
  // complete before a helper starts.
  void write_request(const std::string& text = "") const {
    std::ofstream(request_path) << (text.empty() ? request.dump(2) : text);
  }

  // XDG_DATA_HOME points at the scratch data folder, which makes `updater` a place where the
  // helper accepts requests. Edits to trusted_key, with_ca, kill_at or extra_env count only for
  // helpers started afterwards.
  std::vector<std::string> environment() const {
    std::vector<std::string> env = {"XDG_DATA_HOME=" + data.string(), "HOME=" + s.path.string(), "PATH=/usr/bin:/bin",
                                    "KESTROVA_UPDATE_TEST_PUBLIC_KEY=" + trusted_key,
                                    "KESTROVA_TEST_STARTS=" + (s.path / "starts").string()};
    // Without this variable the helper does not learn of the test server's certificate authority,
    // and the download fails on the certificate.
    if (with_ca) env.push_back("KESTROVA_UPDATE_TEST_CA_FILE=" + server.ca_file().string());
    if (!kill_at.empty()) env.push_back("KESTROVA_UPDATE_TEST_KILL_AT=" + kill_at);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return env;
  }

  pid_t start(const fs::path& path) const {
    return spawn({kHelper, "--request", path.string()}, environment(), s.path / "helper-output.txt");
  }

  Ended run(const fs::path& path) const { return finish(start(path)); }
  Ended run() const { return run(request_path); }

  // Blocks until the process ends and only then reads the output, so the text is complete. Expects
  // the process to write to helper-output.txt; one started with another output file has to be
  // reaped by the test itself.
  Ended finish(pid_t pid) const {
    int status = 0;
    waitpid(pid, &status, 0);
    Ended e{.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL,
            .status = WIFEXITED(status) ? WEXITSTATUS(status) : -1,
            .output = slurp(s.path / "helper-output.txt")};
    // spawn appends, so without the removal a second run's output would still contain the first
    // run's messages and a search could match the wrong run.
    fs::remove(s.path / "helper-output.txt");
    return e;
  }

  // Parsing with exceptions off turns a missing or half-written file into a discarded value
  // instead of throwing.
  ordered_json state() const { return ordered_json::parse(slurp(updater / "update-state.json"), nullptr, false); }

  // The version the folder's program reports.
  static std::string version_at(const fs::path& folder) {
    // Runs the folder's own program through the shell, with the path quoted and the error stream
    // merged in. A missing program thus yields the shell's message, which fails the comparison and
    // shows up in the test's report. The program gets the test's environment here, not the one
    // made by environment().
    std::string out;
    FILE* p = ::popen(("'" + (folder / "bin" / "app").string() + "' 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
    return out;
  }
};

// The distinct state names seen while `done` is false, polled every few milliseconds.
class StatePoller {
 public:
  // Samples the file, so a state that lasts less than a poll interval can be missed, and a read
  // may meet a missing or unfinished file, which is skipped. Callers therefore compare the result
  // with subsequence and not with an exact list.
  explicit StatePoller(const fs::path& file) : thread_([this, file] {
    while (!stop_) {
      auto state = ordered_json::parse(slurp(file), nullptr, false);
      // On a non-const object the lookup adds a missing key as null, so an object without "state"
      // fails is_string and is passed over without an exception.
      if (state.is_object() && state["state"].is_string()) {
        std::lock_guard lock(mutex_);
        const std::string name = state["state"];
        // Compares with the last name only: polls of an unchanged state collapse into one entry,
        // while a state that comes back after another is recorded again.
        if (seen_.empty() || seen_.back() != name) seen_.push_back(name);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }) {}
  // Needed for tests that return early from a failed ASSERT: destroying a thread that is still
  // joinable would terminate the whole test program.
  ~StatePoller() { stop(); }
  // May be called more than once, as by a test and then the destructor; after the first join the
  // thread is no longer joinable.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Returns a copy taken under the lock, so the caller can walk through it while the thread goes
  // on adding names.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Searches the whole history, so a state that came and went before the call still counts. Gives
  // false once kHangBound has passed.
  bool wait_for(const std::string& name) {
    const auto until = std::chrono::steady_clock::now() + kHangBound;
    while (std::chrono::steady_clock::now() < until) {
      auto s = seen();
      if (std::find(s.begin(), s.end(), name) != s.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> seen_;
  // Must stay the last member: the thread starts during construction and at once uses the flag,
  // the mutex and the list, which have to exist by then.
  std::thread thread_;
};

// True when the names seen follow `order`, with gaps and repeats allowed, because `at` stays on a
// match. With the eight states of the silent run, "downloading" then "ready" moves `at` from 1 to
// 3 and passes; "ready" then "downloading" walks from 3 to 8, the end, and fails.
bool subsequence(const std::vector<std::string>& seen, const std::vector<std::string>& order) {
  size_t at = 0;
  for (const auto& name : seen) {
    while (at < order.size() && order[at] != name) ++at;
    if (at == order.size()) return false;
  }
  return true;
}

TEST(UpdateRun, ASilentRunWaitsForTheProgramSwapsTheFoldersAndRelaunchesWhenAsked) {
  UpdateFixture f;
  // Stands in for the running application. As long as this process exists the helper has to hold
  // back the swap, which gives the test a fixed point to look at the folders.
  pid_t main_program = spawn({"/bin/sleep", "600"}, {}, f.s.path / "sleep.txt");
  f.request["mainPid"] = main_program;
  f.write_request();
  // Started before the helper, so that the early states have a chance to be seen.
  StatePoller poller(f.updater / "update-state.json");
  const pid_t helper = f.start(f.request_path);
  ASSERT_TRUE(poller.wait_for("waiting_for_main_exit"));
  EXPECT_TRUE(fs::exists(f.updater / "installing"));
  EXPECT_EQ(UpdateFixture::version_at(f.install), "kestrova 2.2.9\n") << "nothing replaced while the program runs";
  // The program asks for the relaunch (its restart command), then exits.
  std::ofstream(f.updater / "relaunch-after-install") << "1";
  kill(main_program, SIGKILL);
  // A killed child keeps its pid as a zombie until its parent reaps it. The helper waits for the
  // pid to be gone, so this call is what lets it continue.
  waitpid(main_program, nullptr, 0);
  const Ended ended = f.finish(helper);
  poller.stop();
  EXPECT_EQ(ended.status, 0) << ended.output;
  const std::vector<std::string> order = {"helper_ready", "downloading", "verifying", "ready", "waiting_for_main_exit",
                                          "installing", "relaunching", "succeeded"};
  EXPECT_TRUE(subsequence(poller.seen(), order)) << testing::PrintToString(poller.seen());
  EXPECT_EQ(poller.seen().back(), "succeeded");

  const ordered_json state = f.state();
  EXPECT_EQ(state["state"], "succeeded");
  EXPECT_EQ(state["receivedBytes"], f.package_bytes.size());
  EXPECT_EQ(state["progress"], 1.0);
  EXPECT_EQ(state["releaseNotes"], "Faster renders");
  EXPECT_TRUE(state["error"].is_null());
  EXPECT_EQ(UpdateFixture::version_at(f.install), "kestrova 2.3.0\n");
  EXPECT_TRUE(update_helper::signature_check(f.install).ok()) << "the new folder is whole";
  EXPECT_EQ(UpdateFixture::version_at(update_helper::sibling(f.install, "backup")), "kestrova 2.2.9\n");
  EXPECT_FALSE(fs::exists(update_helper::sibling(f.install, "update")));
  // A finished run clears away its request, its package and the markers. A leftover relaunch
  // marker, for instance, would still be there for the next update.
  for (const char* gone : {"update-request-2.3.0.json", "Kestrova-2.3.0.kpkg", "installing", "relaunch-after-install",
                           "restart-requested"})
    EXPECT_FALSE(fs::exists(f.updater / gone)) << gone;
  // The lock file outlives the run. What shuts out a second helper is the lock held on it, not its
  // presence.
  EXPECT_TRUE(fs::exists(f.updater / "update.lock"));
  // ASSERT and not EXPECT, because the next line reads element 0. One request also shows that the
  // package was fetched in a single download.
  ASSERT_EQ(f.server.request_count(), 1u);
  EXPECT_EQ(f.server.requests()[0].header("User-Agent"), "Kestrova-Update-Helper/0.1.1");
  // The relaunched program is the new one.
  const auto until = std::chrono::steady_clock::now() + kHangBound;
  // The relaunched program is detached and may write its file after the helper has ended, hence
  // the wait.
  while (!fs::exists(f.s.path / "starts") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(slurp(f.s.path / "starts"), "kestrova 2.3.0\n");
}

TEST(UpdateRun, AFailedRunRecordsItsTextAndLeavesTheOldVersionInPlace) {
  struct Case {
    std::string name;
    // Runs on the finished fixture, so it can change the request but not the package. What shapes
    // the package (signer, tamper, stated) goes to the constructor instead.
    std::function<void(UpdateFixture&)> edit;
    std::string error;  // prefix of the record's error
    // Checked when true. When false, the file is looked at only for download failures; the
    // signature cases make no statement about it.
    bool package_kept = false;
    common::crypto::PrivateKey signer = update_helper::test_key();
    std::function<void(const fs::path&)> tamper = nullptr;
    std::optional<std::string> stated = std::nullopt;  // the version the package states
  };
  const std::vector<Case> cases = {
      {"one byte more expected", [](UpdateFixture& f) { f.request["sizeBytes"] = f.package_bytes.size() + 1; },
       "update size mismatch: expected ", true},
      {"one byte less expected", [](UpdateFixture& f) { f.request["sizeBytes"] = f.package_bytes.size() - 1; },
       "update size mismatch: expected ", true},
      {"no such file on the server", [](UpdateFixture& f) { f.request["downloadUrl"] = f.server.url("/missing.kpkg"); },
       "Failed to download the update: HTTP status 404"},
      {"an untrusted certificate", [](UpdateFixture& f) { f.with_ca = false; }, "Failed to download the update: "},
      {"another digest", [](UpdateFixture& f) { f.request["sha256"] = common::crypto::sha256_hex("other"); },
       "update SHA256 verification failed", true},
      {"one flipped byte in the package's folder", nullptr, "update package signature verification failed: ", false,
       update_helper::test_key(),
       [](const fs::path& folder) {
         // Opening for reading and writing keeps the content, and put writes at offset 0, so the
         // file keeps its length and only its first byte changes. Opened for writing alone, the
         // file would be emptied.
         std::fstream file(folder / "lib" / "libkestrova_core.so", std::ios::in | std::ios::out | std::ios::binary);
         file.put('K');
       }},
      {"signed by another key", nullptr, "updated application is not signed by a trusted Kestrova team", false,
       update_helper::other_key()},
      {"an install folder of another name",
       [](UpdateFixture& f) {
         // The name differs only in its capital letter. The executable path moves along with it,
         // so the folder's name is the one thing left to refuse.
         f.request["installPath"] = (f.install.parent_path() / "Kestrova").string();
         f.request["executablePath"] = (f.install.parent_path() / "Kestrova" / "bin" / "app").string();
       },
       "refusing to replace an unexpected application path"},
      {"an executable outside the install folder",
       [](UpdateFixture& f) { f.request["executablePath"] = "/usr/bin/app"; },
       "refusing to replace an unexpected application path"},
      {"not JSON", [](UpdateFixture& f) { f.request = "{not json"; }, "invalid update request: "},
      // The version inside the signed package, whatever the request's text says.
      {"a signed package of a lower version", nullptr,
       "refusing to downgrade: the signed update package holds version 2.2.8, which is not newer than the installed "
       "version 2.2.9",
       true, update_helper::test_key(), nullptr, "2.2.8"},
      {"a signed package of the installed version", nullptr,
       "refusing to downgrade: the signed update package holds version 2.2.9, which is not newer than the installed "
       "version 2.2.9",
       true, update_helper::test_key(), nullptr, "2.2.9"},
      {"an installed folder newer than the request says",
       [](UpdateFixture& f) { std::ofstream(f.install / "share" / "kestrova" / "version") << "2.4.0\n"; },
       "refusing to downgrade: the signed update package holds version 2.3.0, which is not newer than the installed "
       "version 2.4.0",
       true},
      {"a package of another version than requested", nullptr,
       "the signed update package holds version 2.5.0, not the requested 2.3.0", true, update_helper::test_key(),
       nullptr, "2.5.0"},
      {"a package that states no version", nullptr, "the signed update package does not state its version", true,
       update_helper::test_key(), nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so that no state file, package or folder of one failure can
    // satisfy the checks of the next.
    UpdateFixture f(c.signer, c.tamper, c.stated);
    if (c.edit) c.edit(f);
    // The "not JSON" case replaces the request by a JSON string. Its raw text is written, since
    // dump() would put quotes around it and make it valid JSON.
    f.write_request(f.request.is_string() ? f.request.get<std::string>() : "");
    const Ended ended = f.run();
    EXPECT_EQ(ended.status, 1) << ended.output;
    const ordered_json state = f.state();
    EXPECT_EQ(state["state"], "failed");
    EXPECT_EQ(state["message"], "Update failed");
    // Only the start is compared, because some messages go on with details that vary, such as byte
    // counts or the network library's text.
    EXPECT_TRUE(state["error"].get<std::string>().starts_with(c.error)) << state["error"];
    EXPECT_EQ(state["progress"], 0.0);
    if (f.request.is_string()) {  // an unreadable request: the record of an empty one
      EXPECT_EQ(state["targetVersion"], "");
      EXPECT_TRUE(state["totalBytes"].is_null());
      EXPECT_EQ(state["silent"], false);
    } else {
      EXPECT_EQ(state["targetVersion"], "2.3.0");
      EXPECT_EQ(state["releaseNotes"], "Faster renders");
    }
    EXPECT_FALSE(fs::exists(f.updater / "installing"));
    const fs::path downloaded = f.updater / "Kestrova-2.3.0.kpkg";
    std::error_code ec;
    if (c.package_kept) {
      EXPECT_GT(fs::file_size(downloaded, ec), 0u) << "a downloaded package stays for the next run";
    } else if (c.error.starts_with("Failed to download")) {
      // For a missing file file_size returns the largest possible value, so this expects the file
      // to exist and to hold no bytes.
      EXPECT_EQ(fs::file_size(downloaded, ec), 0u) << "no error page is kept";
    }
    EXPECT_TRUE(fs::exists(f.request_path));
    EXPECT_EQ(UpdateFixture::version_at(f.install), "kestrova 2.2.9\n");
    // The swap is what creates a backup, so its absence shows that the failure came before the
    // installed folder was touched.
    EXPECT_FALSE(fs::exists(update_helper::sibling(f.install, "backup")));
    // Tests whether a version was given, not whether it is empty: the package that states no
    // version holds "" here and is checked too.
    if (c.stated)
      EXPECT_FALSE(fs::exists(update_helper::sibling(f.install, "update"))) << "the refused version is gone";
  }
}

// An installation this user cannot replace (the Debian package's under /opt, owned by root) is
// told that its updates come through the package manager, before anything is downloaded.
TEST(UpdateRun, AnInstallationTheUserCannotReplaceIsLeftToThePackageManager) {
  using testing_support::Rerun;
  // Three of the outcomes settle the test right here as skipped, failed or passed; the body below
  // runs only for what remains.
  const auto here = testing_support::where_folders_can_be_read_only();
  if (here.outcome == Rerun::Skipped) GTEST_SKIP() << here.detail;
  if (here.outcome == Rerun::Failed) FAIL() << here.detail;
  if (here.outcome == Rerun::Passed) return;
  UpdateFixture f;
  f.write_request();
  // The parent folder is the one to protect: renaming the installed folder needs write permission
  // there, whatever the folder's own permissions are.
  const fs::path apps = f.install.parent_path();
  ASSERT_TRUE(testing_support::make_read_only(apps));
  const Ended ended = f.run();
  // Given back before the checks, because entries of a folder without write permission cannot be
  // removed afterwards.
  testing_support::restore_writes(apps);
  EXPECT_EQ(ended.status, 1) << ended.output;
  const ordered_json state = f.state();
  EXPECT_EQ(state["state"], "failed");
  EXPECT_EQ(state["error"], std::string(common::files::kUpdatedByPackageManager));
  EXPECT_EQ(f.server.request_count(), 0u) << "nothing downloaded";
  EXPECT_FALSE(fs::exists(f.updater / "Kestrova-2.3.0.kpkg"));
  EXPECT_EQ(UpdateFixture::version_at(f.install), "kestrova 2.2.9\n");
}

TEST(UpdateRun, ARequestOutsideTheUpdaterFolderAndASecondHelperAreRefused) {
  UpdateFixture f;
  // Outside: refused, and the failure is recorded beside that request.
  const fs::path elsewhere = f.s.path / "elsewhere" / "update-request-2.3.0.json";
  fs::create_directories(elsewhere.parent_path());
  std::ofstream(elsewhere) << f.request.dump(2);
  // The request is valid in everything but its place. With no request reaching the server, the
  // refusal is shown to come before the download.
  Ended ended = f.run(elsewhere);
  EXPECT_EQ(ended.status, 1);
  auto record = ordered_json::parse(slurp(elsewhere.parent_path() / "update-state.json"));
  EXPECT_EQ(record["error"], "update request is outside the Kestrova updater directory");
  EXPECT_EQ(record["targetVersion"], "2.3.0");
  EXPECT_EQ(f.server.request_count(), 0u);

  // Reached through a symbolic link to the updater folder: accepted (the first run waits for
  // the still running program).
  fs::create_symlink(f.updater, f.s.path / "linked");
  pid_t main_program = spawn({"/bin/sleep", "600"}, {}, f.s.path / "sleep.txt");
  f.request["mainPid"] = main_program;
  f.write_request();
  StatePoller poller(f.updater / "update-state.json");
  // The first helper gets its own output file. The second run reads and then removes
  // helper-output.txt, and would otherwise mix up and delete the first one's messages.
  const pid_t first = spawn({kHelper, "--request", (f.s.path / "linked" / "update-request-2.3.0.json").string()},
                            f.environment(), f.s.path / "first-output.txt");
  ASSERT_TRUE(poller.wait_for("waiting_for_main_exit"));
  // Taken once the first helper waits for the program. Comparing the whole text, not just the
  // state name, catches any write by the refused second helper.
  const std::string first_state = slurp(f.updater / "update-state.json");
  ended = f.run();
  EXPECT_EQ(ended.status, 1);
  EXPECT_NE(ended.output.find("another Kestrova update is already running"), std::string::npos) << ended.output;
  EXPECT_EQ(slurp(f.updater / "update-state.json"), first_state) << "the first run's state is left alone";
  EXPECT_TRUE(fs::exists(f.updater / "installing"));
  kill(main_program, SIGKILL);
  waitpid(main_program, nullptr, 0);
  int status = 0;
  waitpid(first, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(f.s.path / "first-output.txt");
  EXPECT_EQ(UpdateFixture::version_at(f.install), "kestrova 2.3.0\n");
}

TEST(UpdateRun, APowerCutAtEachStepOfTheSwapLeavesOneWholeVersionAndTheNextRunFinishes) {
  struct Case {
    std::string step;
    // Sends the helper down the path with two renames; "old-set-aside" is a step only there.
    bool without_exchange;
    std::string installed;  // the version at the install path after the cut; none: the old one is the backup
  };
  const std::vector<Case> cases = {
      {"backup-removed", false, "2.2.9"},
      {"exchanged", false, "2.3.0"},
      {"backup-kept", false, "2.3.0"},
      // A file system without the exchange: two renames, between which the install path is empty.
      {"backup-removed", true, "2.2.9"},
      {"old-set-aside", true, ""},
      {"exchanged", true, "2.3.0"},
      {"backup-kept", true, "2.3.0"},
  };
  // Looks at the program, a text file and the library, so a folder with files from two versions
  // would not pass as a whole one.
  auto expect_old_version = [](const fs::path& folder) {
    EXPECT_EQ(UpdateFixture::version_at(folder), "kestrova 2.2.9\n");
    EXPECT_EQ(slurp(folder / "share" / "notes.txt"), "Version 2.2.9\n");
    EXPECT_EQ(slurp(folder / "lib" / "libkestrova_core.so"), "core 2.2.9");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step + (c.without_exchange ? " (two renames)" : " (exchange)"));
    UpdateFixture f;
    // The earlier backup is 2.2.8 and the installed version 2.2.9, so the check at the end can
    // tell a stale backup from the version this update replaced.
    const fs::path backup = update_helper::sibling(f.install, "backup");
    const fs::path update = update_helper::sibling(f.install, "update");
    // A backup of an earlier update, which the swap removes first.
    update_helper::make_app_folder(backup, "2.2.8");
    f.write_request();
    f.kill_at = c.step;
    if (c.without_exchange) f.extra_env.push_back("KESTROVA_UPDATE_TEST_WITHOUT_EXCHANGE=1");
    const Ended killed = f.run();
    // Makes sure the cut really happened: a step that was never reached would let the helper end
    // normally, and the checks below would prove nothing about it.
    EXPECT_TRUE(killed.killed) << killed.output;
    if (c.installed == "2.2.9") {
      expect_old_version(f.install);
    } else if (c.installed == "2.3.0") {
      EXPECT_EQ(UpdateFixture::version_at(f.install), "kestrova 2.3.0\n");
      EXPECT_TRUE(update_helper::signature_check(f.install).ok()) << "the new folder is whole";
    } else {
      EXPECT_FALSE(fs::exists(f.install));
      expect_old_version(backup);
      EXPECT_TRUE(update_helper::signature_check(update).ok()) << "the new folder is whole beside it";
    }
    // The lock died with the process: the next run has a whole version in place while it waits
    // for the program, then completes the update.
    f.kill_at.clear();
    // The second run gets a living program to wait for, so the test can examine the install path
    // between the recovery and the swap. The switch for two renames is still in extra_env, so the
    // run also swaps the same way as the one that was cut.
    pid_t main_program = spawn({"/bin/sleep", "600"}, {}, f.s.path / "sleep.txt");
    f.request["mainPid"] = main_program;
    f.write_request();
    StatePoller poller(f.updater / "update-state.json");
    const pid_t next = f.start(f.request_path);
    EXPECT_TRUE(poller.wait_for("waiting_for_main_exit"));
    // After "old-set-aside" the install path was empty; 2.2.9 is expected here because the next
    // run has already put the backup in place before it waits.
    EXPECT_EQ(UpdateFixture::version_at(f.install), c.installed == "2.3.0" ? "kestrova 2.3.0\n" : "kestrova 2.2.9\n")
        << "the version in place starts while the next run waits";
    kill(main_program, SIGKILL);
    waitpid(main_program, nullptr, 0);
    const Ended again = f.finish(next);
    poller.stop();
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(UpdateFixture::version_at(f.install), "kestrova 2.3.0\n");
    EXPECT_TRUE(update_helper::signature_check(f.install).ok());
    EXPECT_EQ(f.state()["state"], "succeeded");
    EXPECT_FALSE(fs::exists(f.s.path / "starts")) << "no relaunch was asked for";
    // The backup holds the version the update replaced, whichever step the cut came at.
    expect_old_version(backup);
    // After a cut at "exchanged" the old version still lies at this path. The second run has to
    // turn it into the backup, not delete it or swap it in again.
    EXPECT_FALSE(fs::exists(update));
  }
}

TEST(UpdateRun, AnEmptyInstallPathIsFilledOnlyFromAWholeTrustedVersionAndNothingIsDeleted) {
  struct Case {
    std::string name;
    bool beside = true;  // a copy of the new folder at <folder>.update
    common::crypto::PrivateKey signer = update_helper::test_key();
    std::function<void(const fs::path&)> tamper = nullptr;
    // Whether the folder beside the empty path is good enough to be moved in; then the run
    // succeeds, otherwise it must stop without changing anything.
    bool finished = false;
  };
  const std::vector<Case> cases = {
      {"a whole new version beside it", true, update_helper::test_key(), nullptr, true},
      {"one flipped byte in the version beside it", true, update_helper::test_key(),
       [](const fs::path& folder) {
         std::fstream file(folder / "lib" / "libkestrova_core.so", std::ios::in | std::ios::out | std::ios::binary);
         file.put('K');
       }},
      {"a version beside it signed by another key", true, update_helper::other_key()},
      {"nothing beside it", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The signer applies both to the package on the server and to the folder copied from
    // package-work below, so the version beside the installation carries the same signature.
    UpdateFixture f(c.signer);
    const fs::path update = update_helper::sibling(f.install, "update");
    fs::remove_all(f.install);
    if (c.beside) {
      // A copy is used, so tampering spoils only the folder beside the installation and the
      // package on the server remains valid. A refusal can then come only from the recovery.
      ASSERT_TRUE(update_helper::copy(f.s.path / "package-work" / "kestrova", update).ok());
      if (c.tamper) c.tamper(update);
    }
    f.write_request();
    const Ended ended = f.run();
    if (c.finished) {
      EXPECT_EQ(ended.status, 0) << ended.output;
      EXPECT_EQ(f.state()["state"], "succeeded");
      EXPECT_EQ(UpdateFixture::version_at(f.install), "kestrova 2.3.0\n");
      EXPECT_TRUE(update_helper::signature_check(f.install).ok());
      EXPECT_FALSE(fs::exists(update));
    } else {
      EXPECT_EQ(ended.status, 1) << ended.output;
      EXPECT_EQ(f.state()["error"],
                "the installed application is missing at " + f.install.string() + " and no whole version is beside it");
      EXPECT_EQ(f.server.request_count(), 0u) << "refused before the download";
      EXPECT_FALSE(fs::exists(f.install));
      EXPECT_EQ(fs::exists(update), c.beside) << "nothing is deleted";
    }
    // Also holds for the successful case: the new version filled an empty path, so there was no
    // old one to keep.
    EXPECT_FALSE(fs::exists(update_helper::sibling(f.install, "backup")));
  }
}

TEST(UpdateRun, WithoutARequestPathNothingIsRecorded) {
  UpdateFixture f;
  // The flag is left out altogether, then given without its value; both must be refused in the
  // same way.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{kHelper}, std::vector<std::string>{kHelper, "--request"}}) {
    const Ended ended = f.finish(spawn(args, f.environment(), f.s.path / "helper-output.txt"));
    EXPECT_EQ(ended.status, 1);
    EXPECT_NE(ended.output.find("missing --request argument"), std::string::npos) << ended.output;
  }
  // Without a path the helper has no folder to write to, so not even a state file or a lock may
  // appear here.
  EXPECT_TRUE(fs::is_empty(f.updater));
  // A request file that is not there: the failure is recorded beside where it should be.
  const Ended ended = f.run();
  EXPECT_EQ(ended.status, 1);
  EXPECT_TRUE(f.state()["error"].get<std::string>().starts_with("failed to read update request: ")) << f.state();
}

// ---- the update window, under Xvfb ---------------------------------------------------------

// Runs the helper with its window on a private X server; `window_facts` receives what the X
// server says of the window (xwininfo and xprop) once it is shown.
Ended run_with_window(const UpdateFixture& f, const fs::path& window_facts) {
  // The X server picks its own free display and names it once it is ready (-displayfd), so
  // tests that start X servers at the same time never race for one number.
  const std::string script =
      "Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>\"$3\" >/dev/null 2>&1 & xvfb=$!\n"
      "for i in $(seq 1 3000); do [ -s \"$3\" ] && break; sleep 0.1; done\n"
      "export DISPLAY=:$(head -n 1 \"$3\")\n"
      "'" + std::string(kHelper) + "' --request \"$1\" & helper=$!\n"
      "for i in $(seq 1 3000); do id=$(xdotool search --name '^Kestrova Software Update$' 2>/dev/null | head -1); "
      "[ -n \"$id\" ] && break; sleep 0.1; done\n"
      "if [ -n \"$id\" ]; then sleep 0.5; { xwininfo -id \"$id\"; xprop -id \"$id\" WM_NAME WM_NORMAL_HINTS; } > \"$2\" 2>&1; fi\n"
      "wait $helper; status=$?\n"
      "kill $xvfb; wait $xvfb 2>/dev/null\n"
      "exit $status\n";
  std::vector<std::string> env = f.environment();
  // Keeps GTK from loading its accessibility bridge, which would look for a desktop session bus
  // that this environment does not name.
  env.push_back("NO_AT_BRIDGE=1");
  // After "sh", which becomes $0, the script's arguments are $1 the request, $2 the file for the
  // window facts and $3 the file with the display number. finish sees the shell's end and not the
  // helper's: a helper killed by SIGKILL shows up as status 137 (128 + 9), with `killed` false.
  return f.finish(spawn({"/bin/sh", "-c", script, "sh", f.request_path.string(), window_facts.string(),
                         (f.s.path / "display.txt").string()},
                        env, f.s.path / "helper-output.txt"));
}

TEST(UpdateWindow, ShowsTheRunAndInstallWhileReadyAsksForTheRestart) {
  UpdateFixture f;
  pid_t main_program = spawn({"/bin/sleep", "600"}, {}, f.s.path / "sleep.txt");
  f.request["mainPid"] = main_program;
  f.request["silent"] = false;
  f.write_request();
  // The page's own "install" message, posted when the run waits for the program.
  f.extra_env.push_back("KESTROVA_UPDATE_TEST_POST_AT=waiting_for_main_exit:install");
  // A second thread plays the program because run_with_window blocks until the helper ends. It
  // waits for both markers of the install button, but kills the program after kHangBound in any
  // case, so that the helper is not left waiting.
  std::thread program_exits([&] {
    const auto until = std::chrono::steady_clock::now() + kHangBound;
    while (!(fs::exists(f.updater / "restart-requested") && fs::exists(f.updater / "relaunch-after-install")) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(slurp(f.updater / "restart-requested"), "1");
    EXPECT_EQ(f.state()["state"], "waiting_for_main_exit");
    kill(main_program, SIGKILL);
    waitpid(main_program, nullptr, 0);
  });
  const Ended ended = run_with_window(f, f.s.path / "window.txt");
  program_exits.join();
  EXPECT_EQ(ended.status, 0) << ended.output;
  EXPECT_EQ(f.state()["state"], "succeeded");
  EXPECT_EQ(UpdateFixture::version_at(f.install), "kestrova 2.3.0\n");
  // The request itself has relaunchAfterInstall false, so this start can come only from the marker
  // that the button wrote.
  EXPECT_EQ(slurp(f.s.path / "starts"), "kestrova 2.3.0\n") << "the marker of the install button relaunched it";
  const std::string facts = slurp(f.s.path / "window.txt");
  // The search begins at the closing bracket, so it matches whichever text type xprop prints in
  // front of it for WM_NAME.
  EXPECT_NE(facts.find(") = \"Kestrova Software Update\""), std::string::npos) << facts;
  EXPECT_NE(facts.find("Width: 620"), std::string::npos) << facts;
  EXPECT_NE(facts.find("Height: 520"), std::string::npos) << facts;
  EXPECT_NE(facts.find("program specified minimum size: 620 by 520"), std::string::npos) << facts;
  // A maximum equal to the minimum leaves the window manager no other size to give.
  EXPECT_NE(facts.find("program specified maximum size: 620 by 520"), std::string::npos) << "not resizable\n" << facts;
}

TEST(UpdateWindow, ClosingCancelsADownloadButNotAnInstallation) {
  {
    SCOPED_TRACE("closed while downloading");
    UpdateFixture f;
    // A download that never ends: 64 bytes every 100 ms until the helper goes away.
    f.server.on("/slow.kpkg", [](const httplib::Request&, httplib::Response& res) {
      const auto until = std::chrono::steady_clock::now() + kHangBound;
      // The provider runs after this handler has returned, so it takes `until` by value; a
      // reference would point to a variable that no longer exists.
      res.set_chunked_content_provider("application/zip", [until](size_t, httplib::DataSink& sink) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return sink.write(std::string(64, 'k').data(), 64);
      });
    });
    f.request["downloadUrl"] = f.server.url("/slow.kpkg");
    // The size has to agree with a download that does not finish: at 640 bytes a second,
    // 1073741824 bytes would take about 19 days, so the close arrives long before the end.
    f.request["sizeBytes"] = uint64_t(1) << 30;
    f.request["silent"] = false;
    f.write_request();
    f.extra_env.push_back("KESTROVA_UPDATE_TEST_CLOSE_AT=downloading");
    const Ended ended = run_with_window(f, f.s.path / "window.txt");
    EXPECT_EQ(ended.status, 1) << ended.output;
    EXPECT_EQ(f.state()["state"], "failed");
    EXPECT_EQ(f.state()["error"], "Update canceled");
    EXPECT_FALSE(fs::exists(f.updater / "installing"));
    EXPECT_EQ(UpdateFixture::version_at(f.install), "kestrova 2.2.9\n");
  }
  {
    SCOPED_TRACE("closed while installing");
    UpdateFixture f;
    pid_t main_program = spawn({"/bin/sleep", "600"}, {}, f.s.path / "sleep.txt");
    f.request["mainPid"] = main_program;
    f.request["silent"] = false;
    f.write_request();
    f.extra_env.push_back("KESTROVA_UPDATE_TEST_CLOSE_AT=installing");
    f.extra_env.push_back("KESTROVA_UPDATE_TEST_SLOW_SWAP=5000");
    // The program exits once the window is up (and its page had time to load).
    std::thread program_exits([&] {
      // The script creates window.txt only once it has found the window, so the file serves as the
      // sign that the window is up.
      const auto until = std::chrono::steady_clock::now() + kHangBound;
      while (!fs::exists(f.s.path / "window.txt") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::this_thread::sleep_for(std::chrono::seconds(3));
      kill(main_program, SIGKILL);
      waitpid(main_program, nullptr, 0);
    });
    const Ended ended = run_with_window(f, f.s.path / "window.txt");
    program_exits.join();
    EXPECT_EQ(ended.status, 0) << ended.output;
    // The message proves that the close did arrive during the installation. Without this check, a
    // close that was never sent would pass as one that was ignored.
    EXPECT_NE(ended.output.find("the window stays open while the update is installed"), std::string::npos)
        << ended.output;
    EXPECT_EQ(f.state()["state"], "succeeded") << "the close was ignored and the run went on";
    EXPECT_EQ(UpdateFixture::version_at(f.install), "kestrova 2.3.0\n");
  }
}

TEST(UpdateWindow, TheWindowIsCentredOverTheProgramsWindow) {
  // The window is centred across and down: 100 + (1000 - 620) / 2 = 290 and 50 + (800 - 552) / 2 =
  // 174.
  EXPECT_EQ(update_helper::centred_position({.x = 100, .y = 50, .width = 1000, .height = 800}, 620, 552),
            std::make_pair(int32_t(290), int32_t(174)));
  // The sum passes the 32-bit range: 2147483647 + 4294967295 / 2 is 4294967294, so the result has
  // to stop at the largest int32_t and not wrap to a negative position.
  EXPECT_EQ(update_helper::centred_position({.x = 2147483647, .y = 0, .width = 4294967295u, .height = 0}, 0, 0).first,
            2147483647);
}

}  // namespace
