/*
 * Checks the outcome rules, the recording of a check and the cached identity lookup. The recording
 * templates are run with small local types, while the identity tests share a fixture that gives
 * each test its own executor and cache. Most probes are lambdas, several of which count their
 * calls, so caching shows up as a number. The last test instead queries the media library.
 */
#include "shell/services/hardware_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/threads/async_runtime.hpp"
#include "common/log/logger.hpp"
#include "testing/runtime_env.hpp"

namespace {

struct Profile {
  int tier = 0;
  // `EXPECT_EQ` on the optional profiles compares their contents through this operator.
  bool operator==(const Profile&) const = default;
};

const std::string kLower(64, 'a');
// 32 letters and 32 digits make the required 64 characters.
const std::string kUpper = std::string(32, 'A') + std::string(32, '9');

TEST(HardwareCheck, RecordedOutcome) {
  using shell::services::outcome_of;
  // The first fields are the arguments of `outcome_of`; those ending in `_out` are what it must
  // return.
  struct Case {
    const char* what;
    uint32_t version;
    std::optional<Profile> profile;
    std::optional<std::string> identity;
    uint32_t version_out;
    std::optional<Profile> profile_out;
    std::optional<std::string> identity_out;
  };
  // Each malformed identity breaks one rule: 63 times 'a' plus 'g' has the right length but a
  // character outside the hexadecimal range, while 65 times 'a' has only the length wrong. In
  // those rows the profile and version must survive, since a bad identity costs only itself.
  const Case cases[] = {
      {"complete check", 2, Profile{3}, kLower, 2, Profile{3}, kLower},
      {"version 0 clears", 0, Profile{3}, kLower, 0, std::nullopt, std::nullopt},
      {"no profile", 2, std::nullopt, kLower, 0, std::nullopt, std::nullopt},
      {"short identity dropped", 2, Profile{1}, std::string("abc"), 2, Profile{1}, std::nullopt},
      {"upper case kept", 5, Profile{1}, kUpper, 5, Profile{1}, kUpper},
      {"non-hex dropped", 5, Profile{1}, std::string(63, 'a') + "g", 5, Profile{1}, std::nullopt},
      {"65 chars dropped", 5, Profile{1}, std::string(65, 'a'), 5, Profile{1}, std::nullopt},
      {"no identity", 1, Profile{2}, std::nullopt, 1, Profile{2}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = outcome_of(c.version, c.profile, c.identity);
    EXPECT_EQ(out.version, c.version_out);
    EXPECT_EQ(out.profile, c.profile_out);
    EXPECT_EQ(out.identity, c.identity_out);
  }
}

struct Behavior {
  // These two settings have no part in a hardware check; they are here to show that recording one
  // carries the rest of the record over.
  bool closeToTray = false;
  bool closeBehaviorConfirmed = false;
  uint32_t hardwareCheckCompletedVersion = 0;
  std::optional<Profile> hardwareProfile;
  std::optional<std::string> hardwareIdentity;
};

TEST(HardwareCheck, CompletingUpdatesMemoryOnlyAfterASave) {
  // Both unrelated flags start as true, against defaults of false, so a record built afresh
  // instead of copied from the current one would be noticed.
  common::threads::Mutex<Behavior> current(Behavior{true, true, 1, Profile{1}, kLower});
  std::vector<Behavior> saved;
  bool refuse = false;
  auto save = [&](const Behavior& b) -> std::expected<void, common::Error> {
    if (refuse) return std::unexpected(common::Error::failed("Read-only file system"));
    // Reached only when the save is accepted, so the size of `saved` counts successful saves.
    saved.push_back(b);
    return {};
  };
  auto done = shell::services::complete_hardware_check(current, 2, std::optional<Profile>(Profile{7}),
                                                       std::optional<std::string>(kUpper), save);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->hardwareCheckCompletedVersion, 2u);
  EXPECT_EQ(done->hardwareProfile, Profile{7});
  EXPECT_EQ(done->hardwareIdentity, kUpper);
  EXPECT_TRUE(done->closeToTray && done->closeBehaviorConfirmed);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].hardwareProfile, Profile{7});

  // The refused call passes version 0 and no profile, which would clear the record. Finding
  // version 2 and tier 7 afterwards therefore proves that memory was not touched.
  refuse = true;
  auto failed = shell::services::complete_hardware_check(current, 0, std::optional<Profile>(),
                                                         std::optional<std::string>(), save);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Read-only file system");
  {
    // The inner block ends the guard's life before the next call, which has to lock the same
    // mutex.
    auto guard = current.lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ((*guard)->hardwareCheckCompletedVersion, 2u) << "memory unchanged after a failed save";
    EXPECT_EQ((*guard)->hardwareProfile, Profile{7});
    guard->poison();
  }
  // Saving would succeed again from here, so the next failure can only come from the poisoned
  // lock. The count of 1 at the end shows that `save` was not reached.
  refuse = false;
  auto poisoned = shell::services::complete_hardware_check(current, 3, std::optional<Profile>(Profile{1}),
                                                           std::optional<std::string>(), save);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().message(), "poisoned lock: another task failed inside");
  EXPECT_EQ(saved.size(), 1u);
}

