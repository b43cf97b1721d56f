// Resumable verified downloads: an artifact is fetched in ranges of 2 MiB into its partial file
// "downloads/{version}-{artifact}.download", which survives pauses, failures and restarts, and
// is accepted only with the expected length and SHA-256 digest.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <vector>

#include "common/threads/async_runtime.hpp"
#include "common/files/atomic_file.hpp"
#include "common/crypto/sha256.hpp"
#include "common/text/text.hpp"
#include "local_ai/resources/resource_manager.hpp"
#include "local_ai/resources/resource_store_state.hpp"
#include "runtime/resource_flags.hpp"
#include "runtime/task_pause.hpp"

namespace local_ai::resources {
namespace fs = std::filesystem;
using common::Error;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kRangeBytes = 2 * 1024 * 1024;
constexpr size_t kHashChunk = 1024 * 1024;
constexpr int kMaxFailedAttempts = 12;
constexpr auto kConnectTimeout = std::chrono::seconds(20);
constexpr auto kRangeTimeout = std::chrono::seconds(60);
constexpr auto kReportInterval = std::chrono::milliseconds(250);

Error system_error(int err) { return Error::failed(std::strerror(err)); }

bool same_digest(std::string_view a, std::string_view b) {
  return common::text::to_lower_ascii(a) == common::text::to_lower_ascii(b);
}

// The host part of an https address, else the whole address: what notes name as the source.
std::string source_of(const std::string& url) {
  constexpr std::string_view kHttps = "https://";
  if (!url.starts_with(kHttps)) return url;
  const std::string rest = url.substr(kHttps.size());
  return rest.substr(0, rest.find('/'));
}

std::expected<void, Error> append_bytes(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(system_error(errno));
  if (!common::files::write_all(fd, bytes)) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(system_error(err));
  }
  if (::close(fd) != 0) return std::unexpected(system_error(errno));
  return {};
}

std::expected<void, Error> remove_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::remove(path, ec) && ec) return std::unexpected(Error::failed(ec.message()));
  return {};
}

}  // namespace

std::string sanitize_component(std::string_view value) {
  std::string out(value);
  for (char& c : out)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_'))
      c = '_';
  return out;
}

uint64_t file_size(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

std::expected<std::string, Error> file_sha256(const ResourceStore& store, const fs::path& path) {
  auto activity = ResourceActivity::begin(store);
  if (!activity) return std::unexpected(activity.error());
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(system_error(errno ? errno : ENOENT));
  common::crypto::Hasher hasher;
  std::vector<char> buffer(kHashChunk);
  for (;;) {
    if (auto ok = store.check_running(); !ok) return std::unexpected(ok.error());
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = in.gcount();
    if (in.bad()) return std::unexpected(system_error(errno ? errno : EIO));
    if (got == 0) break;
    hasher.update(buffer.data(), static_cast<size_t>(got));
  }
  return hasher.finish_hex();
}

std::expected<bool, Error> verify_file(const ResourceStore& store, const fs::path& path, uint64_t size,
                                       std::string_view sha256) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  const auto length = fs::file_size(path, ec);
  if (ec || length != size) return false;
  auto digest = file_sha256(store, path);
  if (!digest) return std::unexpected(digest.error());
  return same_digest(*digest, sha256);
}

void ResourceSession::emit(const ResourceArtifact& artifact, ResourcePhase phase, uint64_t downloaded,
                           uint64_t total) const {
  if (!progress_) return;
  progress_(ResourceProgress{manifest_.id, manifest_.version, artifact.name, phase, downloaded, total});
}

std::expected<fs::path, Error> ResourceSession::download_path(std::string_view artifact_name) const {
  const fs::path dir = resource_dir_ / "downloads";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(Error::failed(ec.message()));
  return dir / (sanitize_component(manifest_.version) + "-" + sanitize_component(artifact_name) + ".download");
}

std::expected<void, Error> ResourceSession::cleanup_downloads(const fs::path& resource_dir) {
  const fs::path dir = resource_dir / "downloads";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  fs::remove_all(dir, ec);
  if (ec) return std::unexpected(Error::failed(ec.message()));
  return {};
}

std::expected<void, Error> ResourceSession::adopt_partial(const ResourceArtifact& artifact,
                                                          const fs::path& legacy_path) const {
  std::error_code ec;
  const auto legacy_size = fs::file_size(legacy_path, ec);
  if (ec || legacy_size == 0) return {};
  auto target = download_path(artifact.name);
  if (!target) return std::unexpected(target.error());
  const bool target_exists = fs::exists(*target, ec);
  if ((target_exists && local_ai::resources::file_size(*target) >= legacy_size) || legacy_size > artifact.size_bytes)
    return remove_file(legacy_path);
  if (fs::is_regular_file(*target, ec))
    if (auto ok = remove_file(*target); !ok) return ok;
  fs::rename(legacy_path, *target, ec);
  if (ec)
    return std::unexpected(
        Error::failed("Cannot migrate legacy resource download " + legacy_path.string() + ": " + ec.message()));
  return {};
}

namespace {

// One download of one artifact: the loop of ranged requests, its notes and its failure count.
class ArtifactDownload {
 public:
  ArtifactDownload(const ResourceSession& session, const ResourceArtifact& artifact, RoutedClient client,
                   fs::path partial, uint64_t done_before, uint64_t total)
      : session_(session),
        store_(session.store()),
        artifact_(artifact),
        client_(std::move(client)),
        partial_(std::move(partial)),
        done_before_(done_before),
        total_(total),
        last_report_(Clock::now() - kReportInterval) {}

