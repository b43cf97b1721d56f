#include "testing/scripted_backend.hpp"

namespace testing_support {

void ScriptedBackend::second_start(std::vector<std::string> args, std::string cwd) {
  receive_later_start(std::move(args), std::move(cwd));
}

void ScriptedBackend::queue_dialog_answer(bool accepted) {
  std::lock_guard lock(script_mutex_);
  dialog_answers_.push_back(accepted);
}

void ScriptedBackend::set_file_dialog_answer(std::vector<std::filesystem::path> files) {
  std::lock_guard lock(script_mutex_);
  file_answer_ = std::move(files);
}

void ScriptedBackend::hold_dialogs(Dialogs mode) {
  std::lock_guard lock(script_mutex_);
  dialogs_mode_ = mode;
}

size_t ScriptedBackend::open_dialogs() const {
  std::lock_guard lock(script_mutex_);
  return open_dialogs_.size();
}

bool ScriptedBackend::answer_dialog(bool accepted) {
  std::function<void(bool)> done;
  {
    std::lock_guard lock(script_mutex_);
    if (open_dialogs_.empty()) return false;
    done = std::move(open_dialogs_.front());
    open_dialogs_.pop_front();
  }
  if (done) done(accepted);
  return true;
}

void ScriptedBackend::message_dialog(const desktop::MessageDialog& dialog, std::function<void(bool)> done) {
  std::unique_lock lock(script_mutex_);
  if (dialogs_mode_ == Dialogs::Held) {
    // Recorded first, so a dialog counted as open is always among dialogs().
    HeadlessBackend::message_dialog(dialog, nullptr);
    open_dialogs_.push_back(std::move(done));
    return;
  }
  bool answer = true;
  if (!dialog_answers_.empty()) {
    answer = dialog_answers_.front();
    dialog_answers_.pop_front();
  }
  lock.unlock();
  if (!done) return HeadlessBackend::message_dialog(dialog, nullptr);
  HeadlessBackend::message_dialog(dialog, [done = std::move(done), answer](bool) { done(answer); });
}

void ScriptedBackend::file_dialog(const desktop::FileDialog& dialog,
                                  std::function<void(std::vector<std::filesystem::path>)> done) {
  std::vector<std::filesystem::path> files;
  {
    std::lock_guard lock(script_mutex_);
    files = file_answer_;
  }
  if (!done) return HeadlessBackend::file_dialog(dialog, nullptr);
  HeadlessBackend::file_dialog(dialog, [done = std::move(done), files](auto) { done(files); });
}

void ScriptedBackend::fail_tray_operation(const std::string& op, std::optional<std::string> error) {
  std::lock_guard lock(script_mutex_);
  if (error)
    tray_failures_[op] = *error;
  else
    tray_failures_.erase(op);
}

std::optional<std::string> ScriptedBackend::tray_failure(const std::string& op) const {
  std::lock_guard lock(script_mutex_);
  auto f = tray_failures_.find(op);
  if (f == tray_failures_.end()) return std::nullopt;
  return f->second;
}

std::expected<void, common::Error> ScriptedBackend::create_tray(desktop::TrayConfig tray) {
  if (auto error = tray_failure("create")) return std::unexpected(common::Error::failed(*error));
  return HeadlessBackend::create_tray(std::move(tray));
}

std::expected<void, common::Error> ScriptedBackend::set_tray_item_text(const std::string& item_id,
                                                                       const std::string& text) {
  if (auto error = tray_failure("item_text")) return std::unexpected(common::Error::failed(*error));
  return HeadlessBackend::set_tray_item_text(item_id, text);
}

std::expected<void, common::Error> ScriptedBackend::set_tray_item_checked(const std::string& item_id, bool checked) {
  if (auto error = tray_failure("item_checked")) return std::unexpected(common::Error::failed(*error));
  return HeadlessBackend::set_tray_item_checked(item_id, checked);
}

std::expected<void, common::Error> ScriptedBackend::set_tray_tooltip(const std::string& tray_id,
                                                                     const std::string& text) {
  if (auto error = tray_failure("tooltip")) return std::unexpected(common::Error::failed(*error));
  return HeadlessBackend::set_tray_tooltip(tray_id, text);
}

std::expected<void, common::Error> ScriptedBackend::set_tray_icon(const std::string& tray_id,
                                                                  const desktop::TrayImage& image) {
  if (auto error = tray_failure("icon")) return std::unexpected(common::Error::failed(*error));
  return HeadlessBackend::set_tray_icon(tray_id, image);
}

std::vector<std::string> ScriptedBackend::window_steps() const {
  std::lock_guard lock(script_mutex_);
  return window_steps_;
}

void ScriptedBackend::fail_window_step(WindowStep step, std::optional<std::string> error) {
  std::lock_guard lock(script_mutex_);
  if (error)
    window_step_failures_[step] = *error;
  else
    window_step_failures_.erase(step);
}

std::expected<void, common::Error> ScriptedBackend::window_step(const std::string& label, WindowStep step) {
  static const char* const names[] = {"unminimize", "show", "focus"};
  {
    std::lock_guard lock(script_mutex_);
    window_steps_.push_back(std::string(names[static_cast<int>(step)]) + " " + label);
    if (auto f = window_step_failures_.find(step); f != window_step_failures_.end())
      return std::unexpected(common::Error::failed(f->second));
  }
  return HeadlessBackend::window_step(label, step);
}

}  // namespace testing_support
