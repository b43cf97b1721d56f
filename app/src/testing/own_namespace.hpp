#pragma once
// Test support: a test that needs a mount namespace of its own (to mount a small file system, or
// to make a folder read-only even for root) runs again in a child process under `unshare`, and
// the child's result is the test's.
//
//   auto here = testing_support::rerun_in_own_namespace("KESTROVA_X_IN_OWN_NAMESPACE", "--mount");
//   if (here.outcome == testing_support::Rerun::Skipped) GTEST_SKIP() << here.detail;
//   if (here.outcome == testing_support::Rerun::Failed) FAIL() << here.detail;
//   if (here.outcome == testing_support::Rerun::Passed) return;  // the child ran it
//   ...  // Rerun::InChild: this is the child; go on
//
// Folders made read-only with `make_read_only` refuse writes to every user: a user's by their
// mode, root's (who writes through modes) by a read-only bind mount, which needs that namespace.
#include <expected>
#include <filesystem>
#include <string>

namespace testing_support {

enum class Rerun {
  InChild,  // this process is the child (the marker is set): run the test here
  Passed,   // the child ran the test and it passed
  Failed,   // the child's test failed; `detail` is its output
  Skipped,  // no child could be made (the system refuses `unshare`); `detail` says why
};
struct RerunResult {
  Rerun outcome = Rerun::InChild;
  std::string detail;
};

// Runs the current test again as `<marker>=1 unshare <unshare_flags> <this program>
// --gtest_filter=<the test>`, unless the marker is set already.
RerunResult rerun_in_own_namespace(const char* marker, const char* unshare_flags);
// Where a test can make folders read-only: here when modes suffice, else (root) in a child
// with a mount namespace of its own, as above.
RerunResult where_folders_can_be_read_only();

// Whether writes into a folder need more than its mode to be refused here (the process is root).
bool writes_pass_modes();
// Makes `folder` read-only: mode 0555, and for root a read-only bind mount over it (in a mount
// namespace of the process's own). `restore_writes` undoes both.
std::expected<void, std::string> make_read_only(const std::filesystem::path& folder);
void restore_writes(const std::filesystem::path& folder);

}  // namespace testing_support
