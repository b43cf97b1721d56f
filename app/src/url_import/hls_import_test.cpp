// HLS imports of streams made by ffmpeg, served over loopback HTTPS, through the path the
// program takes first; hostile peers (too many segments, stalls, addresses on this machine or
// its network, certificates and redirects the import may not use); and the playlist reader.
#include <httplib.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "testing/import_fixture.hpp"
#include "testing/loopback_listener.hpp"
#include "testing/processes.hpp"
#include "url_import/hls_playlist.hpp"

namespace {
namespace fs = std::filesystem;
using testing_support::ImportFixture;

class HlsImport : public ::testing::Test {
 protected:
  void SetUp() override {
    stream_ = fixture_.scratch("stream");
    testing_support::make_hls(stream_);
    serve_stream("/live", stream_);
  }

  // The stream in `folder` under `prefix`: its playlist (or playlist_override_) and its files.
  void serve_stream(const std::string& prefix, const fs::path& folder) {
    fixture_.host.on(prefix + "/index.m3u8", [this, folder](const httplib::Request&, httplib::Response& res) {
      res.set_content(playlist_override_.empty() ? testing_support::slurp(folder / "index.m3u8") : playlist_override_,
                      "application/vnd.apple.mpegurl");
    });
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() == ".m3u8") continue;
      const std::string name = entry.path().filename();
      fixture_.host.on(prefix + "/" + name, [this, folder, name](const httplib::Request&, httplib::Response& res) {
        if (failing_ == name) {
          res.status = 500;
          return;
        }
        res.set_content(testing_support::slurp(folder / name), "video/mp2t");
      });
    }
  }

  size_t requests_for(const std::string& path) const {
    size_t n = 0;
    for (auto& r : fixture_.host.requests()) n += r.path == path;
    return n;
  }

  // Lets the stalled answers of the host end; set before the host goes, whatever the test did.
  ~HlsImport() override { released_ = true; }

  std::atomic<bool> released_{false};
  ImportFixture fixture_;
  fs::path stream_;
  std::string playlist_override_;
  std::string failing_;
};

TEST_F(HlsImport, AStreamMadeByFfmpegImportsThroughThePathTakenFirst) {
  auto end = fixture_.import(fixture_.host.url("/live/index.m3u8"));
  ASSERT_EQ(end["status"], "downloaded") << end.dump();
  EXPECT_EQ(end["sourceType"], "m3u8");
  const fs::path output = end["outputPath"].get<std::string>();
  EXPECT_EQ(output.filename(), "index.mp4");
  EXPECT_GT(fs::file_size(output), 1000u);
  EXPECT_FALSE(fixture_.import_events("converting").empty());
  EXPECT_EQ(fixture_.import_events("validating").size(), 1u);
  // The program fetched every segment itself, once, as the import (ffmpeg reads only the
  // local copy); nothing but the video is left beside it.
  for (const auto& r : fixture_.host.requests()) {
    if (r.path.ends_with(".ts")) EXPECT_EQ(r.header("User-Agent"), std::string("Kestrova/") + KESTROVA_VERSION);
  }
  for (const auto& entry : fs::directory_iterator(stream_)) {
    if (entry.path().extension() == ".ts") EXPECT_EQ(requests_for("/live/" + entry.path().filename().string()), 1u);
  }
  EXPECT_EQ(fixture_.left_in_source(end), std::vector<std::string>{"index.mp4"});
}

TEST_F(HlsImport, AFragmentedMp4StreamImportsWithItsInitialisationSection) {
  const fs::path fmp4 = fixture_.scratch("fmp4");
  fs::create_directories(fmp4);
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x90:rate=15 -f lavfi -i "
                         "sine=frequency=440 -t 3 -c:v libx264 -preset ultrafast -g 15 -c:a aac -shortest -f hls "
                         "-hls_time 1 -hls_list_size 0 -hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4 "
                         "-hls_segment_filename '" + (fmp4 / "part%d.m4s").string() + "' '" +
                         (fmp4 / "index.m3u8").string() + "'").c_str()),
            0);
  serve_stream("/fmp4", fmp4);
  auto end = fixture_.import(fixture_.host.url("/fmp4/index.m3u8"));
  ASSERT_EQ(end["status"], "downloaded") << end.dump();
  EXPECT_EQ(requests_for("/fmp4/init.mp4"), 1u);
  EXPECT_EQ(fixture_.left_in_source(end), std::vector<std::string>{"index.mp4"});
}

