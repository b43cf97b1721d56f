// The desktop entry of the build tree: it names the built program and registers it for
// kestrova: links, as GIO (what browsers and xdg-open ask on this desktop) reads it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/crypto/uuid.hpp"
#include "testing/private_desktop.hpp"
#include "testing/text_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path built_entry() {
  return fs::path(KESTROVA_APP_PATH).parent_path().parent_path() / "share" / "applications" /
         "com.kestrova.app.desktop";
}

using testing_support::read_text;

TEST(DesktopEntry, NamesTheBuiltProgramAndTheKestrovaScheme) {
  std::string text = read_text(built_entry());
  ASSERT_FALSE(text.empty()) << built_entry();
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n"));
  EXPECT_NE(text.find("\nExec=\"" + std::string(KESTROVA_APP_PATH) + "\" %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/kestrova;\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
}

// A user's registration: the entry in the user's applications folder, made the default
// handler of the scheme (what `xdg-mime default` does too).
TEST(DesktopEntry, GioFindsItAsTheKestrovaLinkHandler) {
  fs::path home = fs::temp_directory_path() / ("kestrova-entry-" + common::crypto::uuid_v4());
  fs::create_directories(home / "data" / "applications");
  fs::create_directories(home / "config");
  fs::create_directories(home / "system");
  fs::copy_file(built_entry(), home / "data" / "applications" / "com.kestrova.app.desktop");
  std::vector<std::string> env = {"XDG_DATA_HOME=" + (home / "data").string(),
                                  "XDG_DATA_DIRS=" + (home / "system").string(),
                                  "XDG_CONFIG_HOME=" + (home / "config").string(),
                                  "XDG_CONFIG_DIRS=",
                                  "XDG_CURRENT_DESKTOP=",
                                  "LC_ALL=C"};
  auto set = testing_support::run_child({"/usr/bin/gio", "mime", "x-scheme-handler/kestrova", "com.kestrova.app.desktop"},
                                     env, 20s);
  EXPECT_EQ(set.exit_code, 0) << set.output;
  auto again = testing_support::run_child({"/usr/bin/gio", "mime", "x-scheme-handler/kestrova"}, env, 20s);
  EXPECT_NE(again.output.find("Default application for"), std::string::npos) << again.output;
  EXPECT_NE(again.output.find(": com.kestrova.app.desktop\n"), std::string::npos) << again.output;
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
