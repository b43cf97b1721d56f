/*
 * Carries out one update run: it downloads the package named by a request, checks its digest,
 * signature and version, and swaps the new application folder with the installed one.
 * run_from_path calls the steps in a fixed order under a file lock, and the first failure ends the
 * run. The new version waits at <install>.update and the old one ends up at <install>.backup, both
 * beside the installation so that the swap needs only renames. A run that was stopped can leave
 * these folders behind, and the next run uses them to restore the installation or to finish the
 * swap.
 */
#include "run.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/files/atomic_file.hpp"
#include "common/files/installation.hpp"
#include "common/crypto/sha256.hpp"
#include "common/text/text.hpp"
#include "package.hpp"

// Handed to posix_spawn in relaunch, so the started program inherits the helper's environment.
extern char** environ;

namespace update_helper {

namespace fs = std::filesystem;

// The suffix is added to the last name, not as a new path part: "/opt/kestrova" with "update"
// gives "/opt/kestrova.update". The result stays in the same parent folder, which the renames of
// the swap rely on.
fs::path sibling(const fs::path& install, std::string_view suffix) {
  fs::path out = install;
  out += "." + std::string(suffix);
  return out;
}

namespace {

constexpr long kConnectTimeoutSec = 20;
// Covers the whole transfer, not a single read: a download still running after 30 minutes is
// ended.
constexpr long kWholeRequestSec = 1800;
// 128 KiB is what curl is asked to use as its receive buffer. It may choose otherwise, so on_body
// must cope with chunks of other sizes.
constexpr long kReadBufferBytes = 131072;
// Once the program has exited, the wait notices it after about half a second at most.
constexpr auto kExitPoll = std::chrono::milliseconds(500);

// Takes the code as an argument because exchange and posix_spawn return theirs instead of leaving
// it in errno for the caller.
std::string errno_text(int e) { return std::strerror(e); }

// Sole owner of a descriptor. Copying is ruled out because two owners would close the same number
// twice, and the second close could hit another file that had reused it. For update.lock, closing
// is also what gives up the lock.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    // A failed open leaves -1 here, which must not be closed.
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The marker's presence is the signal, not its content. "installing" is written once the lock is
// held and is removed before a relaunch, after success and in record_failure.
std::expected<void, common::Error> write_marker(const fs::path& updater, const char* name) {
  if (auto written = common::files::write_atomically(updater / name, "1"); !written)
    return std::unexpected(written.error());
  return {};
}

// For files whose removal must not decide the outcome of a run. A missing file is no error to
// fs::remove either.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The link itself is examined, so a symbolic link to a regular file does not count. A missing path
// gives false.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// Whether `updater` is the Kestrova (or Kestrova Dev) updater folder of the user data directory.
std::expected<void, common::Error> check_updater_folder(const fs::path& updater, const RunOptions& options) {
  const auto& data = options.user_data_dir;
  if (!data) return std::unexpected(common::Error::failed("failed to resolve user data directory"));
  std::error_code ec;
  // Both sides are resolved to their real location, so links and ".." parts cannot make two
  // different folders look alike or one folder look like two. An updater folder that does not
  // exist fails here.
  const fs::path real = fs::canonical(updater, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  for (const char* product : {"Kestrova", "Kestrova Dev"}) {
    // Kept apart from `ec` because one of the two product folders may well be absent. That
    // candidate is passed over and the loop goes on.
    std::error_code expected_ec;
    const fs::path expected = fs::canonical(*data / product / "updater", expected_ec);
    if (!expected_ec && expected == real) return {};
  }
  return std::unexpected(common::Error::failed("update request is outside the Kestrova updater directory"));
}

// The run's lock on update.lock, held while the descriptor is open.
std::expected<std::unique_ptr<FileDescriptor>, RunFailure> take_lock(const fs::path& updater) {
  // O_CLOEXEC matters for the lock: a child that inherited the descriptor, such as the relaunched
  // program, would keep the lock held after the helper had ended. O_NOFOLLOW makes the open fail
  // when update.lock is a symbolic link.
  auto fd = std::make_unique<FileDescriptor>(
      ::open((updater / "update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd->get() < 0) return std::unexpected(RunFailure{common::Error::failed(errno_text(errno))});
  // LOCK_NB makes a second run return at once instead of queueing behind the first. This is the
  // only failure here that sets the second field of RunFailure itself.
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0)
    return std::unexpected(RunFailure{common::Error::busy("another Kestrova update is already running"), false});
  return fd;
}

// An installation this user cannot replace (the Debian package's, owned by root) is updated by
// the system's package manager: refused before anything is downloaded.
std::expected<void, common::Error> check_replaceable(const UpdateRequest& request) {
  if (common::files::replaceable_by_user(request.installPath)) return {};
  return std::unexpected(common::Error::failed(std::string(common::files::kUpdatedByPackageManager)));
}

// The installation folder must be an absolute path named "kestrova" holding the executable.
std::expected<void, common::Error> check_install_paths(const UpdateRequest& request) {
  // The comparison works on the text of the paths without touching the disk. With /opt/kestrova
  // installed, /opt/kestrova/bin/app becomes "bin/app" and passes, /opt/other/app starts with ".."
  // and is refused, and the folder itself gives "." and is refused.
  const fs::path install = request.installPath;
  const fs::path executable = request.executablePath;
  const auto inside = executable.lexically_normal().lexically_relative(install.lexically_normal());
  // inside.empty() has to come before the two looks at its first part, since an empty path has no
  // first part to read.
  if (!install.is_absolute() || install.filename() != update_helper::kFolderName || inside.empty() ||
      *inside.begin() == ".." || *inside.begin() == ".")
    return std::unexpected(common::Error::failed("refusing to replace an unexpected application path"));
  return {};
}

// ---- the download ----------------------------------------------------------------------------

struct Transfer {
  // The pointers are borrowed from download_package and its caller, which outlive the
  // curl_easy_perform call that runs the callbacks.
  CURL* curl = nullptr;
  const UpdateRequest* request = nullptr;
  update_helper::StateFile* state = nullptr;
  int fd = -1;
  // Counts only bytes already written to the file, so it can be compared with the expected size.
  uint64_t received = 0;
  std::optional<std::string> error;  // ours, which ended the transfer
};

// Curl goes on only when the callback returns the number of bytes it was given. Each refusal
// therefore stores its reason in t.error and returns 0, and download_package reports that reason
// in place of curl's general write error.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  // Without this, the text of an error page would be stored as if it were the package.
  if (status >= 400) {
    t.error = "Failed to download the update: HTTP status " + std::to_string(status);
    return 0;
  }
  if (!common::files::write_all(t.fd, std::string_view(data, n))) {
    t.error = errno_text(errno);
    return 0;
  }
  t.received += n;
  // A body longer than the expected size is cut off at once rather than filling the disk.
  if (t.request->sizeBytes && t.received > *t.request->sizeBytes) {
    t.error = "update size mismatch: expected " + std::to_string(*t.request->sizeBytes) + ", received " +
              std::to_string(t.received);
    return 0;
  }
  // Stays negative when the server sends no length. The total then falls back to the request's
  // sizeBytes, and with neither known the progress is reported as 0.
  curl_off_t announced = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  std::optional<uint64_t> total = announced >= 0 ? std::optional<uint64_t>(uint64_t(announced)) : t.request->sizeBytes;
  // For example, 500 of 2000 bytes gives 0.25. A total of 0 is divided as 1 to avoid a division by
  // zero, and the cap at 1.0 covers a body longer than its stated total.
  const double progress =
      total ? std::min(1.0, double(t.received) / double(*total == 0 ? 1 : *total)) : 0.0;
  auto written = t.state->write(*t.request, {.state = "downloading",
                                             .receivedBytes = t.received,
                                             .totalBytes = total,
                                             .progress = progress,
                                             .message = "Downloading update"});
  // A state file that cannot be written ends the download, just as a full disk would.
  if (!written) {
    t.error = written.error().message();
    return 0;
  }
  return n;
}

// Installed as curl's progress callback, so it runs repeatedly during the transfer and not once
// after the headers. The byte counts are ignored. The status is 0 until an answer arrives and
// below 400 for redirects, so both let the transfer go on; a nonzero return aborts it.
int on_header_done(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  // An error answer is not the package: stop before its body is stored.
  if (status >= 400) {
    t.error = "Failed to download the update: HTTP status " + std::to_string(status);
    return 1;
  }
  return 0;
}

// ---- the preparation -------------------------------------------------------------------------

std::expected<void, common::Error> command_ok(const update_helper::ToolResult& result, std::string_view label) {
  // The label opens the message, as in "open update package failed: " followed by what the tool
  // wrote to its error output.
  if (result.ok()) return {};
  return std::unexpected(common::Error::failed(std::string(label) + " failed: " + result.stderr_text));
}

// Searches the tool's error output line by line for the first one starting with "TeamIdentifier=".
// A line "TeamIdentifier= AB12 " yields "AB12".
std::expected<std::string, common::Error> signer_identity(const fs::path& bundle) {
  const auto result = update_helper::team_identifier(bundle);
  if (!result.ok())
    return std::unexpected(common::Error::failed("failed to inspect update package signature: " + result.stderr_text));
  size_t start = 0;
  const std::string& text = result.stderr_text;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack a newline; it then runs to the end of the text, and the step past it
    // ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("TeamIdentifier=")) {
      // 15 is the length of "TeamIdentifier=".
      const std::string id = common::text::trimmed(line.substr(15));
      // An empty value counts as no identifier: the search stops and ends in the same error as a
      // missing line.
      if (id.empty()) break;
      return id;
    }
    start = end + 1;
  }
  return std::unexpected(common::Error::failed("update package signature has no Team ID"));
}

// A path that does not exist counts as removed. A symbolic link is removed itself and its target
// is left alone.
std::expected<void, common::Error> remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  return {};
}

// The swap's atomic step: the two folders change places.
int exchange(const fs::path& a, const fs::path& b) {
  // Both folders must exist. Because they trade names in one step, the install path is at no
  // moment empty, unlike in the two-rename way in install_update. Returns 0 or the errno value.
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

// Flushes the parent folder so that a rename in it survives a power cut. It is a best effort: by
// then the rename has taken effect, so a failure is not reported.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// True for whatever occupies the name, even a symbolic link whose target is gone.
bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A symbolic link to a folder does not count as one, so the swap and the recovery work only on
// real folders.
bool folder_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// The seal files of a folder in one text, empty when one is missing: two folders with the same
// text that each pass the signature check hold the same signed version.
std::string seal_text(const fs::path& folder) {
  // Since two folders without a full seal would both give the empty text, a caller must rule that
  // out before comparing. prepare_and_verify_update tests for it before it passes the seal on to
  // keep_moved_out_version.
  std::string text;
  for (const char* name : {"manifest", "public-key", "signature"}) {
    auto part = common::files::read_file(folder / update_helper::kSealFolder / name);
    if (!part) return {};
    text += *part;
    text += '\n';
  }
  return text;
}

// What a folder passes before it is put at the install path: its seal, its assessment and its
// signer.
std::expected<void, common::Error> check_new_version(const fs::path& folder, std::string_view trusted_identity) {
  if (auto ok = command_ok(update_helper::signature_check(folder), "update package signature verification"); !ok)
    return ok;
  if (auto ok = command_ok(update_helper::assessment(folder), "update package assessment"); !ok) return ok;
  auto identity = signer_identity(folder);
  if (!identity) return std::unexpected(identity.error());
  // Ties the folder to the identity given by the caller; the two calls above are not told which
  // signer to expect.
  if (*identity != trusted_identity)
    return std::unexpected(common::Error::failed("updated application is not signed by a trusted Kestrova team"));
  return {};
}

// The version a checked folder states under its seal is the requested one and newer than the
// installed one.
std::expected<void, common::Error> check_new_version_number(const fs::path& folder, const fs::path& install,
                                                            const ExpectedVersions& versions) {
  // A version is used in the comparisons and messages below only after safe_version accepts its
  // characters.
  auto stated = common::files::stated_version(folder);
  if (!stated || !update_helper::safe_version(*stated))
    return std::unexpected(common::Error::failed("the signed update package does not state its version"));
  auto installed = common::files::stated_version(install);
  // The installed folder's own statement takes precedence over the request, whose currentVersion
  // may be out of date. If the folder states 2.3.0 while the request says 2.2.9, a package holding
  // 2.3.0 is refused as not newer.
  const std::string current = installed && update_helper::safe_version(*installed) ? *installed : versions.installed;
  if (!update_helper::newer_version(*stated, current))
    return std::unexpected(common::Error::failed("refusing to downgrade: the signed update package holds version " +
                                                 *stated + ", which is not newer than the installed version " +
                                                 current));
  // Compared as text, so "v2.3.0" does not pass for a requested "2.3.0" although both have the
  // same version key.
  if (*stated != versions.target)
    return std::unexpected(common::Error::failed("the signed update package holds version " + *stated +
                                                 ", not the requested " + versions.target));
  return {};
}

// The installed folder already is the new version, so a folder at <folder>.update is the old one
// that the stopped exchange moved there: it becomes the backup. A copy of the new version, or a
// folder that could not run, is removed instead.
std::expected<void, common::Error> keep_moved_out_version(const fs::path& install, const std::string& new_seal) {
  const fs::path update = sibling(install, "update");
  const fs::path backup = sibling(install, "backup");
  if (!exists_at(update)) return {};
  // The cases that are thrown away are settled before the existing backup is touched, so that
  // backup survives when there is no old version to take its place.
  if (!folder_at(update) || seal_text(update) == new_seal || !update_helper::assessment(update).ok())
    return remove_tree(update);
  // A folder cannot be renamed onto one that still has content, so the older backup has to go
  // first.
  if (exists_at(backup))
    if (auto removed = remove_tree(backup); !removed) return removed;
  std::error_code ec;
  fs::rename(update, backup, ec);
  if (ec)
    return std::unexpected(
        common::Error::failed("failed to keep the previous application as the backup: " + ec.message()));
  sync_folder(install.parent_path());
  return {};
}

}  // namespace

// Fetches the package into a file and checks its length only; verify_package judges the content
// afterwards.
std::expected<void, common::Error> download_package(const UpdateRequest& request, const fs::path& package,
                                                    update_helper::StateFile& state, const RunOptions& options) {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(common::Error::failed("Failed to initialize the update download: out of memory"));
  // O_TRUNC drops what an earlier attempt left, so the download starts from the first byte. Mode
  // 0600 lets only this user read or write a newly created file.
  FileDescriptor file(::open(package.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.get() < 0) return std::unexpected(common::Error::failed(errno_text(errno)));
  Transfer t{.curl = curl.get(), .request = &request, .state = &state, .fd = file.get()};
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.downloadUrl.c_str());
  // The temporary string may end with this line because curl keeps its own copy of string options.
  curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // The limit applies to redirects as well: an https address that forwards to plain http ends in
  // an error.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSec);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kWholeRequestSec);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReadBufferBytes);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 asks for the certificate to match the host name; VERIFYPEER alone covers only the chain of
  // issuers.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps curl from using signals for its timeouts, which would affect the whole process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_header_done);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Curl calls the progress callback only while NOPROGRESS is 0.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  const CURLcode code = curl_easy_perform(c);
  // Looked at before curl's code, which after a refusal by a callback says only that the callback
  // stopped the transfer.
  if (t.error) return std::unexpected(common::Error::failed(*t.error));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    const std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    // Status 0 means that no answer arrived at all; with a status, the transfer broke off after
    // the server had begun to answer.
    if (status == 0) return std::unexpected(common::Error::failed("Failed to download the update: " + detail));
    return std::unexpected(common::Error::failed("Update download was interrupted: " + detail));
  }
  // Catches an error answer without a body, for which on_body is not called.
  if (status >= 400)
    return std::unexpected(
        common::Error::failed("Failed to download the update: HTTP status " + std::to_string(status)));
  if (::fsync(file.get()) != 0) return std::unexpected(common::Error::failed(errno_text(errno)));
  // on_body already stops a body that is too long, so this finds the short one, such as 1000 bytes
  // where 1234 were expected. Without sizeBytes only the digest can show that something is
  // missing.
  if (request.sizeBytes && t.received != *request.sizeBytes)
    return std::unexpected(common::Error::failed("update size mismatch: expected " +
                                                 std::to_string(*request.sizeBytes) + ", received " +
                                                 std::to_string(t.received)));
  return {};
}