TEST_F(HlsImport, SegmentsAreFetchedJoinedAndReusedAfterAnInterruption) {
  failing_ = "seg2.ts";
  auto first = fixture_.import(fixture_.host.url("/live/index.m3u8"));
  ASSERT_EQ(first["status"], "failed") << first.dump();
  EXPECT_EQ(first["errorCode"], "m3u8_segment_download_failed");
  EXPECT_EQ(first["message"], "An M3U8 segment download failed with HTTP 500 Internal Server Error.");
  EXPECT_EQ(requests_for("/live/seg2.ts"), 5u);
  const std::string id = first["localId"];
  const fs::path output = fixture_.store->task(id)->sourceVideoPath;
  fs::path folder = output;
  folder.replace_extension("hls-tmp");
  ASSERT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(fs::exists(output));
  // Only finished segments stay for the resume: nothing half-written.
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
    EXPECT_GT(fs::file_size(entry.path()), 0u) << entry.path();
  }
  EXPECT_FALSE(fs::exists(fs::path(output).replace_extension("converting.mp4")));

  failing_.clear();
  const size_t validating_before = fixture_.import_events("validating").size();
  auto second = fixture_.resume(id);
  ASSERT_EQ(second["status"], "downloaded") << second.dump();
  // The finished segments were not fetched again.
  EXPECT_EQ(requests_for("/live/seg0.ts"), 1u);
  EXPECT_EQ(requests_for("/live/seg1.ts"), 1u);
  EXPECT_EQ(requests_for("/live/seg2.ts"), 6u);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_GT(fs::file_size(output), 1000u);
  // A resumed segment download says nothing of validating itself; the run validates.
  EXPECT_EQ(fixture_.import_events("validating").size(), validating_before);
}

TEST_F(HlsImport, PlaylistsThatCannotBeImportedAreRefusedBeforeAnySegment) {
  const std::string media = testing_support::slurp(stream_ / "index.m3u8");
  std::string many = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
  for (int i = 0; i < 100000; ++i) many += "#EXTINF:1.0,\nseg0.ts\n";
  struct Case {
    const char* name;
    std::string playlist;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"AES-128 key", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n#EXTINF:1.0,\nseg0.ts\n", "m3u8_encrypted"},
      {"100,000 segments", many, "m3u8_too_many_segments"},
      {"a file segment", "#EXTM3U\n#EXTINF:1.0,\nfile:///etc/passwd.ts\n", "m3u8_invalid_segment"},
      {"a plain http map", "#EXTM3U\n#EXT-X-MAP:URI=\"http://cdn.example/init.mp4\"\n#EXTINF:1.0,\nseg0.ts\n",
       "m3u8_invalid_segment"},
      {"only variants without bandwidth", "#EXTM3U\n#EXT-X-STREAM-INF:RESOLUTION=1x1\nlow/index.m3u8\n",
       "m3u8_no_segments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    playlist_override_ = c.playlist;
    const size_t segments_before = requests_for("/live/seg0.ts");
    auto end = fixture_.timed_import(fixture_.host.url("/live/index.m3u8"), c.name);
    EXPECT_EQ(end["status"], "failed");
    EXPECT_EQ(end["errorCode"], c.code);
    EXPECT_EQ(requests_for("/live/seg0.ts"), segments_before);
    EXPECT_TRUE(fixture_.left_in_source(end).empty()) << fixture_.left_in_source(end).front();
  }
  // A key line whose method is NONE imports.
  playlist_override_ = "#EXTM3U\n#EXT-X-KEY:METHOD=NONE\n" + media.substr(media.find('\n') + 1);
  EXPECT_EQ(fixture_.import(fixture_.host.url("/live/index.m3u8"))["status"], "downloaded");
}

TEST_F(HlsImport, ASegmentThatNeverEndsIsCutOff) {
  fixture_.services->network.low_speed_seconds = 1;
  fixture_.services->tuning.attempts = 2;
  fixture_.host.on("/slow/index.m3u8", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("#EXTM3U\n#EXTINF:1.0,\nendless.ts\n", "application/vnd.apple.mpegurl");
  });
  fixture_.host.on("/slow/endless.ts", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("video/mp2t", [this](size_t, httplib::DataSink& sink) {
      sink.write("x", 1);
      for (int i = 0; i < 100 && !released_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return !released_.load();
    });
  });
  auto end = fixture_.timed_import(fixture_.host.url("/slow/index.m3u8"), "a stalled segment (1 s stall bound, 2 attempts)");
  EXPECT_EQ(end["status"], "failed");
  EXPECT_EQ(end["errorCode"], "m3u8_segment_download_failed");
  EXPECT_EQ(requests_for("/slow/endless.ts"), 2u);
  EXPECT_TRUE(fixture_.left_in_source(end).empty()) << fixture_.left_in_source(end).front();
}

