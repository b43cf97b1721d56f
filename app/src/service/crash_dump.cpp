#include "service/crash_dump.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/json/json_reader.hpp"
#include "common/files/paths.hpp"

namespace service {
namespace fs = std::filesystem;

namespace {

// Reads the first line of `path` (up to and including the first line feed, or the whole file)
// through a buffer of 8192 bytes. None when the file cannot be opened or read, or is not a
// regular file of its own (links are not followed).
std::optional<std::string> read_first_line(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string line;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    const std::string_view chunk(buffer, static_cast<size_t>(got));
    const size_t feed = chunk.find('\n');
    if (feed != std::string_view::npos) {
      line.append(chunk.substr(0, feed + 1));
      break;
    }
    line.append(chunk);
  }
  ::close(fd);
  return line;
}

bool is_report_name(const fs::path& path) { return path.extension() == ".ips"; }

}  // namespace

std::optional<Folders> resolve_folders(const common::files::AppPaths& app_folders, const char* configured) {
  auto data_dir = app_folders.data_dir();
  if (!data_dir) return std::nullopt;
  Folders folders;
  folders.archive = *data_dir / kArchiveFolderName;
  folders.source = *data_dir / kSourceFolderName;
  if (configured != nullptr) {
    const fs::path path(configured);
    if (path.is_absolute()) folders.source = path;
  }
  return folders;
}

bool header_names_application(std::string_view header, std::string_view bundle_identifier) {
  const auto value = common::json::parse_or_discarded<nlohmann::json>(header);
  if (value.is_discarded() || !value.is_object()) return false;
  const auto id = value.find("bundleID");
  if (id == value.end() || !id->is_string()) return false;
  const auto& text = id->get_ref<const std::string&>();
  return text == bundle_identifier || text == std::string(bundle_identifier) + ".dev";
}

std::optional<uint64_t> archive_reports(const Folders& folders, std::string_view bundle_identifier) {
  std::error_code ec;
  fs::create_directories(folders.archive, ec);
  if (ec || !fs::is_directory(folders.archive, ec)) return std::nullopt;
  uint64_t copied = 0;
  fs::directory_iterator it(folders.source, ec);
  if (ec) return copied;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (!is_report_name(path) || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    auto header = read_first_line(path);
    if (!header || !header_names_application(*header, bundle_identifier)) continue;
    const fs::path destination = folders.archive / path.filename();
    std::error_code exists;  // set for a missing file too: the type tells
    if (fs::symlink_status(destination, exists).type() != fs::file_type::not_found) continue;
    std::error_code copy;
    if (fs::copy_file(path, destination, fs::copy_options::none, copy)) ++copied;
  }
  return copied;
}

void install_crash_reports(const common::files::AppPaths& app_folders, const char* configured_source,
                           std::string_view bundle_identifier) {
  auto folders = resolve_folders(app_folders, configured_source);
  if (!folders) return;
  auto copied = archive_reports(*folders, bundle_identifier);
  if (!copied) return;
  std::fprintf(stderr, "Kestrova crash reports: %s (archived %llu)\n", folders->archive.c_str(),
               static_cast<unsigned long long>(*copied));
}

}  // namespace service
