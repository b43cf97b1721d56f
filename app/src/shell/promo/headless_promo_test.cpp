#include "shell/promo/headless_promo.hpp"

#include <gtest/gtest.h>

namespace {

using Args = std::vector<std::string>;

TEST(HeadlessPromoRequest, ParsesTheCommandLine) {
  EXPECT_FALSE(shell::promo::parse_request({"--input", "v.mp4"}).value().has_value()) << "not requested";

  // The flags stand in any order.
  auto full = shell::promo::parse_request(
      {"--report", "r.json", "--headless-auto-promo", "--input", "v.mp4", "--profanity-list", "words.json"});
  ASSERT_TRUE(full.has_value()) << full.error();
  ASSERT_TRUE(full->has_value());
  EXPECT_EQ((*full)->input, "v.mp4");
  EXPECT_EQ((*full)->report_path, "r.json");
  EXPECT_EQ((*full)->clip_count, 3u);
  EXPECT_EQ((*full)->profanity_list_path, "words.json");
  EXPECT_TRUE((*full)->profanity_filter) << "a list implies the filter";

  struct Count {
    const char* text;
    uint32_t clips;
  } counts[] = {{"0", 1}, {"1", 1}, {"2", 2}, {"3", 3}, {"7", 3}};
  for (const auto& c : counts) {
    auto r =
        shell::promo::parse_request({"--headless-auto-promo", "--input", "v", "--report", "r", "--clip-count", c.text});
    ASSERT_TRUE(r && *r) << c.text;
    EXPECT_EQ((*r)->clip_count, c.clips) << c.text;
    EXPECT_FALSE((*r)->profanity_filter);
  }

  auto filter =
      shell::promo::parse_request({"--headless-auto-promo", "--profanity-filter", "--input", "v", "--report", "r"});
  ASSERT_TRUE(filter && *filter);
  EXPECT_FALSE((*filter)->profanity_list_path);
  EXPECT_TRUE((*filter)->profanity_filter);
}

TEST(HeadlessPromoRequest, MalformedRequests) {
  const std::string usage = "\n" + std::string(shell::promo::kUsage);
  struct Case {
    Args args;
    std::string error;
  } cases[] = {
      {{"--headless-auto-promo"}, "--headless-auto-promo requires --input <video>"},
      {{"--headless-auto-promo", "--report", "r"}, "--headless-auto-promo requires --input <video>"},
      {{"--headless-auto-promo", "--input", "v"}, "--headless-auto-promo requires --report <json>"},
      {{"--headless-auto-promo", "--input", "v", "--report", "r", "--clip-count", "x"},
       "Invalid --clip-count: invalid digit found in string"},
      {{"--headless-auto-promo", "--input", "v", "--report", "r", "--clip-count", "-1"},
       "Invalid --clip-count: invalid digit found in string"},
      // A flag without its value (last, or another option in its place), a word of no flag, a
      // flag given twice and flags the mode does not know are refused before anything starts.
      {{"--headless-auto-promo", "--input", "v", "--report", "r", "--clip-count"},
       "--clip-count requires a whole number of clips" + usage},
      {{"--headless-auto-promo", "--clip-count", "--input", "v", "--report", "r"},
       "--clip-count requires a whole number of clips, not the option --input" + usage},
      {{"--headless-auto-promo", "--report", "r", "--input"}, "--input requires a video file" + usage},
      {{"--headless-auto-promo", "--report", "--input", "v"},
       "--report requires a report file, not the option --input" + usage},
      {{"--headless-auto-promo", "--input", "v", "--report", "r", "--profanity-list"},
       "--profanity-list requires a profanity list file" + usage},
      {{"x", "--headless-auto-promo", "--input", "v", "--report", "r"}, "Unexpected argument x" + usage},
      {{"--headless-auto-promo", "--input", "v", "--input", "w", "--report", "r"}, "--input is given twice" + usage},
      {{"--headless-auto-promo", "--input", "v", "--report", "r", "--clips", "2"}, "Unknown option --clips" + usage},
      {{"--headless-auto-promo", "-i", "v", "--input", "v", "--report", "r"}, "Unknown option -i" + usage},
  };
  for (const auto& c : cases) {
    auto r = shell::promo::parse_request(c.args);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
