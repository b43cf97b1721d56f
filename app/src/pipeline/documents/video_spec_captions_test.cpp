// Captions of the render specification: the chunking of words into lines, the placement of
// lines on the output timeline, the caption track and the segment types.
#include "pipeline/documents/video_spec_captions.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipeline/documents/caption_refinement.hpp"

namespace {

using nlohmann::json;
using pipeline::documents::TimedCaptionChunk;
using pipeline::documents::TimedCaptionWord;

// Words of `length` ms, each starting `step` ms after the one before.
std::vector<TimedCaptionWord> spoken(std::vector<std::string> texts, uint64_t step, uint64_t length = 200) {
  std::vector<TimedCaptionWord> words;
  uint64_t at = 1000;
  for (std::string& text : texts) {
    words.push_back({std::move(text), at, at + length});
    at += step;
  }
  return words;
}

std::vector<std::string> chunk_texts(const std::vector<TimedCaptionChunk>& chunks) {
  std::vector<std::string> texts;
  for (const TimedCaptionChunk& chunk : chunks) texts.push_back(chunk.text);
  return texts;
}

TEST(CaptionChunks, LinesCloseAtTheirBoundaries) {
  using Texts = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<TimedCaptionWord> words;
    Texts expected;
  };
  const Case cases[] = {
      // 300 ms gaps (word 200 ms long, next one 500 ms later) stay together, 420 ms split.
      {"gap of 300 ms", spoken({"one", "two"}, 500), Texts{"one two"}},
      {"gap of 419 ms", spoken({"one", "two"}, 619), Texts{"one two"}},
      {"gap of 420 ms", spoken({"one", "two"}, 620), Texts{"one", "two"}},
      {"five short words", spoken({"a", "b", "c", "d", "e"}, 300), Texts{"a b c d e"}},
      {"six words", spoken({"a", "b", "c", "d", "e", "f"}, 300), Texts{"a b c d e", "f"}},
      // Word k ends at 1000 + 400k + 200: the fifth would reach 2800 ms past the first start.
      {"span over 2200 ms", spoken({"a", "b", "c", "d", "e", "f"}, 400, 200), Texts{"a b c d e", "f"}},
      {"span exactly 2200 ms", spoken({"a", "b", "c", "d", "e"}, 450, 400), Texts{"a b c d e"}},
      {"span 2201 ms", spoken({"a", "b", "c", "d", "e"}, 450, 401), Texts{"a b c d", "e"}},
      {"30 characters fit", spoken({"abcdefghijklmn", "opqrstuvwxyzabc"}, 300),
       Texts{"abcdefghijklmn opqrstuvwxyzabc"}},
      {"31 characters do not", spoken({"abcdefghijklmn", "opqrstuvwxyzabcd"}, 300),
       Texts{"abcdefghijklmn", "opqrstuvwxyzabcd"}},
      {"a long word alone", spoken({"a", "supercalifragilisticexpialidocious", "b"}, 300),
       Texts{"a", "supercalifragilisticexpialidocious", "b"}},
      // Characters, not bytes: ten three-byte characters count as ten.
      {"wide characters", spoken({"\u3053\u3093\u306B\u3061\u306F\u3053\u3093\u306B\u3061\u306F", "x"}, 300),
       Texts{"\u3053\u3093\u306B\u3061\u306F\u3053\u3093\u306B\u3061\u306F x"}},
      {"question mark closes", spoken({"what?", "no"}, 300), Texts{"what?", "no"}},
      {"ideographic full stop closes", spoken({"\u597D\u3002", "no"}, 300), Texts{"\u597D\u3002", "no"}},
      {"comma after two words keeps", spoken({"one", "two,", "three"}, 300), Texts{"one two, three"}},
      {"comma after three words closes", spoken({"one", "two", "three,", "four"}, 300),
       Texts{"one two three,", "four"}},
      {"full-width comma after three", spoken({"a", "b", "c\uFF0C", "d"}, 300), Texts{"a b c\uFF0C", "d"}},
      {"punctuation word joins", spoken({"wait", "!"}, 300), Texts{"wait!"}},
      {"emoji and marks are words", spoken({"gg", "\U0001F525", "\u200Fok"}, 300), Texts{"gg \U0001F525 \u200Fok"}},
  };
  for (const Case& c : cases) {
    auto chunks = pipeline::documents::timed_caption_chunks_from_words(c.words);
    EXPECT_EQ(chunk_texts(chunks), c.expected) << c.name;
    for (const TimedCaptionChunk& chunk : chunks) {
      EXPECT_LE(chunk.words.size(), pipeline::documents::kCaptionMaxWords) << c.name;
      if (chunk.words.size() >= 2) EXPECT_LE(chunk.end_ms - chunk.start_ms, 2200u) << c.name;
      EXPECT_EQ(chunk.start_ms, chunk.words.front().start_ms) << c.name;
      EXPECT_EQ(chunk.end_ms, chunk.words.back().end_ms) << c.name;
    }
  }
}

