#include "service/telemetry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "common/crypto/ed25519.hpp"
#include "state/task_store.hpp"
#include "testing/analysis_service_stand_in.hpp"
#include "testing/runtime_env.hpp"
#include "testing/text_files.hpp"

namespace {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_support::AnalysisServiceStandIn;

// Spelled out instead of taken from service::kEventsPath, so a change to that constant fails here.
constexpr const char* kEvents = "/v1/telemetry/local-task-events";

using testing_support::write_text;

// A telemetry object against the stand-in, with a clock the test moves and the log captured.
class TelemetryTest : public ::testing::Test {
 protected:
  // Callbacks capture `this` and read `clock` and `probe` at the time of the call, so a test can
  // change either one after the Telemetry object exists.
  void SetUp() override {
    // The extra slashes make sends in this fixture depend on the trimming of the address.
    settings.serverUrl = service.url() + "///";
    settings.installId = "install-1";
    settings.userId = "user-1";
    service::Services services = service::Services::defaults(home.paths());
    services.now = [this] { return clock; };
    services.log = [this](std::string_view level, std::string_view category, std::string_view message) {
      // Send threads may log while the test reads, so this lock pairs with the one in logged().
      std::lock_guard<std::mutex> lock(log_mutex);
      log.push_back(std::string(level) + " " + std::string(category) + " " + std::string(message));
    };
    // "task-1" maps to the folder "task-1" under the scratch root, where a later test writes its
    // transcode records.
    services.task_temp_dir = [this](const std::string& id) -> std::optional<fs::path> { return home.root() / id; };
    services.probe_media = [this](const fs::path&) { return probe; };
    services.hardware_profile = [] {
      local_ai::runtime::LocalLlmHardwareProfile profile;
      profile.cpuModel = "Test CPU";
      profile.logicalCpuCount = 8;
      return std::optional(profile);
    };
    // `services` is moved away here, so every callback has to be set above this line.
    t = service::Telemetry::create(std::move(services));
    task.localId = "task-1";
    task.status = "running";
    task.message = "Analyzing";
    task.progress = 0.5;
  }

  // The send threads use the fixture's clock and log: none may outlive it.
  void TearDown() override { t->TEST_wait_idle(); }

  // The events that reached the service, in arrival order.
  std::vector<ordered_json> events() {
    // Without the wait, an event still on its way would be missing from the result.
    t->TEST_wait_idle();
    std::vector<ordered_json> out;
    for (const auto& r : service.requests_to(kEvents)) {
      // Every event must prove its sender, either by a valid signature or by a token.
      EXPECT_TRUE(r.signature_valid || r.has_header("authorization")) << r.body;
      out.push_back(ordered_json::parse(r.body)["events"][0]);
    }
    return out;
  }
  // Waits for the senders first, then copies the lines under the lock, so the caller can compare
  // them without holding it.
  std::vector<std::string> logged() {
    t->TEST_wait_idle();
    std::lock_guard<std::mutex> lock(log_mutex);
    return log;
  }