using testing_support::count_in_session_log;

class HardwareIdentityTest : public ::testing::Test {
 protected:
  // The members are already constructed when this runs, so `home_` exists before the paths are
  // read from the environment. `cache_` has no log of its own, so its lines go to the session
  // opened here, where the tests count them.
  void SetUp() override {
    common::log::init_session(common::files::AppPaths::from_environment().data);
    ASSERT_TRUE(common::log::current_log_path());
  }
  // Declared first and so destroyed last, after the executor and the cache.
  testing_support::ScratchDataHome home_;
  common::threads::Executor executor_;
  shell::services::IdentityCache cache_;
};

TEST_F(HardwareIdentityTest, CachedUntilRefreshedAndErrorsAreNotCached) {
  // Atomic because the probe runs in an executor job while the test's own thread reads and changes
  // these values.
  std::atomic<int> probes{0};
  std::atomic<bool> fail{true};
  auto probe = [&]() -> std::expected<std::string, common::Error> {
    ++probes;
    if (fail) return std::unexpected(common::Error::failed("Hardware identity probe returned an unsupported format"));
    return std::string("kestrova-hardware-identity-v1\ncpu=test\n");
  };
  // The session log may hold lines of other tests of this process: count this test's.
  const std::string line = "[info] [hardware-identity] lightweight hardware identity captured elapsed_ms=";
  const size_t before = count_in_session_log(line);
  auto failed = shell::services::get_hardware_identity(executor_, cache_, std::nullopt, probe);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Hardware identity probe returned an unsupported format");
  fail = false;
  auto first = shell::services::get_hardware_identity(executor_, cache_, std::nullopt, probe);
  auto second = shell::services::get_hardware_identity(executor_, cache_, false, probe);
  ASSERT_TRUE(first && second);
  // The two probes are the failed one and the one behind `first`; `second` came from the cache.
  EXPECT_EQ(probes, 2) << "a failed probe caches nothing; a cached digest probes nothing";
  EXPECT_EQ(*first, shell::services::digest("kestrova-hardware-identity-v1\ncpu=test\n"));
  EXPECT_EQ(*second, *first);
  // One new line for three calls: the failed lookup returned before logging, and the cached one
  // returned before probing.
  EXPECT_EQ(count_in_session_log(line), before + 1);
  // A refresh probes and logs again even though the text, and so the digest, is the same: probes
  // go from 2 to 3 and new lines from 1 to 2.
  auto refreshed = shell::services::get_hardware_identity(executor_, cache_, true, probe);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(*refreshed, *first);
  EXPECT_EQ(probes, 3);
  EXPECT_EQ(count_in_session_log(line), before + 2);
}

TEST_F(HardwareIdentityTest, ConcurrentCallsShareOneProbe) {
  std::atomic<int> probes{0};
  auto probe = [&]() -> std::expected<std::string, common::Error> {
    ++probes;
    // The pause gives the other threads time to arrive while the first still holds the cache lock.
    // One that arrives later finds the digest stored, so the count is 1 either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return std::string("kestrova-hardware-identity-v1\n");
  };
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes to its own element and the vector never
  // reallocates under them.
  std::vector<std::string> results(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      results[i] = shell::services::get_hardware_identity(executor_, cache_, std::nullopt, probe).value_or("");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(probes, 1);
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
}

TEST_F(HardwareIdentityTest, FailuresOfTheJobAndOfTheCache) {
  // The exception leaves the lookup while it holds the lock, which fails the join and also poisons
  // the cache for the next call.
  auto thrown = shell::services::get_hardware_identity(
      executor_, cache_, std::nullopt,
      []() -> std::expected<std::string, common::Error> { throw std::runtime_error("probe crashed"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message(), "Hardware identity probe failed: job panicked: probe crashed");
  // The probe failed while holding the cache: later calls are refused.
  auto poisoned = shell::services::get_hardware_identity(
      executor_, cache_, std::nullopt, [] { return std::expected<std::string, common::Error>(std::string("x")); });
  // This probe would have succeeded, so the refusal comes from the lock, before any probe is run.
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().message(),
            "Hardware identity cache is unavailable: poisoned lock: another task failed inside");
}

TEST_F(HardwareIdentityTest, ThisMachinesIdentityIsStableLowerCaseHex) {
  auto first = shell::services::get_hardware_identity(executor_, cache_, std::nullopt);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(shell::services::is_stored_identity(*first));
  // `is_stored_identity` also accepts upper case, so the lower-case form needs its own check.
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos) << *first;
  // The refresh forces a second query; without it the equality below would only compare the cached
  // digest with itself.
  auto again = shell::services::get_hardware_identity(executor_, cache_, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
}

}  // namespace
