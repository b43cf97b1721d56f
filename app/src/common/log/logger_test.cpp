/*
 * These tests run the daily log against real files in scratch folders and read the lines back to
 * check layout, roll-over, retention and installation. Logging goes either through the free
 * functions, which reach whichever log is installed in the process, or straight through a
 * SessionLog or LogSink. The installed log is state shared by the whole process, and init_session
 * leaves its log in place when a test ends, so the fixture skips a test that finds one already
 * there. Exact time stamps come from clocks the tests pass in, with the time zone forced to UTC.
 */
#include "common/log/logger.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/threads/async_runtime.hpp"
#include "testing/runtime_env.hpp"
#include "testing/text_files.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

using testing_support::read_lines;

// Creates or truncates the file, then sets its times, in that order because writing would reset
// them. It has to return void for ASSERT_EQ to compile, and a failure there leaves only this
// helper, not the calling test.
void touch(const fs::path& path, system_clock::time_point mtime) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x\n";
  // Nanoseconds are kept in full because one sweep entry sits exactly on the cutoff; rounding down
  // to whole seconds would make that file older than the cutoff.
  const auto since = duration_cast<nanoseconds>(mtime.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = since / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = since % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Gives each test its own data folder and a process with no installed log. Tests here that call
// init_session leave the log behind, so a later one in the same process is skipped, not run
// against a foreign file.
class LoggerTest : public ::testing::Test {
 protected:
  // tzset makes the C library take up the new TZ, so the local dates in file names and the times
  // in lines are UTC on any machine.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // A skip in SetUp also keeps the test body from running.
    if (common::log::current_log_path()) GTEST_SKIP() << "the log of this process is already open";
  }
  testing_support::ScratchDataHome home_;
};

}  // namespace

TEST(LoggerFormat, LineLayoutAndEscaping) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The 9 ms check the zero padding of the fraction: it must come out as ".009".
  const auto tp = sys_days{2026y / 12 / 15} + 8h + 5min + 3s + 9ms;
  struct Case {
    std::string level, category, message;
    std::optional<std::string> detail;
    std::string expected;
  };
  // An empty detail is laid out like a missing one, with no " | " after the message. Only carriage
  // returns and line feeds are rewritten; a backslash already in the text passes through single.
  const std::vector<Case> cases = {
      {"info", "task", "plain", std::nullopt, "2026-12-15 08:05:03.009 [info] [task] plain"},
      {"error", "task", "failed", std::string("why"), "2026-12-15 08:05:03.009 [error] [task] failed | why"},
      {"info", "task", "no detail", std::string(""), "2026-12-15 08:05:03.009 [info] [task] no detail"},
      {"info", "task", "a\r\nb", std::nullopt, "2026-12-15 08:05:03.009 [info] [task] a\\r\\nb"},
      {"warn\n", "ca\rt", "back\\slash", std::string("x\ny"),
       "2026-12-15 08:05:03.009 [warn\\n] [ca\\rt] back\\slash | x\\ny"},
  };
  for (const auto& c : cases) {
    // The view points into the case's own string, which outlives the call.
    const auto detail = c.detail ? std::optional<std::string_view>(*c.detail) : std::nullopt;
    EXPECT_EQ(common::log::format_line(tp, c.level, c.category, c.message, detail), c.expected) << c.message;
  }
}

TEST(LoggerClientRequest, ReadsTheUiArgument) {
  auto full = common::log::read_client_log_request(
      nlohmann::ordered_json::parse(R"({"level":"warn","source":"editor","message":"m","detail":"d"})"));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->level, "warn");
  EXPECT_EQ(full->source, "editor");
  EXPECT_EQ(full->message, "m");
  EXPECT_EQ(full->detail, "d");
  // Only `message` is required. A missing level stays empty in the request, so the reader does not
  // fill in the default itself.
  auto bare = common::log::read_client_log_request(nlohmann::ordered_json::parse(R"({"message":"only"})"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->level.has_value());
  EXPECT_EQ(common::log::read_client_log_request(nlohmann::ordered_json::parse(R"({"level":"info"})")).error(),
            common::Error::invalid_input("missing field `message`"));
}