  testing_support::ScratchDataHome home;
  AnalysisServiceStandIn service;
  state::AppConfig settings;
  state::ClipTask task;
  // Starts at the epoch of the steady clock; only differences between two settings of it matter.
  std::chrono::steady_clock::time_point clock{};
  // Empty stands for a probe that failed.
  std::optional<service::SourceProbe> probe;
  std::mutex log_mutex;
  std::vector<std::string> log;
  // Declared last, so the fixture lets go of it first, while the clock, log and service that its
  // callbacks use still exist.
  std::shared_ptr<service::Telemetry> t;
};

TEST_F(TelemetryTest, SignedEventVerifiesAtTheServiceOverTheExactBody) {
  // The arguments after the name are stage, status, stage and total milliseconds, and error. The
  // status is left out here, so the project's own "running" is used.
  auto event = t->build_event(settings, task, "task_stage", "stage", std::nullopt, 1, 2, std::nullopt);
  ASSERT_TRUE(t->submit_event(settings, std::nullopt, event));
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/telemetry/install-key") << "registered before the first signed send";
  EXPECT_EQ(requests[1].path, kEvents) << "one \"/\" before v1";
  EXPECT_TRUE(requests[1].signature_valid);
  EXPECT_EQ(requests[1].header("x-kestrova-install-id"), "install-1");
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
  EXPECT_FALSE(requests[1].has_header("authorization"));
  EXPECT_FALSE(requests[0].has_header("user-agent")) << "the telemetry client sends no user agent";
  EXPECT_FALSE(requests[1].has_header("user-agent")) << "the telemetry client sends no user agent";
  const ordered_json body = ordered_json::parse(requests[1].body);
  EXPECT_EQ(body["installId"], "install-1");
  ASSERT_EQ(body["events"].size(), 1u);
  const ordered_json& sent = body["events"][0];
  EXPECT_EQ(sent["status"], "running") << "the project's status";
  EXPECT_EQ(sent["errorSummary"], nullptr);
  EXPECT_EQ(sent["errorCode"], nullptr);
  // Properties without a value stay in the object as null, so the service sees the same keys each
  // time.
  EXPECT_EQ(sent["properties"],
            ordered_json::parse(R"({"message":"Analyzing","progress":0.5,"serverJobId":null,"usageReservationKey":null,
                            "userId":"user-1"})"));
  // SetUp sets no mode, so this is the default of a new ClipTask.
  EXPECT_EQ(sent["recognitionMode"], "local");

  // A second send registers nothing.
  ASSERT_TRUE(t->submit_event(settings, std::nullopt, event));
  // Still one registration after two signed sends: `t` remembers that the key was accepted.
  EXPECT_EQ(service.requests_to("/v1/telemetry/install-key").size(), 1u);
}

TEST_F(TelemetryTest, PathsInProgressAndErrorTextsAreRedacted) {
  task.message = "Transcoding /home/ana/stream.mp4";
  task.error = "Source video file not found: /home/ana/stream.mp4";
  t->report_task_stage(settings, task, task.message, std::nullopt, std::nullopt);
  // `false` means the project failed, so this sends task_failed; the loop further down picks it
  // out by name because the two events may arrive in either order.
  t->report_task_finished(settings, task, false, std::nullopt);
  auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& e : sent) {
    // Searches the whole event, so a path left in any field fails the test, including fields added
    // later.
    EXPECT_EQ(e.dump().find("/home/ana"), std::string::npos) << e.dump();
    EXPECT_EQ(e["properties"]["message"], "Transcoding <redacted>");
  }
  for (const auto& e : sent)
    if (e["eventName"] == "task_failed") {
      EXPECT_EQ(e["errorSummary"], "Source video file not found: <redacted>");
      EXPECT_EQ(e["errorCode"], "source_video_missing") << "the code is found from the full text";
    }
}

TEST_F(TelemetryTest, RefusedRegistrationMeansTheEventIsNotSent) {
  // Set before the first send, because a key that is already registered would not be registered
  // again.
  service.answer("/v1/telemetry/install-key", 500);
  auto event = t->build_event(settings, task, "task_stage", std::nullopt, std::nullopt, {}, {}, {});
  auto sent = t->submit_event(settings, std::nullopt, event);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "install key registration failed HTTP 500 Internal Server Error");
  // The send stops at the failed registration, so no event goes out that the service could not
  // verify.
  EXPECT_TRUE(service.requests_to(kEvents).empty());
}

// A token replaces the signature altogether: no registration, no install header and no signature
// header.
TEST_F(TelemetryTest, BearerTokenStatusesAndAnswersOfAnyBody) {
  auto event = t->build_event(settings, task, "task_stage", std::nullopt, std::nullopt, {}, {}, {});
  ASSERT_TRUE(t->submit_event(settings, std::string("tok"), event));
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u) << "no registration with a token";
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok");
  EXPECT_FALSE(requests[0].has_header("x-kestrova-install-id"));
  EXPECT_FALSE(requests[0].has_header("x-kestrova-signature"));

  // The body is neither UTF-8 nor JSON, and the send still succeeds because only the status
  // counts.
  service.answer(kEvents, 200, "\xff not json", "application/json");
  EXPECT_TRUE(t->submit_event(settings, std::string("tok"), event)) << "the body is not read";
  service.answer(kEvents, 503, "{}");
  auto refused = t->submit_event(settings, std::string("tok"), event);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "HTTP 503 Service Unavailable");
}

