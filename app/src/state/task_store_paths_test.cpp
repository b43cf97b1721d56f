// The data directory, the clip folder and the time stamps, under a controlled environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <map>
#include <optional>

#include "common/files/paths.hpp"
#include "common/crypto/uuid.hpp"
#include "state/task_store.hpp"

namespace fs = std::filesystem;

namespace {

// Sets variables for one test and restores them afterwards.
class ScopedVariables {
 public:
  void set(const char* name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedVariables() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("kestrova-home-" + common::crypto::uuid_v4());
    fs::create_directories(home_);
    env_.set("HOME", home_.string());
    env_.set("XDG_DATA_HOME", (home_ / "data").string());
    env_.set("XDG_CONFIG_HOME", (home_ / "config").string());
    env_.set("KESTROVA_APP_DATA_DIR_NAME", std::nullopt);
    env_.set("TMPDIR", std::nullopt);
    env_.set("KESTROVA_RESOURCE_DIR", std::nullopt);
  }
  void TearDown() override { fs::remove_all(home_); }
  ScopedVariables env_;
  fs::path home_;
};

TEST_F(DataDirTest, FolderNameComesFromTheVariableWhenUsable) {
  struct Case {
    std::optional<std::string> value;
    std::string folder;
  };
  const Case cases[] = {
      {std::nullopt, "Kestrova"}, {"  My App-1.0_x  ", "My App-1.0_x"},
      {"a/b:c", "abc"},           {"Çafé", "af"},
      {"///", "Kestrova"},        {"    ", "Kestrova"},
      {"../..", "...."},          {"..", "Kestrova"},  // would name the parent of the data folder
      {" . ", "Kestrova"},        {"..x", "..x"},
      {"x\ny\tz", "xyz"},         {std::string("bad\xff"), "Kestrova"},  // not valid Unicode: ignored
  };
  for (const auto& c : cases) {
    env_.set("KESTROVA_APP_DATA_DIR_NAME", c.value);
    auto dir = common::files::AppPaths::from_environment().data_dir();
    ASSERT_TRUE(dir.has_value()) << dir.error();
    EXPECT_EQ(*dir, home_ / "data" / c.folder) << c.value.value_or("(unset)");
  }
  EXPECT_FALSE(fs::exists(home_ / "data")) << "nothing is created";
}

// The temporary and resource folders resolve from the environment as the folders' paths alone;
// the temporary folder is made and checked only when asked for.
TEST_F(DataDirTest, TemporaryAndResourceFoldersComeFromTheEnvironment) {
  const std::string uid = std::to_string(::getuid());
  struct Case {
    std::optional<std::string> tmpdir;
    fs::path temp;
  };
  const Case cases[] = {
      {std::nullopt, fs::path("/tmp") / ("Kestrova-" + uid)},
      {"", fs::path("/tmp") / ("Kestrova-" + uid)},
      {"relative/tmp", fs::path("/tmp") / ("Kestrova-" + uid)},  // only an absolute TMPDIR counts
      {(home_ / "tmp").string(), home_ / "tmp" / ("Kestrova-" + uid)},
      {(home_ / "tmp/").string(), home_ / "tmp/" / ("Kestrova-" + uid)},
  };
  for (const auto& c : cases) {
    env_.set("TMPDIR", c.tmpdir);
    EXPECT_EQ(common::files::AppPaths::from_environment().temp, c.temp) << c.tmpdir.value_or("(unset)");
    EXPECT_EQ(common::files::AppPaths::with_data(home_ / "given").temp, c.temp) << c.tmpdir.value_or("(unset)");
  }
  EXPECT_FALSE(fs::exists(home_ / "tmp")) << "nothing is created";

  // Asked for, it is made private to this user; a looser mode is tightened.
  fs::create_directories(home_ / "tmp");
  const auto folders = common::files::AppPaths::from_environment();
  auto made = folders.temp_dir();
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(*made, home_ / "tmp" / ("Kestrova-" + uid));
  struct stat st {};
  ASSERT_EQ(::lstat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(made->c_str(), 0755);
  ASSERT_TRUE(folders.temp_dir().has_value());
  ASSERT_EQ(::lstat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link in its place is refused, and so is a file.
  fs::remove(*made);
  fs::create_directories(home_ / "elsewhere");
  fs::create_directory_symlink(home_ / "elsewhere", *made);
  EXPECT_EQ(folders.temp_dir().error().message(),
            "temporary folder " + made->string() + " is not a folder owned by this user");
  fs::remove(*made);
  std::ofstream(*made) << "x";
  EXPECT_EQ(folders.temp_dir().error().message(),
            "temporary folder " + made->string() + " is not a folder owned by this user");
  // A parent that does not exist cannot hold it.
  env_.set("TMPDIR", (home_ / "missing").string());
  const auto missing = common::files::AppPaths::from_environment();
  EXPECT_EQ(missing.temp_dir().error().message(),
            "failed to create temporary folder " + missing.temp.string() + ": No such file or directory");
  // Folders without one say so.
  EXPECT_EQ(common::files::AppPaths{}.temp_dir().error().message(), "failed to resolve temporary folder");

  // The resource folder: an absolute KESTROVA_RESOURCE_DIR, else the installed one beside bin/
  // when it exists, else the build tree's.
  env_.set("KESTROVA_RESOURCE_DIR", (home_ / "resources").string());
  EXPECT_EQ(common::files::AppPaths::from_environment().resource, home_ / "resources");
  EXPECT_EQ(common::files::AppPaths::with_data(home_ / "given").resource, home_ / "resources");
  const fs::path installed = common::files::executable_dir().parent_path() / "share" / "kestrova";
  const fs::path fallback = fs::is_directory(installed) ? installed : fs::path(KESTROVA_BUILD_RESOURCE_DIR);
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("rel")}) {
    env_.set("KESTROVA_RESOURCE_DIR", value);
    EXPECT_EQ(common::files::AppPaths::from_environment().resource, fallback) << value.value_or("(unset)");
  }
}

TEST_F(DataDirTest, NoDataFolderIsAnError) {
  env_.set("XDG_DATA_HOME", std::nullopt);
  env_.set("HOME", std::string("relative"));
  // With no usable HOME the password database may still name one; only check the text.
  auto dir = common::files::AppPaths::from_environment().data_dir();
  if (!dir) {
    EXPECT_EQ(dir.error().message(), "failed to resolve application data directory");
  }
}

TEST_F(DataDirTest, NonUtf8DataFolderIsRefused) {
  env_.set("XDG_DATA_HOME", (home_ / "d\xff").string());
  auto dir = common::files::AppPaths::from_environment().data_dir();
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message().rfind("failed to resolve application data directory", 0), 0u);
}

