// The idle-sleep guard against python3-dbusmock's logind on a private bus, and its decisions
// pass by pass with a stand-in for the inhibitor.
#include "shell/services/idle_sleep_guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/log/logger.hpp"
#include "runtime/task_runner.hpp"
#include "state/task_store.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/private_logind.hpp"
#include "testing/processes.hpp"
#include "testing/runtime_env.hpp"
#include "runtime/url_import.hpp"

using testing_support::wait_until;
using testing_support::kGuardNotices;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::services::Guard;
using shell::services::IdleBlocker;
using state::AppConfig;
using state::TaskStore;

namespace {

class Renders final : public shell::services::RenderWork {
 public:
  std::atomic<bool> busy{false};
  bool has_work() override { return busy; }
};

// A store, a running-task set and a render queue, as the guard reads them.
struct SharedObjects {
  explicit SharedObjects(const fs::path& folder) {
    store = TaskStore::open(folder / "state.json", {std::make_shared<testing_support::MemoryCredentialStore>(), {}});
  }
  void set_prevent_sleep(bool on) {
    auto config = store->config_or_defaults();
    config.preventSystemSleep = on;
    ASSERT_TRUE(store->save_config(config));
  }
  shell::services::Inputs inputs() const { return {store, runtime, renders, imports}; }
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<runtime::TaskRuntime> runtime = std::make_shared<runtime::TaskRuntime>();
  std::shared_ptr<Renders> renders = std::make_shared<Renders>();
  std::shared_ptr<runtime::ActiveImports> imports = std::make_shared<runtime::ActiveImports>();
};

using testing_support::PrivateLogind;

TEST(IdleSleepGuard, HoldsLogindInhibitorWhileTaskRuns) {
  testing_support::ScratchDataHome home;
  PrivateLogind logind(true);
  ASSERT_TRUE(logind.ready()) << logind.inhibitors();
  SharedObjects objects(home.root());
  objects.set_prevent_sleep(false);
  ASSERT_TRUE(objects.runtime->try_mark_running("task-1") == false);
  shell::services::start(objects.store, objects.runtime, objects.renders, objects.imports);

  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(logind.holds_idle_inhibitor()) << "setting off: no inhibitor however much work runs";

  objects.set_prevent_sleep(true);
  EXPECT_TRUE(wait_until(kGuardNotices, [&] { return logind.holds_idle_inhibitor(); })) << logind.inhibitors();

  objects.runtime->mark_finished("task-1");
  EXPECT_TRUE(wait_until(kGuardNotices, [&] { return !logind.holds_idle_inhibitor(); })) << logind.inhibitors();

  // A URL import alone keeps the machine awake too; switching the setting off lets go.
  objects.imports->count += 1;
  EXPECT_TRUE(wait_until(kGuardNotices, [&] { return logind.holds_idle_inhibitor(); })) << logind.inhibitors();
  objects.set_prevent_sleep(false);
  EXPECT_TRUE(wait_until(kGuardNotices, [&] { return !logind.holds_idle_inhibitor(); })) << logind.inhibitors();
  objects.imports->count -= 1;

  // The guard ends with the objects it watches, and lets go of its inhibitor.
  objects.set_prevent_sleep(true);
  objects.renders->busy = true;
  EXPECT_TRUE(wait_until(kGuardNotices, [&] { return logind.holds_idle_inhibitor(); })) << logind.inhibitors();
  objects.renders.reset();
  EXPECT_TRUE(wait_until(kGuardNotices, [&] { return !logind.holds_idle_inhibitor(); })) << logind.inhibitors();
}

TEST(IdleSleepGuard, AcquireWithoutLogindFailsWithMessage) {
  PrivateLogind bus(false);
  auto blocker = IdleBlocker::acquire();
  ASSERT_FALSE(blocker);
  EXPECT_TRUE(blocker.error().message().starts_with("logind refused the idle inhibitor: ")) << blocker.error();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  auto unreachable = IdleBlocker::acquire();
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with("Could not reach the system bus: ")) << unreachable.error();
}

// Pass-by-pass decisions with a pipe standing in for the inhibitor's descriptor.
class GuardPasses : public ::testing::Test {
 protected:
  void SetUp() override { common::log::init_session(common::files::AppPaths::from_environment().data); }

  Guard::Acquire acquire() {
    return [this]() -> std::expected<IdleBlocker, common::Error> {
      ++attempts;
      if (fail) return std::unexpected(common::Error::failed("inhibitors are switched off"));
      int fds[2];
      if (::pipe(fds) != 0) return std::unexpected(common::Error::failed("pipe"));
      ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
      last_reader = fds[0];
      return IdleBlocker(fds[1]);
    };
  }
  // True once the writing end of the last inhibitor was closed.
  bool released() const {
    char c;
    return ::read(last_reader, &c, 1) == 0;
  }
  size_t warnings() const {
    std::ifstream in(*common::log::current_log_path());
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    size_t count = 0;
    const std::string line = "[warn] [power] Could not prevent idle sleep: inhibitors are switched off";
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
  }

