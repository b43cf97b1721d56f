// The profanity list reader and the caption filter of render specifications.
#include "media/profanity_filter.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

#include "runtime/task_pause.hpp"
#include "testing/graph_fixture.hpp"
#include "testing/runtime_env.hpp"

namespace fs = std::filesystem;
using namespace media;

namespace {

ProfanityList list_of(std::vector<std::string> words) {
  nlohmann::json doc{{"version", "v1"}, {"language", "en"}, {"words", words}};
  auto list = parse(doc.dump());
  EXPECT_TRUE(list) << (list ? "" : list.error().message());
  return list ? *list : ProfanityList{};
}

nlohmann::json spec_with(nlohmann::json items) { return nlohmann::json{{"captions", {{{"items", items}}}}}; }

}  // namespace

TEST(ProfanityList, ParseTable) {
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  } cases[] = {
      {R"({"version":"1","language":" en-GB ","words":["x"]})", ""},
      {R"({"version":"1","language":"EN","words":["x"]})", ""},
      {R"({"version":"1","language":"en-US","words":["x"],"extra":1})", ""},
      {R"({"version":"1","language":"english","words":["x"]})", "Profanity list language must be English"},
      {R"({"version":"1","language":"eng","words":["x"]})", "Profanity list language must be English"},
      {R"({"version":"1","language":"en_US","words":["x"]})", "Profanity list language must be English"},
      {R"({"version":"1","language":"fr","words":["x"]})", "Profanity list language must be English"},
      {R"({"version":"1","language":"en","words":["  ","!!!","-"]})",
       "Profanity list is missing version, language, or words"},
      {R"({"version":"  ","language":"en","words":["x"]})", "Profanity list is missing version, language, or words"},
      {R"({"version":"1","language":"en","words":[]})", "Profanity list is missing version, language, or words"},
      {R"({"version":"1","language":"en"})", "Invalid profanity list: missing field `words`"},
      {R"({"version":"1","language":"en","words":[1]})", "Invalid profanity list: invalid type"},
      {R"([])", "Invalid profanity list: "},
      {R"("words")", "Invalid profanity list: invalid type: string \"words\", expected struct ProfanityList"},
      {R"({"version":"1","version":"2","language":"en","words":["x"]})",
       "Invalid profanity list: duplicate field `version`"},
      {"{not json", "Invalid profanity list: "},
  };
  for (const auto& c : cases) {
    auto list = parse(c.text);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(list) << c.text << ": " << (list ? "" : list.error().message());
    } else {
      ASSERT_FALSE(list) << c.text;
      EXPECT_TRUE(list.error().message().starts_with(c.error)) << c.text << ": " << list.error();
    }
  }
  auto gb = parse(R"({"version":" 7 ","language":" en-GB ","words":["x"]})");
  ASSERT_TRUE(gb);
  EXPECT_EQ(gb->language, "en-GB");
  EXPECT_EQ(gb->version, "7");
}

TEST(ProfanityList, OrderAndDuplicates) {
  auto list = list_of({" ab ", "abcd", "A-b", "x", "Abcd!", "ab"});
  // Longest form first, stable; neighbours of equal form removed.
  EXPECT_EQ(list.words, (std::vector<std::string>{"abcd", "ab", "x"}));
}

TEST(ProfanityList, LoadRefusesBadFiles) {
  testing_support::graph_fixture::TempDir dir;
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir.path / name, std::ios::binary) << bytes;
    return dir.path / name;
  };
  EXPECT_FALSE(load(dir.path / "missing.json"));
  auto latin1 = load(write("latin1.json", "{\"version\":\"1\",\"language\":\"en\",\"words\":[\"caf\xe9\"]}"));
  ASSERT_FALSE(latin1);
  EXPECT_NE(latin1.error().message().find("not valid UTF-8"), std::string::npos);
  auto huge = load(write("huge.json", std::string(kMaxListBytes + 1, ' ')));
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message().find("larger than"), std::string::npos);
  auto empty = load(write("empty.json", ""));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message().starts_with("Invalid profanity list: "));
  auto good = write("good.json", R"({"version":"1","language":"en","words":["bad"]})");
  EXPECT_TRUE(load(good));
  EXPECT_EQ(fingerprint(good)->size(), 64u);
  EXPECT_FALSE(fingerprint(dir.path / "missing.json"));
}

