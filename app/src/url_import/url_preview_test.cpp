// The preview of a link: direct links answered as they are, HLS playlists proxied by the real
// playback server (fetched from a loopback HTTPS server), video pages resolved by a stand-in
// downloader tool that answers the real tool's command line; the size read from both.
#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "common/log/logger.hpp"
#include "shell/commands/import_commands.hpp"
#include "shell/playback/playback_server.hpp"
#include "testing/import_fixture.hpp"
#include "testing/processes.hpp"
#include "url_import/url_preview.hpp"

namespace {
namespace fs = std::filesystem;
using url_import::UrlPreviewRequest;
using url_import::UrlSourceResolution;

constexpr const char* kMaster =
    "#EXTM3U\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\n"
    "low/index.m3u8\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=5000000,CODECS=\"avc1.640028,mp4a.40.2\",RESOLUTION=1920x1080\n"
    "high/index.m3u8\n";
constexpr const char* kMedia = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nseg0.ts\n#EXT-X-ENDLIST\n";

std::string resolution_text(const std::optional<UrlSourceResolution>& r) {
  return r ? std::to_string(r->width) + "x" + std::to_string(r->height) : "none";
}

TEST(PreviewResolution, IsReadFromTheToolsOutputAndThePlaylistsChosenVariant) {
  struct Case {
    const char* output;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{{"1920 1080\n", "1920x1080"},
                                         {"NA NA\n1280 720\r\n", "1280x720"},
                                         {"0 720\n", "none"},
                                         {"+640 +360 extra\n", "640x360"},
                                         {"4294967296 10\n", "none"},
                                         {"4294967295 1", "4294967295x1"},
                                         {"1920\n1080\n", "none"},
                                         {"", "none"}}) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(resolution_text(url_import::resolution_from_tool_output(c.output)), c.expected);
  }

  const std::string base = "https://cdn.example.com/live/master.m3u8";
  struct PlaylistCase {
    std::string text;
    std::string base;
    const char* expected;
  };
  for (const PlaylistCase& c :
       std::vector<PlaylistCase>{{kMaster, base, "1920x1080"},
                                 {kMedia, base, "none"},
                                 {kMaster, "not a url", "none"},
                                 // The best variant says nothing usable about its size: none, not another variant's.
                                 {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=640x360\na.m3u8\n"
                                  "#EXT-X-STREAM-INF:BANDWIDTH=9,RESOLUTION=0x1080\nb.m3u8\n",
                                  base, "none"},
                                 {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=9, RESOLUTION=1280x720 \r\n\r\n"
                                  "https://other.example.com/b.m3u8\r\n",
                                  base, "1280x720"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(resolution_text(url_import::resolution_from_playlist(c.text, c.base)), c.expected);
  }
}

class UrlPreview : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = shell::playback::PlaybackServer::start();
    ASSERT_TRUE(server) << server.error();
    playback_ = *server;
    proxy_ = shell::commands::playback_proxy(playback_);
  }
  void TearDown() override { playback_->stop(); }

  std::expected<url_import::UrlPreview, url_import::UrlImportError> preview(const std::string& url) {
    return url_import::resolve_url_preview_blocking(*fixture_.services,
                                                    UrlPreviewRequest{url, fixture_.host.url(), {}, {}}, proxy_);
  }

  // GET of a loopback playback address (as the page's player does).
  std::pair<int, std::string> play(const std::string& address) {
    const std::string prefix = "http://" + playback_->addr();
    EXPECT_EQ(address.rfind(prefix, 0), 0u) << address;
    httplib::Client client("127.0.0.1", playback_->port());
    auto res = client.Get(address.substr(prefix.size()));
    if (!res) return {0, ""};
    return {res->status, res->body};
  }

  // A downloader that answers each of its three runs by the format it is given.
  void tool(const std::string& probe, const std::string& hls, const std::string& direct) {
    const fs::path yt_dlp = fixture_.scratch("yt-dlp");
    const fs::path deno = fixture_.scratch("deno");
    testing_support::write_script(deno, "echo 'deno 2.9.6'\n");
    testing_support::write_script(
        yt_dlp, "echo \"$@\" >> '" + fixture_.tool_log("yt-dlp.args").string() +
                    "'\n"
                    "fmt=''; prev=''; for a in \"$@\"; do [ \"$prev\" = -f ] && fmt=\"$a\"; prev=\"$a\"; done\n"
                    "case \"$fmt\" in\n"
                    "  'bv*[ext=mp4]+ba[ext=m4a]/b[ext=mp4]/bv*+ba/b') " +
                    probe +
                    ";;\n"
                    "  'bestvideo[protocol*=m3u8][vcodec^=avc1]/bestvideo[protocol*=m3u8]') " +
                    hls +
                    ";;\n"
                    "  'b[ext=mp4]/b') " +
                    direct +
                    ";;\n"
                    "esac\n");
    fixture_.services->ensure_tool = [yt_dlp, deno](const url_import::ToolUpdateRequest&, bool) {
      return std::expected<url_import::OnlineVideoRuntime, url_import::UrlImportError>(
          url_import::OnlineVideoRuntime{yt_dlp, deno, "2026.01.01", false});
    };
  }

