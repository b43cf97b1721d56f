#include "project/exports/export_folder.hpp"

namespace project::exports {

namespace fs = std::filesystem;

std::expected<void, common::Error> check_export_folder(const ExportFolderRule& rule, const fs::path& folder) {
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return {};
  if (rule.chosen_by_person && rule.chosen_by_person(folder)) return {};
  if (rule.clip_folder && !rule.clip_folder->empty() && fs::equivalent(*rule.clip_folder, folder, ec) && !ec) return {};
  return std::unexpected(common::Error::invalid_input(std::string(kExportFolderNotChosen)));
}

}  // namespace project::exports