TEST_F(LoggerTest, NothingIsWrittenBeforeTheSessionOpens) {
  // Without an installed log the line is dropped, and not even the `logs` folder is created.
  common::log::write_line("info", "task", "too early");
  EXPECT_FALSE(fs::exists(home_.data_dir() / "logs"));
  EXPECT_FALSE(common::log::current_log_path().has_value());
}

TEST_F(LoggerTest, EveryCallIsOneLineInTheDaysFile) {
  common::log::init_session(common::files::AppPaths::from_environment().data);
  // The label comes from the session's clock, so it is asked for after init_session.
  const fs::path expected = home_.data_dir() / "logs" / ("client-" + common::log::daily_file_label() + ".log");
  ASSERT_EQ(common::log::current_log_path(), expected);
  EXPECT_STREQ(std::getenv("KESTROVA_SESSION_LOG"), expected.c_str());

  common::log::write_line("warn\r\n", "cat\negory", "a\r\nb", std::string_view("d\ne"));
  common::log::log_event("info", "task", "second");
  // The empty detail must leave no " | " at the end of the line.
  common::log::log_error("task", "third", "");
  // With level and source left out, the line is written as [info] [frontend].
  common::log::log_client_event({std::nullopt, std::nullopt, "from the UI", std::nullopt});
  // Lines from many threads never mix within a line.
  std::vector<std::thread> threads;
  // Each thread writes 50 lines with a 200-character tail, long enough for a split write to show
  // up.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i)
        common::log::log_event("info", "task", "thread " + std::to_string(t) + std::string(200, 'x'));
    });
  for (auto& th : threads) th.join();

  const auto lines = read_lines(expected);
  // Five lines come from this thread: the session line of init_session and the four calls above.
  // The other 200 are 4 threads times 50.
  ASSERT_EQ(lines.size(), 5u + 200u);
  EXPECT_TRUE(lines[0].ends_with("[info] [logger] session started pid=" + std::to_string(::getpid()))) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" [warn\\r\\n] [cat\\negory] a\\r\\nb | d\\ne")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" [info] [task] second"));
  EXPECT_TRUE(lines[3].ends_with(" [error] [task] third")) << lines[3];
  EXPECT_TRUE(lines[4].ends_with(" [info] [frontend] from the UI")) << lines[4];
  // Together with the exact line count, the unbroken tail shows that no thread's text landed
  // inside another's line.
  for (size_t i = 5; i < lines.size(); ++i) EXPECT_TRUE(lines[i].ends_with(std::string(200, 'x'))) << lines[i];
}

TEST_F(LoggerTest, RollsOverToTheNextDaysFileAtMidnight) {
  // Milliseconds since the epoch, starting at 23:59:59.999. The clock holds its own shared_ptr to
  // the counter because the installed log, and the clock with it, outlives this test.
  auto current = std::make_shared<std::atomic<int64_t>>(
      duration_cast<milliseconds>((sys_days{2026y / 12 / 15} + 23h + 59min + 59s + 999ms).time_since_epoch()).count());
  std::vector<fs::path> announced;
  common::log::init_session(common::files::AppPaths::from_environment().data,
                            {.clock = [current] { return system_clock::time_point(milliseconds(current->load())); },
                             .on_rollover = [&](const fs::path& p) { announced.push_back(p); }});
  common::log::log_event("info", "task", "last of the old day");
  current->fetch_add(1);  // 00:00:00.000 of the next day
  common::log::log_event("info", "task", "first of the new day");
  // The listener refers to the local `announced`, while the log stays installed after the test;
  // leaving the listener set would let a later roll-over write to a dead vector.
  common::log::set_rollover_listener(nullptr);

  const fs::path logs = home_.data_dir() / "logs";
  const auto old_day = read_lines(logs / "client-2026-12-15.log");
  const auto new_day = read_lines(logs / "client-2026-12-16.log");
  // The session line and the last event of the day.
  ASSERT_EQ(old_day.size(), 2u);
  EXPECT_EQ(old_day[1], "2026-12-15 23:59:59.999 [info] [task] last of the old day");
  // Rolling over writes no session line of its own, so the new file begins with the event that
  // caused the change.
  ASSERT_EQ(new_day.size(), 1u);
  EXPECT_EQ(new_day[0], "2026-12-16 00:00:00.000 [info] [task] first of the new day");
  EXPECT_EQ(common::log::current_log_path(), logs / "client-2026-12-16.log");
  // Opening the first file is not announced; only the change of day is.
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0], logs / "client-2026-12-16.log");
}

