#pragma once
// Stand-ins for the desktop's own session services, for tests of the GTK backend's tray and
// notifications: a notification server (org.freedesktop.Notifications) and a status-notifier
// watcher (org.kde.StatusNotifierWatcher, where tray icons register), both on a bus address
// of the test's choosing. They answer on a thread of their own, over a connection of their
// own, so the code under test may call them synchronously from its main thread.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class SessionStandIns {
 public:
  explicit SessionStandIns(const std::string& bus_address);
  ~SessionStandIns();
  SessionStandIns(const SessionStandIns&) = delete;
  SessionStandIns& operator=(const SessionStandIns&) = delete;

  bool running() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  struct Notification {
    std::string app_name, summary, body;
  };
  std::vector<Notification> notifications() const;
  // Waits until `count` notifications have arrived.
  bool wait_for_notifications(size_t count, std::chrono::milliseconds limit) const;

  // The tray item that registered (its bus name and object path), once one has.
  struct Item {
    std::string service, path;
  };
  std::optional<Item> wait_for_item(std::chrono::milliseconds limit) const;
  // A property of the registered item ("Title", "Status", "Menu", ...) as text; empty when
  // it cannot be read. Call it from a thread other than the item's own main thread.
  std::string item_property(const Item& item, const std::string& name) const;
  // The labels of the item's menu entries, in order (separators as "-").
  std::vector<std::string> menu_labels(const Item& item) const;
  // Clicks the menu entry with this label, as a tray host does. False when none has it.
  bool click_menu_entry(const Item& item, const std::string& label) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
  std::string error_;
};

}  // namespace testing_support
