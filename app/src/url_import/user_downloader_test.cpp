// The user's own downloader: Debian's real yt-dlp imports a loopback page through the
// video-site path (its generic extractor finds the page's <video>); a missing page, a stalled
// transfer and a missing yt-dlp end as the program says; stand-ins on the search path play the
// broken downloaders (too old, garbage, hanging, writing outside its folder); the choice in the
// settings comes from the program's own file dialog.
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "common/threads/async_runtime.hpp"
#include "common/crypto/sha256.hpp"
#include "runtime/write_sandbox.hpp"
#include "shell/commands/import_commands.hpp"
#include "shell/commands/ui_command_dispatcher.hpp"
#include "testing/command_calls.hpp"
#include "testing/import_fixture.hpp"
#include "testing/processes.hpp"
#include "testing/scripted_backend.hpp"
#include "url_import/tool_runtime.hpp"
#include "url_import/user_downloader.hpp"

namespace {
namespace fs = std::filesystem;
using testing_support::ImportFixture;

constexpr const char* kSystemYtDlp = "/usr/bin/yt-dlp";

class UserDownloader : public ::testing::Test {
 protected:
  void SetUp() override {
    video_ = testing_support::make_mp4(fixture_.scratch("media"), 3);
    url_import::ImportServices* s = fixture_.services.get();
    s->ensure_tool = [s](const url_import::ToolUpdateRequest& request, bool required) {
      return url_import::ensure_downloader(*s, request, required);
    };
    // The loopback site stands for a video site; the real downloader reaches it over plain http.
    s->TEST_video_site = [this](std::string_view url) { return url.starts_with(site_.url("/")); };
    s->tool_search_path = "/usr/bin";
    site_.on("/watch", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!DOCTYPE html><html><head><title>Match highlights</title></head><body>"
                      "<video controls width=\"160\"><source src=\"/media/clip.mp4\" type=\"video/mp4\"></video>"
                      "</body></html>",
                      "text/html");
    });
    site_.on("/media/clip.mp4", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(video_, "video/mp4");
    });
    tools_ = fixture_.scratch("tools");
    fs::create_directories(tools_);
  }

  // A stand-in `yt-dlp` on the search path; `download` runs with $out set to its -o value.
  void stand_in(const std::string& version_answer, const std::string& download) {
    testing_support::write_script(
        tools_ / "yt-dlp",
        "case \" $* \" in *' --version '*) " + version_answer + ";; esac\n"
        "case \" $* \" in *' --skip-download '*) echo NA; exit 0;; esac\n"
        "out=''; prev=''; for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n" + download);
    fixture_.services->tool_search_path = tools_.string();
  }

  static bool system_yt_dlp() { return fs::exists(kSystemYtDlp); }

  // Lets a stalled answer of the site end; set before the servers go, whatever the test did.
  ~UserDownloader() override { released_ = true; }

  std::atomic<bool> released_{false};
  ImportFixture fixture_;
  testing_support::ServiceStandIn site_;
  std::string video_;
  fs::path tools_;
};

#define REQUIRE_SYSTEM_YT_DLP()                                                                   \
  if (!system_yt_dlp()) GTEST_SKIP() << "Debian's yt-dlp is not installed at " << kSystemYtDlp \
                                     << " (scripts/setup installs it)"

TEST_F(UserDownloader, DebiansYtDlpImportsAPageWithAVideoThroughTheVideoSitePath) {
  REQUIRE_SYSTEM_YT_DLP();
  auto tool = url_import::ensure_downloader(*fixture_.services, {"", std::nullopt, std::nullopt}, true);
  ASSERT_TRUE(tool) << tool.error().message;
  EXPECT_EQ(tool->origin, "path");
  EXPECT_EQ(tool->deno, std::nullopt);

  auto end = fixture_.timed_import(site_.url("/watch"), "a loopback page through Debian's yt-dlp");
  ASSERT_EQ(end["status"], "downloaded") << end.dump();
  const fs::path output = end["outputPath"].get<std::string>();
  EXPECT_EQ(fixture_.read_file(output), video_);
  EXPECT_EQ(fixture_.left_in_source(end), std::vector<std::string>{output.filename().string()});
  EXPECT_FALSE(fixture_.import_events("validating").empty());
  // The page and then the video were fetched by the real downloader.
  size_t video_requests = 0;
  for (const auto& r : site_.requests()) video_requests += r.path == "/media/clip.mp4";
  EXPECT_GE(video_requests, 1u);
}