TEST_F(LoggerTest, RetentionSweepRemovesOnlyOldLogsOfEachFolder) {
  // One frozen instant serves both the test and the session's clock, so the sweep computes the
  // same cutoff as the test does.
  const auto now = system_clock::now();
  common::log::init_session(common::files::AppPaths::from_environment().data, {.clock = [now] { return now; }});
  const fs::path data = home_.data_dir();
  const auto old = now - hours(24 * 31);
  const auto fresh = now - hours(24);
  // 2'592'000 s is 30 days of 86'400 s. A file exactly this old is kept; only older ones go.
  const auto cutoff = now - seconds(2'592'000);
  struct Entry {
    fs::path path;
    system_clock::time_point mtime;
    bool deleted;
  };
  // Age is taken from the modification time, not from a date in the name. Each folder has its own
  // name patterns: an old "client-" log goes from `logs` but stays in `local-ai`, and in `crashes`
  // an old "kestrova-" dump goes while "other.dmp" stays.
  const std::vector<Entry> entries = {
      {data / "logs" / "client-2026-10-01.log", old, true},  {data / "logs" / "client_legacy.log", old, true},
      {data / "logs" / "client-2026-10-02.txt", old, false}, {data / "logs" / "local-ai-server.log", old, false},
      {data / "logs" / "client-recent.log", fresh, false},   {data / "logs" / "client-at-cutoff.log", cutoff, false},
      {data / "local-ai" / "local-ai-llama.log", old, true}, {data / "local-ai" / "client-2026-10-01.log", old, false},
      {data / "crashes" / "crash-1.log", old, true},         {data / "crashes" / "kestrova-1.dmp", old, true},
      {data / "crashes" / "kestrova-2.dmp", fresh, false},   {data / "crashes" / "other.dmp", old, false},
  };
  for (const auto& e : entries) touch(e.path, e.mtime);
  const fs::path current = *common::log::current_log_path();
  // This also cuts the open file down to the single line "x". The log appends, so the sweep's
  // lines follow it, which is why the checks below search the lines or take the last one.
  touch(current, old);  // a clock change must not make the sweep delete the open log

  common::threads::Executor executor;
  auto count = common::log::cleanup_old_client_logs(executor, home_.paths());
  ASSERT_TRUE(count.has_value()) << count.error();
  // Two files from `logs`, one from `local-ai` and two from `crashes`.
  EXPECT_EQ(*count, 5u);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(e.path), !e.deleted) << e.path;
  EXPECT_TRUE(fs::exists(current));
  const auto lines = read_lines(current);
  EXPECT_NE(std::find_if(
                lines.begin(), lines.end(),
                [](const std::string& l) { return l.ends_with("deleted old client log log_name=client_legacy.log"); }),
            lines.end());
  EXPECT_NE(
      std::find_if(lines.begin(), lines.end(),
                   [](const std::string& l) { return l.ends_with("deleted old crash dump file_name=kestrova-1.dmp"); }),
      lines.end());
  // The summary is written after the sweep has finished, so it follows the line of each deleted
  // file.
  EXPECT_TRUE(lines.back().ends_with("[info] [logger] cleanup_old_client_logs deleted=5 retention_days=30"))
      << lines.back();
}

TEST_F(LoggerTest, SweepWithoutFoldersCountsNothing) {
  // Folders that do not exist count as empty, not as an error, and the sweep needs no installed
  // session.
  auto count = common::log::cleanup_old_client_logs_internal(home_.paths());
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 0u);
}

