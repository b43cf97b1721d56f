#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "common/files/atomic_file.hpp"
#include "common/threads/poison.hpp"
#include "common/crypto/uuid.hpp"

namespace fs = std::filesystem;

TEST(AtomicFile, ReplacesContentAndLeavesNoTemporary) {
  fs::path dir = fs::temp_directory_path() / ("kestrova-atomic-" + common::crypto::uuid_v4());
  fs::path file = dir / "nested" / "state.json";
  ASSERT_TRUE(common::files::write_atomically(file, "one").has_value());
  ASSERT_TRUE(common::files::write_atomically(file, "two").has_value());
  auto back = common::files::read_file(file);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "two");
  EXPECT_FALSE(fs::exists(common::files::temp_sibling(file)));
  auto missing = common::files::read_file(dir / "absent.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().missing);
  fs::remove_all(dir);
}

TEST(PoisonLock, HolderThatThrowsPoisonsTheLock) {
  common::threads::Mutex<int> m(1);
  try {
    auto g = m.lock();
    ASSERT_TRUE(g.has_value());
    **g = 2;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto again = m.lock();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), common::threads::LockError::Poisoned);
  m.clear_poison();
  auto ok = m.lock();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(**ok, 2);
}

TEST(Uuid, VersionFourLayout) {
  const std::string id = common::crypto::uuid_v4();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(common::crypto::uuid_v4(), id);
}
