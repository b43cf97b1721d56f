#include "common/files/file_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/crypto/sha256.hpp"
#include "common/files/atomic_file.hpp"
#include "common/json/json_reader.hpp"

namespace common::files {
namespace {

std::string last_errno_text() { return std::error_code(errno, std::system_category()).message(); }

class OpenFile {
 public:
  explicit OpenFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Feeds `length` bytes from `offset` to the hasher; false when the file ends early or fails.
bool hash_range(int fd, uint64_t offset, uint64_t length, common::crypto::Hasher& hasher, std::vector<char>& buffer) {
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) errno = 0;  // the file is shorter than it was a moment ago
    if (got <= 0) return false;
    hasher.update(buffer.data(), static_cast<size_t>(got));
    offset += static_cast<uint64_t>(got);
    length -= static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace

std::expected<FileIdentity, common::Error> identity_of(const std::filesystem::path& path) {
  OpenFile file(path);
  if (file.fd() < 0) return std::unexpected(common::Error::failed(last_errno_text()));
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(common::Error::failed(last_errno_text()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(common::Error::failed("not a regular file"));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t head = std::min(size, kIdentitySampledBytes);
  const uint64_t tail = std::min(size - head, kIdentitySampledBytes);
  common::crypto::Hasher hasher;
  std::vector<char> buffer(static_cast<size_t>(kIdentitySampledBytes));
  if (!hash_range(file.fd(), 0, head, hasher, buffer) || !hash_range(file.fd(), size - tail, tail, hasher, buffer))
    return std::unexpected(common::Error::failed(errno != 0 ? last_errno_text() : std::string("the file ended early")));
  return FileIdentity{.size = size,
                      .modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                      .content_sha256 = hasher.finish_hex()};
}

namespace {

int64_t recorded_ms(int64_t ns) { return ns < 0 ? 0 : ns / 1000000; }

// The recorded object of `work_dir`: the analysis's own record, else the source of an input
// contract; none when neither file is there. A file that is there but cannot be read or holds
// no record gives a value that matches nothing.
std::optional<nlohmann::json> recorded_in(const std::filesystem::path& work_dir) {
  std::error_code ec;
  const std::filesystem::path own = work_dir / kAnalysedSourceFile;
  const std::filesystem::path contract = work_dir / "local-pipeline-input.json";
  const bool has_own = std::filesystem::exists(own, ec);
  if (!has_own && !std::filesystem::exists(contract, ec)) return std::nullopt;
  auto text = read_file(has_own ? own : contract);
  if (!text) return nlohmann::json();
  auto value = common::json::parse<nlohmann::json>(*text);
  if (!value || !value->is_object()) return nlohmann::json();
  if (has_own) return std::move(*value);
  const auto input = value->find("input");
  if (input == value->end() || !input->is_object() || !input->contains("source")) return nlohmann::json();
  return (*input)["source"];
}

}  // namespace

nlohmann::json recorded_identity(const FileIdentity& identity) {
  return nlohmann::json{{"content_sha256", identity.content_sha256},
                        {"modified_ms", recorded_ms(identity.modified_ns)},
                        {"size", identity.size}};
}

std::expected<void, common::Error> record_analysed_recording(const std::filesystem::path& work_dir,
                                                             const FileIdentity& identity) {
  return write_atomically(work_dir / kAnalysedSourceFile, recorded_identity(identity).dump(2) + "\n");
}

RecordingMatch analysed_recording(const std::filesystem::path& work_dir, const FileIdentity& now) {
  auto recorded = recorded_in(work_dir);
  if (!recorded) return RecordingMatch::kUnknown;
  return *recorded == recorded_identity(now) ? RecordingMatch::kSame : RecordingMatch::kOther;
}

}  // namespace common::files