// A `yt-dlp` early on the search path that does not answer like one (a script that prints
// nothing) is passed over for the next one, Debian's, which imports the page; alone on the path
// it is refused in the program's words.
TEST_F(UserDownloader, ABrokenYtDlpEarlyOnThePathDoesNotHideDebians) {
  REQUIRE_SYSTEM_YT_DLP();
  stand_in("exit 0", "");
  fixture_.services->tool_search_path = tools_.string() + ":/usr/bin";
  auto tool = url_import::ensure_downloader(*fixture_.services, {"", std::nullopt, std::nullopt}, true);
  ASSERT_TRUE(tool) << tool.error().message;
  EXPECT_EQ(tool->yt_dlp, fs::path(kSystemYtDlp));
  EXPECT_EQ(tool->origin, "path");
  auto end = fixture_.timed_import(site_.url("/watch"), "a page past a broken yt-dlp on the path");
  ASSERT_EQ(end["status"], "downloaded") << end.dump();
  EXPECT_EQ(fixture_.read_file(end["outputPath"].get<std::string>()), video_);

  fixture_.services->tool_search_path = tools_.string();
  auto alone = url_import::ensure_downloader(*fixture_.services, {"", std::nullopt, std::nullopt}, true);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().message, "The program " + (tools_ / "yt-dlp").string() +
                                       " does not answer like yt-dlp (its --version printed \"\"). " +
                                       url_import::kInstallDownloader);
}

TEST_F(UserDownloader, AMissingPageAStalledTransferAndNoDownloaderEndAsTheProgramSays) {
  REQUIRE_SYSTEM_YT_DLP();
  auto missing = fixture_.timed_import(site_.url("/gone"), "a 404 page through Debian's yt-dlp");
  EXPECT_EQ(missing["errorCode"], "yt_dlp_video_unavailable");
  EXPECT_EQ(missing["message"], "This video is unavailable or has been removed.");
  EXPECT_TRUE(fixture_.left_in_source(missing).empty()) << fixture_.left_in_source(missing).front();

  // The video's server sends a first piece and then nothing: the download is cut at its bound.
  fixture_.services->tuning.tool_stall_timeout = std::chrono::seconds(3);
  site_.on("/stall", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body><video src=\"/media/stalled.mp4\"></video></body></html>", "text/html");
  });
  site_.on("/media/stalled.mp4", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(video_.size(), "video/mp4", [this](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) return sink.write(video_.data(), 4096);
      while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return false;
    });
  });
  auto stalled = fixture_.timed_import(site_.url("/stall"), "a stalled transfer (3 s stall bound)");
  EXPECT_EQ(stalled["errorCode"], "yt_dlp_extract_failed");
  EXPECT_EQ(stalled["message"],
            "The video download stopped making progress and was stopped. Try importing it again later.");
  EXPECT_TRUE(fixture_.left_in_source(stalled).empty()) << fixture_.left_in_source(stalled).front();

  fixture_.services->tool_search_path = tools_.string();  // a folder without yt-dlp
  auto none = fixture_.timed_import(site_.url("/watch"), "no yt-dlp");
  EXPECT_EQ(none["errorCode"], "yt_dlp_missing");
  EXPECT_EQ(none["message"], std::string("Kestrova could not find the video downloader yt-dlp. ") +
                                 url_import::kInstallDownloader);
  EXPECT_EQ(none["message"].get<std::string>().find("built-in"), std::string::npos);
  EXPECT_TRUE(fixture_.left_in_source(none).empty()) << fixture_.left_in_source(none).front();
}

