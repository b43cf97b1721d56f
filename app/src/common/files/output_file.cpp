#include "common/files/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/files/atomic_file.hpp"
#include "common/files/quiet_files.hpp"
#include "common/crypto/uuid.hpp"

namespace common::files {
namespace {

namespace fs = std::filesystem;

constexpr int kTemporaryAttempts = 8;

Refusal refusal(RefusalKind kind, std::string message) { return Refusal{kind, std::move(message)}; }

// The folder the output goes into as the program will reach it ("." for a bare name).
fs::path folder_of(const fs::path& output) {
  fs::path folder = output.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// The nearest folder on the way to `folder` that exists (the folder itself when it does).
fs::path nearest_existing(fs::path folder) {
  std::error_code ec;
  while (!fs::exists(folder, ec) && folder.has_relative_path() && folder != folder.parent_path())
    folder = folder.parent_path().empty() ? fs::path(".") : folder.parent_path();
  return folder;
}

std::expected<void, Refusal> check_writable_folder(const fs::path& output) {
  const fs::path folder = nearest_existing(folder_of(output));
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(refusal(RefusalKind::Unwritable, "The output " + output.string() +
                                                                " cannot be written: " + folder.string() +
                                                                " is not a folder"));
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return std::unexpected(refusal(RefusalKind::Unwritable, "The output " + output.string() +
                                                                " cannot be written: the folder " + folder.string() +
                                                                " is not writable (" + errno_text(errno) + ")"));
  return {};
}

}  // namespace

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::expected<void, Refusal> check_output(const fs::path& output, std::span<const fs::path> inputs) {
  const fs::path temporary = common::files::temp_sibling(output);
  for (const fs::path& input : inputs) {
    if (same_file(output, input))
      return std::unexpected(refusal(RefusalKind::SameAsInput, "The output " + output.string() + " is the input " +
                                                                   input.string() + "; name another file for it"));
    if (same_file(temporary, input))
      return std::unexpected(refusal(RefusalKind::SameAsInput, "The output's temporary name " + temporary.string() +
                                                                   " is the input " + input.string() +
                                                                   "; name another file for the output"));
  }
  struct stat st {};
  if (::stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return std::unexpected(
        refusal(RefusalKind::Folder, "The output " + output.string() + " is a folder; name a file to write"));
  return check_writable_folder(output);
}

std::expected<Temporary, int> create_temporary(const fs::path& path) {
  int err = EEXIST;
  for (int i = 0; i < kTemporaryAttempts && err == EEXIST; ++i) {
    fs::path temporary =
        path.parent_path() / ("." + path.filename().string() + "." + common::crypto::uuid_v4().substr(0, 8) + ".tmp");
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return Temporary{fd, std::move(temporary)};
    err = errno;
  }
  return std::unexpected(err);
}

std::expected<void, common::Error> replace_output(const fs::path& path, std::string_view bytes) {
  auto temporary = create_temporary(path);
  if (!temporary) return std::unexpected(common::Error::failed(errno_text(temporary.error())));
  bool ok = common::files::write_all(temporary->fd, bytes) && ::fsync(temporary->fd) == 0;
  int saved = errno;
  if (::close(temporary->fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && ::rename(temporary->path.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(temporary->path.c_str());
    return std::unexpected(common::Error::failed(errno_text(saved)));
  }
  return {};
}

}  // namespace common::files
