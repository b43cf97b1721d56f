// The downloader tool's output read into progress and failures, and a whole download through a
// stand-in tool of ours that speaks the tool's command line and output.
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/import_fixture.hpp"
#include "url_import/tool_output.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = url_import::ToolProgress::Clock;

// Expected progress is 0.14 plus 0.7 times the fraction done: 37% gives 0.399 and 37.5% gives
// 0.4025, a step of 0.0035 that is too small to report, while 42.3% gives 0.4361 and is reported.
TEST(ToolOutput, ProgressLinesBecomeThinnedProgressEvents) {
  const auto t0 = Clock::now();
  struct Case {
    const char* line;
    // Counted from t0, not from the previous row, so the rows marked 3 all arrive at the same
    // moment.
    int after_seconds;
    // Empty means that the line must produce no report; the message is then null and never
    // compared.
    std::optional<double> progress;
    const char* message;
  };
  // Fed in order to one download.
  const std::vector<Case> cases = {
      {"[download]  37.0% of 10.00MiB at 1.00MiB/s", 0, 0.14 + 0.7 * 0.37, "Downloading video... 37%"},
      {"[download]  37.5% of 10.00MiB", 0, std::nullopt, nullptr},  // a step below 0.01
      {"[download]  42.3% of 10.00MiB", 0, 0.14 + 0.7 * 0.423, "Downloading video... 42%"},
      {"[download]  42.4%", 3, 0.14 + 0.7 * 0.424, "Downloading video... 42%"},  // a quiet period
      {"[download] Destination: x.mp4", 3, std::nullopt, nullptr},
      {"[download] abc%", 3, std::nullopt, nullptr},
      {"  [download] 100% of 10.00MiB", 3, 0.84, "Downloading video... 100%"},
      {"[download] 250%", 3, 0.84, "Downloading video... 100%"},
      {"[Merger] Merging formats into \"x.mp4\"", 3, 0.84, "Finalizing video..."},
      {"  [Merger] indented", 3, std::nullopt, nullptr},
      {"[FixupM3u8] Fixing", 3, 0.84, "Finalizing video..."},
  };
  // One instance takes all the rows, so a result depends on the rows before it. Moving or
  // inserting a row can change what later ones should expect.
  url_import::ToolProgress progress(t0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto report = progress.line(c.line, t0 + std::chrono::seconds(c.after_seconds));
    // Stops the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(report.has_value(), c.progress.has_value());
    if (!report) continue;
    EXPECT_NEAR(report->progress, *c.progress, 1e-9);
    EXPECT_EQ(report->message, c.message);
  }
  // A negative value counts as 0 and waits for the quiet period.
  url_import::ToolProgress fresh(t0);
  // The same line gives nothing one second after the start and a report at two, which places the
  // quiet period between those two values.
  EXPECT_FALSE(fresh.line("[download] -5%", t0 + std::chrono::seconds(1)));
  EXPECT_EQ(fresh.line("[download] -5%", t0 + std::chrono::seconds(2))->message, "Downloading video... 0%");
}

// The rows are independent of each other. Rule order is pinned by "video unavailable; use
// --cookies", which fits two kinds and must come out as a login failure; the upper-case PRIVATE
// row shows that case does not matter.
TEST(ToolOutput, ErrorTextsAreClassifiedByTheFirstRuleThatMatches) {
  struct Case {
    const char* text;
    const char* code;
    const char* message = nullptr;  // checked when given
  };
  const std::vector<Case> cases = {
      {"ERROR: This video is PRIVATE", "yt_dlp_login_required"},
      {"not available in your country", "yt_dlp_geo_blocked"},
      {"ERROR: HTTP Error 404: gone", "yt_dlp_video_unavailable"},
      {"video unavailable; use --cookies", "yt_dlp_login_required"},
      {"", "yt_dlp_extract_failed"},
      {"something else broke", "yt_dlp_extract_failed", "Kestrova could not download this video."},
      // No network, or the site turning the downloader away, said as such.
      {"ERROR: [generic] Unable to download webpage: <urlopen error [Errno -2] Name or service not known>",
       "yt_dlp_extract_failed",
       "Kestrova could not reach the video site. Check that this computer is connected to the internet, then try "
       "again."},
      {"ERROR: [youtube] abc: Unable to download API page: <urlopen error [Errno -3] Temporary failure in name "
       "resolution>",
       "yt_dlp_extract_failed",
       "Kestrova could not reach the video site. Check that this computer is connected to the internet, then try "
       "again."},
      {"ERROR: [youtube] x: HTTP Error 403: Forbidden", "yt_dlp_extract_failed",
       "The video site refused the download. Try again later."},
      {"ERROR: HTTP Error 429: Too Many Requests", "yt_dlp_extract_failed",
       "The video site refused the download. Try again later."},
  };
  for (const auto& c : cases) {
    const auto failure = url_import::classify_tool_failure(c.text);
    EXPECT_EQ(failure.code, c.code) << c.text;
    if (c.message) EXPECT_EQ(failure.message, c.message) << c.text;
  }
}