// Debian's yt-dlp held to the download's bounds: a server that trickles a few bytes at a time
// (the tool prints a progress line for each) is cut at the stall bound, a video larger than
// the cap is refused whether the server declares its size or not, and a live stream is refused
// before anything is downloaded. Each leaves nothing in the project's source folder.
TEST_F(UserDownloader, DebiansYtDlpIsHeldToTheBoundsWhateverItPrints) {
  REQUIRE_SYSTEM_YT_DLP();
  url_import::ImportTuning& tuning = fixture_.services->tuning;
  tuning.tool_stall_timeout = std::chrono::seconds(3);
  const auto page = [this](const std::string& path, const std::string& media) {
    site_.on(path, [media](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body><video src=\"" + media + "\"></video></body></html>", "text/html");
    });
  };

  // 16 bytes every 50 ms of a declared 50 MB: progress lines all the time, no progress.
  page("/trickle", "/media/trickle.mp4");
  site_.on("/media/trickle.mp4", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(50'000'000, "video/mp4", [this](size_t offset, size_t, httplib::DataSink& sink) {
      if (released_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return sink.write(video_.data() + offset % 1024, 16);
    });
  });
  const auto start = std::chrono::steady_clock::now();
  auto trickled = fixture_.timed_import(site_.url("/trickle"), "a trickling transfer (3 s stall bound)");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(trickled["errorCode"], "yt_dlp_extract_failed");
  EXPECT_EQ(trickled["message"], url_import::kDownloadStalled);
  // Cut at its bound, not at the end of the tool's retries (the trickle never ends).
  EXPECT_LT(took, std::chrono::seconds(120));
  EXPECT_FALSE(fixture_.import_events("downloading").empty());
  EXPECT_TRUE(fixture_.left_in_source(trickled).empty()) << fixture_.left_in_source(trickled).front();

  // Larger than the cap: a declared size is refused by the tool itself, an undeclared one when
  // the folder outgrows the cap. These run with the usual stall bound: on a busy machine the
  // tool alone can take longer than 3 s to start.
  tuning.tool_stall_timeout = url_import::ImportTuning{}.tool_stall_timeout;
  tuning.max_video_bytes = video_.size() / 2;
  auto declared = fixture_.timed_import(site_.url("/watch"), "a declared size over the cap");
  EXPECT_EQ(declared["errorCode"], "download_too_large");
  EXPECT_EQ(declared["message"], "This video is larger than the supported import limit.");
  EXPECT_TRUE(fixture_.left_in_source(declared).empty()) << fixture_.left_in_source(declared).front();
  page("/unsized", "/media/unsized.mp4");
  site_.on("/media/unsized.mp4", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("video/mp4", [this](size_t offset, httplib::DataSink& sink) {
      if (released_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return sink.write(video_.data() + offset % (video_.size() - 4096), 4096);  // without an end
    });
  });
  auto unsized = fixture_.timed_import(site_.url("/unsized"), "an undeclared size over the cap");
  EXPECT_EQ(unsized["errorCode"], "download_too_large");
  EXPECT_TRUE(fixture_.left_in_source(unsized).empty()) << fixture_.left_in_source(unsized).front();
  tuning.max_video_bytes = url_import::ImportTuning{}.max_video_bytes;

  // A live stream: the real tool, told by its own metadata option that the page is on air.
  testing_support::write_script(
      tools_ / "yt-dlp",
      std::string("exec ") + kSystemYtDlp + " --parse-metadata 'live is_live:live (?P<live_status>.+)' \"$@\"\n");
  fixture_.services->tool_search_path = tools_.string();
  const size_t media_before = site_.requests().size();
  auto live = fixture_.timed_import(site_.url("/watch"), "a live stream");
  EXPECT_EQ(live["errorCode"], url_import::kLiveStream);
  EXPECT_EQ(live["message"], url_import::kLiveStreamRefused);
  EXPECT_TRUE(fixture_.left_in_source(live).empty()) << fixture_.left_in_source(live).front();
  const auto requests = site_.requests();
  for (size_t i = media_before; i < requests.size(); ++i)
    EXPECT_NE(requests[i].path, "/media/clip.mp4") << "the live video was downloaded";
}

