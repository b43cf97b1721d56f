#pragma once
// A reader-writer lock that prefers writers and remembers a failed holder.
//
// While a writer holds or awaits the lock, new readers queue behind it, so a stream of
// short readers can never starve a writer (glibc's default rwlock prefers readers).
// A guard released while an exception unwinds (or marked with poison()) leaves the lock
// poisoned: later read()/write() calls take the lock, see the mark, release it again and
// report Poisoned, as common::threads::Mutex does.
#include <condition_variable>
#include <exception>
#include <expected>
#include <mutex>
#include <utility>

#include "common/threads/poison.hpp"

namespace common::threads {

class RwLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          writer_(other.writer_),
          uncaught_(other.uncaught_),
          poison_on_release_(other.poison_on_release_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { release(); }

    bool is_writer() const { return writer_; }
    void poison() { poison_on_release_ = true; }

    void release() {
      if (owner_ == nullptr) return;
      const bool failed = poison_on_release_ || std::uncaught_exceptions() > uncaught_;
      RwLock* owner = std::exchange(owner_, nullptr);
      owner->unlock(writer_, failed);
    }

   private:
    friend class RwLock;
    Guard(RwLock* owner, bool writer) : owner_(owner), writer_(writer), uncaught_(std::uncaught_exceptions()) {}
    RwLock* owner_;
    bool writer_;
    int uncaught_;
    bool poison_on_release_ = false;
  };

  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Shared side: waits while a writer holds the lock or is waiting for it.
  std::expected<Guard, LockError> read() {
    std::unique_lock<std::mutex> lk(mutex_);
    readers_cv_.wait(lk, [&] { return !writer_active_ && writers_waiting_ == 0; });
    if (poisoned_) return std::unexpected(LockError::Poisoned);
    ++readers_;
    return Guard(this, false);
  }

  // Exclusive side: waits for the current readers and writer to leave.
  std::expected<Guard, LockError> write() {
    std::unique_lock<std::mutex> lk(mutex_);
    ++writers_waiting_;
    writers_cv_.wait(lk, [&] { return !writer_active_ && readers_ == 0; });
    --writers_waiting_;
    if (poisoned_) {
      // Hand the lock on as if this writer had taken and released it.
      if (writers_waiting_ > 0) {
        writers_cv_.notify_one();
      } else {
        readers_cv_.notify_all();
      }
      return std::unexpected(LockError::Poisoned);
    }
    writer_active_ = true;
    return Guard(this, true);
  }

  // Exclusive side only if nobody holds or awaits the lock now.
  std::expected<Guard, LockError> try_write() {
    std::unique_lock<std::mutex> lk(mutex_);
    if (writer_active_ || readers_ > 0 || writers_waiting_ > 0) return std::unexpected(LockError::WouldBlock);
    if (poisoned_) return std::unexpected(LockError::Poisoned);
    writer_active_ = true;
    return Guard(this, true);
  }

  bool is_poisoned() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return poisoned_;
  }
  void clear_poison() {
    std::lock_guard<std::mutex> lk(mutex_);
    poisoned_ = false;
  }
  // Number of writers queued right now (for diagnostics and tests).
  int waiting_writers() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return writers_waiting_;
  }

 private:
  void unlock(bool writer, bool failed) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (failed) poisoned_ = true;
    if (writer) {
      writer_active_ = false;
    } else {
      --readers_;
    }
    if (writers_waiting_ > 0) {
      if (readers_ == 0) writers_cv_.notify_one();
    } else {
      readers_cv_.notify_all();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writer_active_ = false;
  bool poisoned_ = false;
};

}  // namespace common::threads