TEST_F(HlsImport, TheImportStopsAtItsByteAndTimeBounds) {
  // All segments together may not pass the largest accepted video.
  fixture_.services->tuning.max_video_bytes = 3 * fs::file_size(stream_ / "seg0.ts") / 2;
  auto large = fixture_.timed_import(fixture_.host.url("/live/index.m3u8"), "segments past the byte bound");
  EXPECT_EQ(large["errorCode"], "download_too_large");
  EXPECT_EQ(large["message"], "This video is larger than the supported import limit.");
  EXPECT_TRUE(fixture_.left_in_source(large).empty()) << fixture_.left_in_source(large).front();
  fixture_.services->tuning.max_video_bytes = 21474836480ULL;

  // A segment that trickles in (never silent long enough to be a stall) meets the time bound.
  fixture_.services->tuning.hls_time_limit = std::chrono::seconds(2);
  fixture_.host.on("/drip/index.m3u8", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("#EXTM3U\n#EXTINF:1.0,\ndrip.ts\n", "application/vnd.apple.mpegurl");
  });
  fixture_.host.on("/drip/drip.ts", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("video/mp2t", [this](size_t, httplib::DataSink& sink) {
      sink.write("x", 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return !released_.load();
    });
  });
  auto slow = fixture_.timed_import(fixture_.host.url("/drip/index.m3u8"), "a trickling segment past the 2 s time bound");
  EXPECT_EQ(slow["errorCode"], "import_timed_out");
  EXPECT_EQ(requests_for("/drip/drip.ts"), 1u);
  EXPECT_TRUE(fixture_.left_in_source(slow).empty()) << fixture_.left_in_source(slow).front();
}

// A listening socket that nobody may connect to: it only tells whether someone did.
class UnreachedListener {
 public:
  uint16_t port() const { return listener_.port(); }
  bool was_connected() const {
    pollfd fd{listener_.fd(), POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0;
  }

 private:
  testing_support::LoopbackListener listener_{"unreached listener", 8};
};

TEST_F(HlsImport, AddressesOnThisMachineOrItsNetworkAreRefusedBeforeAnyConnection) {
  // The tests' own server is let through by its exact address; another port of the loopback,
  // and the private network, are not.
  UnreachedListener local;
  const std::string local_base = "https://127.0.0.1:" + std::to_string(local.port());
  const std::string private_base = "https://10.0.0.1:" + std::to_string(local.port());
  fixture_.host.on("/to-local/index.m3u8", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(local_base + "/index.m3u8");
  });
  fixture_.host.on("/hop/seg.ts", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(private_base + "/seg.ts");
  });
  struct Case {
    const char* name;
    std::string playlist;  // served at /live/index.m3u8; empty: the path below is imported
    std::string path;
  };
  const std::vector<Case> cases = {
      {"a segment on 127.0.0.1", "#EXTM3U\n#EXTINF:1.0,\n" + local_base + "/seg.ts\n", "/live/index.m3u8"},
      {"a segment on 10.0.0.1", "#EXTM3U\n#EXTINF:1.0,\n" + private_base + "/seg.ts\n", "/live/index.m3u8"},
      {"a playlist redirected to 127.0.0.1", "", "/to-local/index.m3u8"},
      {"a segment redirected to 10.0.0.1", "#EXTM3U\n#EXTINF:1.0,\n" + fixture_.host.url("/hop/seg.ts") + "\n",
       "/live/index.m3u8"},
  };
  // A retry would wait an hour: the refusal must come at once.
  fixture_.services->tuning.backoff_unit = std::chrono::hours(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    playlist_override_ = c.playlist;
    auto end = fixture_.timed_import(fixture_.host.url(c.path), c.name);
    EXPECT_EQ(end["status"], "failed");
    EXPECT_EQ(end["errorCode"], "address_blocked");
    EXPECT_EQ(end["message"], url_import::kAddressBlockedMessage);
    EXPECT_FALSE(local.was_connected());
    EXPECT_TRUE(fixture_.left_in_source(end).empty()) << fixture_.left_in_source(end).front();
  }
  EXPECT_EQ(requests_for("/hop/seg.ts"), 1u);
  EXPECT_EQ(requests_for("/to-local/index.m3u8"), 1u);
}

