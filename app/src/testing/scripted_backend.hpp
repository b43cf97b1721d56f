#pragma once
// The headless backend with a script: what the user answers to dialogs, which desktop
// operations fail, and later starts of the program played by the test. Everything else is
// the headless backend's own.
//
//   auto backend = std::make_shared<testing_support::ScriptedBackend>(services);
//   backend->fail_tray_operation("create", "no tray host");  // the next start has no tray
//   backend->hold_dialogs(true);                              // dialogs wait for answer_dialog
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/headless_backend.hpp"

namespace testing_support {

class ScriptedBackend : public desktop::HeadlessBackend {
 public:
  using HeadlessBackend::HeadlessBackend;

  // A later start of the program reaches this instance, as a session's single-instance
  // service would deliver it: on the event loop, through deliver_second_start.
  void second_start(std::vector<std::string> args, std::string cwd);

  // Answers of the next message dialogs (default: accepted); file dialogs get `files`.
  void queue_dialog_answer(bool accepted);
  void set_file_dialog_answer(std::vector<std::filesystem::path> files);
  // Held message dialogs stay on screen until the test answers them, oldest first, on the
  // answering thread. answer_dialog returns false when no dialog is open.
  enum class Dialogs { Answered, Held };
  void hold_dialogs(Dialogs mode);
  size_t open_dialogs() const;
  bool answer_dialog(bool accepted);

  // The tray operation `op` ("create", "item_text", "item_checked", "tooltip", "icon") fails
  // with `error` until cleared with none.
  void fail_tray_operation(const std::string& op, std::optional<std::string> error);
  // The window steps asked for, in order, as "unminimize main", "show main", "focus main";
  // a step fails with `error` until cleared with none.
  std::vector<std::string> window_steps() const;
  void fail_window_step(WindowStep step, std::optional<std::string> error);

  void message_dialog(const desktop::MessageDialog& dialog, std::function<void(bool accepted)> done) override;
  void file_dialog(const desktop::FileDialog& dialog,
                   std::function<void(std::vector<std::filesystem::path>)> done) override;
  std::expected<void, common::Error> create_tray(desktop::TrayConfig tray) override;
  std::expected<void, common::Error> set_tray_item_text(const std::string& item_id, const std::string& text) override;
  std::expected<void, common::Error> set_tray_item_checked(const std::string& item_id, bool checked) override;
  std::expected<void, common::Error> set_tray_tooltip(const std::string& tray_id, const std::string& text) override;
  std::expected<void, common::Error> set_tray_icon(const std::string& tray_id,
                                                   const desktop::TrayImage& image) override;
  std::expected<void, common::Error> window_step(const std::string& label, WindowStep step) override;

 private:
  // The scripted failure of `op`, if any.
  std::optional<std::string> tray_failure(const std::string& op) const;

  mutable std::mutex script_mutex_;
  std::deque<bool> dialog_answers_;
  Dialogs dialogs_mode_ = Dialogs::Answered;
  std::deque<std::function<void(bool)>> open_dialogs_;
  std::vector<std::filesystem::path> file_answer_;
  std::map<std::string, std::string> tray_failures_;
  std::vector<std::string> window_steps_;
  std::map<WindowStep, std::string> window_step_failures_;
};

}  // namespace testing_support
