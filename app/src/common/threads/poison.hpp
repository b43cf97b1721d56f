#pragma once
// Locks that remember a holder that failed while holding them.
//
// A guard released while an exception unwinds marks its lock poisoned; every later
// lock() then reports Poisoned until clear_poison(). The caller decides what a poisoned
// lock means for its operation (most stop with "<name> poisoned").
#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace common::threads {

enum class LockError { Poisoned, WouldBlock };

template <class T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), uncaught_(other.uncaught_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { release(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // Marks the lock poisoned on release, for holders that fail without throwing.
    void poison() { poison_on_release_ = true; }

    void release() {
      if (owner_ == nullptr) return;
      if (poison_on_release_ || std::uncaught_exceptions() > uncaught_) owner_->poisoned_ = true;
      owner_ = nullptr;
      lock_.unlock();
    }

   private:
    friend class Mutex;
    Guard(Mutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), uncaught_(std::uncaught_exceptions()) {}
    Mutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
    bool poison_on_release_ = false;
  };

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits for the lock. A poisoned lock is released again and Poisoned returned.
  std::expected<Guard, LockError> lock() {
    std::unique_lock<std::mutex> lk(mutex_);
    if (poisoned_) return std::unexpected(LockError::Poisoned);
    return Guard(this, std::move(lk));
  }

  // Takes the lock only if it is free now.
  std::expected<Guard, LockError> try_lock() {
    std::unique_lock<std::mutex> lk(mutex_, std::try_to_lock);
    if (!lk.owns_lock()) return std::unexpected(LockError::WouldBlock);
    if (poisoned_) return std::unexpected(LockError::Poisoned);
    return Guard(this, std::move(lk));
  }

  bool is_poisoned() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return poisoned_;
  }
  void clear_poison() {
    std::lock_guard<std::mutex> lk(mutex_);
    poisoned_ = false;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

// A lock that guards no data of its own (a save lock, an operation lock).
using Lock = Mutex<char>;

}  // namespace common::threads
