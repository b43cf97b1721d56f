// Workers with an end and with walls: a run that does not end in its time is stopped with its
// whole tree, an answer past its limit is cut without blocking the worker, and a worker in the
// write sandbox writes only where it was let.
#include "runtime/bounded_output.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "runtime/runtime.hpp"
#include "runtime/write_sandbox.hpp"
#include "testing/graph_fixture.hpp"
#include "testing/processes.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

runtime::Command shell(const std::string& script) {
  return {.program = "/bin/sh", .args = {"-c", script}, .dies_with_starter = true};
}

TEST(BoundedOutput, ARunEndsWithinItsTimeAndItsAnswerWithinItsLimit) {
  runtime::Runtime rt;
  struct Case {
    const char* name;
    std::string script;
    runtime::OutputLimits limits;
    bool timed_out, cut;
    size_t out_bytes;
  };
  const Case cases[] = {
      {"an answer", "echo 2023.03.04; echo oops >&2", {}, false, false, 11},
      // A grandchild that keeps sleeping (and holds the pipes) goes with the tree.
      {"a hang", "sleep 600 & exec sleep 600", {.within = 500ms}, true, false, 0},
      {"a long answer", "yes | head -c 5000000", {.within = 2min, .max_bytes = 1000}, false, true, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto out = runtime::output_within(rt.workers, shell(c.script), c.limits);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->timed_out, c.timed_out);
    EXPECT_EQ(out->cut, c.cut);
    EXPECT_EQ(out->output.stdout_bytes.size(), c.out_bytes);
    if (!c.timed_out) EXPECT_TRUE(out->output.status.success());
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::kHangBound);
  }
  EXPECT_TRUE(testing_support::wait_until(testing_support::kHangBound, [] {
    return testing_support::command_output("pgrep -P " + std::to_string(::getpid()) + " -x sleep").empty();
  }));
}

TEST(WriteSandbox, AWorkerInTheSandboxWritesOnlyBelowItsFolders) {
  testing_support::graph_fixture::TempDir tmp;
  const fs::path inside = tmp.path / "inside", outside = tmp.path / "outside";
  fs::create_directories(inside);
  fs::create_directories(outside);
  auto sandbox = runtime::Ruleset::make({inside});
  if (!sandbox) GTEST_SKIP() << "no write sandbox on this kernel: " << sandbox.error();
  runtime::Runtime rt;
  runtime::Command command =
      shell("echo a > '" + (inside / "a.txt").string() + "' && mkdir '" + (inside / "sub").string() + "' && mv '" +
            (inside / "a.txt").string() + "' '" + (inside / "sub/b.txt").string() + "' && echo ok > /dev/null; " +
            "echo x > '" + (outside / "x.txt").string() + "' 2>/dev/null || echo refused; " + "ln -s /etc/hostname '" +
            (outside / "link").string() + "' 2>/dev/null || echo refused; " + "rm -rf '" + outside.string() +
            "' 2>/dev/null || echo refused");
  command.write_ruleset_fd = sandbox->fd();
  auto out = runtime::output_within(rt.workers, command, {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->output.stdout_bytes, "refused\nrefused\nrefused\n") << out->output.stderr_bytes;
  EXPECT_TRUE(fs::exists(inside / "sub" / "b.txt"));
  EXPECT_TRUE(fs::is_directory(outside));
  EXPECT_TRUE(fs::is_empty(outside));
  // A sandbox asks for the fork start: one without a starter to die with is refused.
  command.dies_with_starter = false;
  EXPECT_FALSE(rt.workers.spawn(command));
}

}  // namespace