// The live state has to be a line of its own, so a title that contains is_live does not count.
// CRLF endings are accepted, and post_live counts as live while was_live does not.
TEST(ToolOutput, TheProbeTellsALiveStreamAndTheToolASizeRefusal) {
  struct Case {
    const char* output;
    bool live;
  } cases[] = {
      {"125.5\nis_live\n", true},
      {"NA\nis_upcoming\n", true},
      {"3600\r\npost_live\r\n", true},
      {"3600\nwas_live\n", false},
      {"3600\nnot_live\n", false},
      {"NA\nNA\n", false},
      {"a title with is_live in it\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(url_import::probe_says_live(c.output), c.live) << c.output;
  EXPECT_TRUE(url_import::is_size_refusal(
      "\r[download] File is larger than max-filesize (48001 bytes > 24000 bytes). Aborting."));
  EXPECT_FALSE(url_import::is_size_refusal("[download]  42.0% of 48.00KiB"));
}

// A blank line before the number is skipped, while NA, zero and negative values give no duration.
// The ffmpeg time is 1 * 3600 + 2 * 60 + 3.5 = 3723.5 seconds.
TEST(ToolOutput, DurationsAreReadFromTheProbeAndFromFfmpeg) {
  EXPECT_EQ(url_import::probe_duration("\n125.5\n"), 125.5);
  EXPECT_EQ(url_import::probe_duration("NA\n0\n-3\n"), std::nullopt);
  EXPECT_EQ(url_import::ffmpeg_reported_duration("  Duration: 01:02:03.50, start: 0"), 3723.5);
  EXPECT_EQ(url_import::ffmpeg_reported_duration("Duration: N/A, bitrate"), std::nullopt);
}

// The stand-in downloader: answers the duration probe, writes progress lines and the video.
class ToolImport : public ::testing::Test {
 protected:
  // make_mp4 is given the folder, not the file path. The deno script prints the same version line
  // whatever its arguments are.
  void SetUp() override {
    video_ = fixture_.scratch("media/fixture.mp4");
    testing_support::make_mp4(video_.parent_path());
    tool_ = fixture_.scratch("yt-dlp");
    deno_ = fixture_.scratch("deno");
    testing_support::write_script(deno_, "echo 'deno 2.9.6 (stable)'\n");
    args_log_ = fixture_.tool_log("yt-dlp.args");
  }
  // Writes the script in three steps: append the arguments to the log, answer a --skip-download
  // call with a duration of 2 and exit, then put the value after -o into $out. The download text
  // runs last and can use $out. Calling this again replaces the script.
  void tool_body(const std::string& download) {
    testing_support::write_script(
        tool_, "echo \"$@\" >> '" + args_log_.string() + "'\n"
               "case \" $* \" in *' --skip-download '*) echo 2; exit 0;; esac\n"
               "out=''; prev=''; for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n" + download);
    // Replaces the real tool lookup, so no update check or package download takes place. The
    // lambda captures this and reads the paths when it is called.
    fixture_.services->ensure_tool = [this](const url_import::ToolUpdateRequest&, bool) {
      return std::expected<url_import::OnlineVideoRuntime, url_import::UrlImportError>(
          url_import::OnlineVideoRuntime{tool_, deno_, "2026.01.01", false});
    };
  }

  testing_support::ImportFixture fixture_;
  fs::path video_, tool_, deno_, args_log_;
};

TEST_F(ToolImport, AVideoSiteDownloadReportsTheToolsProgressAndValidates) {
  tool_body("echo '[download]  10.0% of 1MiB'\necho '[download]  42.3% of 1MiB'\necho '[download] 100% of 1MiB'\n"
            "echo '[Merger] Merging formats'\ncp '" + video_.string() + "' \"$out\"\n");
  // The expected file name joins the site and the video id in lower case: AbC_12 becomes
  // youtube-abc_12.mp4.
  auto end = fixture_.import("https://www.youtube.com/watch?v=AbC_12");
  ASSERT_EQ(end["status"], "downloaded") << end.dump();
  EXPECT_EQ(fs::path(end["outputPath"].get<std::string>()).filename(), "youtube-abc_12.mp4");
  std::vector<std::string> messages;
  for (const auto& e : fixture_.import_events("downloading")) messages.push_back(e["message"]);
  // Looks only for the 42% message among the events, so other progress messages may come and go
  // without breaking the test.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Downloading video... 42%"), messages.end());
  EXPECT_EQ(fixture_.import_events("converting").size(), 1u);
  // The script appends on each call, so this text holds the arguments of the duration probe as
  // well as those of the download.
  const std::string args = testing_support::slurp(args_log_);
  EXPECT_NE(args.find("--js-runtimes deno:" + deno_.string()), std::string::npos);
  EXPECT_NE(args.find("--merge-output-format mp4"), std::string::npos);
}

// The error text goes to stderr with a non-zero exit. The user sees a fixed message for that kind
// of failure, not the tool's own words.
TEST_F(ToolImport, AToolFailureIsReportedByItsKind) {
  tool_body("echo 'ERROR: [youtube] x: Video unavailable. This video has been removed' >&2\nexit 1\n");
  auto end = fixture_.import("https://youtu.be/xyz");
  EXPECT_EQ(end["errorCode"], "yt_dlp_video_unavailable");
  EXPECT_EQ(end["message"], "This video is unavailable or has been removed.");
  // A successful exit without a file is no download either.
  tool_body("exit 0\n");
  // The duration probe still succeeds here, because tool_body answers it before the download text
  // runs.
  EXPECT_EQ(fixture_.import("https://www.twitch.tv/videos/123")["errorCode"], "yt_dlp_extract_failed");
}

}  // namespace
