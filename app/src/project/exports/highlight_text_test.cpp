#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "project/exports/highlight_text.hpp"

namespace {

using nlohmann::json;

TEST(HighlightTextTest, WorkedExampleAndBareHighlight) {
  json h = {{"title", "Triple kill"},
            {"score", 0.87},
            {"description", "Three eliminations in a row"},
            {"start_sec", 75.4},
            {"end_sec", 92}};
  EXPECT_EQ(project::exports::format_highlight_txt_section(h, nullptr, 0),
            "Triple kill\u301087\u3011\nThree eliminations in a row\n\n[1:15-1:32]\nThree eliminations in a row");
  EXPECT_EQ(project::exports::format_highlight_txt_section(json::object(), nullptr, 0), "Highlight 001\u30100\u3011");
  EXPECT_EQ(project::exports::format_highlight_txt_section(json::array(), nullptr, 1233),
            "Highlight 1234\u30100\u3011");
}

TEST(HighlightTextTest, TitleRules) {
  struct Case {
    json highlight;
    json segment;  // null: none
    size_t index;
    std::string title;
  };
  std::string reason60(60, 'r'), reason61(61, 'r');
  const Case cases[] = {
      {{{"title", "  T  "}, {"name", "N"}}, nullptr, 0, "T"},
      {{{"title", "   "}, {"name", "N"}}, nullptr, 0, "N"},
      {{{"reason", "R"}}, {{"title", "Seg"}}, 0, "Seg"},
      {{{"reason", "R"}}, {{"name", "SegName"}}, 0, "SegName"},
      {{{"reason", reason60}}, nullptr, 0, reason60},
      {{{"reason", reason61}, {"highlight_type", "ace"}}, nullptr, 0, "ACE moment"},
      {{{"highlight_type", "team_fight"}}, nullptr, 0, "Team fight highlight"},
      {{{"highlight_type", "TEAM_FIGHT"}}, nullptr, 0, "TEAM FIGHT"},
      {{{"highlight_type", "boss_fight_win"}}, nullptr, 0, "boss fight win"},
      {{{"title", 5}}, nullptr, 11, "Highlight 012"},
  };
  for (const auto& c : cases) {
    std::string out = project::exports::format_highlight_txt_section(
        c.highlight, c.segment.is_null() ? nullptr : &c.segment, c.index);
    EXPECT_EQ(out.substr(0, out.find("\u3010")), c.title) << c.highlight.dump();
  }
}

TEST(HighlightTextTest, ScoreRules) {
  struct Case {
    json score;
    std::string shown;
  };
  const Case cases[] = {{0.875, "88"}, {1, "100"}, {1.5, "2"}, {87, "87"}, {-0.5, "-1"}, {"0.9", "0"}};
  for (const auto& c : cases) {
    json h = {{"title", "T"}, {"score", c.score}};
    EXPECT_EQ(project::exports::format_highlight_txt_section(h, nullptr, 0), "T\u3010" + c.shown + "\u3011") << c.score;
  }
  json from_segment = {{"title", "T"}, {"highlight_score", "x"}};
  json segment = {{"score", 0.5}};
  EXPECT_EQ(project::exports::format_highlight_txt_section(from_segment, &segment, 0), "T\u301050\u3011");
}

TEST(HighlightTextTest, ClockForm) {
  struct Case {
    double seconds;
    const char* shown;
  };
  const Case cases[] = {{-3, "0:00"},   {59.5, "1:00"}, {3599.4, "59:59"}, {3599.6, "1:00:00"},
                        {75.4, "1:15"}, {7, "0:07"},    {3725, "1:02:05"}, {std::nan(""), "0:00"}};
  for (const auto& c : cases) EXPECT_EQ(project::exports::format_clock_time(c.seconds), c.shown) << c.seconds;
}

TEST(HighlightTextTest, BlocksFallThroughTimelineThenActionsThenOwnBlock) {
  json segment = {{"editing_actions",
                   json::array({{{"start_sec", 1}, {"end_sec", 2}, {"action_type", "zoom"}},
                                {{"start_sec", 3}, {"action_type", "subtitle"}, {"text", "hello"}, {"notes", "n"}},
                                {{"end_sec", 3}, {"text", "no start"}}})}};
  json h = {{"title", "T"},
            {"timeline", json::array({{{"start_sec", 5}, {"end_sec", 5}, {"description", "not after start"}},
                                      {{"start_sec", "1"}, {"description", "string start"}}})}};
  EXPECT_EQ(project::exports::format_highlight_txt_section(h, &segment, 0),
            "T\u30100\u3011\n[0:01-0:02]\nzoom\n[0:03-0:03]\nn\nhello");
  // Without actions either: the highlight's own block, from its summary.
  json bare = h;
  bare["reason"] = "why";
  bare["start_sec"] = 10;
  EXPECT_EQ(project::exports::format_highlight_txt_section(bare, nullptr, 0),
            "T\u30100\u3011\nwhy\n\n[0:10-0:10]\nwhy");
}

TEST(HighlightTextTest, TimelineBlocksAndNoBlankLineWithoutSummary) {
  json h = {{"title", "T"},
            {"timeline", json::array({{{"start_sec", 1}, {"end_sec", 4}, {"event", "push"}, {"speech", "go go"}},
                                      {{"start_sec", 5}, {"end_sec", 9}, {"asr_text", "quote only"}}})}};
  EXPECT_EQ(project::exports::format_highlight_txt_section(h, nullptr, 0),
            "T\u30100\u3011\n[0:01-0:04]\npush\ngo go\n[0:05-0:09]\nquote only");
}

TEST(HighlightTextTest, EditingActionBlocks) {
  struct Case {
    json action;
    bool block;
    std::string text;
    std::optional<std::string> detail;
  };
  const Case cases[] = {
      {{{"start_sec", 0}, {"transcript", "q"}, {"notes", "q"}}, true, "", "q"},
      {{{"start_sec", 0}, {"transcript", "q"}, {"target", "t"}}, true, "t", "q"},
      {{{"start_sec", 0}, {"action_type", "Caption_Pop"}, {"material", "m"}}, true, "", "m"},
      {{{"start_sec", 0}, {"action_type", "speech"}}, false, "", std::nullopt},
      {{{"start_sec", 0}, {"action_type", "cut"}}, true, "cut", std::nullopt},
      {{{"start_sec", 0}}, false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto block = project::exports::editing_action_txt_block(c.action);
    ASSERT_EQ(block.has_value(), c.block) << c.action.dump();
    if (!block) continue;
    EXPECT_EQ(block->text, c.text) << c.action.dump();
    EXPECT_EQ(block->detail, c.detail) << c.action.dump();
  }
}

}  // namespace
