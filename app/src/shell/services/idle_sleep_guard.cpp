/*
 * Keeps the machine from idling to sleep by holding a logind descriptor while work runs. `start`
 * moves the inputs and the acquire function into a detached thread, where `run_pass` reduces the
 * shared objects to one wanted flag and `Guard::pass` turns that flag into taking, keeping or
 * closing the descriptor. The guard lives on that thread's stack and needs no lock. The loop ends
 * when an input is gone or a pass throws, and both ways release the inhibitor.
 */
#include "shell/services/idle_sleep_guard.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "runtime/task_runner.hpp"
#include "state/task_store.hpp"
#include "runtime/url_import.hpp"

namespace shell::services {

namespace {
constexpr const char* kWho = "Kestrova";
constexpr const char* kWhy = "Kestrova is processing media";

// Takes over the error: the text is copied out before the error is freed. Null is allowed and
// gives "unknown error", as when a reply arrives without a descriptor list and no error was set.
std::string take_message(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}
}  // namespace

IdleBlocker& IdleBlocker::operator=(IdleBlocker&& other) noexcept {
  // Without this test a self-move would close the descriptor and then lose it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

IdleBlocker::~IdleBlocker() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<IdleBlocker, common::Error> IdleBlocker::acquire() {
  // A connection of our own for each attempt: attempts are rare, and the inhibitor lives
  // with its descriptor, not with the connection.
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr)
    return std::unexpected(common::Error::unavailable("Could not reach the system bus: " + take_message(error)));
  // A private connection can be closed at the end, unlike the shared one that `g_bus_get_sync`
  // hands out. The message-bus flag makes GIO register with the bus, which must happen before
  // other calls are accepted.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (bus == nullptr)
    return std::unexpected(common::Error::unavailable("Could not reach the system bus: " + take_message(error)));

  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle", kWho, kWhy, "block"), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &fds, nullptr, &error);
  // Only a starting value, since the type needs one; every branch below replaces it.
  std::expected<IdleBlocker, common::Error> result = std::unexpected(common::Error::failed(""));
  if (reply == nullptr) {
    result = std::unexpected(common::Error::failed("logind refused the idle inhibitor: " + take_message(error)));
  } else {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    // The "h" in the reply is an index into the descriptor list, not a descriptor.
    // `g_unix_fd_list_get` returns a duplicate that the caller owns, so it stays open when the
    // list is released below.
    int fd = fds != nullptr ? g_unix_fd_list_get(fds, index, &error) : -1;
    if (fd < 0) {
      result =
          std::unexpected(common::Error::failed("logind returned no inhibitor descriptor: " + take_message(error)));
    } else {
      result = IdleBlocker(fd);
    }
    g_variant_unref(reply);
  }
  if (fds != nullptr) g_object_unref(fds);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return result;
}

void Guard::pass(bool wanted, std::chrono::steady_clock::time_point now) {
  if (!wanted) {
    // The next time work starts, the inhibitor is tried at once.
    held_.reset();
    next_attempt_ = now;
    return;
  }
  // An inhibitor already held is kept as it is, and after a failure passes do nothing until the
  // retry time. A failure at 0 s makes passes before 60 s return here; the first at or after 60 s
  // tries again.
  if (held_ || now < next_attempt_) return;
  auto blocker = acquire_();
  if (blocker) {
    held_.emplace(std::move(*blocker));
  } else {
    log_.write_line("warn", "power", "Could not prevent idle sleep: " + blocker.error().message());
    next_attempt_ = now + RETRY_AFTER_FAILURE;
  }
}

bool run_pass(const Inputs& inputs, Guard& guard, std::chrono::steady_clock::time_point now) {
  // The strong references last for this pass only, so the objects cannot vanish while they are
  // read yet are free to go between passes.
  auto store = inputs.store.lock();
  auto runtime = inputs.runtime.lock();
  auto renders = inputs.renders.lock();
  auto imports = inputs.imports.lock();
  if (!store || !runtime || !renders || !imports) {
    guard.release();
    return false;
  }
  auto config = store->config();
  // With no configuration to read, the answer is no and the machine may sleep.
  const bool allowed = config ? config->preventSystemSleep : false;
  bool working = runtime->running_count() != 0;
  if (!working) working = imports->count.load() != 0;
  if (!working) working = renders->has_work();
  guard.pass(allowed && working, now);
  return true;
}

void start(Inputs inputs, Guard::Acquire acquire) {
  try {
    std::thread([inputs = std::move(inputs), acquire = std::move(acquire)]() mutable {
      // Built outside the inner `try` so that the handler can still release it. The start time is
      // now, so the first pass may already take the inhibitor.
      Guard guard(std::move(acquire), std::chrono::steady_clock::now(), inputs.log);
      try {
        while (run_pass(inputs, guard, std::chrono::steady_clock::now())) {
          std::this_thread::sleep_for(PASS_INTERVAL);
        }
      } catch (const std::exception&) {
        // A shared object's lock was left poisoned: the guard ends and lets go.
        guard.release();
      }
    }).detach();
  } catch (const std::exception&) {
    // Reached when the thread cannot be created; exceptions from the loop are handled inside the
    // thread.
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

void start(const std::shared_ptr<state::TaskStore>& store, const std::shared_ptr<runtime::TaskRuntime>& runtime,
           const std::shared_ptr<RenderWork>& renders, const std::shared_ptr<const runtime::ActiveImports>& imports,
           common::log::LogSink log) {
  start(Inputs{store, runtime, renders, imports, std::move(log)}, [] { return IdleBlocker::acquire(); });
}

}  // namespace shell::services