std::expected<void, common::Error> verify_package(std::string_view sha256, const fs::path& package) {
  auto digest = common::crypto::file_sha256_hex(package);
  if (!digest) return std::unexpected(digest.error());
  // validate_request also accepts digests in upper case, so the request's text is lowered before
  // the comparison.
  if (*digest != common::text::to_lower_ascii(sha256))
    return std::unexpected(common::Error::failed("update SHA256 verification failed"));
  return {};
}

// Copies the application twice: from the mounted package to the staging folder, then to
// <install>.update, where the final checks run. The result tells the caller whether a swap is
// still to be done or an earlier run has already done it.
std::expected<Prepared, common::Error> prepare_and_verify_update(const fs::path& install, const fs::path& package,
                                                                 const fs::path& updater,
                                                                 std::string_view trusted_identity,
                                                                 const ExpectedVersions& versions) {
  const fs::path staging = updater / "staging";
  const fs::path mount = updater / "mount";
  std::error_code ec;
  using Failure = std::unexpected<common::Error>;
  if (fs::exists(fs::symlink_status(staging, ec)))
    if (auto removed = remove_tree(staging); !removed) return Failure(removed.error());
  // A stopped run may have left the package attached. Detaching comes first so that the removal
  // does not walk into the mounted content; its result is ignored because often nothing is
  // attached.
  if (fs::exists(fs::symlink_status(mount, ec))) {
    (void)update_helper::detach(mount);
    if (auto removed = remove_tree(mount); !removed) return Failure(removed.error());
  }
  for (const auto& folder : {staging, mount}) {
    fs::create_directories(folder, ec);
    if (ec) return Failure(common::Error::failed(ec.message()));
  }
  if (auto ok = command_ok(update_helper::verify(package), "update package verification"); !ok)
    return Failure(ok.error());
  if (auto ok = command_ok(update_helper::attach(package, mount), "open update package"); !ok)
    return Failure(ok.error());
  // `copied` starts out as the error for a package without this folder, and only an actual copy
  // attempt replaces it.
  const fs::path name(update_helper::kFolderName);
  std::expected<void, common::Error> copied =
      std::unexpected(common::Error::failed("update package does not contain kestrova"));
  if (fs::is_directory(fs::symlink_status(mount / name, ec)))
    copied = command_ok(update_helper::copy(mount / name, staging / name), "copy application from update package");
  // Detaching runs before the copy's result is examined, so a failed copy does not leave the
  // package mounted. If both fail, the copy's error is the one reported.
  auto detached = command_ok(update_helper::detach(mount), "close update package");
  if (!copied) return Failure(copied.error());
  if (!detached) return Failure(detached.error());
  if (!fs::is_directory(fs::symlink_status(staging / name, ec)))
    return Failure(common::Error::failed("verified update staging application is missing"));
  // The steps below remove and replace folders named after `install`, so the name is tested here
  // too for callers that did not go through check_install_paths.
  if (install.filename() != name)
    return Failure(common::Error::invalid_input("refusing to replace an unexpected application path"));
  // An earlier run stopped after its swap: the new version is in place and passes the checks.
  if (const std::string seal = seal_text(staging / name);
      !seal.empty() && seal == seal_text(install) && check_new_version(install, trusted_identity)) {
    if (auto kept = keep_moved_out_version(install, seal); !kept) return Failure(kept.error());
    return Prepared::AlreadyInstalled;
  }
  // Reached when the installed folder is not yet the new version, so whatever sits at this name is
  // a leftover and makes room for a fresh copy.
  const fs::path update = sibling(install, "update");
  if (fs::exists(fs::symlink_status(update, ec)))
    if (auto removed = remove_tree(update); !removed) return Failure(removed.error());
  if (auto ok =
          command_ok(update_helper::copy(staging / name, update), "prepare updated application beside installation");
      !ok)
    return Failure(ok.error());
  // The checks run on the copy that will be swapped in, not on the staging folder, so damage done
  // by the second copy is found as well.
  if (auto checked = check_new_version(update, trusted_identity); !checked) return Failure(checked.error());
  // Comes after the signature checks, because the version a folder states can be relied on only
  // once its seal has passed.
  if (auto newer = check_new_version_number(update, install, versions); !newer) {
    (void)remove_tree(update);  // never a candidate for the recovery of a stopped swap
    return Failure(newer.error());
  }
  return Prepared::BesideInstallation;
}

