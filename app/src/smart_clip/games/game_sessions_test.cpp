// Game detection per gameplay session: which frames each session hands to the identity
// classifier, when the classifier is asked at all, and what every profile carries.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "smart_clip/games/game_sessions.hpp"
#include "testing/graph_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace smart_clip::games;

std::vector<smart_clip::TimedFrame> frames_every_second(int count) {
  std::vector<smart_clip::TimedFrame> frames;
  for (int i = 0; i < count; ++i) frames.push_back({double(i), "frame-" + std::to_string(i) + ".jpg"});
  return frames;
}

json session(double start, double end) { return {{"start_sec", start}, {"end_sec", end}, {"reason", "Gameplay"}}; }

std::vector<double> times(const FrameGroup& group) {
  std::vector<double> out;
  for (const auto& f : group) out.push_back(f.time_sec);
  return out;
}

TEST(SessionFrameGroup, SpreadsAtMost24FramesOverTheSession) {
  const auto frames = frames_every_second(200);
  struct Case {
    std::string name;
    json session;
    std::vector<double> expected;  // empty: every frame of the session
  };
  std::vector<double> spread;
  for (int j = 0; j < 24; ++j) spread.push_back(100.0 + j * 100 / 24);  // 100 frames: positions floor(j*100/24)
  const std::vector<Case> cases = {
      {"ten frames, all taken", session(10, 20), {10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {"a hundred frames, spread", session(100, 200), spread},
      {"the end belongs to the next session", session(0, 3), {0, 1, 2}},
      {"no end: up to the last frame", json{{"start_sec", 197}}, {197, 198, 199}},
  };
  for (const Case& c : cases) {
    auto group = session_frame_group(frames, c.session);
    ASSERT_TRUE(group) << c.name << ": " << group.error().message();
    EXPECT_EQ(times(*group), c.expected) << c.name;
  }
  EXPECT_EQ(session_frame_group(frames, session(500, 600)).error().message(),
            "No frames are available for game identity classification");
}

// A configuration root; `with_model` puts the identity model file beside it.
struct Release {
  testing_support::graph_fixture::TempDir dir;
  fs::path config;
  explicit Release(bool with_model) : config(dir.path / "2.4" / "config") {
    fs::create_directories(config);
    if (with_model) testing_support::graph_fixture::write_file(dir.path / "2.4" / "models" / "game_identity" / "best.onnx", "onnx");
  }
};

struct Recorded {
  int calls = 0;
  fs::path config, work;
  std::vector<FrameGroup> groups;
};

SessionClassifier answering(Recorded& seen,
                            std::function<std::expected<std::vector<json>, common::Error>(size_t)> answer) {
  return [&seen, answer](const fs::path& config, const std::vector<FrameGroup>& groups, const fs::path& work) {
    ++seen.calls;
    seen.config = config;
    seen.work = work;
    seen.groups = groups;
    return answer(groups.size());
  };
}

smart_clip::discovery::ProgressFn recording(std::vector<std::pair<std::string, double>>& reports) {
  return [&reports](const std::string& message, double fraction) -> std::expected<void, common::Error> {
    reports.emplace_back(message, fraction);
    return {};
  };
}

TEST(SessionGameDetection, TheIdentityClassifierNamesEverySessionWhenItsModelIsInstalled) {
  Release release(true);
  const auto frames = frames_every_second(300);
  const std::vector<json> sessions = {session(0, 100), session(100, 300)};
  Recorded seen;
  auto classify = answering(seen, [](size_t n) {
    std::vector<json> profiles;
    for (size_t i = 0; i < n; ++i)
      profiles.push_back({{"game_slug", "game-" + std::to_string(i)},
                          {"recognition_source", "cnn"},
                          {"classifier_version", "from the worker"}});
    return std::expected<std::vector<json>, common::Error>(profiles);
  });
  std::vector<std::pair<std::string, double>> reports;
  const SessionDetectionInputs in{release.config, frames, sessions, "/analysis"};
  auto profiles = detect_session_games(in, classify, recording(reports));
  ASSERT_TRUE(profiles) << profiles.error().message();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.config, release.config);
  EXPECT_EQ(seen.work, "/analysis");
  ASSERT_EQ(seen.groups.size(), 2u);
  EXPECT_EQ(seen.groups[0].size(), 24u);
  EXPECT_EQ(seen.groups[0].front().time_sec, 0.0);
  EXPECT_EQ(seen.groups[1].front().path, "frame-100.jpg");
  ASSERT_EQ(profiles->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*profiles)[i]["game_slug"], "game-" + std::to_string(i));
    // The release folder's name, whatever the worker wrote.
    EXPECT_EQ((*profiles)[i]["classifier_version"], "2.4");
    EXPECT_EQ((*profiles)[i]["game_detection_policy_version"], 5u);
  }
  const std::vector<std::pair<std::string, double>> expected = {{"Identifying gameplay with CNN", 0.0},
                                                                {"Identifying gameplay with CNN", 0.5},
                                                                {"CNN game identification complete", 1.0}};
  EXPECT_EQ(reports, expected);
}

