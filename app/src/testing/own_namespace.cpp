#include "testing/own_namespace.hpp"

#include <stdio.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace testing_support {

namespace fs = std::filesystem;

namespace {

std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
  ::pclose(pipe);
  return out;
}

}  // namespace

RerunResult rerun_in_own_namespace(const char* marker, const char* unshare_flags) {
  if (std::getenv(marker) != nullptr) return {Rerun::InChild, {}};
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
  const std::string out =
      output_of(std::string(marker) + "=1 unshare " + unshare_flags + " " +
                fs::read_symlink("/proc/self/exe").string() + " --gtest_filter=" + filter + " 2>&1");
  if (out.find("[  PASSED  ] 1 test.") != std::string::npos) return {Rerun::Passed, out};
  if (out.find("[  FAILED  ]") != std::string::npos) return {Rerun::Failed, "in a namespace of its own:\n" + out};
  return {Rerun::Skipped, "in a namespace of its own: " + out.substr(0, out.find('\n'))};
}

bool writes_pass_modes() { return ::geteuid() == 0; }

RerunResult where_folders_can_be_read_only() {
  if (!writes_pass_modes()) return {Rerun::InChild, {}};
  return rerun_in_own_namespace("KESTROVA_READ_ONLY_FOLDERS_IN_OWN_NAMESPACE", "--mount");
}

std::expected<void, std::string> make_read_only(const fs::path& folder) {
  std::error_code ec;
  fs::permissions(folder, fs::perms(0555), ec);
  if (ec) return std::unexpected("chmod " + folder.string() + ": " + ec.message());
  if (!writes_pass_modes()) return {};
  if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    return std::unexpected("read-only bind mount of " + folder.string() + ": " + std::strerror(errno));
  return {};
}

void restore_writes(const fs::path& folder) {
  if (writes_pass_modes()) ::umount2(folder.c_str(), MNT_DETACH);
  std::error_code ec;
  fs::permissions(folder, fs::perms(0755), ec);
}

}  // namespace testing_support
