/*
 * Checks the desktop behaviour on scripted headless backends: reading and saving the preferences,
 * the tray with its menu, image and unread texts, the questions on close and quit, and the
 * hardware check. The pure functions are called directly; the rest goes through `App`, which joins
 * a backend, a command dispatcher and one state object, so that a command, a tray click and a
 * window close act on the same preferences. A test writes its preferences file first, then calls
 * start(), which reads it, and then sends commands or events. Results are read back from the
 * backend, the file on disk and the log. `TestHome` supplies the scratch folder and the log that
 * the applications of one test share.
 */
#include "shell/services/desktop_behavior.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/startup/app_startup.hpp"
#include "common/files/atomic_file.hpp"
#include "testing/processes.hpp"
#include "testing/scripted_backend.hpp"
#include "local_ai/runtime/local_llm_hardware_profile.hpp"
#include "common/log/logger.hpp"
#include "runtime/runtime.hpp"
#include "testing/runtime_env.hpp"
#include "shell/commands/ui_command_dispatcher.hpp"
#include "shell/commands/ui_command_table.hpp"

namespace {

using desktop::HeadlessBackend;
using nlohmann::json;
using nlohmann::ordered_json;
using shell::services::DesktopBehavior;
using shell::services::DesktopBehaviorState;
using shell::services::DesktopText;
using shell::services::WindowEvent;
using testing_support::ScriptedBackend;

// Identities of 64 hexadecimal digits, one in lower case and one in upper case (32 + 32
// characters). Both must come back exactly as written.
const std::string kLowerId(64, 'a');
const std::string kUpperId = std::string(32, 'A') + std::string(32, '9');

// The log lines written since it was made.
class LogTail {
 public:
  // The session is opened first so that there is a current log path to measure. If the size cannot
  // be read, file_size returns the largest uintmax_t, and text() then yields an empty string.
  LogTail() {
    common::log::init_session(common::files::AppPaths::from_environment().data);
    std::error_code ec;
    start_ = std::filesystem::file_size(*common::log::current_log_path(), ec);
  }
  // Reads the file again on each call, so it includes lines logged since the previous call. A log
  // that has not grown past the start gives an empty string.
  std::string text() const {
    std::ifstream in(*common::log::current_log_path());
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    return start_ < all.size() ? all.substr(start_) : std::string();
  }
  // Counts occurrences of the text, not lines. The search resumes one character after each hit, so
  // overlapping hits would count separately.
  size_t count(const std::string& needle) const {
    const std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  uintmax_t start_ = 0;
};

// Built through the program's own writer, so the key order is the writer's and the fields not set
// here appear with their defaults. The memory size is 16 GiB: 16 × 1073741824 = 17179869184.
ordered_json profile_json() {
  local_ai::runtime::LocalLlmHardwareProfile p;
  p.cpuModel = "Test CPU";
  p.logicalCpuCount = 8;
  p.totalMemoryBytes = 17179869184ull;
  p.gpuMemoryArchitecture = local_ai::runtime::GpuMemoryArchitecture::Uma;
  p.hardwareTier = local_ai::runtime::HardwareTier::Medium;
  p.contextTokens = 32768;
  p.cpuThreads = 8;
  return local_ai::runtime::hardware_profile_json(p);
}

// The data home and log of one test process (the log stays in the first home it opened).
struct TestHome {
  // Must stay before `log`: members are built in this order, and LogTail opens the log in the data
  // folder it takes from the environment.
  testing_support::ScratchDataHome home;
  LogTail log;
  int next = 0;
  // Numbers the folders app-0, app-1 and so on, so that several applications or table cases in one
  // test never see each other's preferences file.
  std::filesystem::path fresh_dir() {
    auto dir = home.data_dir() / ("app-" + std::to_string(next++));
    std::filesystem::create_directories(dir);
    return dir;
  }
};

// An application on the headless backend with the dispatcher and its own data folder; the
// commands are built with `behavior`, the state that start() installs.
struct App {
  // Must stay before `rt`, whose initializer uses this path.
  std::filesystem::path data_dir;
  // A reference to the log of the TestHome, which therefore has to outlive the App. Its counts
  // cover what earlier applications of the same test logged as well.
  const LogTail& log;
  std::shared_ptr<desktop::Services> services = std::make_shared<desktop::Services>();
  std::shared_ptr<runtime::Runtime> rt =
      std::make_shared<runtime::Runtime>(common::files::AppPaths::with_data(data_dir));
  std::shared_ptr<ScriptedBackend> backend;
  std::shared_ptr<DesktopBehaviorState> behavior;
  shell::commands::Dispatcher dispatcher{std::make_shared<common::threads::Executor>()};