// Puts a whole version back when a stopped swap left the install path empty. It must run before
// the other steps, since install_update refuses to work without an installed folder.
std::expected<void, common::Error> recover_interrupted_swap(const fs::path& install,
                                                            std::string_view trusted_identity) {
  if (exists_at(install)) return {};
  const fs::path backup = sibling(install, "backup");
  const fs::path update = sibling(install, "update");
  // The backup got its name in one rename of the whole installed folder.
  fs::path whole;
  // The backup needs only a quick look because a rename moves a folder whole. The folder at
  // <install>.update was filled by copying and may be incomplete, so it has to pass the full
  // checks.
  if (folder_at(backup) && regular_file(backup / "bin" / "app"))
    whole = backup;
  else if (folder_at(update) && check_new_version(update, trusted_identity))
    whole = update;
  else
    return std::unexpected(common::Error::failed("the installed application is missing at " + install.string() +
                                                 " and no whole version is beside it"));
  std::error_code ec;
  // If the new version was the one put back, prepare_and_verify_update later finds matching seals
  // and reports AlreadyInstalled, so no second swap follows.
  fs::rename(whole, install, ec);
  if (ec)
    return std::unexpected(common::Error::failed("failed to put the application at " + whole.string() +
                                                 " back in place: " + ec.message()));
  sync_folder(install.parent_path());
  return {};
}