  testing_support::ScratchDataHome home_;
  int attempts = 0;
  bool fail = false;
  int last_reader = -1;
};

TEST_F(GuardPasses, WorkSourcesAndSetting) {
  SharedObjects objects(home_.root());
  auto t0 = std::chrono::steady_clock::now();
  Guard guard(acquire(), t0);
  struct Step {
    const char* what;
    bool setting;
    bool task, import, render;
    bool holding;
  };
  const Step steps[] = {
      {"nothing runs", true, false, false, false, false},
      {"a task runs, setting off", false, true, false, false, false},
      {"a task runs", true, true, false, false, true},
      {"an import alone", true, false, true, false, true},
      {"a queued render alone", true, false, false, true, true},
      {"setting switched off", false, false, false, true, false},
      {"all work ended", true, false, false, false, false},
  };
  int second = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    objects.set_prevent_sleep(s.setting);
    if (s.task) {
      objects.runtime->try_mark_running("t");
    } else {
      objects.runtime->mark_finished("t");
    }
    objects.imports->count = s.import ? 1 : 0;
    objects.renders->busy = s.render;
    ASSERT_TRUE(shell::services::run_pass(objects.inputs(), guard, t0 + std::chrono::seconds(second += 2)));
    EXPECT_EQ(guard.holding(), s.holding);
  }
  EXPECT_EQ(attempts, 1) << "a held inhibitor is kept, not taken again";
  EXPECT_TRUE(released());
  objects.imports->count = 0;

  // No stored configuration counts as off.
  auto bare =
      TaskStore::open(home_.root() / "other.json", {std::make_shared<testing_support::MemoryCredentialStore>(), {}});
  objects.runtime->try_mark_running("t");
  shell::services::Inputs without_config{bare, objects.runtime, objects.renders, objects.imports};
  ASSERT_TRUE(shell::services::run_pass(without_config, guard, t0 + 100s));
  EXPECT_FALSE(guard.holding());

  // A vanished object ends the guard and releases what it holds.
  ASSERT_TRUE(shell::services::run_pass(objects.inputs(), guard, t0 + 102s));
  ASSERT_TRUE(guard.holding());
  objects.runtime.reset();
  shell::services::Inputs gone{objects.store, std::weak_ptr<runtime::TaskRuntime>(), objects.renders, objects.imports};
  EXPECT_FALSE(shell::services::run_pass(gone, guard, t0 + 104s));
  EXPECT_FALSE(guard.holding());
  EXPECT_TRUE(released());
  // So does a vanished import count.
  auto tasks = std::make_shared<runtime::TaskRuntime>();
  shell::services::Inputs no_imports{objects.store, tasks, objects.renders};
  EXPECT_FALSE(shell::services::run_pass(no_imports, guard, t0 + 106s));
}

TEST_F(GuardPasses, FailedAttemptsWaitAMinute) {
  auto t0 = std::chrono::steady_clock::now();
  Guard guard(acquire(), t0);
  fail = true;
  for (int s = 0; s <= 58; s += 2) guard.pass(true, t0 + std::chrono::seconds(s));
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(warnings(), 1u);
  guard.pass(true, t0 + 60s);
  EXPECT_EQ(attempts, 2) << "retried once the minute is over";
  EXPECT_EQ(warnings(), 2u);

  // Work stops and starts again: a new attempt at once, which now succeeds.
  guard.pass(false, t0 + 62s);
  fail = false;
  guard.pass(true, t0 + 64s);
  EXPECT_EQ(attempts, 3);
  EXPECT_TRUE(guard.holding());
  EXPECT_EQ(warnings(), 2u);
}

// A guard handed a log of its own (start-up hands it the runtime's) says a failed attempt there,
// and nothing in the installed session.
TEST_F(GuardPasses, AFailedAttemptIsSaidInTheLogHandedIn) {
  auto own = common::log::SessionLog::open(home_.root() / "own-log", {});
  ASSERT_TRUE(own);
  const auto t0 = std::chrono::steady_clock::now();
  Guard guard(acquire(), t0, common::log::LogSink(own));
  fail = true;
  guard.pass(true, t0);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(warnings(), 0u);
  std::ifstream in(own->path());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("[warn] [power] Could not prevent idle sleep: inhibitors are switched off"),
            std::string::npos)
      << text.str();
}

}  // namespace