TEST_F(UserDownloader, BrokenDownloadersAreRefusedInTheProgramsWords) {
  fixture_.services->tuning.tool_answer_within = std::chrono::seconds(1);
  fixture_.services->tuning.tool_stall_timeout = std::chrono::seconds(2);
  const std::string good_version = "echo 2023.03.04; exit 0";
  struct Case {
    const char* name;
    std::string version_answer;
    std::string download;
    const char* code;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"too old", "echo 2021.12.01; exit 0", "", "yt_dlp_missing", "is yt-dlp 2021.12.01, which is too old"},
      {"garbage", "printf '\\001\\002 \\033[31mnot a version\\n'; exit 0", "", "yt_dlp_missing",
       "does not answer like yt-dlp"},
      {"no answer", "exit 3", "", "yt_dlp_missing", "ended --version with status 3"},
      {"hangs on --version", "exec sleep 600", "", "yt_dlp_missing", "did not answer --version within 1 s"},
      {"hangs while downloading", good_version, "echo '[download]   0.0% of 1MiB'\nexec sleep 600\n",
       "yt_dlp_extract_failed", "stopped making progress"},
      {"a link instead of a video", good_version, "ln -s '" + fixture_.scratch("media/fixture.mp4").string() + "' \"$out\"\n",
       "yt_dlp_extract_failed", "Kestrova could not download this video."},
  };
  const std::string video_digest = common::crypto::sha256_hex(video_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in(c.version_answer, c.download);
    auto end = fixture_.timed_import(site_.url("/watch"), c.name);
    EXPECT_EQ(end["status"], "failed");
    EXPECT_EQ(end["errorCode"], c.code);
    EXPECT_NE(end["message"].get<std::string>().find(c.message_part), std::string::npos) << end["message"];
    EXPECT_TRUE(fixture_.left_in_source(end).empty()) << fixture_.left_in_source(end).front();
  }
  // Nothing the stand-ins pointed at changed.
  EXPECT_EQ(common::crypto::sha256_hex(fixture_.read_file(fixture_.scratch("media/fixture.mp4"))), video_digest);
}

TEST_F(UserDownloader, ADownloaderWritesOnlyInItsOwnFolder) {
  if (!runtime::Ruleset::make({})) GTEST_SKIP() << "this kernel offers no Landlock: the write sandbox is off";
  const fs::path outside = fixture_.scratch("outside");
  fs::create_directories(outside);
  stand_in("echo 2023.03.04; exit 0",
           "echo stray > \"$(dirname \"$out\")/../escaped.txt\" 2>/dev/null\n"
           "echo stray > '" + (outside / "escaped.txt").string() + "' 2>/dev/null\n"
           "echo stray > leftover-in-working-folder.txt\n"
           "cp '" + fixture_.scratch("media/fixture.mp4").string() + "' \"$out\"\n");
  auto end = fixture_.timed_import(site_.url("/watch"), "a downloader that writes outside its folder");
  ASSERT_EQ(end["status"], "downloaded") << end.dump();
  EXPECT_FALSE(fs::exists(outside / "escaped.txt"));
  // Only the video reached the project's folder; what the tool left in its own folder is gone.
  const fs::path output = end["outputPath"].get<std::string>();
  EXPECT_EQ(fixture_.left_in_source(end), std::vector<std::string>{output.filename().string()});
  EXPECT_EQ(fixture_.read_file(output), video_);
}

