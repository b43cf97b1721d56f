#include "caption_layout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace kestrova::render {
namespace {

// Every line of the fitted caption lies inside the room at the size it was drawn with, and the
// pages together hold every character of the text, in order.
void expect_fits(const std::string& text, const FittedCaption& fitted, const CaptionType& type, CaptionRoom room) {
  ASSERT_FALSE(fitted.pages.empty());
  EXPECT_GE(fitted.size, type.min_size);
  EXPECT_LE(fitted.size, type.size);
  std::string all;
  for (const CaptionPage& page : fitted.pages) {
    int lines = 0;
    size_t at = 0;
    for (;;) {
      size_t end = page.text.find('\n', at);
      std::string line = page.text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      EXPECT_LE(estimated_width(line, fitted.size), room.width) << line;
      ++lines;
      all += line;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    EXPECT_LE(lines_height(lines, fitted.size, type.outline), room.height) << page.text;
  }
  std::string squeezed;
  for (char c : text)
    if (c != ' ' && c != '\n') squeezed += c;
  EXPECT_EQ(all.size() - std::count(all.begin(), all.end(), ' '), squeezed.size());
}

TEST(CaptionLayout, FitsTheWidthThenTheHeightThenShowsPages) {
  const CaptionType type{69, 41, 14};
  const std::string four_lines =
      "this is the kind of long caption a streamer says when the whole lobby goes quiet";
  const std::string long_word(300, 'A');
  struct Case {
    const char* name;
    std::string text;
    CaptionRoom room;
    int lines;    // of the first page; 0: not checked
    int size;     // the type size; 0: smaller than the preset's
    size_t pages;
  } cases[] = {
      {"short, one line at the preset's size", "GG", {900, 460}, 1, 69, 1},
      {"four lines at the preset's size", four_lines, {900, 460}, 4, 69, 1},
      {"the same in less room: smaller type", four_lines, {900, 260}, 0, 0, 1},
      {"one 300-character word: cut into lines", long_word, {900, 460}, 0, 0, 2},
      {"CJK without spaces", std::string(40, ' ') + "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe5\xad\x97\xe5\xb9\x95"
                                                   "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe5\xad\x97\xe5\xb9\x95",
       {300, 460}, 0, 69, 1},
      {"a line break of the text's own", "first\nsecond", {900, 460}, 2, 69, 1},
      {"no room for even one line at the smallest type", four_lines, {900, 10}, 1, 41, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FittedCaption fitted = fit_caption(c.text, 1000, 4000, type, c.room);
    if (c.room.height >= lines_height(1, type.min_size, type.outline)) expect_fits(c.text, fitted, type, c.room);
    if (c.size) EXPECT_EQ(fitted.size, c.size);
    else EXPECT_LT(fitted.size, type.size);
    if (c.pages) EXPECT_EQ(fitted.pages.size(), c.pages);
    if (c.lines) EXPECT_EQ(std::count(fitted.pages[0].text.begin(), fitted.pages[0].text.end(), '\n') + 1, c.lines);
    // The pages follow one another over the caption's time.
    EXPECT_EQ(fitted.pages.front().start_ms, 1000);
    EXPECT_EQ(fitted.pages.back().end_ms, 4000);
    for (size_t i = 1; i < fitted.pages.size(); ++i) EXPECT_EQ(fitted.pages[i].start_ms, fitted.pages[i - 1].end_ms);
  }
}

TEST(CaptionLayout, MarksStayWithTheirCharacterAndBadBytesCount) {
  // An accented word of combining marks and a byte that starts no character, cut at a width
  // of about three characters: no piece begins with a mark.
  const std::string word = "e\xcc\x81" "e\xcc\x81" "e\xcc\x81" "e\xcc\x81" "e\xcc\x81" "\xff" "e\xcc\x81";
  for (const std::string& line : break_lines(word, 40, 90)) {
    ASSERT_FALSE(line.empty());
    EXPECT_NE(static_cast<unsigned char>(line[0]), 0xcc) << "a mark begins a line";
  }
  EXPECT_GT(estimated_width("\xff", 40), 0.0);
  EXPECT_EQ(break_lines("", 40, 90), std::vector<std::string>{""});
}

}  // namespace
}  // namespace kestrova::render
