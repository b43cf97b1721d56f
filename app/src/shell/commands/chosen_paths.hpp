#pragma once
// The paths a page command may act on only when the person chose them: a server or model file,
// or a runtime folder, chosen in the file dialog (the command's `path` with the `token` the
// dialog answered it with), and the folder an export writes into (chosen in the folder dialog,
// or the settings' clip folder).
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/dialog_choices.hpp"
#include "project/exports/export_folder.hpp"
#include "shell/commands/ui_command_dispatcher.hpp"

namespace state {
class TaskStore;
}

namespace shell::commands {

inline constexpr std::string_view kFileNotChosen =
    "Kestrova uses only a file you chose in its file dialog; choose the file again with Choose…";
inline constexpr std::string_view kFolderNotChosen =
    "Kestrova uses only a folder you chose in its folder dialog; choose the folder again";

// The call's `path`, when its `token` names the dialog answer that chose exactly that path.
std::expected<std::filesystem::path, common::Error> dialog_choice(const shell::commands::Call& call,
                                                                  desktop::DialogChoices::Kind kind);

// The rule of the exports for a call: the person's folder choices and the clip folder of the
// stored settings.
project::exports::ExportFolderRule export_folder_rule(const shell::commands::Call& call,
                                                      const std::shared_ptr<state::TaskStore>& store);
// A clip folder that `save_config` would store: refused with kFolderNotChosen unless it is the
// one stored already (or none is given), or `clipStorageLocationToken` names the folder dialog's
// answer that chose exactly that folder. The clip folder is where exports may go, so the page
// can widen that only through the person's choice.
std::expected<void, common::Error> check_clip_folder_choice(const shell::commands::Call& call,
                                                            const std::shared_ptr<state::TaskStore>& store,
                                                            const std::optional<std::string>& folder);

// The export folder of a call checked by that rule.
std::expected<void, common::Error> check_export_folder(const shell::commands::Call& call,
                                                       const std::shared_ptr<state::TaskStore>& store,
                                                       const std::filesystem::path& folder);

}  // namespace shell::commands
