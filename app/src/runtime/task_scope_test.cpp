#include "runtime/task_scope.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

TEST(TaskScope, BindingsNestAndRestore) {
  EXPECT_EQ(runtime::current_task_id(), std::nullopt);
  {
    runtime::ContextGuard a(std::string("A"));
    {
      runtime::ContextGuard b(std::string("B"));
      EXPECT_EQ(runtime::current_task_id(), "B");
      {
        runtime::ContextGuard none(std::nullopt);
        EXPECT_EQ(runtime::current_task_id(), std::nullopt);
      }
      EXPECT_EQ(runtime::current_task_id(), "B");
    }
    EXPECT_EQ(runtime::current_task_id(), "A");
    std::thread([] { EXPECT_EQ(runtime::current_task_id(), std::nullopt); }).join();
  }
  EXPECT_EQ(runtime::current_task_id(), std::nullopt);
}

TEST(TaskScope, ActivitiesCountPerTask) {
  runtime::Activities counts;
  EXPECT_FALSE(counts.activity(std::nullopt).has_value());
  EXPECT_EQ(counts.active_count("T"), 0u);
  auto one = counts.activity(std::string("T"));
  {
    runtime::Guard two(counts, std::string("T"));
    EXPECT_EQ(runtime::current_task_id(), "T");
    EXPECT_EQ(counts.active_count("T"), 2u);
    auto moved = std::move(one);
    EXPECT_EQ(counts.active_count("T"), 2u);
    auto ids = counts.active_task_ids();
    EXPECT_NE(std::find(ids.begin(), ids.end(), "T"), ids.end());
    moved.reset();
    EXPECT_EQ(counts.active_count("T"), 1u);
  }
  EXPECT_EQ(counts.active_count("T"), 0u);
  auto ids = counts.active_task_ids();
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "T"), ids.end());
}

TEST(TaskScope, ScopedWorkRunsUnderItsOwnTask) {
  runtime::Activities counts;
  auto seen = std::make_shared<std::vector<std::optional<std::string>>>();
  auto work = runtime::scope(counts, std::string("A"), [seen] { seen->push_back(runtime::current_task_id()); });
  auto unbound = runtime::scope(counts, std::nullopt, [seen] { seen->push_back(runtime::current_task_id()); });
  EXPECT_EQ(counts.active_count("A"), 1u);
  {
    runtime::ContextGuard b(std::string("B"));
    work();
    EXPECT_EQ(runtime::current_task_id(), "B");
    unbound();
    EXPECT_EQ(runtime::current_task_id(), "B");
  }
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ((*seen)[0], "A");
  EXPECT_EQ((*seen)[1], std::nullopt);
  { auto gone = std::move(work); }
  EXPECT_EQ(counts.active_count("A"), 0u);
}

TEST(TaskScope, RemovalRefusesNewWorkOfItsTaskUntilItEnds) {
  runtime::Activities counts;
  auto before = counts.activity_unless_removing("T");
  ASSERT_TRUE(before);
  {
    auto first = counts.begin_removal("T");
    { auto nested = counts.begin_removal("T"); }
    EXPECT_FALSE(counts.activity_unless_removing("T")) << "still marked by the outer removal";
    EXPECT_EQ(counts.active_count("T"), 1u) << "work that started before is still counted";
    auto other = counts.activity_unless_removing("U");
    EXPECT_TRUE(other);
    // Task threads and render jobs are counted regardless; the deletion stops them itself.
    auto job = counts.activity(std::string("T"));
    EXPECT_EQ(counts.active_count("T"), 2u);
  }
  before.reset();
  EXPECT_EQ(counts.active_count("T"), 0u);
  auto after = counts.activity_unless_removing("T");
  EXPECT_TRUE(after);
}
