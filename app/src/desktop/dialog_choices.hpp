#pragma once
// What the person chose in the file and folder dialogs of this run, so that a command can tell a
// path the person picked from one a page made up: a page may be shown content it did not write
// (titles, transcripts, a language model's words), and nothing of that may get to name a
// program the program later runs or a folder it writes into.
//
// Every answer of an open dialog ("plugin:dialog|open") is recorded. A page that asks for it
// (the dialog option `choiceToken`) receives with each chosen path a token of its own, which it
// hands back with the command that uses the choice; the command asks `chosen` for the path the
// token was issued for. A command that takes a folder as it stands (an export) asks
// `chose_folder` instead. The newest kMaxChoices answers are kept, for the whole run.
//
//   auto token = choices.record("/home/ana/llama-server", DialogChoices::Kind::File);
//   choices.chosen(token, DialogChoices::Kind::File);   // "/home/ana/llama-server"
//   choices.chosen(token, DialogChoices::Kind::Folder); // none: it was chosen as a file
//
// Thread-safe: the dialogs answer on the event loop, the commands ask from their workers.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace desktop {

class DialogChoices {
 public:
  enum class Kind { File, Folder };
  static constexpr size_t kMaxChoices = 256;

  // Records one chosen path; the token that names this choice.
  std::string record(const std::filesystem::path& path, Kind kind);
  // The path the token was issued for, when it was issued for a choice of `kind`.
  std::optional<std::filesystem::path> chosen(std::string_view token, Kind kind) const;
  // Whether the person chose `folder` in a folder dialog: the same folder on the disk, however
  // the page spells it (links resolved).
  bool chose_folder(const std::filesystem::path& folder) const;

 private:
  struct Choice {
    std::string token;
    std::filesystem::path path;
    Kind kind;
  };
  mutable std::mutex mutex_;
  std::deque<Choice> choices_;  // guarded by mutex_; the oldest first
};

}  // namespace desktop