// A SessionLog is an object of its own: two of them write their own files by their own
// clocks, roll over on their own, and neither becomes the process's session.
TEST(SessionLogObject, EachLogKeepsItsFileClockAndListener) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  testing_support::ScratchDataHome home;
  const auto day = sys_days{2026y / 12 / 15};
  auto first_now = std::make_shared<std::atomic<int64_t>>(
      duration_cast<milliseconds>((day + 23h + 59min + 59s).time_since_epoch()).count());
  std::vector<fs::path> first_rolled;
  auto first = common::log::SessionLog::open(
      home.root() / "one", [first_now] { return system_clock::time_point(milliseconds(first_now->load())); });
  // This clock stands still at 08:00, so the second log must stay on its day while the first rolls
  // over.
  auto second =
      common::log::SessionLog::open(home.root() / "two", [day] { return system_clock::time_point(day + 8h); });
  ASSERT_TRUE(first && second);
  first->set_rollover_listener([&](const fs::path& p) { first_rolled.push_back(p); });
  // This test does not use the fixture, so an earlier test may have left a session installed; the
  // check below compares with this value instead of expecting none.
  const bool had_session = common::log::current_log_path().has_value();

  first->write_line("info", "task", "one", std::nullopt);
  second->write_line("warn", "task", "two", std::string_view("why"));
  // 1000 ms takes 23:59:59.000 to 00:00:00.000 of 16 December.
  first_now->fetch_add(1000);  // the first log's next day
  first->write_line("info", "task", "one again", std::nullopt);

  // The whole file is compared: SessionLog::open writes no session line, unlike open_session.
  EXPECT_EQ(read_lines(home.root() / "one" / "client-2026-12-15.log"),
            std::vector<std::string>{"2026-12-15 23:59:59.000 [info] [task] one"});
  EXPECT_EQ(read_lines(home.root() / "one" / "client-2026-12-16.log"),
            std::vector<std::string>{"2026-12-16 00:00:00.000 [info] [task] one again"});
  EXPECT_EQ(read_lines(home.root() / "two" / "client-2026-12-15.log"),
            std::vector<std::string>{"2026-12-15 08:00:00.000 [warn] [task] two | why"});
  EXPECT_EQ(first->path(), home.root() / "one" / "client-2026-12-16.log");
  EXPECT_EQ(first_rolled, std::vector<fs::path>{home.root() / "one" / "client-2026-12-16.log"});
  EXPECT_EQ(common::log::current_log_path().has_value(), had_session) << "an opened log is not the session's";
  // "x" would have to be a folder beneath a regular file, so it cannot be created and the result
  // is a null pointer.
  EXPECT_FALSE(common::log::SessionLog::open(home.root() / "one" / "client-2026-12-16.log" / "x", {}))
      << "a folder that cannot be made opens nothing";
}

TEST_F(LoggerTest, OpeningInstallsNothingAndAGuardInstallsUntilItGoes) {
  // The path is published and the session line written already here, though the free functions do
  // not reach this log yet.
  auto log = common::log::open_session(home_.data_dir());
  ASSERT_TRUE(log);
  const fs::path expected = home_.data_dir() / "logs" / ("client-" + common::log::daily_file_label() + ".log");
  EXPECT_EQ(log->path(), expected);
  EXPECT_STREQ(std::getenv("KESTROVA_SESSION_LOG"), expected.c_str());
  EXPECT_FALSE(common::log::current_log_path().has_value()) << "an opened log is not installed";
  common::log::log_event("info", "task", "before the install");
  {
    const common::log::InstalledSession installed(log);
    EXPECT_EQ(common::log::current_log_path(), expected);
    common::log::log_event("info", "task", "while installed");
  }
  EXPECT_FALSE(common::log::current_log_path().has_value());
  common::log::log_event("info", "task", "after the guard went");

  const auto lines = read_lines(expected);
  // Only the session line and the event logged inside the guard's scope; the events before and
  // after it were dropped, not kept for later.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("[info] [logger] session started pid=" + std::to_string(::getpid()))) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("[info] [task] while installed")) << lines[1];
}

