#pragma once
// The update window "Kestrova Software Update": the run of a request that is not silent goes
// on behind it, on one worker thread at a time; the window follows the run only through
// update-state.json, which it hands to its page, and the page answers with the messages
// "retry" and "install".
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "request.hpp"
#include "run.hpp"
#include "state.hpp"

namespace update_helper {

struct WindowServices {
  std::function<std::expected<void, update_helper::RunFailure>(const std::filesystem::path& request)> run;
  std::function<void(const std::filesystem::path& request, std::string_view error)> record_failure;
  // Records "Update canceled" as the process's last state write.
  std::function<void(const std::filesystem::path& request)> record_cancel;
  // Held by the run for the whole swap: closing the window waits for it.
  std::mutex* swap_lock = nullptr;
  // The tests' program only: the window closes itself as a user would when it first sees the
  // state `close_at`, and its page posts `post_message` when it first sees `post_at`.
  std::string close_at, post_at, post_message;
};

// Runs the window's event loop until it ends, then ends the process: exit status 0 after a
// successful run, 1 after a failed or canceled one. Returns only when the window cannot be
// set up, with the reason.
std::string run_update_window(const std::filesystem::path& request_path,
                              const std::optional<update_helper::WindowBounds>& bounds, WindowServices services);

// The outer position that centres a window of `outer_width` x `outer_height` over `bounds`.
std::pair<int32_t, int32_t> centred_position(const update_helper::WindowBounds& bounds, int64_t outer_width,
                                             int64_t outer_height);

}  // namespace update_helper
