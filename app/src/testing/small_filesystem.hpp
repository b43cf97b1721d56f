#pragma once
// Test support: a small tmpfs that a test fills up and frees again, so that writers meet a
// real "No space left on device".
//
//   testing_support::SmallFilesystem disk(1 << 20);
//   if (!disk.mounted()) GTEST_SKIP() << disk.error();
//   disk.fill();     // every free byte taken
//   ...              // writes below disk.root() fail with ENOSPC
//   disk.release();  // the space is back
#include <cstdint>
#include <filesystem>
#include <string>

namespace testing_support {

class SmallFilesystem {
 public:
  // Mounts a tmpfs of `bytes` on a fresh folder when the process may mount (root, or
  // CAP_SYS_ADMIN, as in a user namespace of its own); otherwise `mounted()` is false and
  // `error()` says why.
  explicit SmallFilesystem(uint64_t bytes);
  ~SmallFilesystem();
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& root() const { return root_; }

  // Takes every free byte with a filler file (below root, named ".filler").
  void fill();
  // Removes the filler file.
  void release();
  // Mounts the filesystem again read-only (no one, root included, writes below root); false
  // with error() set when the remount is refused.
  bool make_read_only();

 private:
  std::filesystem::path root_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace testing_support
