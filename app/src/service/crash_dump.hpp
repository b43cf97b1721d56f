#pragma once
// Crash-report archiving: at every start the program copies the crash reports that belong to
// it into the folder `crashs` of its data directory, where the diagnostics upload finds them.
//
// A crash report is a file "*.ips" whose first line is a JSON object naming the
// application's identifier under "bundleID" (or the identifier with ".dev", the development
// build). Reports are read from one folder: $KESTROVA_CRASH_REPORT_DIR when it is an absolute
// path, else "DiagnosticReports" in the data directory. Only that folder's own entries are
// read, and only regular files (a link is not followed). An archived report keeps its name
// and bytes and is never overwritten: the name is the only de-duplication key.
//
//   service::install_crash_reports(folders, app_context::kBundleIdentifier);   // once per start, before the log opens
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/files/paths.hpp"

namespace service {

// "crashs" (without an e): "crashes" in the same directory is another folder.
inline constexpr std::string_view kArchiveFolderName = "crashs";
inline constexpr std::string_view kSourceFolderName = "DiagnosticReports";
inline constexpr std::string_view kSourceFolderVariable = "KESTROVA_CRASH_REPORT_DIR";

struct Folders {
  std::filesystem::path source;   // where reports are looked for
  std::filesystem::path archive;  // where they are copied to
};

// The two folders of this user; none when the data directory cannot be resolved. `configured`
// is KESTROVA_CRASH_REPORT_DIR as start-up read it (null when unset): the source folder when
// absolute.
std::optional<Folders> resolve_folders(const common::files::AppPaths& app_folders, const char* configured);

// Creates the archive folder (with its parents) and copies every new report of
// `bundle_identifier` into it. The number copied; none when the archive folder cannot be
// created. A source folder that is missing or cannot be listed copies nothing.
std::optional<uint64_t> archive_reports(const Folders& folders, std::string_view bundle_identifier);

// Whether the first line of a report (`header`) names this application.
bool header_names_application(std::string_view header, std::string_view bundle_identifier);

// The start-up step: archives this application's reports and prints one line on standard
// error, "Kestrova crash reports: <archive folder> (archived <n>)". Never fails: without
// a data directory, or when the archive folder cannot be created, it prints nothing.
void install_crash_reports(const common::files::AppPaths& app_folders, const char* configured_source,
                           std::string_view bundle_identifier);

}  // namespace service
