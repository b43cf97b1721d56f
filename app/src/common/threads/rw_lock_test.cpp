#include "common/threads/rw_lock.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(RwLock, ReadersShareAndAFailedHolderPoisons) {
  common::threads::RwLock lock;
  {
    auto r1 = lock.read();
    auto r2 = lock.read();
    ASSERT_TRUE(r1.has_value());
    ASSERT_TRUE(r2.has_value());
    EXPECT_EQ(lock.try_write().error(), common::threads::LockError::WouldBlock);
  }
  try {
    auto w = lock.write();
    ASSERT_TRUE(w.has_value());
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.is_poisoned());
  EXPECT_EQ(lock.read().error(), common::threads::LockError::Poisoned);
  EXPECT_EQ(lock.write().error(), common::threads::LockError::Poisoned);
  EXPECT_EQ(lock.try_write().error(), common::threads::LockError::Poisoned);
  lock.clear_poison();
  EXPECT_TRUE(lock.try_write().has_value());
}
