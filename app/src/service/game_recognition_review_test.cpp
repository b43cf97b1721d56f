#include "service/game_recognition_review.hpp"

#include <zip.h>

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "service/diagnostics.hpp"
#include "service/performance_sampler.hpp"
#include "service/telemetry.hpp"
#include "state/task_store.hpp"
#include "testing/analysis_service_stand_in.hpp"
#include "testing/runtime_env.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace service;

namespace {

// Puts the same confidence on the detection and on its prediction, so a case in which the two
// differ has to be written out by hand.
json detection(double confidence, bool recognized = false, const char* slug = "valorant") {
  return {{"game_slug", slug},
          {"confidence", confidence},
          {"identity_prediction", {{"recognized", recognized}, {"confidence", confidence}}}};
}

TEST(GameRecognitionReview, UncertainSessionsAndTheirFrames) {
  struct Case {
    std::string name;
    json detection;
    bool uncertain;
  };
  // A session counts as certain only with a recognized prediction, a slug that is not blank and a
  // confidence of at least 0.75: exactly 0.75 passes and 0.7499 does not.
  const std::vector<Case> cases = {
      {"recognized at 0.75", detection(0.75, true), false},
      {"recognized at 0.7499", detection(0.7499, true), true},
      {"not recognized", detection(0.99, false), true},
      {"no prediction", {{"game_slug", "valorant"}, {"confidence", 0.99}}, true},
      {"blank slug", detection(0.9, true, "  "), true},
      {"the prediction's confidence wins",
       {{"game_slug", "valorant"}, {"confidence", 0.1}, {"identity_prediction", {{"recognized", true}, {"confidence", 0.9}}}},
       false},
  };
  for (const Case& c : cases) {
    const json doc = {{"session_detections", {c.detection}}, {"sessions", {{{"start_sec", 0}, {"end_sec", 1}}}}};
    EXPECT_EQ(uncertain_sessions(doc.dump()).size(), c.uncertain ? 1u : 0u) << c.name;
  }
  json five = {{"session_detections", json::array()}, {"sessions", json::array()}};
  for (int i = 0; i < 5; ++i) five["session_detections"].push_back(detection(0.1));
  // All five detections are uncertain, and the limit of three keeps the first ones in document
  // order.
  EXPECT_EQ(uncertain_sessions(five.dump()), (std::vector<size_t>{0, 1, 2}));

  // 100 frames in a session: 24 spread positions; a frame at the end is not taken.
  std::vector<LoadedFrame> frames;
  // Frame i lies at second i, so a chosen time is also the frame's index. The loop makes 101
  // frames, and the last one sits exactly on end_sec.
  for (int i = 0; i <= 100; ++i) frames.push_back({double(i), "/f/" + std::to_string(i) + ".jpg"});
  const json doc = {{"session_detections", {detection(0.1)}}, {"sessions", {{{"start_sec", 0}, {"end_sec", 100}}}}};
  auto chosen = choose_frames(doc.dump(), {0}, frames);
  ASSERT_EQ(chosen.size(), 24u);
  // The expected times are k * 100 / 24 rounded down: k = 1 gives 4, k = 6 gives 25 and the last
  // one, k = 23, gives 95.
  EXPECT_EQ(chosen[1].time_sec, 4);
  EXPECT_EQ(chosen[6].time_sec, 25);
  EXPECT_EQ(chosen.back().time_sec, 95);
  // The same image in two sessions goes once, under the first.
  const json two = {{"session_detections", {detection(0.1), detection(0.1)}},
                    {"sessions", {{{"start_sec", 0}, {"end_sec", 2}}, {{"start_sec", 1}, {"end_sec", 3}}}}};
  // Session 0 covers seconds 0 and 1, session 1 covers 1 and 2. Second 1 is already taken by the
  // first, so three frames remain and the third belongs to session 1.
  auto shared = choose_frames(two.dump(), {0, 1}, frames);
  ASSERT_EQ(shared.size(), 3u);
  EXPECT_EQ(shared[2].session_index, 1u);

  // The time is written in milliseconds padded to ten digits, 12.5 s as 0000012500, and the
  // extension in lower case.
  EXPECT_EQ(archive_frame_name(2, {"a.PNG", 1, 12.5}), "frames/session-01/frame-002-0000012500ms.png");
  // A time before the start is written as 0 rather than with a minus sign.
  EXPECT_EQ(archive_frame_name(0, {"shot.jpeg", 0, -1}), "frames/session-00/frame-000-0000000000ms.jpeg");
  // An extension that is not carried over, here webp, is replaced by jpg.
  EXPECT_EQ(archive_frame_name(0, {"shot.webp", 0, 1}), "frames/session-00/frame-000-0000001000ms.jpg");
}

class ReviewUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.usageAnalytics = true;
    settings.serverUrl = service.url();
    settings.installId = "install-1";
    t = service::Telemetry::create(service::Services::defaults(home.paths()));
    diagnostics =
        std::make_unique<service::Diagnostics>(t, std::make_shared<service::PerformanceSampler>(), home.data_dir());
    work = home.root() / "task";
    fs::create_directories(work / "frames");
    json frames = json::array();
    for (int i = 0; i < 30; ++i) {
      const fs::path path = work / "frames" / ("f" + std::to_string(i) + ".jpg");
      // The temporary stream is closed at the end of the statement, so the file is complete before
      // an upload reads it.
      std::ofstream(path) << "jpeg " << i;
      frames.push_back({{"time_sec", i}, {"path", path.string()}});
    }
    std::ofstream(work / "preprocess.json") << json{{"frame_paths", frames}}.dump();
    write_detection(0.4);
  }
  // Replaces the document with two sessions: a certain one from 0 to 10 s and one with the given
  // confidence from 10 to 30 s. Another confidence changes the bytes of the document, and with
  // them the review identifier.
  void write_detection(double confidence) {
    std::ofstream(work / "game-detection.json")
        << json{{"session_detections", {detection(0.99, true), detection(confidence)}},
                {"sessions", {{{"start_sec", 0}, {"end_sec", 10}}, {{"start_sec", 10}, {"end_sec", 30}}}}}
               .dump();
  }
  std::expected<size_t, common::Error> upload() {
    return upload_if_needed(*diagnostics, settings, "project-7", work, std::nullopt);
  }
  // Picks the archive transfers out of the log; the preparation requests go to another path and
  // are counted separately.
  std::vector<testing_support::AnalysisServiceStandIn::Logged> uploads() {
    std::vector<testing_support::AnalysisServiceStandIn::Logged> out;
    for (auto& r : service.requests())
      if (r.path.starts_with("/upload/")) out.push_back(std::move(r));
    return out;
  }

  testing_support::ScratchDataHome home;
  // The member has the name of the namespace. A name in front of "::" is looked up among
  // namespaces and types only, so service::Telemetry still resolves inside the fixture.
  testing_support::AnalysisServiceStandIn service;
  state::AppConfig settings = state::AppConfig::defaults({});
  std::shared_ptr<service::Telemetry> t;
  std::unique_ptr<service::Diagnostics> diagnostics;
  fs::path work;
};

