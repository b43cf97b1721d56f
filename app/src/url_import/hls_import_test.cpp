// HLS imports of streams made by ffmpeg, served over loopback HTTPS; and the playlist reader.
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "testing/import_fixture.hpp"
#include "url_import/hls_playlist.hpp"

namespace {
namespace fs = std::filesystem;
using testing_support::ImportFixture;

class HlsImport : public ::testing::Test {
 protected:
  void SetUp() override {
    stream_ = fixture_.scratch("stream");
    testing_support::make_hls(stream_);
    fixture_.host.on("/live/index.m3u8", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(playlist_override_.empty() ? testing_support::slurp(stream_ / "index.m3u8") : playlist_override_,
                      "application/vnd.apple.mpegurl");
    });
    for (const auto& entry : fs::directory_iterator(stream_)) {
      if (entry.path().extension() != ".ts") continue;
      const std::string name = entry.path().filename();
      fixture_.host.on("/live/" + name, [this, name](const httplib::Request&, httplib::Response& res) {
        if (failing_ == name) {
          res.status = 500;
          return;
        }
        res.set_content(testing_support::slurp(stream_ / name), "video/mp2t");
      });
    }
  }

  // ffmpeg that cannot read the network itself: only the local join works.
  void break_remote_ffmpeg() {
    const fs::path wrapper = fixture_.scratch("ffmpeg-offline");
    testing_support::write_script(wrapper,
                                 "for a in \"$@\"; do case \"$a\" in https://*) echo 'Connection refused' >&2; exit 1;; "
                                 "esac; done\nexec " + testing_support::system_ffmpeg()->string() + " \"$@\"\n");
    fixture_.services->find_ffmpeg = [wrapper] { return wrapper; };
  }

  size_t requests_for(const std::string& path) const {
    size_t n = 0;
    for (auto& r : fixture_.host.requests()) n += r.path == path;
    return n;
  }

  ImportFixture fixture_;
  fs::path stream_;
  std::string playlist_override_;
  std::string failing_;
};

TEST_F(HlsImport, AStreamMadeByFfmpegImportsThroughFfmpegItself) {
  auto end = fixture_.import(fixture_.host.url("/live/index.m3u8"));
  ASSERT_EQ(end["status"], "downloaded") << end.dump();
  EXPECT_EQ(end["sourceType"], "m3u8");
  const fs::path output = end["outputPath"].get<std::string>();
  EXPECT_EQ(output.filename(), "index.mp4");
  EXPECT_GT(fs::file_size(output), 1000u);
  EXPECT_FALSE(fixture_.import_events("converting").empty());
  // ffmpeg fetched the segments itself (its own user agent), not the segment download.
  for (const auto& r : fixture_.host.requests())
    if (r.path == "/live/seg0.ts") EXPECT_EQ(r.header("User-Agent").rfind("Lavf", 0), 0u) << r.header("User-Agent");
}

TEST_F(HlsImport, SegmentsAreFetchedJoinedAndReusedAfterAnInterruption) {
  break_remote_ffmpeg();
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
  break_remote_ffmpeg();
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
      {"only variants without bandwidth", "#EXTM3U\n#EXT-X-STREAM-INF:RESOLUTION=1x1\nlow/index.m3u8\n",
       "m3u8_no_segments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    playlist_override_ = c.playlist;
    const size_t segments_before = requests_for("/live/seg0.ts");
    auto end = fixture_.import(fixture_.host.url("/live/index.m3u8"));
    EXPECT_EQ(end["status"], "failed");
    EXPECT_EQ(end["errorCode"], c.code);
    EXPECT_EQ(requests_for("/live/seg0.ts"), segments_before);
  }
  // A key line whose method is NONE imports.
  playlist_override_ = "#EXTM3U\n#EXT-X-KEY:METHOD=NONE\n" + media.substr(media.find('\n') + 1);
  EXPECT_EQ(fixture_.import(fixture_.host.url("/live/index.m3u8"))["status"], "downloaded");
}

TEST_F(HlsImport, ASegmentThatNeverEndsIsCutOff) {
  break_remote_ffmpeg();
  fixture_.services->network.low_speed_seconds = 1;
  fixture_.services->tuning.attempts = 2;
  std::atomic<bool> done{false};
  fixture_.host.on("/slow/index.m3u8", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("#EXTM3U\n#EXTINF:1.0,\nendless.ts\n", "application/vnd.apple.mpegurl");
  });
  fixture_.host.on("/slow/endless.ts", [&done](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("video/mp2t", [&done](size_t, httplib::DataSink& sink) {
      sink.write("x", 1);
      for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return !done.load();
    });
  });
  auto end = fixture_.import(fixture_.host.url("/slow/index.m3u8"));
  done = true;
  EXPECT_EQ(end["status"], "failed");
  EXPECT_EQ(end["errorCode"], "m3u8_segment_download_failed");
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
    auto got = url_import::hls::segment_urls(c.text, base);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.expected) << c.text;
  }
  EXPECT_FALSE(url_import::hls::segment_urls("http://plain.example/seg.ts\n", base));
}

TEST(HlsPlaylist, TheVariantOfTheHighestBandwidthIsChosenFirstOfEquals) {
  const std::string base = "https://cdn.example/master.m3u8";
  EXPECT_EQ(url_import::hls::select_variant_url("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nlow.m3u8\n"
                                                "#EXT-X-STREAM-INF:RESOLUTION=1x1,BANDWIDTH=2500000\nfirst.m3u8\n"
                                                "#EXT-X-STREAM-INF:BANDWIDTH=2500000\nsecond.m3u8\n",
                                                base),
            "https://cdn.example/first.m3u8");
  EXPECT_EQ(url_import::hls::select_variant_url("#EXT-X-STREAM-INF:BANDWIDTH=abc\nx.m3u8\n#EXT-X-STREAM-INF:A=1\ny.m3u8\n", base),
            std::nullopt);
  EXPECT_EQ(url_import::hls::parse_unsigned("+18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(url_import::hls::parse_unsigned("18446744073709551616"), std::nullopt);
}

TEST(HlsPlaylist, OnlyKeyLinesWithAMethodOtherThanNoneCountAsEncryption) {
  EXPECT_TRUE(url_import::hls::is_encrypted("#EXTM3U\n  #EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n"));
  EXPECT_FALSE(url_import::hls::is_encrypted("#EXT-X-KEY:METHOD=NONE\n"));
  EXPECT_FALSE(url_import::hls::is_encrypted("#EXT-X-SESSION-KEY:METHOD=AES-128\n"));
}

}  // namespace
