#include "shell/commands/chosen_paths.hpp"

#include "common/text/text.hpp"
#include "state/task_store.hpp"

namespace shell::commands {

namespace fs = std::filesystem;
using desktop::DialogChoices;

namespace {

std::shared_ptr<DialogChoices> choices_of(const shell::commands::Call& call) {
  return call.app() ? call.app()->services().choices : nullptr;
}

}  // namespace

std::expected<fs::path, common::Error> dialog_choice(const shell::commands::Call& call, DialogChoices::Kind kind) {
  const fs::path path = call.arg<std::string>("path");
  const auto token = call.optional_arg<std::string>("token");
  const auto choices = choices_of(call);
  const auto chosen = token && choices ? choices->chosen(*token, kind) : std::nullopt;
  if (!chosen || *chosen != path)
    return std::unexpected(common::Error::invalid_input(
        std::string(kind == DialogChoices::Kind::File ? kFileNotChosen : kFolderNotChosen)));
  return *chosen;
}

std::expected<void, common::Error> check_clip_folder_choice(const shell::commands::Call& call,
                                                            const std::shared_ptr<state::TaskStore>& store,
                                                            const std::optional<std::string>& folder) {
  if (!folder) return {};
  const std::string wanted = common::text::trimmed(*folder);
  if (wanted.empty()) return {};  // no clip folder: exports go only where the person chooses
  if (store)
    if (auto config = store->config(); config && config->clipStorageLocation == wanted) return {};
  const auto token = call.optional_arg<std::string>("clipStorageLocationToken");
  const auto choices = choices_of(call);
  const auto chosen = token && choices ? choices->chosen(*token, DialogChoices::Kind::Folder) : std::nullopt;
  if (!chosen || *chosen != fs::path(wanted))
    return std::unexpected(common::Error::invalid_input(std::string(kFolderNotChosen)));
  return {};
}

project::exports::ExportFolderRule export_folder_rule(const shell::commands::Call& call,
                                                      const std::shared_ptr<state::TaskStore>& store) {
  project::exports::ExportFolderRule rule;
  if (auto choices = choices_of(call))
    rule.chosen_by_person = [choices](const fs::path& folder) { return choices->chose_folder(folder); };
  if (store)
    if (auto config = store->config()) rule.clip_folder = fs::path(config->clipStorageLocation);
  return rule;
}

std::expected<void, common::Error> check_export_folder(const shell::commands::Call& call,
                                                       const std::shared_ptr<state::TaskStore>& store,
                                                       const fs::path& folder) {
  if (auto checked = project::exports::check_export_folder(export_folder_rule(call, store), folder); !checked)
    return std::unexpected(checked.error());
  return {};
}

}  // namespace shell::commands