TEST_F(HlsImport, CertificatesAndRedirectsTheImportMayNotUseFailAtOnce) {
  // A second loopback server whose self-signed certificate nobody trusts; its address is let
  // through, so that the certificate is what refuses it.
  testing_support::ServiceStandIn untrusted{true};
  fixture_.services->network.TEST_allowed_peers.push_back("127.0.0.1:" + std::to_string(untrusted.port()));
  untrusted.on("/index.m3u8", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("#EXTM3U\n#EXTINF:1.0,\nseg0.ts\n", "application/vnd.apple.mpegurl");
  });
  testing_support::ServiceStandIn plain;
  fixture_.services->network.TEST_allowed_peers.push_back("127.0.0.1:" + std::to_string(plain.port()));
  fixture_.host.on("/to-untrusted/index.m3u8", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(untrusted.url("/index.m3u8"));
  });
  fixture_.host.on("/to-http/index.m3u8", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.url("/index.m3u8"));
  });
  fixture_.host.on("/to-file/seg.ts", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd");
  });
  struct Case {
    const char* name;
    std::string playlist;
    std::string path;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"a playlist behind a self-signed certificate", "", "/to-untrusted/index.m3u8", url_import::kCertificateRefused},
      {"a segment behind a self-signed certificate", "#EXTM3U\n#EXTINF:1.0,\n" + untrusted.url("/seg0.ts") + "\n",
       "/live/index.m3u8", url_import::kCertificateRefused},
      {"a playlist redirected to plain http", "", "/to-http/index.m3u8", url_import::kInsecureRedirect},
      {"a segment redirected to file://", "#EXTM3U\n#EXTINF:1.0,\n" + fixture_.host.url("/to-file/seg.ts") + "\n",
       "/live/index.m3u8", url_import::kInsecureRedirect},
  };
  fixture_.services->tuning.backoff_unit = std::chrono::hours(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    playlist_override_ = c.playlist;
    auto end = fixture_.timed_import(fixture_.host.url(c.path), c.name);
    EXPECT_EQ(end["status"], "failed");
    EXPECT_EQ(end["errorCode"], c.code);
    EXPECT_TRUE(fixture_.left_in_source(end).empty()) << fixture_.left_in_source(end).front();
  }
  EXPECT_EQ(untrusted.request_count(), 0u);
  EXPECT_EQ(plain.request_count(), 0u);
  EXPECT_EQ(requests_for("/to-file/seg.ts"), 1u);
}

// ---- the playlist reader -------------------------------------------------------------------

TEST(HlsPlaylist, SegmentLinesResolveAgainstThePlaylistAndOtherLinesAreSkipped) {
  const std::string base = "https://cdn.example/a/b/index.m3u8?t=1";
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"seg0.ts\nseg1.ts\n", {"https://cdn.example/a/b/seg0.ts", "https://cdn.example/a/b/seg1.ts"}},
      {"../x/seg.ts\r\n/abs.m4s\nhttps://other.example/s.aac\n",
       {"https://cdn.example/a/x/seg.ts", "https://cdn.example/abs.m4s", "https://other.example/s.aac"}},
      {"low/index.m3u8\nseg1.ts?token=1\nname.\n#EXTINF:1,\n\n", {}},
      {"stream?id=1\nSEG.TS\n", {"https://cdn.example/a/b/stream?id=1", "https://cdn.example/a/b/SEG.TS"}},
  };
  for (const auto& c : cases) {
    auto got = url_import::playlist_segment_urls(c.text, base);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.expected) << c.text;
  }
  EXPECT_FALSE(url_import::playlist_segment_urls("http://plain.example/seg.ts\n", base));
}

TEST(HlsPlaylist, TheVariantOfTheHighestBandwidthIsChosenFirstOfEquals) {
  const std::string base = "https://cdn.example/master.m3u8";
  EXPECT_EQ(url_import::select_variant_url("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nlow.m3u8\n"
                                           "#EXT-X-STREAM-INF:RESOLUTION=1x1,BANDWIDTH=2500000\nfirst.m3u8\n"
                                           "#EXT-X-STREAM-INF:BANDWIDTH=2500000\nsecond.m3u8\n",
                                           base),
            "https://cdn.example/first.m3u8");
  EXPECT_EQ(
      url_import::select_variant_url("#EXT-X-STREAM-INF:BANDWIDTH=abc\nx.m3u8\n#EXT-X-STREAM-INF:A=1\ny.m3u8\n", base),
      std::nullopt);
  EXPECT_EQ(url_import::parse_unsigned("+18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(url_import::parse_unsigned("18446744073709551616"), std::nullopt);
}

TEST(HlsPlaylist, OnlyKeyLinesWithAMethodOtherThanNoneCountAsEncryption) {
  EXPECT_TRUE(url_import::playlist_is_encrypted("#EXTM3U\n  #EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n"));
  EXPECT_FALSE(url_import::playlist_is_encrypted("#EXT-X-KEY:METHOD=NONE\n"));
  EXPECT_FALSE(url_import::playlist_is_encrypted("#EXT-X-SESSION-KEY:METHOD=AES-128\n"));
}

}  // namespace