TEST_F(TelemetryTest, BuildEventErrorCodesHardwareAndSourceDuration) {
  task.error = "Gemma pipeline stage failed: HTTP 404";
  auto failed = t->build_event(settings, task, "task_failed", {}, {}, {}, {}, task.error);
  EXPECT_EQ(failed.errorCode, "local_llm_request_failed");
  // The failed event carries the hardware and the completed one below does not, although both are
  // given the same error text.
  const ordered_json& hardware = failed.properties.get()["localAiHardware"];
  EXPECT_EQ(hardware["cpuModel"], "Test CPU");
  EXPECT_FALSE(hardware.contains("hardwareTier"));
  // The event's name decides whether an error code is set: a completed project with an old error
  // text gets none.
  auto completed = t->build_event(settings, task, "task_completed", {}, {}, {}, {}, task.error);
  EXPECT_FALSE(completed.errorCode);
  EXPECT_FALSE(completed.properties.get().contains("localAiHardware"));
  task.error.reset();
  task.llmMode = "orvanecloud";
  // A failed project without any error text still gets a code, chosen by its mode.
  EXPECT_EQ(t->build_event(settings, task, "task_failed", {}, {}, {}, {}, {}).errorCode, "orvane_cloud_task_failed");

  // Source duration: the project's value (0 too), else the manifest's positive value, else the
  // transcode records.
  task.sourceDurationSec = 0.0;
  // 0 is taken as the project's own answer, so the test for it must be "has a value" and not
  // "above zero".
  EXPECT_EQ(t->build_event(settings, task, "x", {}, {}, {}, {}, {}).sourceDurationSec, 0.0);
  task.sourceDurationSec.reset();
  write_text(home.root() / "manifest.json", R"({"duration_sec": 0})");
  task.manifestPath = (home.root() / "manifest.json").string();
  write_text(home.root() / "task-1" / "transcode-state" / "a.txt", R"({"duration_sec": 9})");
  write_text(home.root() / "task-1" / "transcode-state" / "b.transcode.json", R"({"duration_sec": -1})");
  write_text(home.root() / "task-1" / "transcode-state" / "c.transcode.json", "not json");
  // Every source is unusable for its own reason: the manifest has 0, a.txt lacks the
  // .transcode.json ending, b is negative and c does not parse. If the ending were ignored, the
  // result would be 9.
  EXPECT_EQ(t->build_event(settings, task, "x", {}, {}, {}, {}, {}).sourceDurationSec, std::nullopt);
  write_text(home.root() / "task-1" / "transcode-state" / "d.transcode.json", R"({"duration_sec": 42.5})");
  // The unusable records beside it do not end the search or raise an error.
  EXPECT_EQ(t->build_event(settings, task, "x", {}, {}, {}, {}, {}).sourceDurationSec, 42.5);
  write_text(home.root() / "manifest.json", R"({"duration_sec": 61.0})");
  // The manifest now has a positive value, so 61.0 wins although the 42.5 record is still there.
  EXPECT_EQ(t->build_event(settings, task, "x", {}, {}, {}, {}, {}).sourceDurationSec, 61.0);
}

