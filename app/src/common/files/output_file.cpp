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

std::expected<Temporary, int> create_temporary(const fs::path& path, mode_t mode, bool keep_extension) {
  int err = EEXIST;
  for (int i = 0; i < kTemporaryAttempts && err == EEXIST; ++i) {
    const std::string name =
        keep_extension && path.has_extension()
            ? "." + path.stem().string() + "." + common::crypto::uuid_v4().substr(0, 8) + ".tmp" +
                  path.extension().string()
            : "." + path.filename().string() + "." + common::crypto::uuid_v4().substr(0, 8) + ".tmp";
    fs::path temporary = path.parent_path() / name;
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return Temporary{fd, std::move(temporary)};
    err = errno;
  }
  return std::unexpected(err);
}

namespace {

common::Error cannot_write(const fs::path& path, int err) {
  return common::Error::failed("Cannot write " + path.string() + ": " + errno_text(err));
}

// Flushes the file at `path` to disk; 0 or the errno.
int flush_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

// Puts the finished temporary at `path`; 0 or the errno.
int place(const fs::path& temporary, const fs::path& path, Placement placement) {
  if (placement == Placement::Replace) return ::rename(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system that cannot refuse to replace in the rename itself: a hard link is made only
  // at a free name.
  if (::link(temporary.c_str(), path.c_str()) == 0) {
    ::unlink(temporary.c_str());
    return 0;
  }
  return errno;
}

}  // namespace

std::expected<void, common::Error> write_output_through(
    const fs::path& path, const std::function<std::expected<void, common::Error>(const fs::path& temporary)>& write,
    Placement placement) {
  auto temporary = create_temporary(path, 0666, true);
  if (!temporary) return std::unexpected(cannot_write(path, temporary.error()));
  ::close(temporary->fd);
  auto written = write(temporary->path);
  int err = 0;
  if (written) err = flush_file(temporary->path);
  if (written && err == 0) err = place(temporary->path, path, placement);
  if (!written || err != 0) {
    ::unlink(temporary->path.c_str());
    // The message names the file the person looks for, never the temporary's name.
    if (!written) return std::unexpected(naming_output(written.error(), path));
    return std::unexpected(cannot_write(path, err));
  }
  fsync_folder(path.parent_path());
  return {};
}

common::Error naming_output(common::Error error, const fs::path& path) {
  if (error.message().find(path.string()) != std::string::npos) return error;
  return common::Error(error.kind(), error.message() + "; " + path.string() + " was not written");
}

std::expected<void, common::Error> copy_output(const fs::path& source, const fs::path& target, Placement placement) {
  return write_output_through(
      target,
      [&](const fs::path& temporary) -> std::expected<void, common::Error> {
        int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0)
          return std::unexpected(common::Error::failed("Cannot read " + source.string() + ": " + errno_text(errno)));
        int out = ::open(temporary.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (out < 0) {
          const int err = errno;
          ::close(in);
          return std::unexpected(cannot_write(target, err));
        }
        char buffer[1 << 16];
        int err = 0;
        for (;;) {
          ssize_t n = ::read(in, buffer, sizeof buffer);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            err = errno;
            break;
          }
          if (n == 0) break;
          if (!write_all(out, std::string_view(buffer, static_cast<size_t>(n)))) {
            err = errno;
            break;
          }
        }
        ::close(in);
        if (::close(out) != 0 && err == 0) err = errno;
        if (err != 0) return std::unexpected(cannot_write(target, err));
        return {};
      },
      placement);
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