TEST(ProfanityFilter, CensorWindowsAndMerging) {
  struct Case {
    uint64_t start, end;
    std::optional<CensorWindow> window;
  } cases[] = {
      {1000, 1100, CensorWindow{900, 1200}},
      {1000, 1001, CensorWindow{851, 1151}},
      {10, 20, CensorWindow{0, 180}},
      {1000, 1300, CensorWindow{960, 1340}},
      {500, 500, std::nullopt},
      {600, 500, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(censor_window(c.start, c.end), c.window) << c.start << ".." << c.end;
  EXPECT_EQ(merge_windows({{380, 600}, {0, 300}}), (std::vector<CensorWindow>{{0, 600}}));
  EXPECT_EQ(merge_windows({{0, 300}, {381, 600}}), (std::vector<CensorWindow>{{0, 300}, {381, 600}}));
  EXPECT_EQ(merge_windows({{0, 1000}, {100, 200}}), (std::vector<CensorWindow>{{0, 1000}}));
}

TEST(ProfanityFilter, WordAndLineMatching) {
  auto list = list_of({"bad"});
  struct Case {
    nlohmann::json item;
    nlohmann::json text;
    uint64_t matches;
    bool keeps_words;
  } cases[] = {
      // word level: only the matching word and its token are masked
      {{{"text", "what the bad word"},
        {"startMs", 0},
        {"endMs", 2000},
        {"words",
         {{{"text", "what"}},
          {{"text", "the"}},
          {{"text", "Bad!"}, {"startMs", 1000}, {"endMs", 1100}},
          {{"text", "word"}}}}},
       "what the XXXX word",
       1,
       true},
      // without word timings the whole line is masked
      {{{"text", "what the bad word"}, {"startMs", 0}, {"endMs", 2000}}, "XXXX", 1, false},
      {{{"text", "badge"}, {"startMs", 0}, {"endMs", 100}}, "badge", 0, true},
      // "b-a-d" is one word at word level, three tokens in a line
      {{{"text", "b-a-d"}, {"words", {{{"word", "b-a-d"}}}}}, "b-a-d", 1, true},
      {{{"text", "b-a-d"}}, "b-a-d", 0, true},
      // emoji, right-to-left marks and control characters are separators
      {{{"text", "\u200fbad\u202e 🎉"}, {"startMs", 0}, {"endMs", 10}}, "XXXX", 1, false},
      {{{"text", "ok\u0007bad"}, {"words", {{{"text", "ok"}}, {{"text", "bad"}}}}}, "ok\u0007XXXX", 1, true},
  };
  for (auto& c : cases) {
    nlohmann::json spec = spec_with(nlohmann::json::array({c.item}));
    uint64_t m = apply_to_video_spec(spec, list);
    const nlohmann::json& item = spec["captions"][0]["items"][0];
    EXPECT_EQ(m, c.matches) << c.item.dump();
    EXPECT_EQ(item["text"], c.text) << c.item.dump();
    EXPECT_EQ(item.contains("words"), c.keeps_words && c.item.contains("words")) << c.item.dump();
    EXPECT_EQ(spec["contentFilter"]["matchCount"], c.matches);
  }
  nlohmann::json spec = spec_with(
      nlohmann::json::array({{{"text", "bad"}, {"words", {{{"word", "bad"}, {"startMs", 1000}, {"endMs", 1100}}}}}}));
  apply_to_video_spec(spec, list);
  EXPECT_EQ(spec["captions"][0]["items"][0]["words"][0]["word"], "XXXX");
  EXPECT_EQ(spec["captions"][0]["items"][0]["words"][0]["text"], "XXXX");
  EXPECT_EQ(spec["audioCensorWindows"], (nlohmann::json::parse(R"([{"startMs":900,"endMs":1200}])")));
}

TEST(ProfanityFilter, WindowsTimesAndRecord) {
  auto list = list_of({"bad"});
  // a matching word without timing inherits the item's span; an empty span adds no window;
  // two masked words 50 ms apart merge across items
  nlohmann::json spec = spec_with(nlohmann::json::array({
      {{"text", "bad"}, {"startMs", 1000.4}, {"endMs", 1500.5}, {"words", {{{"text", "bad"}}}}},
      {{"text", "bad"}, {"startMs", 3000}, {"endMs", 3000}, {"words", {{{"text", "bad"}, {"startMs", 3000}}}}},
      {{"text", "bad"}, {"startMs", 1550}, {"endMs", "soon"}, {"words", {{{"text", "bad"}, {"endMs", 1600}}}}},
  }));
  EXPECT_EQ(apply_to_video_spec(spec, list), 3u);
  EXPECT_EQ(spec["audioCensorWindows"], nlohmann::json::parse(R"([{"endMs":1725,"startMs":960}])"));
  EXPECT_EQ(spec["contentFilter"],
            nlohmann::json::parse(R"({"profanity":true,"listVersion":"v1","language":"en","matchCount":3})"));

  nlohmann::json bare = nlohmann::json::object();
  EXPECT_EQ(apply_to_video_spec(bare, list), 0u);
  EXPECT_EQ(bare["audioCensorWindows"], nlohmann::json::array());
  EXPECT_EQ(bare["contentFilter"]["matchCount"], 0);
  nlohmann::json odd = nlohmann::json::array();
  EXPECT_EQ(apply_to_video_spec(odd, list), 0u);
  EXPECT_EQ(odd, nlohmann::json::array());
  nlohmann::json junk = {{"captions", {1, {{"items", {"x", {{"text", 5}}, {{"words", 3}}}}}}}};
  EXPECT_EQ(apply_to_video_spec(junk, list), 0u);
}

TEST(ProfanityFilter, PhrasesMatchRunsOfWords) {
  auto list = list_of({"son of a gun", "gun"});
  nlohmann::json timed =
      spec_with(nlohmann::json::array({{{"text", "you son of a gun!"},
                                        {"words",
                                         {{{"text", "you"}, {"startMs", 0}, {"endMs", 100}},
                                          {{"text", "son"}, {"startMs", 1000}, {"endMs", 1100}},
                                          {{"text", "of"}, {"startMs", 1100}, {"endMs", 1200}},
                                          {{"text", "a"}, {"startMs", 1200}, {"endMs", 1300}},
                                          {{"text", "gun!"}, {"startMs", 1300}, {"endMs", 2000}}}}}}));
  EXPECT_EQ(apply_to_video_spec(timed, list), 4u);
  EXPECT_EQ(timed["captions"][0]["items"][0]["text"], "you XXXX XXXX XXXX XXXX!");
  EXPECT_EQ(timed["audioCensorWindows"], nlohmann::json::parse(R"([{"startMs":960,"endMs":2040}])"));
  // the words of a phrase apart from each other do not match
  auto phrase_only = list_of({"son of a gun"});
  nlohmann::json apart =
      spec_with(nlohmann::json::array({{{"text", "son of mine, a gun"}, {"startMs", 0}, {"endMs", 900}}}));
  EXPECT_EQ(apply_to_video_spec(apart, phrase_only), 0u);
  nlohmann::json line = spec_with(nlohmann::json::array({{{"text", "Son-of-a GUN"}, {"startMs", 0}, {"endMs", 900}}}));
  EXPECT_EQ(apply_to_video_spec(line, phrase_only), 1u);
  EXPECT_EQ(line["captions"][0]["items"][0]["text"], "XXXX");
}

TEST(ProfanityFilter, ReadWindowsAndRecount) {
  nlohmann::json spec =
      nlohmann::json::parse(R"({"audioCensorWindows":[{"startMs":0,"endMs":300},{"startMs":380,"endMs":600},
      {"startMs":-1,"endMs":5},{"startMs":9,"endMs":9},"x",{"startMs":"1","endMs":2}]})");
  EXPECT_EQ(clip_censor_windows(spec), (std::vector<CensorWindow>{{0, 600}}));
  EXPECT_TRUE(has_clip_censor_windows(spec));
  EXPECT_FALSE(has_clip_censor_windows(nlohmann::json::parse(R"({"audioCensorWindows":[{"startMs":5,"endMs":1}]})")));

  nlohmann::json counted =
      nlohmann::json::parse(R"({"contentFilter":{"profanity":true,"matchCount":9},"captions":[{"items":[
      {"text":"XXXX"},{"text":"a XXXX","words":[{"text":"a"},{"text":"XXXX"},{"word":"XXXX"}]},
      {"text":"XXXX","words":[{"text":"ok"}]},{"text":"fine"}]}]})");
  refresh_caption_match_count(counted);
  EXPECT_EQ(counted["contentFilter"]["matchCount"], 4);
  nlohmann::json off = nlohmann::json::parse(
      R"({"contentFilter":{"profanity":false,"matchCount":9},"captions":[{"items":[{"text":"XXXX"}]}]})");
  refresh_caption_match_count(off);
  EXPECT_EQ(off["contentFilter"]["matchCount"], 9);
}

