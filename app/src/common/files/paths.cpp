#include "common/files/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text/utf8.hpp"

namespace common::files {
namespace {

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home);
  struct passwd* pw = getpwuid(getuid());
  if (pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config";
}

// Reads XDG_VIDEOS_DIR="$HOME/Videos" from user-dirs.dirs.
std::optional<std::filesystem::path> videos_from_user_dirs() {
  auto cfg = config_dir();
  auto home = home_dir();
  if (!cfg || !home) return std::nullopt;
  std::ifstream in(*cfg / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_VIDEOS_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) value = home->string() + value.substr(5);
    if (value.empty() || value[0] != '/') return std::nullopt;
    // A videos entry that points at the home folder itself means "no videos folder".
    if (std::filesystem::path(value).lexically_normal() == home->lexically_normal()) return std::nullopt;
    return std::filesystem::path(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> user_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::optional<std::filesystem::path> user_videos_dir() {
  if (auto v = videos_from_user_dirs()) return v;
  auto home = home_dir();
  if (!home) return std::nullopt;
  std::error_code ec;
  if (std::filesystem::is_directory(*home / "Videos", ec)) return *home / "Videos";
  return std::nullopt;
}

bool is_single_component(std::string_view name) {
  constexpr size_t kLongestName = 255;
  if (name.empty() || name == "." || name == ".." || name.size() > kLongestName) return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  return common::text::is_valid_utf8(name);
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

std::string sanitize_app_data_dir_name(std::string_view name) {
  std::string kept;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '-' || c == '.' || c == '_';
    if (ok) kept.push_back(c);
  }
  const auto first = kept.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const auto last = kept.find_last_not_of(' ');
  return kept.substr(first, last - first + 1);
}

namespace {

std::expected<std::filesystem::path, common::Error> app_data_dir() {
  std::string name;
  if (const char* value = std::getenv("KESTROVA_APP_DATA_DIR_NAME");
      value != nullptr && common::text::is_valid_utf8(value))
    name = sanitize_app_data_dir_name(value);
  // "." and ".." would name the data folder itself or its parent, not a folder in it.
  if (name == "." || name == "..") name.clear();
  if (name.empty()) name = sanitize_app_data_dir_name("Kestrova");
  const auto base = user_data_dir();
  if (!base) return std::unexpected(common::Error::failed("failed to resolve application data directory"));
  if (!common::text::is_valid_utf8_path(*base))
    return std::unexpected(common::Error::failed("failed to resolve application data directory: the folder " +
                                                 base->string() + " is not valid UTF-8"));
  return *base / name;
}

// "$TMPDIR/Kestrova-<uid>" ($TMPDIR when absolute, else /tmp); touches no disk.
std::filesystem::path temp_folder_path() {
  const char* env = std::getenv("TMPDIR");
  std::filesystem::path base = (env != nullptr && env[0] == '/') ? std::filesystem::path(env) : "/tmp";
  return base / ("Kestrova-" + std::to_string(getuid()));
}

std::filesystem::path resource_folder_path() {
  if (const char* env = std::getenv("KESTROVA_RESOURCE_DIR"); env != nullptr && env[0] == '/') {
    return std::filesystem::path(env);
  }
  std::error_code ec;
  auto installed = executable_dir().parent_path() / "share" / "kestrova";
  if (std::filesystem::is_directory(installed, ec)) return installed;
#ifdef KESTROVA_BUILD_RESOURCE_DIR
  return std::filesystem::path(KESTROVA_BUILD_RESOURCE_DIR);
#else
  return installed;
#endif
}

}  // namespace

std::expected<std::filesystem::path, common::Error> AppPaths::data_dir() const {
  if (data.empty()) return std::unexpected(common::Error::failed(data_error));
  return data;
}

std::expected<std::filesystem::path, common::Error> AppPaths::temp_dir() const {
  if (temp.empty()) return std::unexpected(common::Error::failed("failed to resolve temporary folder"));
  const std::filesystem::path& dir = temp;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(
        common::Error::failed("failed to create temporary folder " + dir.string() + ": " + std::strerror(errno)));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(
        common::Error::failed("failed to inspect temporary folder " + dir.string() + ": " + std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    return std::unexpected(
        common::Error::failed("temporary folder " + dir.string() + " is not a folder owned by this user"));
  }
  if ((st.st_mode & 0077) != 0) ::chmod(dir.c_str(), 0700);
  return dir;
}

AppPaths AppPaths::from_environment() {
  AppPaths folders;
  auto data = app_data_dir();
  if (data)
    folders.data = std::move(*data);
  else
    folders.data_error = data.error().message();
  folders.temp = temp_folder_path();
  folders.resource = resource_folder_path();
  return folders;
}

AppPaths AppPaths::with_data(std::filesystem::path data) {
  AppPaths folders;
  folders.data = std::move(data);
  folders.temp = temp_folder_path();
  folders.resource = resource_folder_path();
  return folders;
}

}  // namespace common::files