  // Passing nullptr as the state gives an application whose commands have no state to serve.
  // Otherwise the same object goes to the command table here and to install() in start().
  explicit App(TestHome& t, std::shared_ptr<DesktopBehaviorState> state = std::make_shared<DesktopBehaviorState>())
      : data_dir(t.fresh_dir()), log(t.log), behavior(std::move(state)) {
    services->authority = std::make_shared<const desktop::PermissionAuthority>();
    // The aliasing constructor points at the counter inside the runtime but shares ownership of
    // the whole runtime, so the counter cannot vanish while the state holds it.
    if (behavior) behavior->imports = std::shared_ptr<const runtime::ActiveImports>(rt, &rt->imports);
    backend = std::make_shared<ScriptedBackend>(services);
    shell::commands::register_command_table(dispatcher, {.desktop_behavior = behavior, .rt = rt});
    dispatcher.install(backend);
  }
  std::filesystem::path prefs() const { return data_dir / "desktop-behavior.json"; }
  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // following start() reads it.
  void write_prefs(const std::string& text) const { std::ofstream(prefs(), std::ios::binary) << text; }
  // Installs the tray and the close handling first and creates the main window after that. Call
  // write_prefs() before this, because the preferences are read during install. A failed ASSERT
  // here leaves start(), not the calling test.
  void start(bool with_main = true) {
    ASSERT_TRUE(shell::services::install(backend, behavior, data_dir));
    if (with_main) {
      desktop::WindowConfig main;
      main.label = "main";
      ASSERT_TRUE(backend->create_window(main));
    }
  }
  std::shared_ptr<DesktopBehaviorState> state() const { return behavior; }
  // Sends a command as if it came from the window `label` and waits for the answer. The label
  // matters for commands that treat the main window differently, such as
  // set_native_desktop_language.
  HeadlessBackend::Answer call(const std::string& name, json args = json::object(), const std::string& label = "main") {
    auto f = backend->invoke(label, name, std::move(args));
    // The bounded wait reports the name of a command that does not answer.
    EXPECT_EQ(f.wait_for(testing_support::kHangBound), std::future_status::ready) << name;
    return f.get();
  }
  // Finds a menu item by id in a fresh copy of the tray, or gives nullptr when there is no tray or
  // no such item. The pointer leads into `tray_copy` and is good until the next call, which
  // replaces that copy.
  const desktop::TrayItem* item(const std::string& id) {
    tray_copy = backend->tray();
    if (!tray_copy) return nullptr;
    for (const auto& i : tray_copy->items)
      if (i.id == id) return &i;
    return nullptr;
  }
  std::optional<desktop::TrayConfig> tray_copy;
  // The marker keeps a missing file apart from an empty one.
  std::string file() const {
    auto t = common::files::read_file(prefs());
    return t ? *t : std::string("<none>");
  }
};

// A file is taken as a whole or not at all: one bad field also costs the good ones. With version
// -1, for example, the valid closeToTray false is lost and the default true comes back. Missing
// fields and unknown keys are no error.
TEST(DesktopBehaviorPreferences, BadOrPartialFilesGiveDefaultsAndAtMostOneWarning) {
  struct Case {
    const char* what;
    std::optional<std::string> text;  // none: no file
    bool close_to_tray;
    bool confirmed;
    uint32_t version;
    bool warned;
  };
  // The valid fields without braces, so that the cases can put other text inside or after the
  // object. The values differ from the defaults, which shows that they were really read.
  const std::string fields =
      R"("closeToTray": false, "closeBehaviorConfirmed": true, "hardwareCheckCompletedVersion": 3)";
  // Edges worth knowing: 4294967296 is 2^32, one more than a uint32_t holds; a repeated key is an
  // error even when both values agree; white space may follow the closing brace but other text may
  // not; bytes that are not UTF-8 give the defaults without a warning, as a missing file does.
  const Case cases[] = {
      {"missing", std::nullopt, true, false, 0, false},
      {"empty", std::string(""), true, false, 0, true},
      {"not JSON", std::string("hello"), true, false, 0, true},
      {"only closeToTray", std::string(R"({"closeToTray": false})"), false, false, 0, false},
      {"all three", "{" + fields + "}", false, true, 3, false},
      {"unknown keys of any value", "{" + fields + R"(, "x": [1, {"y": null}], "z": "s"})", false, true, 3, false},
      {"repeated key", std::string(R"({"closeToTray": false, "closeToTray": false})"), true, false, 0, true},
      {"string for a boolean", std::string(R"({"closeToTray": "false"})"), true, false, 0, true},
      {"version -1", std::string(R"({"closeToTray": false, "hardwareCheckCompletedVersion": -1})"), true, false, 0,
       true},
      {"version 2^32", std::string(R"({"hardwareCheckCompletedVersion": 4294967296})"), true, false, 0, true},
      {"text after the brace", "{" + fields + "} x", true, false, 0, true},
      {"white space after the brace", "{" + fields + "}\n\n  ", false, true, 3, false},
      {"array instead of object", std::string("[false, true, 3, null, null]"), true, false, 0, true},
      {"not UTF-8", std::string("{\"closeToTray\": false, \"x\": \"\xff\"}"), true, false, 0, false},
  };
  TestHome t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, so the counts below start from zero.
    LogTail log;
    const auto path = t.fresh_dir() / "desktop-behavior.json";
    if (c.text) std::ofstream(path, std::ios::binary) << *c.text;
    DesktopBehavior b = shell::services::read_preferences(path);
    EXPECT_EQ(b.closeToTray, c.close_to_tray);
    EXPECT_EQ(b.closeBehaviorConfirmed, c.confirmed);
    EXPECT_EQ(b.hardwareCheckCompletedVersion, c.version);
    EXPECT_EQ(log.count("failed to read desktop behavior preferences: "), c.warned ? 1u : 0u) << log.text();
    // Counts warnings of any wording, which catches a second one that the line above would not
    // see.
    EXPECT_EQ(log.count("[warn]"), c.warned ? 1u : 0u) << log.text();
    if (c.text) EXPECT_EQ(common::files::read_file(path).value(), *c.text);  // never rewritten on reading
  }
}

TEST(DesktopBehaviorPreferences, WarningNamesTheReadersError) {
  testing_support::ScratchDataHome home;
  LogTail log;
  const auto path = home.root() / "desktop-behavior.json";
  std::ofstream(path) << "{\n  \"closeToTray\": true,\n  \"closeToTray\": false\n}";
  shell::services::read_preferences(path);
  EXPECT_EQ(log.count("failed to read desktop behavior preferences: duplicate field `closeToTray` at line 3 column 15"),
            1u)
      << log.text();
}

// The hardware profile and the identity are judged separately from the plain fields: a bad one is
// dropped alone, and the rest of the file still counts. A dropped profile is logged, a dropped
// identity is not.
TEST(DesktopBehaviorPreferences, ProfileAndIdentityAreCheckedApart) {
  struct Case {
    const char* what;
    ordered_json profile;
    ordered_json identity;
    bool profile_kept;
    std::optional<std::string> identity_out;
    bool profile_warning;
  };
  // One required field is taken out, which is enough to make the whole profile invalid.
  ordered_json short_profile = profile_json();
  short_profile.erase("kvCacheType");
  // An identity needs exactly 64 hexadecimal digits in either case, so 63, 65, a `g` or a number
  // give none. A null profile means that none was saved and brings no warning, while a string in
  // its place does.
  const Case cases[] = {
      {"valid", profile_json(), kLowerId, true, kLowerId, false},
      {"upper-case identity", nullptr, kUpperId, false, kUpperId, false},
      {"63 characters", nullptr, std::string(63, 'a'), false, std::nullopt, false},
      {"65 characters", nullptr, std::string(65, 'a'), false, std::nullopt, false},
      {"a g", nullptr, std::string(63, 'a') + "g", false, std::nullopt, false},
      {"a number", nullptr, 42, false, std::nullopt, false},
      {"invalid profile", short_profile, kLowerId, false, kLowerId, true},
      {"profile of the wrong type", "fast", nullptr, false, std::nullopt, true},
  };
  TestHome t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogTail log;
    const auto path = t.fresh_dir() / "desktop-behavior.json";
    ordered_json doc = {{"closeToTray", false},
                        {"closeBehaviorConfirmed", true},
                        {"hardwareCheckCompletedVersion", 2},
                        {"hardwareProfile", c.profile},
                        {"hardwareIdentity", c.identity}};
    std::ofstream(path) << doc.dump(2);
    DesktopBehavior b = shell::services::read_preferences(path);
    EXPECT_FALSE(b.closeToTray);
    EXPECT_TRUE(b.closeBehaviorConfirmed);
    EXPECT_EQ(b.hardwareCheckCompletedVersion, 2u);  // kept even when the profile is dropped
    EXPECT_EQ(b.hardwareProfile.has_value(), c.profile_kept);
    EXPECT_EQ(b.hardwareIdentity, c.identity_out);
    EXPECT_EQ(log.count("discarding invalid saved hardware profile: "), c.profile_warning ? 1u : 0u) << log.text();
    // A bad profile must not be reported as an unreadable file, since that would mean that the
    // other fields fell back to their defaults.
    EXPECT_EQ(log.count("failed to read desktop behavior preferences"), 0u);
  }
  LogTail log;
  const auto path = t.fresh_dir() / "p.json";
  ordered_json bad = profile_json();
  bad.erase("kvCacheType");
  std::ofstream(path) << ordered_json{{"hardwareProfile", bad}}.dump();
  shell::services::read_preferences(path);
  // The line break at the end of the search text pins the end of the message: unlike the duplicate
  // key error, this one carries no line and column.
  EXPECT_EQ(log.count("discarding invalid saved hardware profile: missing field `kvCacheType`\n"), 1u) << log.text();
}