// Expects a checked folder at <install>.update and leaves the old version at <install>.backup. It
// prefers the atomic exchange and falls back to two renames where the file system has none.
std::expected<void, common::Error> install_update(const fs::path& install, const RunOptions& options) {
  const fs::path update = sibling(install, "update");
  const fs::path backup = sibling(install, "backup");
  // Tells the caller's hook, if there is one, which point of the swap has been reached.
  auto step = [&](SwapStep s) {
    if (options.at_swap_step) options.at_swap_step(s);
  };
  // Stays empty without a swap_lock in the options; otherwise the mutex is held until the function
  // returns.
  std::unique_lock<std::mutex> swapping;
  if (options.swap_lock) swapping = std::unique_lock(*options.swap_lock);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(update, ec)))
    return std::unexpected(common::Error::failed("prepared update is missing beside the installation"));
  // The backup may be the only copy of an older version while the install path is empty.
  if (!exists_at(install))
    return std::unexpected(common::Error::failed("the installed application is missing at " + install.string()));
  // The name must be free before the old version can be renamed to it. This comes after both
  // folders are known to exist, so a refused swap keeps its backup.
  if (fs::exists(fs::symlink_status(backup, ec)))
    if (auto removed = remove_tree(backup); !removed) return removed;
  step(SwapStep::BackupRemoved);
  // without_exchange pretends that the file system lacks the exchange, which leads into the
  // two-rename way.
  if (const int e = options.without_exchange ? EINVAL : exchange(update, install); e != 0) {
    // EINVAL stands for a file system without the exchange and ENOSYS for a kernel without the
    // call. After another error, such as a denied permission, both folders are still in their
    // places and the run ends.
    if (e != EINVAL && e != ENOSYS)
      return std::unexpected(common::Error::failed("failed to activate updated application: " + errno_text(e)));
    // A file system without the exchange: two renames, the old folder put back on failure. A
    // power cut between them leaves the old folder whole as the backup, which the next run
    // puts back first (recover_interrupted_swap).
    fs::rename(install, backup, ec);
    if (ec) return std::unexpected(common::Error::failed(ec.message()));
    // Records the first rename on disk before the second begins, so that a power cut leaves a
    // state the recovery knows.
    sync_folder(install.parent_path());
    step(SwapStep::OldSetAside);
    fs::rename(update, install, ec);
    if (ec) {
      // A separate code, so the message can still give the reason why the activation failed.
      std::error_code back;
      fs::rename(backup, install, back);
      if (back)
        return std::unexpected(common::Error::failed("failed to activate updated application: " + ec.message() +
                                                     "; the previous version could not be put back and was left at " +
                                                     backup.string() + ": " + back.message()));
      return std::unexpected(common::Error::failed("failed to activate updated application: " + ec.message()));
    }
    sync_folder(install.parent_path());
    step(SwapStep::Exchanged);
    // Both steps are reported together because the old folder already bears the backup's name
    // here.
    step(SwapStep::BackupKept);
    return {};
  }
  sync_folder(install.parent_path());
  step(SwapStep::Exchanged);
  // The old version now sits at <install>.update; it becomes the backup. Should that rename
  // fail, the update is still whole in place and the next run makes the leftover the backup.
  fs::rename(update, backup, ec);
  sync_folder(install.parent_path());
  step(SwapStep::BackupKept);
  return {};
}

