#include "state/modes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "state/pipeline_config.hpp"
#include "state/task_store.hpp"

namespace {

TEST(Modes, EachTextReadsAsItsKindAndAnyOtherAsOther) {
  struct Case {
    const char* text;
    state::RecognitionKind kind;
    bool local_ai, cloud;
  } cases[] = {
      {"local", state::RecognitionKind::Local, true, false},
      {"custom", state::RecognitionKind::Custom, true, false},
      {"provider", state::RecognitionKind::Provider, true, false},
      {"orvanecloud", state::RecognitionKind::OrvaneCloud, false, true},
      {"cloud", state::RecognitionKind::Cloud, false, true},
      {"Cloud", state::RecognitionKind::Other, false, false},
      {" local", state::RecognitionKind::Other, false, false},
      {"", state::RecognitionKind::Other, false, false},
  };
  for (const Case& c : cases) {
    const state::RecognitionMode mode(c.text);
    EXPECT_EQ(mode.kind(), c.kind) << c.text;
    EXPECT_EQ(mode.text(), c.text) << "the text is kept as read";
    EXPECT_EQ(state::uses_local_ai(mode), c.local_ai) << c.text;
    EXPECT_EQ(state::is_cloud(mode), c.cloud) << c.text;
  }
  EXPECT_EQ(state::RecognitionMode(state::RecognitionKind::OrvaneCloud).text(), "orvanecloud");
  EXPECT_EQ(state::RecognitionMode().kind(), state::RecognitionKind::Local) << "the first text is the default";
  EXPECT_EQ(state::AnalysisMode().text(), "full");
  EXPECT_EQ(state::ProxyMode().text(), "none");
  // Two texts the program does not know are two modes; a known one is its kind.
  EXPECT_FALSE(state::RecognitionMode("Cloud") == state::RecognitionMode("CLOUD"));
  EXPECT_TRUE(state::RecognitionMode("cloud") == state::RecognitionKind::Cloud);
}

// A text this program gives no meaning survives a read and a write of its record, and acts as
// the mode's fallback where the program acts on it.
TEST(Modes, AnUnknownTextIsWrittenBackAsItWasRead) {
  auto prefs = state::read_preferences_text(R"({"analysisMode": "highlights_v2", "resultMode": "promo_video"})");
  ASSERT_TRUE(prefs) << prefs.error().message();
  EXPECT_EQ(prefs->analysisMode.kind(), state::AnalysisKind::Other);
  EXPECT_EQ(prefs->resultMode.kind(), state::ResultKind::PromoVideo);
  const std::string written = state::write_preferences(*prefs, false);
  EXPECT_NE(written.find(R"("analysisMode":"highlights_v2")"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("resultMode":"promo_video")"), std::string::npos) << written;

  auto wrong = state::read_preferences_text(R"({"analysisMode": 3})");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("invalid type: integer `3`, expected a string"), std::string::npos)
      << wrong.error().message();
}

TEST(Modes, ATaskOfAnOlderModeKeepsItThroughTheStore) {
  state::ClipTask task;
  task.localId = "t1";
  task.llmMode = "cloud";
  auto text = state::write_task(task, false);
  auto read = state::read_task_text(text);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->llmMode, state::RecognitionKind::Cloud);
  EXPECT_EQ(read->llmMode.text(), "cloud");
  EXPECT_NE(text.find(R"("llmMode":"cloud")"), std::string::npos) << text;
  EXPECT_FALSE(read->can_follow_current_server());
}

}  // namespace