  std::expected<fs::path, Error> run() {
    if (store_.exiting()) return exiting();
    for (;;) {
      if (store_.paused()) return paused();
      const uint64_t current = local_ai::resources::file_size(partial_);
      if (current == artifact_.size_bytes) {
        auto verified = verify_complete();
        if (!verified) return std::unexpected(verified.error());
        if (*verified) return partial_;
        continue;
      }
      report(current, /*forced=*/current == 0, /*verifying=*/false);
      const uint64_t end = std::min(artifact_.size_bytes, current + kRangeBytes) - 1;
      auto block = request(current, end);
      if (!block) {
        if (store_.exiting()) return exiting();
        if (store_.paused()) return paused();
        // A refused peer (its certificate, a redirect off https) stays refused: no retry.
        if (block.error().is_invalid_input())
          return std::unexpected(
              Error::invalid_input(source() + " via " + client_.route + ": " + block.error().message()));
        if (auto stop = failed_attempt(source() + " via " + client_.route + ": " + block.error().message()); !stop)
          return std::unexpected(stop.error());
        if (store_.exiting()) return exiting();
        continue;
      }
      if (store_.exiting()) return exiting();
      if (store_.paused()) return paused();
      if (auto ok = append_bytes(partial_, *block); !ok) return std::unexpected(ok.error());
      const uint64_t now_length = current + block->size();
      report(now_length, now_length >= artifact_.size_bytes, false);
      if (now_length > current) {
        failures_ = 0;
        if (store_.exiting()) return exiting();
        continue;
      }
      if (auto stop = failed_attempt(source() + " via " + client_.route + " returned no data for bytes " +
                                     std::to_string(current) + "-" + std::to_string(end));
          !stop)
        return std::unexpected(stop.error());
    }
  }

 private:
  std::unexpected<Error> exiting() const { return std::unexpected(Error::exiting(std::string(kExitingMessage))); }
  std::unexpected<Error> paused() const {
    return std::unexpected(Error::paused(std::string(::runtime::kProcessingPaused)));
  }
  std::string source() const { return source_of(artifact_.url); }

  // The complete partial file: true when it verifies; false after the one restart from zero.
  std::expected<bool, Error> verify_complete() {
    report(artifact_.size_bytes, true, /*verifying=*/true);
    auto digest = file_sha256(store_, partial_);
    if (!digest) return std::unexpected(digest.error());
    if (same_digest(*digest, artifact_.sha256)) return true;
    if (auto ok = remove_file(partial_); !ok) return std::unexpected(ok.error());
    if (!restart_allowed_)
      return std::unexpected(
          Error::failed("downloaded file failed SHA-256 verification twice; the invalid file was removed"));
    notes_.push_back("downloaded file failed SHA-256 verification; restarted from zero");
    restart_allowed_ = false;
    failures_ = 0;
    if (store_.exiting()) return exiting();
    return false;
  }

  std::expected<std::string, Error> request(uint64_t first, uint64_t last) const {
    const DownloadClient client = client_.client;
    const std::string url = artifact_.url;
    return store_.pause().run_async<std::string>([client, url, first, last](common::threads::JobContext& ctx) {
      return fetch_range(ctx, client, url, first, last);
    });
  }

  // Records an attempt that added no byte; the give-up error after the last allowed one.
  std::expected<void, Error> failed_attempt(std::string note) {
    notes_.push_back(std::move(note));
    if (++failures_ < kMaxFailedAttempts) return {};
    const std::string last = notes_.empty() ? "all resource download sources failed" : notes_.back();
    return std::unexpected(Error::failed("download paused after " +
                                         std::to_string(local_ai::resources::file_size(partial_)) + " of " +
                                         std::to_string(artifact_.size_bytes) + " bytes; " + last +
                                         ". Retry to continue from the retained partial file"));
  }

  void report(uint64_t current, bool forced, bool verifying) {
    const auto now = Clock::now();
    if (!forced && now - last_report_ < kReportInterval) return;
    const uint64_t done = done_before_ > std::numeric_limits<uint64_t>::max() - current
                              ? std::numeric_limits<uint64_t>::max()
                              : done_before_ + current;
    session_.emit(artifact_, verifying ? ResourcePhase::kVerifying : ResourcePhase::kDownloading, done, total_);
    last_report_ = now;
  }

  const ResourceSession& session_;
  const ResourceStore& store_;
  const ResourceArtifact& artifact_;
  RoutedClient client_;
  fs::path partial_;
  uint64_t done_before_;
  uint64_t total_;
  Clock::time_point last_report_;
  std::vector<std::string> notes_;
  bool restart_allowed_ = true;
  int failures_ = 0;
};

}  // namespace

std::expected<fs::path, Error> ResourceSession::download_artifact(const ResourceArtifact& artifact,
                                                                  std::string_view proxy_mode, uint64_t done_before,
                                                                  uint64_t total) const {
  auto partial = download_path(artifact.name);
  if (!partial) return std::unexpected(partial.error());
  auto activity = ResourceActivity::begin(store_);
  if (!activity) return std::unexpected(activity.error());
  if (local_ai::resources::file_size(*partial) > artifact.size_bytes)
    if (auto ok = remove_file(*partial); !ok) return std::unexpected(ok.error());
  std::error_code ec;
  fs::create_directories(partial->parent_path(), ec);
  if (ec) return std::unexpected(Error::failed(ec.message()));
  auto client = download_async_http_client(proxy_mode, kConnectTimeout, kRangeTimeout);
  if (!client) return std::unexpected(client.error());
  return ArtifactDownload(*this, artifact, std::move(*client), *partial, done_before, total).run();
}

}  // namespace local_ai::resources
