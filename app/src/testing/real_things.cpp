#include "testing/real_things.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> model_folders() {
  if (const char* set = std::getenv("KESTROVA_TRAINED_MODELS"); set && *set) return {fs::path(set)};
  const fs::path source(KESTROVA_TEST_SOURCE_DIR);
  return {source.parent_path() / "shared" / "models", source.parent_path().parent_path() / "shared" / "models"};
}

}  // namespace

std::optional<fs::path> trained_model(std::string_view name) {
  for (const fs::path& folder : model_folders()) {
    std::error_code ec;
    if (fs::is_regular_file(folder / name, ec)) return folder / name;
  }
  return std::nullopt;
}

std::string no_trained_model(std::string_view name) {
  std::string looked;
  for (const fs::path& folder : model_folders()) looked += (looked.empty() ? "" : ", ") + folder.string();
  return "the trained model " + std::string(name) + " is not there (looked in " + looked +
         "; KESTROVA_TRAINED_MODELS names another folder): this test needs the real model";
}

std::expected<fs::path, std::string> debian_photograph(std::string_view name) {
  const std::string command = "bash '" + std::string(KESTROVA_TEST_SOURCE_DIR) + "/scripts/fetch-photographs'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return std::unexpected("cannot run " + command);
  std::string folder;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe.get())) folder += buffer;
  const int status = ::pclose(pipe.release());
  while (!folder.empty() && (folder.back() == '\n' || folder.back() == '\r')) folder.pop_back();
  if (status != 0 || folder.empty()) return std::unexpected(command + " failed");
  const fs::path picture = fs::path(folder) / name;
  std::error_code ec;
  if (!fs::is_regular_file(picture, ec)) return std::unexpected(picture.string() + " is not there");
  return picture;
}

}  // namespace testing_support