void wait_for_process_exit(uint32_t pid) {
  // kill treats process 0 as the caller's own group, which always exists, so the loop below would
  // not end. Otherwise signal 0 sends nothing and only asks whether the process exists; EPERM
  // means that it does but belongs to another user. There is no time limit.
  if (pid == 0) return;
  while (::kill(pid_t(pid), 0) == 0 || errno == EPERM) std::this_thread::sleep_for(kExitPoll);
}

std::expected<void, common::Error> relaunch(const fs::path& install) {
  const std::string program = (install / "bin" / "app").string();
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A session of its own detaches the program from the helper's session and terminal.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  // The error is the return value, not errno. Success means only that the process was created; its
  // exit is not awaited.
  const int e = ::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (e != 0) return std::unexpected(common::Error::failed(errno_text(e)));
  return {};
}

// Runs the whole update for one request file. Work that can fail early, from the download to the
// signature checks, is done while the program is still running, so only the swap itself has to
// wait for its exit.
std::expected<void, RunFailure> run_from_path(const fs::path& request_path, update_helper::StateFile& state,
                                              const RunOptions& options) {
  auto fail = [](common::Error error) { return std::unexpected(RunFailure{std::move(error)}); };
  const fs::path updater = request_path.parent_path();
  if (updater.empty()) return fail(common::Error::invalid_input("invalid request path"));
  // Comes before the lock and the marker, so nothing is written into a folder that is not an
  // updater folder.
  if (auto inside = check_updater_folder(updater, options); !inside) return fail(inside.error());
  // Held in this local until the function returns, so it covers the clean-up at the end too.
  auto lock = take_lock(updater);
  if (!lock) return std::unexpected(lock.error());
  if (auto marked = write_marker(updater, "installing"); !marked) return fail(marked.error());
  auto request = update_helper::read_request(request_path);
  if (!request) return fail(request.error());
  if (auto valid = update_helper::validate_request(*request); !valid) return fail(valid.error());
  if (auto paths_ok = check_install_paths(*request); !paths_ok) return fail(paths_ok.error());
  if (auto replaceable = check_replaceable(*request); !replaceable) return fail(replaceable.error());
  const UpdateRequest& r = *request;
  auto write = [&](std::string_view name, std::string_view message) { return state.write_done_step(r, name, message); };
  for (auto [name, message] : {std::pair{"helper_ready", "Secure update helper is ready"},
                               std::pair{"downloading", "Downloading update"}}) {
    auto written = state.write(r, {.state = name, .totalBytes = r.sizeBytes, .message = message});
    if (!written) return fail(written.error());
  }
  const fs::path install = r.installPath;
  // Done before the download, so the person has a working application again even when the download
  // then fails.
  if (auto recovered = recover_interrupted_swap(install, options.trusted_identity); !recovered)
    return fail(recovered.error());
  // The version becomes part of a file name. validate_request has limited it to letters, digits,
  // ".", "-" and "_", so it cannot bring in another folder.
  const fs::path package = updater / ("Kestrova-" + r.targetVersion + ".kpkg");
  if (auto done = download_package(r, package, state, options); !done) return fail(done.error());
  if (auto written = write("verifying", "Verifying update"); !written) return fail(written.error());
  // The digest is compared before a tool opens the package.
  if (auto done = verify_package(r.sha256, package); !done) return fail(done.error());
  auto prepared = prepare_and_verify_update(install, package, updater, options.trusted_identity,
                                            {.target = r.targetVersion, .installed = r.currentVersion});
  if (!prepared) return fail(prepared.error());
  if (auto written = write("ready", "Update ready; waiting for Kestrova to exit"); !written) return fail(written.error());
  if (auto written = write("waiting_for_main_exit", "Waiting for Kestrova to exit"); !written)
    return fail(written.error());
  wait_for_process_exit(r.mainPid);
  if (auto written = write("installing", "Installing update"); !written) return fail(written.error());
  // With AlreadyInstalled the swap is skipped: <install>.update no longer holds a new version, and
  // install_update would fail for lack of it.
  if (*prepared == Prepared::BesideInstallation)
    if (auto done = install_update(install, options); !done) return fail(done.error());
  // The marker file can ask for the start even when the request itself did not.
  if (r.relaunchAfterInstall || regular_file(updater / "relaunch-after-install")) {
    if (auto written = write("relaunching", "Starting updated Kestrova"); !written) return fail(written.error());
    // Removed before the start, so the new program does not find a marker of an installation still
    // going on.
    remove_quietly(updater / "installing");
    auto started = options.relaunch ? options.relaunch(install) : relaunch(install);
    if (!started) return fail(started.error());
  }
  if (auto written = write("succeeded", "Update installed"); !written) return fail(written.error());
  // Cleaned up only after "succeeded" is written: until then a failure still needs the request
  // file, which record_failure reads again.
  for (const fs::path& leftover : {package, request_path, updater / "relaunch-after-install",
                                   updater / "restart-requested", updater / "installing"})
    remove_quietly(leftover);
  return {};
}

// Writes the "failed" state for a run that ended with an error; a failure to write it is ignored,
// as there is nowhere left to report it.
void record_failure(const fs::path& request_path, update_helper::StateFile& state, std::string_view error, bool last) {
  const fs::path updater = request_path.parent_path();
  if (updater.empty()) return;
  remove_quietly(updater / "installing");
  // An unreadable request is replaced by an empty one, so the failure is still recorded, only
  // without the request's details.
  const UpdateRequest request = update_helper::read_request(request_path).value_or(UpdateRequest{});
  (void)state.write(request, {.state = "failed",
                              .totalBytes = request.sizeBytes,
                              .message = "Update failed",
                              .error = std::string(error)},
                    last);
}

}  // namespace update_helper
