// Resource activities and the two-level resource lock: an in-process mutex per resource id,
// then an exclusive flock on the resource's "resource.lock". Waiters try both without blocking
// every 25 ms, so an exiting or paused application never sleeps inside a lock call.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "local_ai/resources/resource_manager.hpp"
#include "local_ai/resources/resource_store_state.hpp"
#include "runtime/resource_flags.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_pause.hpp"

namespace local_ai::resources {
namespace fs = std::filesystem;
using common::Error;

namespace {

constexpr auto kLockPoll = std::chrono::milliseconds(25);

Error exiting_error() { return Error::exiting(std::string(kExitingMessage)); }

// Closes the lock file (releasing its flock) on every path.
class LockFile {
 public:
  explicit LockFile(int fd) : fd_(fd) {}
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

ResourceStore::ResourceStore(::runtime::Runtime& rt, std::string model_base)
    : ResourceStore(rt.pause, rt.resources, std::move(model_base), rt.log_sink()) {}

ResourceStore::ResourceStore(::runtime::PauseGate& pause, ::runtime::ResourceFlags& flags, std::string model_base,
                             common::log::LogSink log)
    : pause_(pause),
      flags_(flags),
      log_(std::move(log)),
      model_base_(std::move(model_base)),
      shared_(std::make_unique<Shared>()) {}

ResourceStore::~ResourceStore() = default;

bool ResourceStore::exiting() const { return flags_.is_exiting(); }

bool ResourceStore::paused() const { return pause_.is_work_paused(); }

std::expected<void, Error> ResourceStore::check_running() const {
  if (exiting()) return std::unexpected(exiting_error());
  if (paused()) return std::unexpected(Error::paused(std::string(::runtime::kProcessingPaused)));
  return {};
}

std::expected<ResourceActivity, Error> ResourceActivity::begin(const ResourceStore& store) {
  {
    auto admission = store.pause().admit();
    if (!admission) return std::unexpected(admission.error());
  }
  if (auto ok = store.check_running(); !ok) return std::unexpected(ok.error());
  store.flags().active_operations.fetch_add(1, std::memory_order_seq_cst);
  return ResourceActivity(&store.flags());
}

ResourceActivity::ResourceActivity(ResourceActivity&& other) noexcept : flags_(std::exchange(other.flags_, nullptr)) {}

ResourceActivity::~ResourceActivity() {
  if (flags_ != nullptr) flags_->active_operations.fetch_sub(1, std::memory_order_seq_cst);
}

std::expected<void, Error> ResourceManager::with_resource_id(
    std::string_view id, const std::function<std::expected<void, Error>(const fs::path&)>& body) const {
  if (auto ok = validate_component("resource id", id); !ok) return ok;
  std::shared_ptr<common::threads::Lock> mutex;
  {
    auto registry = store_.shared().locks.lock();
    if (!registry)
      return std::unexpected(
          Error::failed("Resource lock registry is unavailable: " + std::string(::runtime::kPoisonedLock)));
    auto& slot = (**registry)[std::string(id)];
    if (!slot) slot = std::make_shared<common::threads::Lock>();
    mutex = slot;
  }
  std::optional<common::threads::Lock::Guard> held;
  while (!held) {
    auto attempt = mutex->try_lock();
    if (attempt) {
      held.emplace(std::move(*attempt));
      break;
    }
    if (attempt.error() == common::threads::LockError::Poisoned)
      return std::unexpected(
          Error::failed("Resource " + std::string(id) + " lock failed: " + std::string(::runtime::kPoisonedLock)));
    if (auto ok = store_.check_running(); !ok) return ok;
    store_.pause().sleep_unless_changed(kLockPoll);
  }

  const fs::path dir = root_ / std::string(id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(Error::failed(ec.message()));
  const fs::path lock_path = dir / "resource.lock";
  LockFile file(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (file.fd() < 0)
    return std::unexpected(
        Error::failed("Cannot open resource lock " + lock_path.string() + ": " + std::strerror(errno)));
  for (;;) {
    if (::flock(file.fd(), LOCK_EX | LOCK_NB) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK)
      return std::unexpected(Error::failed("Cannot lock resource " + std::string(id) + ": " + std::strerror(err)));
    if (store_.exiting()) return std::unexpected(exiting_error());
    if (auto ok = store_.pause().ensure_running(); !ok) return ok;
    store_.pause().sleep_unless_changed(kLockPoll);
  }
  if (auto ok = recover_manager_metadata(dir); !ok) return ok;
  return body(dir);
}

}  // namespace local_ai::resources