TEST_F(TelemetryTest, ClientEventsGateTimestampAndBestEffortLog) {
  const common::json::Value props(ordered_json::parse(R"({"durationMs": 5})"));
  // Usage analytics off: success, nothing sent, even without an address.
  auto off = settings;
  off.usageAnalytics = false;
  // An empty address is an error when analytics are on, so success here shows that the analytics
  // switch is looked at first.
  off.serverUrl = "";
  EXPECT_TRUE(t->report_client_event(off, "flow", std::nullopt, props, std::nullopt, std::nullopt));
  auto blank = settings;
  // An identifier of spaces only counts as missing.
  blank.installId = "  ";
  EXPECT_EQ(t->report_client_event(blank, "flow", std::nullopt, props, std::nullopt, std::nullopt).error().message(),
            "client telemetry is not configured");
  EXPECT_EQ(
      t->report_client_event(settings, "flow", std::nullopt, props, "2024-05-01 10:00", std::nullopt).error().message(),
      "Invalid client telemetry timestamp");
  // The spaces around the time are trimmed before it is checked, and the trimmed text is what gets
  // sent.
  ASSERT_TRUE(t->report_client_event(settings, "flow", "task-1", props, "  2024-05-01T10:00:00Z ", std::nullopt));
  // A clock far off is no error: the time is sent as the UI gave it.
  ASSERT_TRUE(t->report_client_event(settings, "flow", std::nullopt, props, "1970-01-01T00:00:00Z", std::nullopt));
  auto sent = events();
  // Just the two accepted events; the switched-off, unconfigured and badly dated ones never
  // reached the service. Reading them by position relies on the first report having arrived before
  // the second starts.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["occurredAt"], "2024-05-01T10:00:00Z");
  EXPECT_EQ(sent[0]["localTaskId"], "task-1");
  EXPECT_EQ(sent[0]["totalDurationMs"], 5);
  EXPECT_EQ(sent[1]["occurredAt"], "1970-01-01T00:00:00Z");

  auto unconfigured = settings;
  unconfigured.serverUrl = "";
  // The best-effort form returns nothing, so a failure shows up only as a warning in the log. The
  // switched-off call after it counts as success and adds no line.
  t->report_client_event_best_effort(unconfigured, "flow", std::nullopt, props, std::nullopt);
  t->report_client_event_best_effort(off, "flow", std::nullopt, props, std::nullopt);
  EXPECT_EQ(logged(), std::vector<std::string>{"warn telemetry client telemetry skipped: client telemetry is not "
                                               "configured"});
  // A blank address drops a plain best-effort event without a word.
  t->submit_best_effort(unconfigured, std::nullopt, t->build_event(settings, task, "x", {}, {}, {}, {}, {}));
  EXPECT_EQ(logged().size(), 1u);
}

// Each report measures from the one before it and the total from the submission. With reports at
// 2, 5 and 9 seconds the stages last 2000, 3000 and 4000 ms and the totals are 2000, 5000 and 9000
// ms. The submission itself has no durations, because its timing only begins there.
TEST_F(TelemetryTest, StageTimingFromSubmissionToCompletion) {
  using std::chrono::seconds;
  const auto start = clock;
  t->report_task_analysis_submitted(settings, task, std::nullopt);
  clock = start + seconds(2);
  t->report_task_stage(settings, task, "Step 1", std::string("running"), std::nullopt);
  clock = start + seconds(5);
  t->report_task_stage(settings, task, "Step 2", std::nullopt, std::nullopt);
  clock = start + seconds(9);
  task.status = "completed";
  t->report_task_finished(settings, task, true, std::nullopt);
  // Finishing removes the project's entry, so a later run does not measure from an old submission.
  EXPECT_FALSE(t->has_stage_timing("task-1"));

  auto sent = events();
  ASSERT_EQ(sent.size(), 4u);
  std::map<std::string, std::pair<ordered_json, ordered_json>> by_stage;
  // Keyed by stage because arrival order is not fixed; this needs each stage text to be different.
  for (const auto& e : sent) by_stage[e["stage"].get<std::string>()] = {e["stageDurationMs"], e["totalDurationMs"]};
  EXPECT_EQ(by_stage["analysis_submitted"], std::make_pair(ordered_json(nullptr), ordered_json(nullptr)));
  EXPECT_EQ(by_stage["Step 1"], std::make_pair(ordered_json(2000), ordered_json(2000)));
  EXPECT_EQ(by_stage["Step 2"], std::make_pair(ordered_json(3000), ordered_json(5000)));
  EXPECT_EQ(by_stage["finished"], std::make_pair(ordered_json(4000), ordered_json(9000)));

  // A clock that goes back gives 0, never a wrapped duration; an unknown project (0, 0).
  t->report_task_stage(settings, task, "again", std::nullopt, std::nullopt);
  clock = start;
  // The clock now stands nine seconds before the last report, and both durations stop at 0.
  EXPECT_EQ(t->finish_stage_timing("task-1"), std::make_pair(uint64_t{0}, uint64_t{0}));
  EXPECT_EQ(t->finish_stage_timing("never-seen"), std::make_pair(uint64_t{0}, uint64_t{0}));
  t->TEST_wait_idle();
}

