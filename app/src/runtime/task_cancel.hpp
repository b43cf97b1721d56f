#pragma once
// Per-task cancellation: one 32-bit cancel word per registered task (0 run, 1 stop), polled
// by long-running work and handed to the media core library, plus a mark telling an abort
// requested by the user apart from a pause or an exit.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/threads/poison.hpp"

namespace runtime {
class PauseGate;
}

namespace runtime {

// One task's cancel state. The word lives as long as any holder keeps the handle, also
// after the registry entry is gone.
struct CancelState {
  std::atomic<uint32_t> word{0};
  std::atomic<bool> external{false};
};
using CancelWord = std::shared_ptr<CancelState>;

// The cancel words of the registered tasks, keyed by task id. The program holds one, in its
// runtime object (runtime.hpp). Safe for concurrent use from any thread.
class CancelRegistry {
 public:
  // The entry's state (created with word 0 when missing; an existing word is never reset).
  CancelWord register_task(const std::string& task_id);
  // Raises the word (creating the entry when missing); `external` also marks a user abort.
  void request_cancel(const std::string& task_id, bool external);
  bool is_cancelled(const std::string& task_id);
  bool was_aborted_externally(const std::string& task_id);
  // Removes the entry; holders of the old word keep its last value.
  void clear(const std::string& task_id);
  void clear_all();

 private:
  using Entries = std::map<std::string, CancelWord, std::less<>>;
  common::threads::Mutex<Entries>::Guard lock();
  CancelWord find(const std::string& task_id);

  common::threads::Mutex<Entries> entries_;
};

// How an interrupted piece of work ended, by the error's kind: "paused" for a paused error,
// and for a cancelled or exiting one while `gate` pauses the work; "cancelled" for a cancelled
// or exiting one otherwise (without a gate no work is paused); none for every other kind (a
// real failure). The message is not read.
std::optional<std::string_view> interruption_reason(const common::Error& error, const runtime::PauseGate* gate);

}  // namespace runtime