// A guard removes only its own install: one replaced by a later install (another log, or the
// same log handed on to a later owner) leaves the later one in place, and a guard without a
// log changes nothing.
TEST_F(LoggerTest, AGuardThatIsNoLongerTheInstalledOneRemovesNothing) {
  auto first = common::log::SessionLog::open(home_.root() / "one", {});
  auto second = common::log::SessionLog::open(home_.root() / "two", {});
  ASSERT_TRUE(first && second);
  // Optionals let the guards end in the order of their creation, which nested scopes would not
  // allow. A guard can be neither copied nor moved, so emplace builds it in place.
  std::optional<common::log::InstalledSession> earlier, later;

  earlier.emplace(first);
  later.emplace(second);
  earlier.reset();
  EXPECT_EQ(common::log::current_log_path(), second->path()) << "another log installed later";
  later.reset();
  EXPECT_FALSE(common::log::current_log_path().has_value());

  // Both guards hold the same log, so comparing logs could not tell them apart. The earlier guard
  // has to recognise that its own install was replaced, or its end would take the log from the
  // later owner.
  earlier.emplace(first);
  later.emplace(first);
  earlier.reset();
  EXPECT_EQ(common::log::current_log_path(), first->path()) << "the same log installed by a later owner";
  { const common::log::InstalledSession none(nullptr); }
  EXPECT_EQ(common::log::current_log_path(), first->path()) << "a guard without a log";
  common::log::log_event("info", "task", "to the later owner's install");
  later.reset();
  EXPECT_FALSE(common::log::current_log_path().has_value());
  common::log::log_event("info", "task", "dropped");

  // Opening wrote nothing and the "dropped" event came after the last guard went, which leaves one
  // line here and none in the second log.
  EXPECT_EQ(read_lines(first->path()).size(), 1u);
  EXPECT_TRUE(read_lines(first->path()).at(0).ends_with("[info] [task] to the later owner's install"));
  EXPECT_TRUE(read_lines(second->path()).empty());
}

// A sink handed a session writes there, not to the installed one, and drops its lines once that
// session is gone; an empty sink writes to the installed session.
TEST_F(LoggerTest, ASinkWritesToTheSessionHandedToItOrElseToTheInstalledOne) {
  auto handed = common::log::SessionLog::open(home_.root() / "handed", {});
  auto installed = common::log::SessionLog::open(home_.root() / "installed", {});
  ASSERT_TRUE(handed && installed);
  const common::log::InstalledSession install(installed);
  // Taken now because `handed` is reset before its file is read.
  const fs::path handed_path = handed->path();
  const common::log::LogSink to_handed(handed);
  const common::log::LogSink empty;
  // A sink built from a null log acts like an empty one and follows the installed session.
  const common::log::LogSink of_none(nullptr);

  to_handed.log_event("info", "task", "handed");
  to_handed.log_error("task", "failed", "why");
  to_handed.log_client_event({.level = "warn", .source = std::nullopt, .message = "from the UI", .detail = "d"});
  empty.log_event("info", "task", "installed");
  of_none.write_line("warn", "task", "installed too", std::string_view("x"));
  // The sink does not keep its log alive, so this ends it. The next line through the sink must
  // vanish and not fall back to the installed log, which is why that file holds just two lines.
  handed.reset();
  to_handed.log_event("info", "task", "dropped");

  const auto to_handed_lines = read_lines(handed_path);
  ASSERT_EQ(to_handed_lines.size(), 3u);
  EXPECT_TRUE(to_handed_lines[0].ends_with("[info] [task] handed")) << to_handed_lines[0];
  EXPECT_TRUE(to_handed_lines[1].ends_with("[error] [task] failed | why")) << to_handed_lines[1];
  EXPECT_TRUE(to_handed_lines[2].ends_with("[warn] [frontend] from the UI | d")) << to_handed_lines[2];
  const auto installed_lines = read_lines(installed->path());
  ASSERT_EQ(installed_lines.size(), 2u);
  EXPECT_TRUE(installed_lines[0].ends_with("[info] [task] installed")) << installed_lines[0];
  EXPECT_TRUE(installed_lines[1].ends_with("[warn] [task] installed too | x")) << installed_lines[1];
}
