#include "runtime/write_sandbox.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

// Rights of later Landlock versions than this machine's kernel headers know, by their value in
// the kernel's interface; handed to the kernel only when it reports the version.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)  // version 3
#endif

namespace runtime {

namespace {

// What a process does to the file system beyond reading and running.
uint64_t write_rights(int abi) {
  uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                    LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;  // moving files in from elsewhere
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  return rights;
}

// The rights that apply to a file (rather than a folder) among `rights`.
uint64_t file_rights(uint64_t rights) { return rights & (LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE); }

// "<what>: <the system's text of errno>".
std::string with_errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

std::expected<void, std::string> allow(int ruleset, const std::filesystem::path& path, uint64_t rights) {
  const int target = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (target < 0) return std::unexpected(with_errno_text("cannot open " + path.string()));
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = target;
  const long rc = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  const int err = errno;
  ::close(target);
  if (rc != 0) {
    errno = err;
    return std::unexpected(with_errno_text("cannot allow writes below " + path.string()));
  }
  return {};
}

}  // namespace

std::expected<Ruleset, common::Error> Ruleset::make(const std::vector<std::filesystem::path>& writable) {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return std::unexpected(common::Error::unavailable(with_errno_text("the kernel offers no Landlock")));
  const uint64_t rights = write_rights(static_cast<int>(abi));
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = rights;
  const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (fd < 0) return std::unexpected(common::Error::failed(with_errno_text("cannot make a Landlock ruleset")));
  Ruleset ruleset{runtime::Fd(static_cast<int>(fd))};
  for (const auto& folder : writable)
    if (auto allowed = allow(ruleset.fd(), folder, rights); !allowed)
      return std::unexpected(common::Error::failed(allowed.error()));
  if (auto allowed = allow(ruleset.fd(), "/dev/null", file_rights(rights)); !allowed)
    return std::unexpected(common::Error::failed(allowed.error()));
  return ruleset;
}

int enter(int ruleset_fd) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, ruleset_fd, 0) != 0) return errno;
  return 0;
}

}  // namespace runtime