TEST(CaptionText, NormalisingAndCuttingByTokens) {
  EXPECT_EQ(pipeline::documents::normalize_caption_text("  hello \t world\u00A0 , ok !  "), "hello world, ok!");
  EXPECT_EQ(pipeline::documents::normalize_caption_text("a\u3000b\u2028c"), "a b c");
  EXPECT_EQ(pipeline::documents::normalize_caption_text(""), "");
  // Control characters go, right-to-left marks and emoji stay, broken bytes become visible.
  EXPECT_EQ(pipeline::documents::normalize_caption_text(std::string_view("a\x01"
                                                                         "b\x7f \x00 \u0085c\u009b!",
                                                                         13)),
            "ab c!");
  EXPECT_EQ(pipeline::documents::normalize_caption_text("\u200Fgg \U0001F525"), "\u200Fgg \U0001F525");
  EXPECT_EQ(pipeline::documents::normalize_caption_text("ok \xff"), "ok \uFFFD");
  struct Case {
    const char* text;
    double a, b;
    const char* expected;
  };
  const Case cases[] = {
      {"one two three four", 0.5, 1.0, "three four"}, {"one two three four", 0.0, 0.5, "one two"},
      {"one two three four", 0.9, 0.9, "four"},       {"one two three four", 1.0, 1.0, ""},
      {"one two three four", 0.0, 0.1, "one"},        {"single", 0.5, 1.0, "single"},
      {"  padded  ", 0.5, 1.0, "  padded  "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pipeline::documents::clip_caption_text(c.text, c.a, c.b), c.expected)
        << c.text << " " << c.a << " " << c.b;
}

json word(const char* text, uint64_t start, uint64_t end) {
  return {{"word", text}, {"source_start_ms", start}, {"source_end_ms", end}};
}

state::ProductionPreferences preferences() {
  state::ProductionPreferences p;
  p.captionPresetId = "popular-02-singback-green";
  return p;
}

TEST(VideoSpecCaptions, ItemsFollowTheOutputTimeline) {
  // Two highlights of 10 s and 8 s; a line 2 s into the second clip starts at 12000 ms.
  json understanding = {
      {"clips",
       {{{"clip_id", "h1"}, {"transcript", {{{"text", "first"}, {"words", {word("first", 31000, 31500)}}}}}},
        {{"clip_id", "h2"},
         {"transcript",
          {{{"text", "second line"},
            {"confidence", 0.8},
            {"speaker", "spk-1"},
            {"is_local_speaker", true},
            {"words", {word("second", 52000, 52400), word("line", 52500, 52900)}}}}}}}}};
  json highlights = {{{"highlight_id", "h1"}, {"start_sec", 30.0}, {"end_sec", 40.0}},
                     {{"id", "h2"}, {"start_sec", 50.0}, {"end_sec", 58.0}}};
  json captions = pipeline::documents::build_video_spec_captions(understanding, highlights, preferences());
  ASSERT_EQ(captions.size(), 1u);
  const json& track = captions[0];
  EXPECT_EQ(track["id"], "main-captions");
  EXPECT_EQ(track["presetId"], "popular-02-singback-green");
  EXPECT_EQ(track["templateId"], "brightmoss-popular");
  EXPECT_EQ(track["templateVersion"], "1.0.0");
  EXPECT_EQ(track["language"], "en");
  EXPECT_FALSE(track.contains("overrides"));
  ASSERT_EQ(track["items"].size(), 2u);
  const json& first = track["items"][0];
  EXPECT_EQ(first["id"], "caption-h1-1");
  EXPECT_EQ(first["startMs"], 1000);
  EXPECT_EQ(first["endMs"], 1500);
  EXPECT_EQ(first["confidence"], nullptr);
  EXPECT_FALSE(first.contains("speakerId"));
  const json& second = track["items"][1];
  EXPECT_EQ(second["id"], "caption-h2-1");
  EXPECT_EQ(second["startMs"], 12000);
  EXPECT_EQ(second["timestampMs"], 12000);
  EXPECT_EQ(second["endMs"], 12900);
  EXPECT_EQ(second["confidence"], 0.8);
  EXPECT_EQ(second["speakerId"], "spk-1");
  EXPECT_EQ(second["isLocalSpeaker"], true);
  EXPECT_EQ(second["words"][1], (json{{"endMs", 12900}, {"startMs", 12500}, {"text", "line"}}));
}

TEST(VideoSpecCaptions, ClipsAreFoundByIdThenByPosition) {
  json understanding = {
      {"clips",
       {{{"clip_id", "a"},
         {"transcript", {{{"text", "alpha words"}, {"local_start_ms", 500}, {"local_end_ms", 1500}}}}},
        {{"clip_id", "b"}, {"transcript", {{{"text", "beta"}}}}}}}};
  // The first highlight names no clip and has none at... position 0 is clip "a"; the second
  // names a clip that does not exist and takes the one at its position.
  json highlights = {{{"start_sec", 0.0}, {"end_sec", 4.0}},
                     {{"highlight_id", "missing"}, {"start_sec", 10.0}, {"end_sec", 12.0}},
                     {{"highlight_id", "   "}, {"start_sec", 20.0}, {"end_sec", 21.0}}};
  json captions = pipeline::documents::build_video_spec_captions(understanding, highlights, preferences());
  ASSERT_EQ(captions.size(), 1u);
  const json& items = captions[0]["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["id"], "caption-a-1") << "named after the clip when the highlight has no id";
  EXPECT_EQ(items[0]["startMs"], 500);
  EXPECT_EQ(items[0]["endMs"], 1500);
  EXPECT_FALSE(items[0].contains("words"));
  EXPECT_EQ(items[1]["id"], "caption-missing-1");
  EXPECT_EQ(items[1]["startMs"], 4000) << "after the first highlight's 4 s";
  EXPECT_EQ(items[1]["endMs"], 4000 + 1200) << "a line without times lasts 1200 ms";
}

TEST(VideoSpecCaptions, HighlightsWithoutCaptionsStillMoveTheTimeline) {
  json understanding = {{"clips", {{{"clip_id", "x"}}, {{"clip_id", "y"}, {"transcript", {{{"text", "late"}}}}}}}};
  json highlights = {{{"id", "x"}, {"start_sec", 1.0}, {"end_sec", 6.0}},
                     {{"id", "y"}, {"start_sec", 9.0}, {"end_sec", 10.0}}};
  json items = pipeline::documents::build_video_spec_captions(understanding, highlights, preferences())[0]["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["startMs"], 5000);
  EXPECT_EQ(items[0]["endMs"], 6000) << "limited to the clip's duration";

  EXPECT_EQ(pipeline::documents::build_video_spec_captions(understanding, json::array(), preferences()), json::array());
  EXPECT_EQ(pipeline::documents::build_video_spec_captions(json::object(), highlights, preferences()), json::array());
  EXPECT_EQ(pipeline::documents::build_video_spec_captions(understanding, json("not a list"), preferences()),
            json::array());
}

TEST(VideoSpecCaptions, OnlyTheLocalSpeakerIsCaptionedWhenSegmentsSayWhoSpeaks) {
  json transcript = {{{"text", "guest"}, {"is_local_speaker", false}},
                     {{"text", "host"}, {"is_local_speaker", true}},
                     {{"text", "unmarked"}}};
  json understanding = {{"clips", {{{"clip_id", "c"}, {"transcript", transcript}}}}};
  json highlights = {{{"id", "c"}, {"start_sec", 0.0}, {"end_sec", 30.0}}};
  json items = pipeline::documents::build_video_spec_captions(understanding, highlights, preferences())[0]["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["text"], "host");
  EXPECT_EQ(items[0]["isLocalSpeaker"], true);
}

TEST(VideoSpecCaptions, WordsAreClampedToTheClipAndBadWordsDropped) {
  json words = {word("early", 900, 1100),
                word(" ", 1100, 1200),
                word("fine", 1200, 1300),
                {{"word", 5}, {"source_start_ms", 1300}, {"source_end_ms", 1400}},
                {{"text", "texted"}, {"source_start_ms", 1400}, {"source_end_ms", 1500}},
                {{"word", "neg"}, {"source_start_ms", -5}, {"source_end_ms", 1500}},
                {{"word", "float"}, {"source_start_ms", 1500.5}, {"source_end_ms", 1600}},
                word("late", 1900, 2500)};
  json understanding = {{"clips", {{{"clip_id", "c"}, {"transcript", {{{"words", words}}}}}}}};
  json highlights = {{{"id", "c"}, {"start_sec", 1.0}, {"end_sec", 2.0}}};
  json items = pipeline::documents::build_video_spec_captions(understanding, highlights, preferences())[0]["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["text"], "early fine texted late");
  EXPECT_EQ(items[0]["startMs"], 0);
  EXPECT_EQ(items[0]["endMs"], 1000);
  EXPECT_EQ(items[0]["words"][0]["startMs"], 0) << "never before the highlight's start";
}

TEST(VideoSpecCaptions, TrackTakesTheProjectsTemplatePresetAndPosition) {
  json understanding = {{"clips", {{{"clip_id", "c"}, {"transcript", {{{"text", "hi"}}}}}}}};
  json highlights = {{{"id", "c"}, {"start_sec", 0.0}, {"end_sec", 3.0}}};
  state::ProductionPreferences p;
  p.captions = false;
  p.captionTemplateId = "custom";
  p.captionTemplateVersion = "2.0.0";
  p.captionPositionY = 0.8;
  std::vector<const json*> seen;
  pipeline::documents::CaptionPresetChooser chooser = [&](const std::vector<const json*>& clips) {
    seen = clips;
    return std::string_view("popular-05-every-globe");
  };
  json track = pipeline::documents::build_video_spec_captions(understanding, highlights, p, chooser)[0];
  EXPECT_EQ(track["enabled"], false);
  EXPECT_EQ(track["templateId"], "custom");
  EXPECT_EQ(track["templateVersion"], "2.0.0");
  EXPECT_EQ(track["presetId"], "popular-05-every-globe");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ((*seen[0])["clip_id"], "c");
  EXPECT_EQ(track["overrides"], (json{{"positionX", nullptr}, {"positionY", 0.8}}));

  p.captionPresetId = "popular-03-singback-italic";
  seen.clear();
  track = pipeline::documents::build_video_spec_captions(understanding, highlights, p, chooser)[0];
  EXPECT_EQ(track["presetId"], "popular-03-singback-italic");
  EXPECT_TRUE(seen.empty()) << "a preset of the project is used without choosing";
}

TEST(VideoSpecSegmentType, KeywordsOfThePrimaryThenTheFallback) {
  struct Case {
    json primary, fallback;
    const char* expected;
  };
  const Case cases[] = {
      {{{"type", "Final Kill"}}, json::object(), "clutch_moment"},
      {{{"reason", "big reaction"}}, {{"type", "clutch"}}, "reaction_quote"},
      {json::object(), json::object(), "combat_payoff"},
      {{{"type", 5}}, {{"type", "Double kill"}}, "double_elimination"},
      {{{"editing_method", "QUOTE"}}, json(), "reaction_quote"},
      {json("text"), {{"description", "clutch"}}, "clutch_moment"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pipeline::documents::video_spec_segment_type(c.primary, c.fallback), c.expected) << c.primary;
}

}  // namespace
