// Which kind of source a link is, and the file name it becomes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/crypto/uuid.hpp"
#include "url_import/url_rules.hpp"

namespace {
namespace fs = std::filesystem;
using url_import::UrlSourceType;

TEST(UrlRules, LinksAreClassifiedByHostThenByPath) {
  struct Case {
    const char* url;
    std::optional<UrlSourceType> type;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"http://example.com/a.mp4", std::nullopt, "unsupported_url"},
      {" https://example.com/Match.MP4?x=1 ", UrlSourceType::kDirectMp4, nullptr},
      {"https://example.com/live/index.m3u8", UrlSourceType::kM3u8, nullptr},
      {"https://www.www.youtube.com/watch?v=1", UrlSourceType::kYoutube, nullptr},
      {"https://m.youtube.com/watch?v=1", UrlSourceType::kYoutube, nullptr},
      {"https://youtu.be/abc", UrlSourceType::kYoutube, nullptr},
      {"https://clips.twitch.tv/x", UrlSourceType::kTwitch, nullptr},
      {"https://notyoutube.com/v.mp4", UrlSourceType::kDirectMp4, nullptr},
      {"https://example.com", std::nullopt, "unsupported_provider"},
      {"not a url", std::nullopt, "invalid_url"},
      {"https://example.com/a.mp4?name=b.m3u8", UrlSourceType::kDirectMp4, nullptr},
  };
  for (const auto& c : cases) {
    auto type = url_import::classify_url(c.url);
    if (c.type) {
      ASSERT_TRUE(type) << c.url << ": " << type.error().code;
      EXPECT_EQ(*type, *c.type) << c.url;
    } else {
      ASSERT_FALSE(type) << c.url;
      EXPECT_EQ(type.error().code, c.code) << c.url;
    }
  }
}

TEST(UrlRules, NamesComeFromTheLinkAndAreNumberedWhenTaken) {
  struct Case {
    std::string url;
    UrlSourceType type;
    std::string stem;
  };
  const std::vector<Case> cases = {
      {"https://www.youtube.com/watch?v=AbC_12", UrlSourceType::kYoutube, "youtube-abc_12"},
      {"https://youtu.be/", UrlSourceType::kYoutube, "youtube"},
      {"https://www.twitch.tv/videos/123", UrlSourceType::kTwitch, "twitch-123"},
      {"https://example.com/My%20Clip.mp4", UrlSourceType::kDirectMp4, "my-20clip"},
      {"https://example.com/%E2%98%83%E2%98%83.mp4", UrlSourceType::kDirectMp4, "e2-98-83-e2-98-83"},
      {"https://example.com/---.mp4", UrlSourceType::kDirectMp4, "url-video"},
      {"https://example.com/" + std::string(200, 'a') + ".mp4", UrlSourceType::kDirectMp4, std::string(80, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(url_import::import_file_stem(c.url, c.type), c.stem) << c.url;

  const fs::path folder = fs::temp_directory_path() / ("kestrova-names-" + common::crypto::uuid_v4());
  fs::create_directories(folder);
  std::ofstream(folder / "my-20clip.mp4") << "x";
  EXPECT_EQ(url_import::unique_import_output_path(folder, "https://example.com/My%20Clip.mp4", UrlSourceType::kDirectMp4)
                ->filename(),
            "my-20clip (1).mp4");
  fs::remove_all(folder);
}

TEST(UrlRules, LogValuesAndLinesAreCutSafely) {
  const std::string text = std::string(999, 'a') + "\xC3\xA9" + "b";
  EXPECT_EQ(url_import::truncate_log_value(text, 1000), std::string(999, 'a') + "...");
  EXPECT_EQ(url_import::truncate_log_value("short", 1000), "short");
  EXPECT_EQ(url_import::first_https_line("\n  https://a.example/x  \r\nhttps://b"), "https://a.example/x");
  EXPECT_EQ(url_import::first_https_line("http://a\n"), std::nullopt);
  EXPECT_EQ(url_import::short_hash("abc").size(), 12u);
}

}  // namespace