TEST(SessionGameDetection, WhatTheClassifierAnswersIsChecked) {
  Release release(true);
  const auto frames = frames_every_second(200);
  const std::vector<json> sessions = {session(0, 100), session(100, 200)};
  std::vector<std::pair<std::string, double>> reports;
  struct Case {
    std::string name;
    std::function<std::expected<std::vector<json>, common::Error>(size_t)> answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"one profile for two sessions",
       [](size_t) { return std::expected<std::vector<json>, common::Error>(std::vector<json>{json::object()}); },
       "failed: Incomplete CNN worker response"},
      {"profiles that are no objects",
       [](size_t) {
         return std::expected<std::vector<json>, common::Error>(std::vector<json>{1, 2});
       },
       "failed: Invalid CNN worker response"},
      {"a cancelled run keeps its kind",
       [](size_t) {
         return std::expected<std::vector<json>, common::Error>(std::unexpected(common::Error::cancelled()));
       },
       "cancelled: cancelled"},
      {"a failed run passes its message on",
       [](size_t) {
         return std::expected<std::vector<json>, common::Error>(
             std::unexpected(common::Error::failed("Incomplete CNN output")));
       },
       "failed: Incomplete CNN output"},
  };
  for (const Case& c : cases) {
    Recorded seen;
    auto r = detect_session_games({release.config, frames, sessions, "/analysis"}, answering(seen, c.answer),
                                  recording(reports));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(std::string(common::error_kind_name(r.error().kind())) + ": " + r.error().message(), c.expected)
        << c.name;
  }
  // Installed, but nothing can run it: said, never pretended.
  auto none = detect_session_games({release.config, frames, sessions, "/analysis"}, {}, recording(reports));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is_unavailable()) << none.error().message();
}

TEST(SessionGameDetection, WithoutTheIdentityModelEverySessionGetsTheGenericProfile) {
  Release release(false);
  const auto frames = frames_every_second(200);
  Recorded seen;
  auto classify = answering(seen, [](size_t) { return std::expected<std::vector<json>, common::Error>(); });
  std::vector<std::pair<std::string, double>> reports;
  const std::vector<json> sessions = {session(0, 100), session(100, 200)};
  auto profiles = detect_session_games({release.config, frames, sessions, "/analysis"}, classify, recording(reports));
  ASSERT_TRUE(profiles) << profiles.error().message();
  EXPECT_EQ(seen.calls, 0);
  ASSERT_EQ(profiles->size(), 2u);
  json expected = generic_game_profile();
  expected["classifier_version"] = "2.4";
  expected["game_detection_policy_version"] = 5u;
  EXPECT_EQ((*profiles)[1], expected);

  // No sessions: nothing is asked, with or without the model; a session without frames fails
  // before anything is asked.
  Release installed(true);
  EXPECT_EQ(detect_session_games({installed.config, frames, {}, "/analysis"}, classify, recording(reports))->size(),
            0u);
  const std::vector<json> empty_session = {session(0, 100), session(500, 600)};
  auto no_frames =
      detect_session_games({installed.config, frames, empty_session, "/analysis"}, classify, recording(reports));
  ASSERT_FALSE(no_frames);
  EXPECT_EQ(no_frames.error().message(), "No frames are available for game identity classification");
  EXPECT_EQ(seen.calls, 0);
}

}  // namespace