  testing_support::ImportFixture fixture_;
  std::shared_ptr<shell::playback::PlaybackServer> playback_;
  url_import::RemoteStreamProxy proxy_;
};

TEST_F(UrlPreview, ADirectLinkIsPlayedAsItIsWithoutAnyRequest) {
  auto direct = preview("  https://unreachable.invalid/Match.MP4?t=1 \n");
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(
      url_import::preview_to_value(*direct).dump(),
      R"({"sourceType":"direct_mp4","playbackUrl":"https://unreachable.invalid/Match.MP4?t=1","sourceResolution":null})");
  // A refused link keeps the classification's code and words.
  for (const char* bad : {"http://example.com/a.mp4", "https://example.com/page.html", "no link"}) {
    auto refused = preview(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_FALSE(refused.error().message.empty());
  }
  EXPECT_EQ(preview("http://example.com/a.mp4").error().code, "unsupported_url");
}

TEST_F(UrlPreview, AnHlsPlaylistIsProxiedWithTheSizeOfItsBestVariant) {
  fixture_.host.on("/live/master.m3u8", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kMaster, "application/vnd.apple.mpegurl");
  });
  fixture_.host.on("/live/media.m3u8", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kMedia, "application/vnd.apple.mpegurl");
  });
  fixture_.host.on("/live/gone.m3u8", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });

  auto master = preview(fixture_.host.url("/live/master.m3u8"));
  ASSERT_TRUE(master) << master.error().message;
  EXPECT_EQ(master->source_type, url_import::UrlSourceType::kM3u8);
  EXPECT_EQ(resolution_text(master->resolution), "1920x1080");
  // The player gets the playlist through the playback server, its variants rewritten to come
  // through it too.
  auto [status, body] = play(master->playback_url);
  EXPECT_EQ(status, 200);
  EXPECT_NE(body.find("#EXT-X-STREAM-INF:BANDWIDTH=5000000"), std::string::npos) << body;
  EXPECT_NE(body.find("http://" + playback_->addr() + "/hls/"), std::string::npos) << body;
  EXPECT_EQ(body.find(fixture_.host.url("/live/high")), std::string::npos) << body;

  for (const char* path : {"/live/media.m3u8", "/live/gone.m3u8"}) {
    SCOPED_TRACE(path);
    auto other = preview(fixture_.host.url(path));
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_FALSE(other->resolution);
    EXPECT_EQ(other->playback_url.rfind("http://" + playback_->addr() + "/hls/", 0), 0u);
  }
}

TEST_F(UrlPreview, APlaylistThatNeverEndsIsGivenUpAtTheProbesTimeAndStillPreviewed) {
  // The playlist names a sized variant at once, then holds the rest until the test lets go.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false, holding = false;
  };
  auto hold = std::make_shared<Hold>();
  fixture_.host.on("/live/endless.m3u8", [hold](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/vnd.apple.mpegurl", [hold](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write(kMaster, std::strlen(kMaster));
      std::unique_lock lk(hold->mu);
      hold->holding = true;
      hold->cv.wait_for(lk, testing_support::kHangBound, [&] { return hold->released; });
      hold->holding = false;
      return false;
    });
  });
  fixture_.services->tuning.preview_probe_timeout_seconds = 1;
  const auto start = std::chrono::steady_clock::now();
  auto endless = preview(fixture_.host.url("/live/endless.m3u8"));
  const auto took = std::chrono::steady_clock::now() - start;
  bool answered_while_held = false;
  {
    std::lock_guard lk(hold->mu);
    answered_while_held = hold->holding;
    hold->released = true;
  }
  hold->cv.notify_all();
  EXPECT_TRUE(answered_while_held) << "the preview waited for the playlist's end";
  // Given up at the probe's time, long before a silent transfer would be cut off.
  EXPECT_LT(took, std::chrono::seconds(url_import::kLowSpeedSeconds));
  ASSERT_TRUE(endless) << endless.error().message;
  // A playlist cut off by the probe's time says nothing of its size; the player still gets it
  // through the playback server.
  EXPECT_FALSE(endless->resolution);
  EXPECT_EQ(endless->playback_url.rfind("http://" + playback_->addr() + "/hls/", 0), 0u);
}

