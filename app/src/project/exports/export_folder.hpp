#pragma once
// Where an export may write: into a folder the person chose for it in the folder dialog during
// this run, or into the clip folder of the settings. The page names the folder as text; a
// folder it makes up (from words it was shown) is refused before anything is written.
//
//   ExportFolderRule rule{.chosen_by_person = [&](const fs::path& f) { return choices.chose_folder(f); },
//                         .clip_folder = config.clipStorageLocation};
//   if (auto ok = check_export_folder(rule, request.outputDir); !ok) return ok.error();
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace project::exports {

inline constexpr std::string_view kExportFolderNotChosen =
    "Kestrova exports only into a folder you chose for it; choose the folder again";

struct ExportFolderRule {
  // Whether the person chose this folder in the folder dialog (the same folder, however spelled).
  std::function<bool(const std::filesystem::path&)> chosen_by_person;
  // The settings' clip folder, when there are settings.
  std::optional<std::filesystem::path> clip_folder;
};

// Refuses an existing folder that is neither (invalid input); a folder that does not exist is left to the
// export, which answers "Invalid export directory" as before.
std::expected<void, common::Error> check_export_folder(const ExportFolderRule& rule,
                                                       const std::filesystem::path& folder);

}  // namespace project::exports