TEST_F(ReviewUpload, PostThenPutOnceAndAgainOnlyForNewResults) {
  auto sent = upload();
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, 20u);  // the uncertain second session: frames 10 to 29
  const auto prepared = service.requests_to("/v1/kestrova/diagnostics/uploads");
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_EQ(prepared[0].method, "POST");
  EXPECT_TRUE(prepared[0].signature_valid);
  const json body = json::parse(prepared[0].body);
  EXPECT_EQ(body["kind"], "game-recognition-review");
  EXPECT_EQ(body["frameCount"], 20);
  auto put = uploads();
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].method, "PUT");
  // The size announced in the preparation request has to be that of the bytes that follow.
  EXPECT_EQ(put[0].body.size(), body["sizeBytes"].get<size_t>());
  // The archive starts with its manifest.
  zip_error_t error;
  zip_source_t* source = zip_source_buffer_create(put[0].body.data(), put[0].body.size(), 0, &error);
  zip_t* z = zip_open_from_source(source, ZIP_RDONLY, &error);
  ASSERT_NE(z, nullptr);
  EXPECT_STREQ(zip_get_name(z, 0, 0), "review.json");
  // Twenty frames and the manifest.
  EXPECT_EQ(zip_get_num_entries(z, 0), 21);
  // Its keys are sorted at every level, the profiles' too.
  zip_stat_t stat;
  ASSERT_EQ(zip_stat_index(z, 0, 0, &stat), 0);
  std::string manifest(stat.size, '\0');
  zip_file_t* entry = zip_fopen_index(z, 0, 0);
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(zip_fread(entry, manifest.data(), manifest.size()), static_cast<zip_int64_t>(manifest.size()));
  zip_fclose(entry);
  const json review = json::parse(manifest);
  ASSERT_FALSE(review["profiles"].empty());
  // nlohmann::json keeps object keys sorted, so parsing and dumping again gives the same text only
  // if the manifest was written with sorted keys and an indent of two.
  EXPECT_EQ(review.dump(2), manifest);
  // Closes the archive without writing anything back, and frees the source that the archive took
  // over when it was opened.
  zip_discard(z);

  // Unchanged results: nothing is sent.
  EXPECT_EQ(upload().value_or(99), 0u);
  EXPECT_EQ(service.requests_to("/v1/kestrova/diagnostics/uploads").size(), 1u);
  // New results: a new review.
  write_detection(0.41);
  EXPECT_EQ(upload().value_or(0), 20u);
  EXPECT_EQ(uploads().size(), 2u);
}

TEST_F(ReviewUpload, OnlyWithUsageAnalyticsAndOnlyByPutOrPost) {
  settings.usageAnalytics = false;
  // The fallback of 99 keeps a failed upload from passing for the expected 0.
  EXPECT_EQ(upload().value_or(99), 0u);
  settings.usageAnalytics = true;
  settings.installId = " ";
  EXPECT_EQ(upload().value_or(99), 0u);
  // Neither call above got as far as the preparation request.
  EXPECT_TRUE(service.requests().empty());
  settings.installId = "install-1";
  // The service answers with the method in lower case, while the message expected below has it in
  // upper case: the method is normalized before it is judged.
  service.answer("/v1/kestrova/diagnostics/uploads", 200,
                 R"({"uploadUrl":")" + service.url() + R"(/upload/x","uploadMethod":"patch","headers":{}})",
                 "application/json");
  auto refused = upload();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported upload method PATCH");
  EXPECT_TRUE(uploads().empty());
  // A marker left by a refused upload would make the next call take these results for sent.
  EXPECT_FALSE(fs::exists(work / std::string(kMarkerFile)));
  fs::remove(work / "game-detection.json");
  EXPECT_TRUE(upload().error().message().starts_with("cannot read game detection output: "));
}

}  // namespace