TEST_F(UserDownloader, TheSettingsChoiceComesFromTheDialogAndIsCheckedBeforeEveryUse) {
  stand_in("echo 2023.03.04; exit 0", "cp '" + fixture_.scratch("media/fixture.mp4").string() + "' \"$out\"\n");
  const fs::path chosen = tools_ / "yt-dlp";
  fixture_.services->tool_search_path = "";  // only the choice can be used

  // The page names no path: the program asks the person with its own dialog.
  auto services = std::make_shared<desktop::Services>();
  auto backend = std::make_shared<testing_support::ScriptedBackend>(services);
  std::thread loop([backend] { backend->run(nullptr); });
  shell::commands::Dispatcher dispatcher{std::make_shared<common::threads::Executor>()};
  shell::commands::register_import_commands(dispatcher, fixture_.services, nullptr);
  backend->set_file_dialog_answer({});
  auto cancelled = testing_support::call_command(dispatcher, backend, "choose_video_downloader",
                                                 {{"path", "/bin/sh"}});  // an argument is ignored
  EXPECT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_null());
  backend->set_file_dialog_answer({chosen});
  auto answer = testing_support::call_command(dispatcher, backend, "choose_video_downloader");
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["chosen"]["path"], chosen.string());
  EXPECT_EQ(answer.value["inUse"]["origin"], "settings");
  EXPECT_EQ(answer.value["inUse"]["version"], "2023.03.04");
  EXPECT_EQ(fixture_.timed_import(site_.url("/watch"), "the chosen downloader")["status"], "downloaded");

  // A file that changed after it was chosen is refused by name until it is chosen again.
  stand_in("echo 2023.03.05; exit 0", "exit 1\n");
  fixture_.services->tool_search_path = "";
  auto changed = fixture_.import(site_.url("/watch"));
  EXPECT_EQ(changed["errorCode"], "yt_dlp_missing");
  EXPECT_EQ(changed["message"], "The video downloader " + chosen.string() +
                                    " changed since it was chosen; choose it again in Settings.");
  // A too old one is refused and the earlier choice stays.
  stand_in("echo 2020.01.01; exit 0", "exit 1\n");
  backend->set_file_dialog_answer({chosen});
  auto refused = testing_support::call_command(dispatcher, backend, "choose_video_downloader");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.value.dump().find("too old"), std::string::npos) << refused.value.dump();
  auto status = testing_support::call_command(dispatcher, backend, "get_video_downloader");
  EXPECT_EQ(status.value["chosen"]["version"], "2023.03.04");
  // Forgotten, the search path is used again.
  fixture_.services->tool_search_path = tools_.string();
  auto forgotten = testing_support::call_command(dispatcher, backend, "forget_video_downloader");
  EXPECT_TRUE(forgotten.value["chosen"].is_null());
  EXPECT_NE(forgotten.value["message"].get<std::string>().find("too old"), std::string::npos);
  backend->exit(0);
  loop.join();
}

TEST(UserDownloaderVersion, OnlyADateVersionOnTheFirstLineIsAVersion) {
  struct Case {
    const char* output;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"2023.03.04\n", "2023.03.04"},
      {"  2025.10.22.232815 \r\nextra\n", "2025.10.22.232815"},
      {"2023.3.4\n", std::nullopt},
      {"2023.03.04.1.2\n", std::nullopt},
      {"yt-dlp 2023.03.04\n", std::nullopt},
      {"\n2023.03.04\n", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999.01.01", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_import::read_yt_dlp_version(c.output), c.version) << c.output;
  EXPECT_LT(url_import::compare_versions("2022.06.21", url_import::kOldestYtDlp), 0);
  EXPECT_EQ(url_import::compare_versions("2022.06.22", url_import::kOldestYtDlp), 0);
  EXPECT_GT(url_import::compare_versions("2022.06.22.1", url_import::kOldestYtDlp), 0);
}

}  // namespace