namespace {

class FilteredClipPreview : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.root() / "media";
    fs::create_directories(dir_);
    ::setenv("KESTROVA_SESSION_LOG", (home_.root() / "native.log").c_str(), 1);
    clip_ = dir_ / "master.mp4";
    std::string command =
        "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=160x90:rate=30:duration=2 "
        "-f lavfi -i sine=duration=2 -c:v libx264 -preset ultrafast -c:a aac -shortest '" +
        clip_.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  std::expected<void, common::Error> make(const fs::path& preview, const nlohmann::json& spec) {
    return create_rendered_clip_preview_proxy(clip_, preview, spec, false, stop_, gate_, "task-1");
  }

  common::threads::Executor executor_;
  runtime::Activities activities_;
  runtime::PauseGate gate_{activities_, executor_};
  testing_support::ScratchDataHome home_;
  fs::path dir_, clip_;
  std::atomic<uint32_t> stop_{0};
};

}  // namespace

TEST_F(FilteredClipPreview, MakesThePreviewOrLeavesTheOldOneAlone) {
  const nlohmann::json spec =
      nlohmann::json::parse(R"({"audioCensorWindows":[{"startMs":200,"endMs":400},{"startMs":"x"}]})");
  const fs::path preview = dir_ / "previews" / "clip.mp4";
  ASSERT_TRUE(make(preview, spec));
  ASSERT_TRUE(fs::exists(preview));
  EXPECT_GT(fs::file_size(preview), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "previews" / "clip.profanity-preview.tmp.mp4"));

  std::ofstream(preview, std::ios::binary | std::ios::trunc) << "old";
  stop_ = 1;
  auto stopped = make(preview, spec);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is_cancelled());
  EXPECT_EQ(fs::file_size(preview), 3u);
  EXPECT_FALSE(fs::exists(dir_ / "previews" / "clip.profanity-preview.tmp.mp4"));
  stop_ = 0;

  auto none = make(preview, nlohmann::json::parse(R"({"audioCensorWindows":[{"startMs":5,"endMs":5}]})"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Filtered clip preview has no censor windows");
  auto no_folder = make("clip.mp4", spec);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message(), "Filtered preview path has no parent directory");
  EXPECT_EQ(fs::file_size(preview), 3u);
}

TEST(ProfanityFilter, ALargeListStillMatchesExactly) {
  nlohmann::json words = nlohmann::json::array();
  for (int i = 0; i < 100000; ++i) words.push_back("word" + std::to_string(i));
  for (int i = 0; i < 20000; ++i) words.push_back("say w" + std::to_string(i) + " now");
  auto list = parse(nlohmann::json{{"version", "big"}, {"language", "en"}, {"words", words}}.dump());
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->words.size(), 120000u);
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < 2000; ++i)
    items.push_back({{"text", "plain caption " + std::to_string(i)}, {"startMs", i * 1000}, {"endMs", i * 1000 + 500}});
  items.push_back({{"text", "so word99999 and say w7 now"}, {"startMs", 0}, {"endMs", 10}});
  nlohmann::json spec = spec_with(items);
  EXPECT_EQ(apply_to_video_spec(spec, *list), 1u);
  EXPECT_EQ(spec["captions"][0]["items"][2000]["text"], "XXXX");
}