// Saves the defaults, then a full set of values, and reads the latter back. The two missing parent
// folders are created by the save.
TEST(DesktopBehaviorPreferences, SavedFileLayoutAndRoundTrip) {
  testing_support::ScratchDataHome home;
  const auto path = home.root() / "new" / "folder" / "desktop-behavior.json";
  DesktopBehavior b;
  ASSERT_TRUE(shell::services::save_preferences(path, b));
  // The exact text fixes the key order, the indentation of two spaces, null for absent values and
  // the lack of a final line break.
  EXPECT_EQ(
      common::files::read_file(path).value(),
      "{\n  \"closeToTray\": true,\n  \"closeBehaviorConfirmed\": false,\n  \"hardwareCheckCompletedVersion\": 0,\n"
      "  \"hardwareProfile\": null,\n  \"hardwareIdentity\": null\n}");
  // The temporary file beside the target must be gone once the save has succeeded.
  EXPECT_FALSE(std::filesystem::exists(common::files::temp_sibling(path)));
  b.closeToTray = false;
  b.closeBehaviorConfirmed = true;
  // The largest uint32_t, 2^32 - 1, has to survive the round trip. One more is rejected on
  // reading.
  b.hardwareCheckCompletedVersion = 4294967295u;
  b.hardwareProfile = local_ai::runtime::read_hardware_profile(profile_json()).value();
  b.hardwareIdentity = kUpperId;
  ASSERT_TRUE(shell::services::save_preferences(path, b));
  const std::string text = common::files::read_file(path).value();
  EXPECT_NE(text.find("\n  \"hardwareProfile\": {\n    \"cpuModel\": \"Test CPU\",\n"), std::string::npos) << text;
  // An absent value inside the profile is written as null too, not left out.
  EXPECT_NE(text.find("\"warning\": null"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(shell::services::read_preferences(path), b);
  // A folder where the file should be: the save fails with the file system's text.
  std::filesystem::create_directories(home.root() / "blocked.json");
  // The target name is now taken by a folder. The error has to name the path, so that a user can
  // find what is in the way.
  auto failed = shell::services::save_preferences(home.root() / "blocked.json", b);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("blocked.json"), std::string::npos) << failed.error();
}

// Checks single pixels on both sides of each edge of the disc and the badge, then images that are
// too small or too short, and last the choice of the unread text.
TEST(DesktopBehaviorTray, ImagesAndUnreadTexts) {
  auto disc = shell::services::default_tray_image();
  ASSERT_EQ(disc.rgba.size(), 32u * 32 * 4);
  // Pixels are stored row by row with four bytes each. In the 32 wide disc, (16, 16) starts at
  // byte (16 × 32 + 16) × 4 = 2112.
  auto px = [](const desktop::TrayImage& img, int x, int y) {
    const uint8_t* p = &img.rgba[(size_t(y) * img.width + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(disc, 16, 16), (std::array<int, 4>{35, 91, 67, 255}));
  EXPECT_EQ(px(disc, 30, 16), (std::array<int, 4>{35, 91, 67, 255}));  // distance 14
  // Distance 15 from the centre (16, 16) lies outside the disc and is fully transparent.
  EXPECT_EQ(px(disc, 31, 16), (std::array<int, 4>{0, 0, 0, 0}));
  EXPECT_EQ(px(disc, 0, 0), (std::array<int, 4>{0, 0, 0, 0}));

  auto badge = shell::services::badge_image(disc);
  EXPECT_EQ(px(badge, 26, 6), (std::array<int, 4>{231, 76, 60, 255}));    // centre, r = 5
  EXPECT_EQ(px(badge, 31, 6), (std::array<int, 4>{231, 76, 60, 255}));    // distance 5
  EXPECT_EQ(px(badge, 26, 0), (std::array<int, 4>{255, 255, 255, 255}));  // distance 6: the ring
  EXPECT_EQ(px(badge, 20, 6), (std::array<int, 4>{255, 255, 255, 255}));
  // Distance 7 from the badge centre (26, 6), one step past the white ring, so the pixel of the
  // disc shows unchanged.
  EXPECT_EQ(px(badge, 19, 6), px(disc, 19, 6));
  EXPECT_EQ(px(badge, 16, 16), px(disc, 16, 16));

  // A 7 × 7 image is too small for a badge and comes back as it was; 8 × 8 below is large enough.
  desktop::TrayImage tiny{std::vector<uint8_t>(7 * 7 * 4, 9), 7, 7};
  EXPECT_EQ(shell::services::badge_image(tiny).rgba, tiny.rgba);
  // One byte short: 10 × 10 × 4 = 400 are needed and 399 are there. Such an image is returned
  // unchanged, which avoids access past its end.
  desktop::TrayImage short_bytes{std::vector<uint8_t>(10 * 10 * 4 - 1, 9), 10, 10};
  EXPECT_EQ(shell::services::badge_image(short_bytes).rgba, short_bytes.rgba);
  // 8 × 8: m = 8, d = 3 + 1 -> max(4) = 4, r = 2, centre (5, 3).
  desktop::TrayImage eight{std::vector<uint8_t>(8 * 8 * 4, 0), 8, 8};
  auto small = shell::services::badge_image(eight);
  EXPECT_EQ(px(small, 5, 3), (std::array<int, 4>{231, 76, 60, 255}));
  // Distance 3 from the centre (5, 3) is r + 1, so it belongs to the ring.
  EXPECT_EQ(px(small, 5, 0), (std::array<int, 4>{255, 255, 255, 255}));

  // Zero and one have texts of their own, and other counts use `manyUnread`. There each {count} is
  // replaced, so "{count} / {count}" gives "7 / 7" for 7, and a text without the placeholder is
  // used as it stands.
  DesktopText t;
  EXPECT_EQ(shell::services::unread_label(t, 0), "No unread activity");
  EXPECT_EQ(shell::services::unread_label(t, 1), "1 unread notification");
  EXPECT_EQ(shell::services::unread_label(t, 2), "2 unread notifications");
  EXPECT_EQ(shell::services::unread_label(t, 1000), "1000 unread notifications");
  t.manyUnread = "{count} / {count}";
  EXPECT_EQ(shell::services::unread_label(t, 7), "7 / 7");
  t.manyUnread = "many";
  EXPECT_EQ(shell::services::unread_label(t, 7), "many");
  // The two escaped bytes are the UTF-8 form of U+00B7, the middle dot.
  EXPECT_EQ(DesktopText{}.runningTooltip, "Kestrova \xc2\xb7 Running");
}

// Follows one application from install through its commands and tray clicks. The steps build on
// each other, so moving one changes what the later ones find.
TEST(DesktopBehaviorTray, InitializeBuildsTheTrayAndTheCommandsDriveIt) {
  TestHome t;
  App app(t);
  app.write_prefs(R"({"closeToTray": false})");
  app.start();
  EXPECT_EQ(app.log.count("system tray initialized"), 1u);
  auto tray = app.backend->tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "kestrova-main-tray");
  EXPECT_EQ(tray->tooltip, "Kestrova \u00b7 Running");
  ASSERT_TRUE(tray->icon);
  EXPECT_EQ(tray->icon->rgba, shell::services::default_tray_image().rgba);
  std::vector<std::tuple<std::string, std::string, bool, bool>> items;
  for (const auto& i : tray->items) items.emplace_back(i.id, i.label, i.enabled, i.check);
  // The order is the order in the menu. Separators have an empty id and label, and the unread line
  // is disabled because it informs and does nothing when clicked.
  const std::vector<std::tuple<std::string, std::string, bool, bool>> want = {
      {"kestrova-tray-open", "Open Kestrova", true, false},
      {"kestrova-tray-unread", "No unread activity", false, false},
      {"", "", true, false},
      {"kestrova-tray-background", "Keep running when window closes", true, true},
      {"", "", true, false},
      {"kestrova-tray-quit", "Quit Kestrova", true, false},
  };
  EXPECT_EQ(items, want);
  EXPECT_FALSE(app.item("kestrova-tray-background")->checked);  // closeToTray false in the file
  EXPECT_EQ(app.file(), R"({"closeToTray": false})");           // nothing written at start-up

  auto b = app.call("get_desktop_behavior");
  ASSERT_TRUE(b.ok) << b.value;
  // The answer holds the full set of fields, with defaults for those that the file leaves out.
  EXPECT_EQ(b.value.dump(), R"({"closeToTray":false,"closeBehaviorConfirmed":false,"hardwareCheckCompletedVersion":0,)"
                            R"("hardwareProfile":null,"hardwareIdentity":null})");

  // Unread counts: menu label, tooltip, badge dot and application badge.
  ASSERT_TRUE(app.call("set_tray_unread_count", json{{"count", 2}}).ok);
  EXPECT_EQ(app.item("kestrova-tray-unread")->label, "2 unread notifications");
  EXPECT_EQ(app.backend->tray()->tooltip, "Kestrova \u00b7 2 unread notifications");
  EXPECT_EQ(app.backend->tray()->icon->rgba, shell::services::badge_image(app.state()->tray_image).rgba);
  EXPECT_EQ(app.backend->badge(), 2);
  ASSERT_TRUE(app.call("set_tray_unread_count", json{{"count", 1}}).ok);
  EXPECT_EQ(app.backend->tray()->tooltip, "Kestrova \u00b7 1 unread notification");
  // Zero takes everything back: the plain image returns, and the application badge is removed
  // rather than set to 0.
  ASSERT_TRUE(app.call("set_tray_unread_count", json{{"count", 0}}).ok);
  EXPECT_EQ(app.item("kestrova-tray-unread")->label, "No unread activity");
  EXPECT_EQ(app.backend->tray()->tooltip, "Kestrova \u00b7 Running");
  EXPECT_EQ(app.backend->tray()->icon->rgba, app.state()->tray_image.rgba);
  EXPECT_EQ(app.backend->badge(), std::nullopt);
  // The count is an unsigned 32-bit number, so -1 is refused while the arguments are read and the
  // tray keeps its state.
  auto rejected = app.call("set_tray_unread_count", json{{"count", -1}});
  EXPECT_FALSE(rejected.ok);
  EXPECT_EQ(rejected.value,
            "invalid args `count` for command `set_tray_unread_count`: invalid value: integer `-1`, expected u32");

  // A failing tray image: the label and tooltip are already set, the badge is not.
  app.backend->fail_tray_operation("icon", "tray icon is gone");
  auto failed = app.call("set_tray_unread_count", json{{"count", 5}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "tray icon is gone");
  EXPECT_EQ(app.item("kestrova-tray-unread")->label, "5 unread notifications");
  EXPECT_EQ(app.backend->badge(), std::nullopt);
  // Clears the forced failure so that it cannot affect later steps.
  app.backend->fail_tray_operation("icon", std::nullopt);

  // The close-to-tray setting: saved, ticked, logged.
  auto set = app.call("set_close_to_tray", json{{"enabled", true}});
  ASSERT_TRUE(set.ok) << set.value;
  EXPECT_EQ(set.value["closeToTray"], true);
  EXPECT_EQ(set.value["closeBehaviorConfirmed"], true);
  EXPECT_TRUE(app.item("kestrova-tray-background")->checked);
  EXPECT_EQ(app.log.count("close_to_tray=true"), 1u);
  EXPECT_EQ(shell::services::read_preferences(app.prefs()).closeBehaviorConfirmed, true);
  auto wrong = app.call("set_close_to_tray", json{{"enabled", "yes"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.value,
            "invalid args `enabled` for command `set_close_to_tray`: invalid type: string \"yes\", expected a boolean");

  // The tray's check item toggles it.
  app.backend->tray()->on_item("kestrova-tray-background");
  EXPECT_FALSE(app.item("kestrova-tray-background")->checked);
  EXPECT_FALSE(shell::services::read_preferences(app.prefs()).closeToTray);
  EXPECT_EQ(app.log.count("close_to_tray=false"), 1u);
}

// A tray that cannot be made fails `initialize` with the framework's text (the state keeps
// the preferences it read), and the program's set-up fails with it: no window opens.
TEST(DesktopBehaviorTray, ATrayThatCannotBeMadeFailsInitializeAndTheSetUp) {
  TestHome t;
  {
    App app(t);
    // Has to be set before install(), which makes the tray.
    app.backend->fail_tray_operation("create", "no tray host");
    auto done = shell::services::install(app.backend, app.behavior, app.data_dir);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "no tray host");
    // The path was stored before the tray step failed.
    EXPECT_EQ(app.state()->preferences_path, app.prefs());
    EXPECT_FALSE(app.backend->tray());
    EXPECT_EQ(app.log.count("system tray initialized"), 0u);
  }
  std::shared_ptr<ScriptedBackend> backend;
  bool ready = false;
  shell::startup::Options options;
  // Keeps a second reference to the backend, so that its windows can be examined after run() has
  // returned.
  options.make_backend = [&](std::shared_ptr<desktop::Services> services) {
    backend = std::make_shared<ScriptedBackend>(std::move(services));
    backend->fail_tray_operation("create", "no tray host");
    return backend;
  };
  options.on_ready = [&](const desktop::AppHandle&, const shell::startup::AppObjects&) { ready = true; };
  // Runs the complete start-up. The failed set-up turns into exit status 1, and on_ready is not
  // reached.
  EXPECT_EQ(shell::startup::run(common::files::AppPaths::from_environment(), std::nullopt, options), 1);
  EXPECT_FALSE(ready);
  ASSERT_TRUE(backend);
  EXPECT_TRUE(backend->window_labels().empty());
}

// The commands serve the state object they were built with, the one install filled, and each
// application its own; commands built without one answer that it is not there.
TEST(DesktopBehaviorTray, CommandsServeTheStateTheyWereBuiltWith) {
  TestHome t;
  App app(t);
  app.start(false);
  App other(t);
  other.start(false);
  ASSERT_NE(app.behavior, other.behavior);
  ASSERT_TRUE(app.call("set_close_to_tray", json{{"enabled", false}}).ok);
  // lock() gives a result that may be an error. The first dereference opens it, and the arrow
  // reaches the preferences. The guard is a temporary, so the lock is held just for this
  // expression.
  auto closes_to_tray = [](DesktopBehaviorState& s) { return (*s.current_behavior.lock())->closeToTray; };
  EXPECT_FALSE(closes_to_tray(*app.behavior));
  EXPECT_TRUE(closes_to_tray(*other.behavior));
  EXPECT_EQ(app.call("get_desktop_behavior").value["closeToTray"], false);
  EXPECT_EQ(other.call("get_desktop_behavior").value["closeToTray"], true);
  // The tray's items act on the same object.
  other.backend->tray()->on_item("kestrova-tray-background");
  EXPECT_FALSE(closes_to_tray(*other.behavior));

  // An application without a state object; start() is not called because there is nothing to
  // install.
  App bare(t, nullptr);
  for (const char* name : {"get_desktop_behavior", "set_close_to_tray", "set_tray_unread_count",
                           "set_native_desktop_language", "complete_hardware_check"}) {
    // One set of arguments serves the five commands. It has no `text`, yet
    // set_native_desktop_language still answers about the state, so the state is looked up before
    // that argument is read.
    auto missing = bare.call(name, json{{"enabled", true}, {"count", 1}, {"version", 1}});
    EXPECT_FALSE(missing.ok) << name;
    EXPECT_EQ(missing.value, "state not managed for field `state` on command `" + std::string(name) +
                                 "`. You must call `.manage()` before using this command");
  }
}

// The value in memory changes before the save is tried. After a failed save, memory and disk
// therefore differ until a later save succeeds, and the tick still shows the old value.
TEST(DesktopBehaviorTray, FailedSaveKeepsTheNewValuesInMemoryOnly) {
  TestHome t;
  App app(t);
  app.start();
  // A folder in place of the file makes every save fail.
  std::filesystem::create_directories(app.prefs());
  auto failed = app.call("set_close_to_tray", json{{"enabled", false}});
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(app.item("kestrova-tray-background")->checked);  // tick untouched
  auto b = app.call("get_desktop_behavior");
  EXPECT_EQ(b.value["closeToTray"], false);
  EXPECT_EQ(b.value["closeBehaviorConfirmed"], true);
  app.backend->tray()->on_item("kestrova-tray-background");
  // A tray click has no caller to answer, so its failed save goes to the log. The command above
  // returned its error instead and logged no such line, which is why the count is 1.
  EXPECT_EQ(app.log.count("failed to update close behavior: "), 1u) << app.log.text();
}

TEST(DesktopBehaviorTray, LanguageChangesTextsFromTheMainWindowOnly) {
  TestHome t;
  App app(t);
  app.start();
  // Set before the language changes: the new unread label can be right only if the state remembers
  // the count and builds the text again.
  ASSERT_TRUE(app.call("set_tray_unread_count", json{{"count", 3}}).ok);
  // Each text names its own key, so a label that takes the wrong field is noticed at once.
  json text = json::object();
  for (const char* key :
       {"open", "noUnread", "oneUnread", "manyUnread", "keepRunningWhenClosed", "quit", "runningTooltip", "closeTitle",
        "closeMessage", "keepRunning", "quitDuringImportTitle", "quitDuringImportMessage", "keepDownloading"})
    text[key] = std::string("de:") + key;
  // Replaces the generated text with one that has the placeholder, so that the count of 3 must
  // appear in it.
  text["manyUnread"] = "{count} ungelesen";
  text["extra"] = 1;  // other keys are ignored

  // From an editor window: success, and nothing changes.
  auto editor = app.call("set_native_desktop_language", json{{"text", text}}, "editor-1");
  ASSERT_TRUE(editor.ok) << editor.value;
  EXPECT_EQ(app.item("kestrova-tray-open")->label, "Open Kestrova");
  EXPECT_EQ(shell::services::desktop_text(*app.state()), DesktopText{});

  auto done = app.call("set_native_desktop_language", json{{"text", text}});
  ASSERT_TRUE(done.ok) << done.value;
  EXPECT_EQ(app.item("kestrova-tray-open")->label, "de:open");
  EXPECT_EQ(app.item("kestrova-tray-background")->label, "de:keepRunningWhenClosed");
  EXPECT_EQ(app.item("kestrova-tray-quit")->label, "de:quit");
  EXPECT_EQ(app.item("kestrova-tray-unread")->label, "3 ungelesen");
  EXPECT_EQ(app.backend->tray()->tooltip, "Kestrova \u00b7 3 ungelesen");
  // The question shown later uses the new texts.
  app.backend->hold_dialogs(ScriptedBackend::Dialogs::Held);
  app.backend->request_close("main");
  ASSERT_EQ(app.backend->dialogs().size(), 1u);
  EXPECT_EQ(app.backend->dialogs()[0].title, "de:closeTitle");
  EXPECT_EQ(app.backend->dialogs()[0].ok_label, "de:keepRunning");
  EXPECT_EQ(app.backend->dialogs()[0].cancel_label, "de:quit");

  // The texts are accepted as a complete set. One missing key, or below one value of the wrong
  // type, refuses the command and leaves the earlier texts in place.
  json missing = text;
  missing.erase("keepDownloading");
  auto rejected = app.call("set_native_desktop_language", json{{"text", missing}});
  EXPECT_FALSE(rejected.ok);
  EXPECT_EQ(rejected.value,
            "invalid args `text` for command `set_native_desktop_language`: missing field "
            "`keepDownloading`");
  json wrong = text;
  wrong["quit"] = 5;
  EXPECT_FALSE(app.call("set_native_desktop_language", json{{"text", wrong}}).ok);
  EXPECT_EQ(app.item("kestrova-tray-quit")->label, "de:quit");
}

// With no preferences file nothing has been confirmed yet, so the first close has to ask. The
// answer is saved and decides later closes.
TEST(DesktopBehaviorClose, FirstCloseAsksOnceAndKeepRunningHidesAndStoresBothFlags) {
  TestHome t;
  App app(t);
  app.start();
  // Held questions stay open until answer_dialog(), which makes it possible to close a second time
  // in between.
  app.backend->hold_dialogs(ScriptedBackend::Dialogs::Held);
  app.backend->request_close("main");
  app.backend->request_close("main");  // a second close while the question is open
  EXPECT_EQ(app.backend->dialogs().size(), 1u);
  EXPECT_EQ(app.backend->open_dialogs(), 1u);
  EXPECT_EQ(app.backend->is_window_visible("main"), true);  // both closes prevented
  const auto d = app.backend->dialogs()[0];
  EXPECT_EQ(d.title, "Keep Kestrova running in the background?");
  EXPECT_EQ(d.ok_label, "Keep running");
  EXPECT_EQ(d.cancel_label, "Quit Kestrova");
  // "Keep running" is the first button, "Quit Kestrova" the second.
  EXPECT_EQ(d.buttons(), (std::vector<std::string>{"Keep running", "Quit Kestrova"}));
  EXPECT_FALSE(std::filesystem::exists(app.prefs()));  // nothing written before the answer

  // True stands for the first button. The window is hidden, not destroyed, and the program keeps
  // running.
  ASSERT_TRUE(app.backend->answer_dialog(true));
  EXPECT_EQ(app.backend->is_window_visible("main"), false);
  EXPECT_FALSE(app.backend->exited());
  // Read from disk again, so this checks what was saved and not what is in memory.
  DesktopBehavior stored = shell::services::read_preferences(app.prefs());
  EXPECT_TRUE(stored.closeToTray);
  EXPECT_TRUE(stored.closeBehaviorConfirmed);
  EXPECT_EQ(app.log.count("main window hidden to system tray"), 1u);

  // Chosen: later closes hide without asking; the tray item brings the window back.
  app.backend->tray()->on_item("kestrova-tray-open");
  EXPECT_EQ(app.backend->is_window_visible("main"), true);
  app.backend->request_close("main");
  // dialogs() keeps the answered question in its list, so a size that stays at 1 means that
  // nothing new was asked.
  EXPECT_EQ(app.backend->dialogs().size(), 1u);
  EXPECT_EQ(app.backend->is_window_visible("main"), false);
  app.backend->tray()->on_double_click();
  EXPECT_EQ(app.backend->is_window_visible("main"), true);

  // Other windows close normally.
  desktop::WindowConfig editor;
  editor.label = "editor-1";
  ASSERT_TRUE(app.backend->create_window(editor));
  app.backend->request_close("editor-1");
  // No value means that the window is gone; a hidden window would give false.
  EXPECT_FALSE(app.backend->is_window_visible("editor-1").has_value());
  EXPECT_EQ(app.backend->dialogs().size(), 1u);
}

// Three applications, each with its own folder, share one log. The quit line is therefore counted
// in the first part, before the second application logs another.
TEST(DesktopBehaviorClose, QuitAnswerOrSavedQuitChoiceExits) {
  TestHome t;
  {
    App app(t);
    app.start();
    app.backend->hold_dialogs(ScriptedBackend::Dialogs::Held);
    app.backend->request_close("main");
    // False stands for the second button. Dismissing the question gives the same answer and is
    // saved as the choice to quit.
    ASSERT_TRUE(app.backend->answer_dialog(false));  // "Quit Kestrova" (or the dialog dismissed)
    EXPECT_TRUE(app.backend->exited());
    EXPECT_EQ(app.backend->exit_code(), 0);
    EXPECT_EQ(app.log.count("explicit application quit requested"), 1u);
    DesktopBehavior stored = shell::services::read_preferences(app.prefs());
    EXPECT_FALSE(stored.closeToTray);
    EXPECT_TRUE(stored.closeBehaviorConfirmed);
    // Once quitting, a close of the main window goes through without a question.
    app.backend->request_close("main");
    EXPECT_FALSE(app.backend->is_window_visible("main").has_value());
    EXPECT_EQ(app.backend->dialogs().size(), 1u);
  }
  {
    App app(t);
    app.write_prefs(R"({"closeToTray": false, "closeBehaviorConfirmed": true})");
    app.start();
    app.backend->hold_dialogs(ScriptedBackend::Dialogs::Held);
    app.backend->request_close("main");
    // The saved choice is to quit and it is confirmed, so the close exits without asking.
    EXPECT_TRUE(app.backend->dialogs().empty());
    EXPECT_TRUE(app.backend->exited());
  }
  {
    // A poisoned preferences lock: the close asks as if nothing was chosen.
    App app(t);
    app.write_prefs(R"({"closeToTray": false, "closeBehaviorConfirmed": true})");
    app.start();
    app.backend->hold_dialogs(ScriptedBackend::Dialogs::Held);
    {
      // The inner scope releases the guard before the calls below, which take the same lock. The
      // poison mark outlasts the guard.
      auto guard = app.state()->current_behavior.lock();
      guard->poison();
    }
    EXPECT_EQ(app.call("get_desktop_behavior").value, "poisoned lock: another task failed inside");
    EXPECT_EQ(app.call("set_close_to_tray", json{{"enabled", true}}).value,
              "poisoned lock: another task failed inside");
    app.backend->request_close("main");
    EXPECT_EQ(app.backend->dialogs().size(), 1u);
    // The stored choice would have ended the program. With the lock poisoned it cannot be read, so
    // the question comes instead of an exit.
    EXPECT_FALSE(app.backend->exited());
  }
}

// A quit from the tray asks while the import count is above zero. A second quit during the
// question adds no second one.
TEST(DesktopBehaviorQuit, ActiveImportsAskBeforeQuittingButUpdatesDoNot) {
  TestHome t;
  {
    App app(t);
    // The state reads this same counter through the pointer that App's constructor gave it.
    app.rt->imports.count = 2;
    app.start();
    app.backend->hold_dialogs(ScriptedBackend::Dialogs::Held);
    app.backend->tray()->on_item("kestrova-tray-quit");
    app.backend->tray()->on_item("kestrova-tray-quit");  // a second quit while it is open
    ASSERT_EQ(app.backend->dialogs().size(), 1u);
    const auto d = app.backend->dialogs()[0];
    EXPECT_EQ(d.title, "Quit while video import is running?");
    EXPECT_EQ(d.ok_label, "Quit Kestrova");
    EXPECT_EQ(d.cancel_label, "Keep downloading");
    EXPECT_EQ(d.buttons(), (std::vector<std::string>{"Quit Kestrova", "Keep downloading"}));
    // False is "Keep downloading": the quit is dropped and the window stays. The open question is
    // over as well, so a later quit can ask again.
    ASSERT_TRUE(app.backend->answer_dialog(false));
    EXPECT_FALSE(app.backend->exited());
    EXPECT_EQ(app.backend->is_window_visible("main"), true);
    EXPECT_EQ(app.log.count("active url import quit canceled"), 1u);
    // Asked again on the next quit; confirming exits.
    app.backend->tray()->on_item("kestrova-tray-quit");
    ASSERT_EQ(app.backend->dialogs().size(), 2u);
    // Lowered from 2 to 1 while the question is open. The log line below says count=1, so the
    // number is read after the answer and not when the question was made.
    app.rt->imports.count = 1;
    ASSERT_TRUE(app.backend->answer_dialog(true));
    EXPECT_TRUE(app.backend->exited());
    EXPECT_EQ(app.log.count("active url import quit confirmed count=1"), 1u) << app.log.text();
    EXPECT_EQ(app.log.count("explicit application quit requested"), 1u);
    EXPECT_TRUE(app.state()->quit_requested.load());
  }
  {
    App app(t);
    app.rt->imports.count = 1;  // an import still runs: quitting for an update asks nothing
    app.start();
    // A tail of its own, because the shared log already holds the quit line of the first
    // application.
    LogTail log;
    // Starts at -1, so that the expected 0 can come from nothing but the hook.
    int exit_hook = -1;
    app.services->on_exit_requested = [&](int code) { exit_hook = code; };
    auto done = app.call("quit_for_update");
    ASSERT_TRUE(done.ok) << done.value;
    EXPECT_EQ(done.value, nullptr);
    EXPECT_TRUE(app.backend->dialogs().empty());
    EXPECT_TRUE(app.backend->exited());
    EXPECT_EQ(exit_hook, 0);  // the shell's shut-down runs from here
    EXPECT_EQ(log.count("[update] required update helper ready; quitting application"), 1u) << log.text();
    EXPECT_EQ(log.count("explicit application quit requested"), 1u);
  }
}

// The hardware check and the close choice share one file, so storing the one must not lose the
// other.
TEST(DesktopBehaviorHardwareCheck, CommandStoresTheCheckInTheSameFile) {
  TestHome t;
  App app(t);
  app.write_prefs(R"({"closeToTray": false, "closeBehaviorConfirmed": true})");
  app.start();
  auto done = app.call("complete_hardware_check",
                       json{{"version", 2}, {"profile", json(profile_json())}, {"hardwareIdentity", kUpperId}});
  ASSERT_TRUE(done.ok) << done.value;
  EXPECT_EQ(done.value["hardwareCheckCompletedVersion"], 2);
  EXPECT_EQ(done.value["hardwareIdentity"], kUpperId);
  EXPECT_EQ(done.value["hardwareProfile"], profile_json());
  EXPECT_EQ(done.value["closeToTray"], false);
  DesktopBehavior stored = shell::services::read_preferences(app.prefs());
  EXPECT_EQ(stored.hardwareCheckCompletedVersion, 2u);
  EXPECT_EQ(stored.hardwareIdentity, kUpperId);
  EXPECT_TRUE(stored.hardwareProfile);
  // This came from the file that was there at the start and must survive the rewrite.
  EXPECT_TRUE(stored.closeBehaviorConfirmed);

  // Version 0 takes the check back: the profile sent along is not kept, and null is stored in its
  // place.
  auto cleared = app.call("complete_hardware_check", json{{"version", 0}, {"profile", json(profile_json())}});
  ASSERT_TRUE(cleared.ok) << cleared.value;
  EXPECT_EQ(cleared.value["hardwareProfile"], nullptr);
  EXPECT_EQ(shell::services::read_preferences(app.prefs()).hardwareCheckCompletedVersion, 0u);

  // An unknown tier is refused while the arguments are read. The message names the argument and
  // lists the accepted values.
  json bad_profile = profile_json();
  bad_profile["hardwareTier"] = "extreme";
  auto rejected = app.call("complete_hardware_check", json{{"version", 1}, {"profile", bad_profile}});
  EXPECT_FALSE(rejected.ok);
  EXPECT_EQ(rejected.value,
            "invalid args `profile` for command `complete_hardware_check`: unknown variant "
            "`extreme`, expected one of `low`, `medium`, `high`");
}

// The reader accepts a profile as an object with names or as an array of the values in field
// order, and has an error text for each kind of mismatch.
TEST(LocalLlmHardwareProfile, ReaderForms) {
  ordered_json object = profile_json();
  auto p = local_ai::runtime::read_hardware_profile(object);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->hardwareTier, local_ai::runtime::HardwareTier::Medium);
  EXPECT_EQ(local_ai::runtime::hardware_profile_json(*p), object);
  // `warning` may be left out, unlike `kvCacheType`, whose absence makes a profile invalid.
  ordered_json no_warning = object;
  no_warning.erase("warning");
  EXPECT_TRUE(local_ai::runtime::read_hardware_profile(no_warning));
  // Built from the object's values in the writer's order. An array has no names, so the position
  // alone decides which field a value belongs to.
  ordered_json array = ordered_json::array();
  for (const auto& [k, v] : object.items()) array.push_back(v);
  auto from_array = local_ai::runtime::read_hardware_profile(array);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(*from_array, *p);
  // Drops the last value, so 23 of 24 are left. In the array form the length has to match exactly.
  array.erase(array.size() - 1);
  EXPECT_EQ(local_ai::runtime::read_hardware_profile(array).error().message(),
            "invalid length 23, expected struct LocalLlmHardwareProfile with 24 elements");
  EXPECT_TRUE(local_ai::runtime::read_hardware_profile(array).error().is_invalid_input());
  EXPECT_EQ(local_ai::runtime::read_hardware_profile(ordered_json("x")).error().message(),
            "invalid type: string \"x\", expected struct LocalLlmHardwareProfile");
  // Variant names are compared with their case, so "UMA" is not "uma".
  ordered_json arch = object;
  arch["gpuMemoryArchitecture"] = "UMA";
  EXPECT_EQ(local_ai::runtime::read_hardware_profile(arch).error().message(),
            "unknown variant `UMA`, expected one of `unknown`, `discrete`, `uma`");
}

// The whole program on the headless backend: set-up installs the tray and the close handling,
// and quitting from the close question ends the event loop with status 0.
TEST(DesktopBehaviorStartup, SetUpInstallsTheTrayAndTheQuitAnswerEndsTheProgram) {
  testing_support::ScratchDataHome home;
  std::shared_ptr<ScriptedBackend> backend;
  std::shared_ptr<DesktopBehaviorState> state;
  std::promise<void> ready;
  auto ready_future = ready.get_future();
  int code = -1;
  // run() does not return before the program quits, so it needs a thread of its own while this one
  // acts as the user.
  std::thread program([&] {
    shell::startup::Options options;
    options.make_backend = [&](std::shared_ptr<desktop::Services> services) {
      backend = std::make_shared<ScriptedBackend>(std::move(services));
      // Set before the program starts, so that the first question already waits for the test.
      backend->hold_dialogs(ScriptedBackend::Dialogs::Held);
      return backend;
    };
    options.on_ready = [&](const desktop::AppHandle&, const shell::startup::AppObjects& objects) {
      // Stored before the promise is fulfilled. Waiting on the future then makes both `state` and
      // `backend` visible to the test thread.
      state = objects.desktop_behavior;
      ready.set_value();
    };
    code = shell::startup::run(common::files::AppPaths::from_environment(), std::nullopt, options);
  });
  ASSERT_EQ(ready_future.wait_for(testing_support::kHangBound), std::future_status::ready);
  ASSERT_TRUE(backend->tray());
  EXPECT_EQ(backend->tray()->id, "kestrova-main-tray");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->preferences_path, home.data_dir() / "desktop-behavior.json");
  ASSERT_EQ(backend->is_window_visible("main"), true);
  // The close request arrives on the event loop, as the desktop layer delivers it.
  backend->post([&] { backend->request_close("main"); });
  // A second close right behind the first must not bring up a second question.
  backend->post([&] { backend->request_close("main"); });
  // Waits for the event loop to reach the close requests, for at most about 20 s (2000 × 10 ms).
  for (int i = 0; i < 2000 && backend->open_dialogs() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(backend->dialogs().size(), 1u);
  EXPECT_EQ(backend->is_window_visible("main"), true);
  ASSERT_TRUE(backend->answer_dialog(false));
  // `code` is written by the program thread, so it may be read only after the join.
  program.join();
  EXPECT_EQ(code, 0);
  DesktopBehavior stored = shell::services::read_preferences(home.data_dir() / "desktop-behavior.json");
  EXPECT_FALSE(stored.closeToTray);
  EXPECT_TRUE(stored.closeBehaviorConfirmed);
}

}  // namespace
