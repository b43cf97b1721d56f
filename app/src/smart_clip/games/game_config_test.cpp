// Game configuration: folders, keys, built-in guidance, and the enrichment of game profiles
// from a configuration folder on disk.
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "smart_clip/games/game_config.hpp"
#include "smart_clip/games/game_profile.hpp"

using nlohmann::json;
namespace fs = std::filesystem;
using namespace smart_clip::games;

namespace {

// The expected guidance comes from the built-in tables themselves, so most checks below test how
// pieces are chosen and joined, not their wording. Holding the texts as std::string lets the
// expectations build longer texts with +.
const std::string kFps(base_game_guidance("fps"));
const std::string kMoba(base_game_guidance("moba"));
const std::string kGeneric(base_game_guidance("generic"));

// A piece added to the guidance is trimmed before it is joined, so expectations strip the final
// newlines of each added tag text. The opening genre text keeps its own ending: kFps ends in a
// newline, so with the separator three newlines stand in a row.
std::string trimmed(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return std::string(s);
}

// Each test gets its own folder tree, named by process id and test name so that test processes
// running side by side share no files. Within one test the files pile up, so the order of writes
// and checks matters.
class ConfigFolder : public ::testing::Test {
 protected:
  fs::path root;
  void SetUp() override {
    root = fs::temp_directory_path() / ("kestrova-game-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a tree left by a run that never reached TearDown could turn up
    // again, and its files would change which branch the enrichment takes.
    fs::remove_all(root);
    fs::create_directories(root / "release" / "config");
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path config() const { return root / "release" / "config"; }
  // Creates missing parent folders and replaces any earlier content. The stream is a temporary
  // that closes at the end of its statement, so the text is written out before the next line reads
  // the file.
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
};

}  // namespace

TEST(GameConfig, ConfigurationKeysAndTags) {
  EXPECT_EQ(normalize_config_key("  Battle Royale!  "), "battle-royale");
  // The colon and the blank after it become one hyphen each, and the run of two is kept.
  EXPECT_EQ(normalize_config_key("Call of Duty: Black Ops"), "call-of-duty--black-ops");
  EXPECT_EQ(normalize_config_key("\xC3\xA9\xC3\xA8"), "");  // only non-ASCII letters
  // The literal is split because F is a hex digit: written in one piece, the escape for the last
  // byte would swallow the F of FPS.
  EXPECT_EQ(normalize_config_key("\xE2\x80\x83"
                                 "FPS\xC2\xA0"),
            "fps");  // Unicode blanks are trimmed

  // The input mixes a duplicate in another case, an unsupported tag, a number and an underscore
  // spelling. A tag equal to the profile's genre is left out, so genre fps removes both spellings
  // of it, while a genre that is no string removes nothing.
  json values = json::array({"FPS", "fps", "Building", "racing", 3, "battle_royale"});
  EXPECT_EQ(normalize_config_tags(values, {{"genre", "fps"}}), (std::vector<std::string>{"building", "battle-royale"}));
  EXPECT_EQ(normalize_config_tags(values, {{"genre", "building"}}), (std::vector<std::string>{"fps", "battle-royale"}));
  EXPECT_EQ(normalize_config_tags(values, {{"genre", 7}}),
            (std::vector<std::string>{"fps", "building", "battle-royale"}));

  EXPECT_EQ(default_tags_for_slug("fortnite"), (std::vector<std::string>{"fps", "building"}));
  EXPECT_EQ(default_tags_for_slug("call-of-duty"), (std::vector<std::string>{"fps", "battle-royale"}));
  EXPECT_EQ(default_tags_for_slug("valorant"), (std::vector<std::string>{"fps"}));
  // Slugs are matched exactly, without the case folding that genres and tags get.
  EXPECT_TRUE(default_tags_for_slug("Fortnite").empty());
}

TEST(GameConfig, BuiltInGuidance) {
  EXPECT_EQ(base_game_guidance("  Tactical_Shooter "), base_game_guidance("tactical-fps"));
  EXPECT_EQ(base_game_guidance("FPS"), kFps);
  EXPECT_EQ(base_game_guidance(""), kGeneric);
  EXPECT_EQ(base_game_guidance("hero shooter"), kGeneric);  // the blank stays in the guidance key
  EXPECT_EQ(base_game_guidance("Hero_Shooter"), kFps);
  EXPECT_EQ(kFps.substr(0, 40), "Find fast-paced FPS highlights with clea");
  EXPECT_EQ(kFps.back(), '\n');
  // Three newlines with the last one at the very end: the text is three lines, each of them
  // terminated.
  EXPECT_EQ(std::count(kFps.begin(), kFps.end(), '\n'), 3);
  EXPECT_EQ(tag_guidance("moba"), "");
  EXPECT_EQ(tag_guidance("sandbox"), "");
  EXPECT_EQ(tag_guidance("Battle_Royale"), tag_guidance("battle-royale"));

  json moba = json::array({"moba"});
  // The moba tag has no text of its own, so it must add neither words nor a separator.
  EXPECT_EQ(game_guidance("moba", &moba), kMoba);
  json tags = json::array({"fps", 5, "building"});
  // The number among the tags is skipped. The fps tag text follows the fps genre text, since this
  // function does not drop a tag that equals the genre.
  EXPECT_EQ(game_guidance("fps", &tags),
            kFps + "\n\n" + trimmed(tag_guidance("fps")) + "\n\n" + trimmed(tag_guidance("building")));
  EXPECT_EQ(game_guidance("fps", nullptr), kFps);

  // A guidance string already in the record wins even when empty. Otherwise the text is built from
  // genre, tags and supplement: a record that is no object counts as having no fields, a blank
  // supplement adds nothing, and a genre that is no string falls back to generic while the tags
  // still apply.
  struct Case {
    json record;
    std::string guidance;
  } cases[] = {
      {{{"highlight_guidance", ""}, {"genre", "fps"}}, ""},
      {json::object(), kGeneric},
      {json::array(), kGeneric},
      {{{"genre", "moba"}, {"highlight_prompt_supplement", "   "}}, kMoba},
      {{{"genre", "moba"}, {"highlight_prompt_supplement", " Watch the river. "}}, kMoba + "\n\nWatch the river."},
      {{{"genre", 3}, {"tags", json::array({"fps"})}}, kGeneric + "\n\n" + trimmed(tag_guidance("fps"))},
  };
  for (const auto& c : cases) EXPECT_EQ(session_game_guidance(c.record), c.guidance) << c.record.dump();
}

TEST_F(ConfigFolder, FoldersOfARoot) {
  // A root that is itself called games, with no games folder inside, is taken as the games folder,
  // and genres and tags are looked for beside it. Once it holds a games folder of its own, all
  // three are looked for inside it.
  fs::path games = root / "games";
  fs::create_directories(games);
  auto plain = config_roots(games);
  EXPECT_EQ(plain.games, games);
  EXPECT_EQ(plain.genres, root / "genres");
  EXPECT_EQ(plain.tags, root / "tags");
  fs::create_directories(games / "games");
  auto nested = config_roots(games);
  EXPECT_EQ(nested.games, games / "games");
  EXPECT_EQ(nested.genres, games / "genres");
  // Without an inner games folder, a root of another name serves as the games folder too, but its
  // genres and tags stay inside it.
  auto other = config_roots(config());
  EXPECT_EQ(other.games, config());
  EXPECT_EQ(other.tags, config() / "tags");
}

// The result has three outcomes that callers treat differently: no value for an absent file, an
// empty string for a blank one, and an error for one that cannot be used.
TEST_F(ConfigFolder, OptionalTexts) {
  EXPECT_EQ(read_optional_text(root).value(), std::nullopt);  // a directory counts as absent
  EXPECT_EQ(read_optional_text(root / "missing.md").value(), std::nullopt);
  write(root / "blank.md", "  \n\t ");
  EXPECT_EQ(read_optional_text(root / "blank.md").value(), std::optional<std::string>(""));
  write(root / "text.md", "\n Watch the river.\n");
  EXPECT_EQ(read_optional_text(root / "text.md").value(), std::optional<std::string>("Watch the river."));
  // A lone E9 byte is a letter in Latin-1 but an unfinished sequence in UTF-8.
  write(root / "latin1.md", "caf\xE9");
  EXPECT_FALSE(read_optional_text(root / "latin1.md").has_value());
}

TEST_F(ConfigFolder, GenreAndTagsOfRecognisedGames) {
  // On an error value() throws, which fails the test without a separate check at each call.
  auto enrich = [&](json profile) { return enrich_game_profile(std::move(profile), config()).value(); };
  auto valorant = enrich({{"game_slug", "valorant"}, {"game_profile_reliable", true}});
  EXPECT_EQ(valorant["genre"], "tactical-fps");
  EXPECT_EQ(valorant["tags"], json::array({"fps"}));
  // The slug is trimmed before it is looked up, so the padded one still reaches the built-in
  // table.
  auto fortnite = enrich({{"game_slug", " fortnite "}, {"game_name", "Fortnite"}});
  EXPECT_EQ(fortnite["genre"], "battle-royale");
  EXPECT_EQ(fortnite["tags"], json::array({"fps", "building"}));
  json fortnite_tags = json::array({"fps", "building"});
  EXPECT_EQ(fortnite["highlight_guidance"], game_guidance("battle-royale", &fortnite_tags));
  EXPECT_FALSE(fortnite.contains("highlight_strategy_json"));
  EXPECT_FALSE(fortnite.contains("highlight_prompt_supplement"));
  // The built-in branch sets the default tags directly, without comparing them to the genre, so
  // fps stays although it is also the genre.
  EXPECT_EQ(enrich({{"game_slug", "call-of-duty"}})["tags"], json::array({"fps", "battle-royale"}));
  auto capital = enrich({{"game_slug", "Valorant"}, {"genre", "Shooter"}});
  EXPECT_EQ(capital["genre"], "generic");  // matches no table; the generic rule
  // An unreliable profile skips the genre and tag step altogether, so even an unknown genre passes
  // through unchanged.
  auto unreliable = enrich({{"game_slug", "fortnite"}, {"game_profile_reliable", false}, {"genre", "x"}});
  EXPECT_EQ(unreliable["genre"], "x");

  // An entry may be an object or just the genre's name. The genre is stored before the tags are
  // normalised, so Tactical_FPS is dropped as equal to the new genre tactical-fps. The text entry
  // has no tags and takes the slug's defaults.
  write(
      config() / "genre-map.json",
      R"({"games":{"valorant":{"primary_genre":"Tactical FPS","tags":["FPS","Tactical_FPS"]},"fortnite":"Battle Royale"}})");
  auto mapped = enrich({{"game_slug", "valorant"}});
  EXPECT_EQ(mapped["genre"], "tactical-fps");
  EXPECT_EQ(mapped["tags"], json::array({"fps"}));
  auto text_entry = enrich({{"game_slug", "fortnite"}});
  EXPECT_EQ(text_entry["genre"], "battle-royale");
  EXPECT_EQ(text_entry["tags"], json::array({"fps", "building"}));
  auto absent = enrich({{"game_slug", "minecraft"}, {"genre", "MOBA"}});
  EXPECT_EQ(absent["genre"], "moba");  // the built-in table is not consulted once a map exists
  // An empty games object counts as no map at all, which brings the built-in table back.
  write(config() / "genre-map.json", R"({"games":{}})");
  EXPECT_EQ(enrich({{"game_slug", "minecraft"}})["genre"], "sandbox");
}

TEST_F(ConfigFolder, GameFilesStrategiesAndGuidance) {
  fs::path games = config() / "games";
  write(games / "fortnite" / "highlight-prompt.md", "prompt");
  // The supplement file takes precedence over the prompt file in the same folder, so the word
  // written just above must appear nowhere in the result.
  write(games / "fortnite" / "game-supplement.md", "  Watch the storm.  ");
  write(games / "fortnite" / "highlight-strategy.json", R"({"clip_templates":[{"name":"build-fight"}]})");
  write(config() / "genres" / "battle-royale" / "highlight-prompt.md", "Genre prompt.");
  write(config() / "tags" / "fps" / "highlight-addendum.md", "\nFPS addendum.\n");
  auto p = enrich_game_profile({{"game_slug", "fortnite"}, {"game_name", "Fortnite"}}, config()).value();
  EXPECT_EQ(p["highlight_prompt_supplement"], "Watch the storm.");
  EXPECT_EQ(p["highlight_strategy_json"]["clip_templates"][0]["name"], "build-fight");
  // Genre prompt first, then the tags in their order, then the supplement. The fps file replaces
  // the built-in tag text, while building has no file and keeps its own.
  EXPECT_EQ(p["highlight_guidance"],
            "Genre prompt.\n\nFPS addendum.\n\n" + trimmed(tag_guidance("building")) + "\n\nWatch the storm.");

  // A strategy that is not an object gives way to the genre's; a broken one is an error.
  write(games / "valorant" / "highlight-strategy.json", "[1]");
  auto array = enrich_game_profile({{"game_slug", "valorant"}}, config()).value();
  EXPECT_EQ(array["highlight_strategy_json"], json::array({1}));
  EXPECT_FALSE(array.contains("highlight_prompt_supplement"));
  write(config() / "genres" / "tactical-fps" / "highlight-strategy.base.json", R"({"base":true})");
  EXPECT_EQ(enrich_game_profile({{"game_slug", "valorant"}}, config()).value()["highlight_strategy_json"],
            json({{"base", true}}));
  write(games / "valorant" / "highlight-strategy.json", "{broken");
  auto broken = enrich_game_profile({{"game_slug", "valorant"}}, config());
  // Stops the test here, because calling error() on a result that holds a value is undefined.
  ASSERT_FALSE(broken);
  // Searching backwards from position 0 makes this a test of the prefix; the parser's own words
  // after it are left open.
  EXPECT_EQ(broken.error().message().rfind(
                "Invalid local game config " + (games / "valorant" / "highlight-strategy.json").string() + ": ", 0),
            0u);

  // A genre prompt of blanks only leaves the built-in fallback.
  write(config() / "genres" / "moba" / "highlight-prompt.md", "   ");
  auto moba = enrich_game_profile({{"game_slug", "mlbb"}}, config()).value();
  EXPECT_EQ(moba["highlight_guidance"], kMoba);
}

TEST_F(ConfigFolder, PrefixedFilesAndTheGenericProfile) {
  write(config() / "COD-highlight-prompt.md", "Cod prompt.");
  write(config() / "COD-highlight-strategy.json", R"({"cod":1})");
  // Three words give the initials CoD, upper-cased to COD. The COD prompt file in the root then
  // decides where the strategy is looked for as well.
  auto cod = enrich_game_profile({{"game_slug", "call-of-duty"}, {"game_name", "Call of Duty"}}, config()).value();
  EXPECT_EQ(cod["highlight_prompt_supplement"], "Cod prompt.");
  EXPECT_EQ(cod["highlight_strategy_json"], json({{"cod", 1}}));
  auto path = candidate_artifact_path(config(), config() / "games", std::nullopt, "minecraft", "Minecraft", "x.json");
  EXPECT_EQ(path, config() / "games" / "minecraft" / "x.json");
  // A one-word name is used whole as the prefix. The existence of its prompt file alone moves the
  // path of x.json, which need not exist.
  write(config() / "MINECRAFT-highlight-prompt.md", "m");
  EXPECT_EQ(candidate_artifact_path(config(), config() / "games", std::nullopt, "minecraft", "Minecraft", "x.json"),
            config() / "MINECRAFT-x.json");
  // The slash in the name does no harm, as a one-word prefix keeps only ASCII letters and digits;
  // the slug is what leaves no path.
  EXPECT_EQ(candidate_artifact_path(config(), config() / "games", std::nullopt, "..", "A/B", "x.json"), std::nullopt);

  json generic = {{"game_slug", ""}, {"game_name", "Unrecognized game"}, {"genre", "generic"}, {"tags", json::array()}};
  auto plain = enrich_game_profile(generic, config()).value();
  EXPECT_EQ(plain["genre"], "generic");
  EXPECT_EQ(plain["highlight_guidance"], kGeneric);
  EXPECT_FALSE(plain.contains("highlight_prompt_supplement"));
  // The empty slug rules out a game folder, but the initials of the name still lead to this file.
  write(config() / "UG-highlight-prompt.md", "Unrecognised supplement.");
  EXPECT_EQ(enrich_game_profile(generic, config()).value()["highlight_guidance"],
            kGeneric + "\n\nUnrecognised supplement.");
}

TEST_F(ConfigFolder, UnreliableAndUnusableSlugsStillFindTheirSupplement) {
  fs::path games = config() / "games";
  write(games / "fortnite" / "highlight-prompt.md", " Storm prompt. ");
  write(games / "fortnite" / "highlight-strategy.json", R"({"game":1})");
  // No game_name is given, so the slug serves as the name.
  auto unreliable =
      enrich_game_profile({{"game_slug", "fortnite"}, {"game_profile_reliable", false}, {"genre", "fps"}}, config())
          .value();
  EXPECT_EQ(unreliable["genre"], "fps");
  EXPECT_FALSE(unreliable.contains("tags"));
  EXPECT_FALSE(unreliable.contains("highlight_strategy_json"));  // no game folder, no game strategy
  EXPECT_EQ(unreliable["highlight_prompt_supplement"], "Storm prompt.");

  write(games / "two words" / "highlight-prompt.md", "Spaced prompt.");
  // The blank makes the slug unusable for genre and strategy, yet it is still a valid folder name,
  // and the prompt is found through it.
  auto spaced = enrich_game_profile({{"game_slug", "two words"}, {"genre", "moba"}}, config()).value();
  EXPECT_EQ(spaced["genre"], "moba");
  EXPECT_EQ(spaced["highlight_prompt_supplement"], "Spaced prompt.");

  // A game folder with only a strategy: the strategy is used, no supplement is set.
  write(games / "valorant" / "highlight-strategy.json", R"({"only":"strategy"})");
  auto valorant = enrich_game_profile({{"game_slug", "valorant"}}, config()).value();
  EXPECT_EQ(valorant["highlight_strategy_json"], json({{"only", "strategy"}}));
  EXPECT_FALSE(valorant.contains("highlight_prompt_supplement"));
}