TEST_F(TelemetryTest, UsageAnalyticsGate) {
  settings.usageAnalytics = false;
  task.sourceVideoPath = (home.root() / "v.mp4").string();
  // A complete probe result, so a missing sourceWidth below comes from the analytics switch and
  // not from a failed probe.
  probe = service::SourceProbe{1920, 1080, 30, 5000000, 60};

  // Local recognition: nothing is sent and no timing starts.
  t->report_task_analysis_submitted(settings, task, std::nullopt);
  // With analytics off and local recognition the submission leaves no trace, so no entry can stay
  // behind in the timing table.
  EXPECT_FALSE(t->has_stage_timing("task-1"));
  t->report_task_stage(settings, task, "s", std::nullopt, std::nullopt);
  t->report_task_finished(settings, task, true, std::nullopt);
  t->report_task_cancelled(settings, task, std::nullopt);
  EXPECT_TRUE(events().empty());

  // Cloud recognition: submission, completion and cancellation, but no stage event, no
  // render-spec version and no source video properties.
  task.llmMode = "orvanecloud";
  t->report_task_analysis_submitted(settings, task, std::nullopt);
  t->report_task_stage(settings, task, "s", std::nullopt, std::nullopt);
  t->report_task_finished(settings, task, true, std::nullopt);
  t->report_task_cancelled(settings, task, std::nullopt);
  auto sent = events();
  // A multiset ignores arrival order but still fails on an event sent twice.
  std::multiset<std::string> names;
  for (const auto& e : sent) {
    names.insert(e["eventName"].get<std::string>());
    EXPECT_FALSE(e["properties"].contains("clipRenderSpecTelemetryVersion"));
    EXPECT_FALSE(e["properties"].contains("sourceWidth"));
  }
  EXPECT_EQ(names, (std::multiset<std::string>{"task_analysis_submitted", "task_completed", "task_cancelled"}));
}