TEST_F(UrlPreview, APreviewedStreamIsFetchedOnlyFromThePublicInternet) {
  fixture_.host.on("/live/master.m3u8", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kMaster, "application/vnd.apple.mpegurl");
  });
  fixture_.services->network.TEST_allowed_peers.clear();
  auto local = preview(fixture_.host.url("/live/master.m3u8"));
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_FALSE(local->resolution);
  EXPECT_NE(play(local->playback_url).first, 200);
  for (const auto& r : fixture_.host.requests()) EXPECT_NE(r.path, "/live/master.m3u8");
}

TEST_F(UrlPreview, AVideoPageIsResolvedByTheDownloaderTool) {
  fixture_.host.on("/cdn/master.m3u8", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kMaster, "application/vnd.apple.mpegurl");
  });
  const std::string hls = fixture_.host.url("/cdn/master.m3u8");
  const std::string upper = fixture_.host.url("/cdn/MASTER.M3U8?sig=1");
  const std::string mp4 = "https://cdn.example.com/v/clip.mp4?sig=2";
  struct Case {
    const char* name;
    std::string probe, hls, direct;
    bool proxied;
    std::string address;  // the unproxied answer, or the proxied remote
    const char* resolution;
  };
  const std::vector<Case> cases = {
      {"stream", "echo '1280 720'", "echo 'NA'; echo ' " + hls + " '", "exit 9", true, hls, "1280x720"},
      {"upper-case playlist", "echo 'NA NA'", "echo none", "echo '" + upper + "'", true, upper, "none"},
      {"file", "echo '0 720'", "exit 1", "echo '" + mp4 + "'", false, mp4, "none"},
      {"probe fails", "exit 2", "exit 1", "echo '" + mp4 + "'", false, mp4, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tool(c.probe, c.hls, c.direct);
    auto page = preview("https://www.youtube.com/watch?v=AbC_12");
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->source_type, url_import::UrlSourceType::kYoutube);
    EXPECT_EQ(resolution_text(page->resolution), c.resolution);
    if (c.proxied) {
      EXPECT_EQ(page->playback_url,
                shell::playback::proxy_url(page->playback_url.substr(0, page->playback_url.find('?')), c.address));
    } else {
      EXPECT_EQ(page->playback_url, c.address);
    }
  }
  tool("exit 0", "exit 0", "exit 0");
  (void)preview("https://www.twitch.tv/videos/123");
  const std::string args = testing_support::slurp(fixture_.tool_log("yt-dlp.args"));
  EXPECT_NE(
      args.find("--no-config --js-runtimes deno:" + fixture_.scratch("deno").string() +
                " --no-playlist --no-warnings --socket-timeout 30 --skip-download -f b[ext=mp4]/b --print %(url)s "
                "https://www.twitch.tv/videos/123"),
      std::string::npos)
      << args;
}

TEST_F(UrlPreview, AVideoPageWithoutAPlayableAddressFailsInTheProgramsWords) {
  common::log::init_session(common::files::AppPaths::from_environment().data);
  struct Case {
    const char* name;
    std::string direct;
    const char* message;
  };
  const std::string long_error(2000, 'e');
  for (const Case& c : std::vector<Case>{{"no address", "echo 'http://plain.example.com/v.mp4'",
                                          "The provider did not return a playable preview URL."},
                                         {"both fail", "echo 'direct went wrong' >&2; exit 3",
                                          "Kestrova could not resolve a playable preview for this video."}}) {
    SCOPED_TRACE(c.name);
    tool("echo '1920 1080'", "echo '" + long_error + "' >&2; exit 4", c.direct);
    auto page = preview("https://www.twitch.tv/videos/123");
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().code, "yt_dlp_extract_failed");
    EXPECT_EQ(page.error().message, c.message);
    EXPECT_EQ(page.error().label, "twitch");
  }
  EXPECT_EQ(testing_support::count_in_session_log("url_import_preview_resolve_failed sourceType=twitch hlsStatus=4 "
                                                  "directStatus=3 hlsStderr=" +
                                                  std::string(500, 'e') + "... directStderr=direct went wrong"),
            1u);

  // A downloader that cannot be prepared, or started, says so.
  fixture_.services->ensure_tool = nullptr;
  EXPECT_EQ(preview("https://youtu.be/xyz").error().message, "Kestrova could not prepare the video preview resolver.");
  fixture_.services->ensure_tool = [this](const url_import::ToolUpdateRequest&, bool) {
    return std::expected<url_import::OnlineVideoRuntime, url_import::UrlImportError>(
        url_import::OnlineVideoRuntime{fixture_.scratch("missing-yt-dlp"), fixture_.scratch("deno"), "1", false});
  };
  auto unstarted = preview("https://youtu.be/xyz");
  ASSERT_FALSE(unstarted);
  EXPECT_EQ(unstarted.error().message.rfind("Unable to resolve the video preview: ", 0), 0u)
      << unstarted.error().message;
}

}  // namespace