TEST_F(DataDirTest, ClipFolderPrefersTheVideosFolder) {
  env_.set("KESTROVA_APP_DATA_DIR_NAME", std::string("Named"));
  EXPECT_EQ(state::default_clip_storage_location(common::files::AppPaths::from_environment().data),
            (home_ / "data" / "Named" / "Kestrova").string())
      << "no videos folder: inside the data directory";
  fs::create_directories(home_ / "Videos");
  EXPECT_EQ(state::default_clip_storage_location(common::files::AppPaths::from_environment().data),
            (home_ / "Videos" / "Kestrova").string());
  fs::create_directories(home_ / "config");
  std::ofstream(home_ / "config" / "user-dirs.dirs") << "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
  EXPECT_EQ(state::default_clip_storage_location(common::files::AppPaths::from_environment().data),
            (home_ / "Filme" / "Kestrova").string());
  std::ofstream(home_ / "config" / "user-dirs.dirs") << "XDG_VIDEOS_DIR=\"$HOME/Vid\xff\"\n";
  EXPECT_EQ(state::default_clip_storage_location(common::files::AppPaths::from_environment().data),
            (home_ / "data" / "Named" / "Kestrova").string())
      << "a videos folder that is not UTF-8 is passed over";
}

TEST(TimeStamp, DecimalSecondsOnly) {
  const std::string a = state::now_string();
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(a[0], '0');
  EXPECT_EQ(a.size(), 10u);
  const long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::llabs(std::stoll(a) - now), 1);
}

}  // namespace