TEST_F(TelemetryTest, CompletedProjectCarriesClipsAndGame) {
  // The first clip lasts 25.5 - 10 = 15.5 s and its id is trimmed. The 7 is no object and is
  // skipped, yet it keeps its place in the count, so the third entry, which has no id, becomes
  // "clip-003". Without an end its length is 0.
  write_text(home.root() / "script.json",
             R"({"highlights": [{"id": " h1 ", "start_sec": 10, "end_sec": 25.5}, 7, {"start_sec": 30}]})");
  // The blank top-level name is passed over, the session that is no object is skipped, and the
  // second session gives the name and genre. The genre of 150 characters is cut to 100.
  write_text(home.root() / "manifest.json",
             R"({"game_name": " ", "sessions": [1, {"game_name": "Valorant", "genre": ")" + std::string(150, 'g') +
                 R"("}], "game_slug": "valorant", "highlights": [{"id": "m"}]})");
  task.highlightScriptPath = (home.root() / "script.json").string();
  // Spaces around a stored path must be trimmed, or the manifest would not be found.
  task.manifestPath = "  " + (home.root() / "manifest.json").string() + " ";
  t->report_task_finished(settings, task, true, std::nullopt);
  // Without a script the manifest's highlights count; with neither, none.
  task.highlightScriptPath = (home.root() / "missing.json").string();
  // The script path is set but no such file exists; this is treated like having no script and the
  // report is still sent.
  t->report_task_finished(settings, task, true, std::nullopt);
  task.manifestPath.reset();
  t->report_task_finished(settings, task, true, std::nullopt);
  t->report_task_cancelled(settings, task, std::nullopt);

  auto sent = events();
  ASSERT_EQ(sent.size(), 4u);
  std::vector<ordered_json> completed;
  for (const auto& e : sent)
    if (e["eventName"] == "task_completed") completed.push_back(e["properties"]);
  ASSERT_EQ(completed.size(), 3u);
  // Sorted by clip count, highest first, because the three reports may arrive in any order: 2 from
  // the script, 1 from the manifest, 0 with neither.
  std::sort(completed.begin(), completed.end(), [](const ordered_json& a, const ordered_json& b) {
    return a["generatedClipCount"] > b["generatedClipCount"];
  });
  EXPECT_EQ(completed[0]["generatedClips"],
            ordered_json::parse(
                R"([{"clipDurationSec": 15.5, "clipId": "h1"}, {"clipDurationSec": 0.0, "clipId": "clip-003"}])"));
  EXPECT_EQ(completed[0]["generatedClipCount"], 2);
  EXPECT_EQ(completed[0]["gameName"], "Valorant");
  EXPECT_EQ(completed[0]["gameSlug"], "valorant");
  EXPECT_EQ(completed[0]["gameGenre"], std::string(100, 'g'));
  EXPECT_EQ(completed[0]["clipRenderSpecTelemetryVersion"], 1);
  EXPECT_EQ(completed[1]["generatedClips"], ordered_json::parse(R"([{"clipDurationSec": 0.0, "clipId": "m"}])"));
  EXPECT_EQ(completed[2]["generatedClipCount"], 0);
  // With no clips the list is still sent, as an empty array, while the game's name is left out
  // altogether.
  EXPECT_EQ(completed[2]["generatedClips"], ordered_json::array());
  EXPECT_FALSE(completed[2].contains("gameName"));
  for (const auto& e : sent)
    if (e["eventName"] == "task_cancelled") {
      // A project with no timing entry reports 0 for both durations, not null as a submission
      // does.
      EXPECT_EQ(e["stageDurationMs"], 0) << "never submitted in this run";
      EXPECT_EQ(e["totalDurationMs"], 0);
      EXPECT_EQ(e["errorCode"], nullptr);
    }
}

TEST_F(TelemetryTest, SourceVideoProperties) {
  // 90,000,000 bytes without a bit rate from the probe: computed from the size over 120 s.
  const fs::path video = home.root() / "video.mp4";
  {
    const int fd = ::open(video.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Sets the size without writing 90 MB; only the file's size matters, since the probe is
    // replaced.
    ASSERT_EQ(::ftruncate(fd, 90000000), 0);
    ::close(fd);
  }
  task.sourceVideoPath = video.string();
  // Width, height, frame rate, bit rate and duration, in that order; 0 stands for unknown.
  probe = service::SourceProbe{1920, 0, 29.97, 0, 120};
  auto event = t->build_event(settings, task, "task_analysis_submitted", {}, {}, {}, {}, {});
  t->add_source_media_properties(task, event);
  const ordered_json& p = event.properties.get();
  // 90,000,000 bytes * 8 bits / 120 s = 6,000,000 bits per second.
  EXPECT_EQ(p["sourceBitrateBps"], 6000000);
  EXPECT_EQ(p["sourceWidth"], 1920);
  EXPECT_FALSE(p.contains("sourceHeight")) << "0 is left out";
  EXPECT_EQ(p["sourceFrameRate"], 29.97);
  EXPECT_EQ(p["sourceDurationSec"], 120.0);
  // The project gave no duration of its own, so the probed one fills the event's field as well as
  // the property.
  EXPECT_EQ(event.sourceDurationSec, 120.0);

  // A failed probe adds nothing.
  probe.reset();
  // The video file still exists here, but its size alone adds nothing without a probe result.
  auto bare = t->build_event(settings, task, "task_analysis_submitted", {}, {}, {}, {}, {});
  t->add_source_media_properties(task, bare);
  EXPECT_FALSE(bare.properties.get().contains("sourceWidth"));
  EXPECT_FALSE(bare.sourceDurationSec);
}

}  // namespace
