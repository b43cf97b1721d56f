#pragma once
// A private session bus with an unlocked GNOME Keyring on it, for tests of code that keeps
// secrets in the Secret Service. Starting it points DBUS_SESSION_BUS_ADDRESS of this process
// at the private bus, so the real libsecret client talks to the private daemon and never to
// the user's own keyring. Both daemons end with the test process.
//
//   auto& keyring = testing_support::PrivateKeyring::instance();
//   ASSERT_TRUE(keyring.running()) << keyring.error();
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace testing_support {

class PrivateKeyring {
 public:
  // Started on first use, once per process (libsecret keeps one connection per process).
  // Call it first from the main thread: the daemons are tied to the thread that starts
  // them and end when it does.
  static PrivateKeyring& instance();

  bool running() const { return keyring_pid_ > 0; }
  const std::string& error() const { return error_; }
  const std::string& bus_address() const { return bus_address_; }

  // Folder of the daemon's keyring files, and of everything else it writes.
  std::filesystem::path home() const { return root_ / "home"; }

  // Stops the keyring daemon; the bus stays, so the Secret Service is simply missing and
  // every store, lookup and removal is refused.
  void stop_keyring();
  // Starts it again on the same keyring files: items kept before come back.
  bool start_keyring();

  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;
  ~PrivateKeyring();

 private:
  PrivateKeyring();
  bool start_bus();
  bool wait_for_service();

  std::filesystem::path root_;
  std::string bus_address_;
  std::string error_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

}  // namespace testing_support
