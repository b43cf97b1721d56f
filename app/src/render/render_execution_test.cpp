#include "render/render_execution.hpp"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include "render/clip_render_job.hpp"
#include "render/render_telemetry.hpp"
#include "runtime/runtime.hpp"
#include "testing/render_app_stand_in.hpp"
#include "testing/text_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using render::kReportPrefix;
using render::parse_render_execution;
using render::without_report_lines;

using testing_support::read_text;
using testing_support::write_text;

// The render temporaries beside `target` (the render app's and the renderer's).
std::vector<std::string> temporaries_beside(const fs::path& target) {
  // Directory order is unspecified, so callers compare the result only with lists of no or one
  // name.
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".rendering.tmp.mp4") || name.ends_with(".partial")) out.push_back(name);
  }
  return out;
}

// Signal 0 delivers nothing and only tests for the process; EPERM means it exists under another
// user. Process id 0 addresses the caller's own group and succeeds, so an id that could not be
// read counts as existing and fails the checks that expect it gone.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// A report whose JSON text is exactly `size` bytes long.
std::string report_of_size(size_t size) {
  // The fixed parts take 92 bytes, so size 4096 gets 4,004 padding characters and 4097 gets 4,005.
  // A size below 92 would wrap the unsigned subtraction. The extra member "pad" must not appear in
  // the parsed result.
  std::string head = R"({"schemaVersion":1,"cpuFallback":false,"cpuFallbackReasons":[],"encoder":"libx264","pad":")";
  std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

const std::string kReport =
    R"({"schemaVersion":1,"cpuFallback":true,"cpuFallbackReasons":["no-gpu"],"encoder":"libx264"})";
// What parsing kReport gives: the absent frameTransport comes back as null. Tests compare the text
// itself, so the order of members counts.
const std::string kReportOut =
    R"({"schemaVersion":1,"cpuFallback":true,"cpuFallbackReasons":["no-gpu"],"encoder":"libx264","frameTransport":null})";

// The limit applies to the JSON without its prefix, since the prefix plus 4,096 bytes is still
// read. Only the last report line decides: when it is too long or invalid the result is none, even
// with a valid line before it.
TEST(RenderReportLine, LastLineOfEitherStreamWithinTheLimits) {
  const std::string p(kReportPrefix);
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"no report", "Encoder: x\nall done\n", std::nullopt},
      {"one report", "log\n" + p + kReport + "\r\n", kReportOut},
      {"4,096 bytes of JSON are read", p + report_of_size(4096),
       R"({"schemaVersion":1,"cpuFallback":false,"cpuFallbackReasons":[],"encoder":"libx264","frameTransport":null})"},
      {"4,097 bytes are ignored", p + kReport + "\n" + p + report_of_size(4097), std::nullopt},
      {"last line wins", p + R"({"schemaVersion":1,"cpuFallback":false,"cpuFallbackReasons":[]})" + "\n" + p + kReport,
       kReportOut},
      {"an invalid last line hides a valid earlier one",
       p + kReport + "\n" + p + R"({"schemaVersion":2,"cpuFallback":false,"cpuFallbackReasons":[]})", std::nullopt},
      {"not JSON", p + "{not json", std::nullopt},
      {"17 reasons",
       p + json{{"schemaVersion", 1}, {"cpuFallback", true}, {"cpuFallbackReasons", std::vector<std::string>(17, "r")}}
               .dump(),
       std::nullopt},
      {"a 65-byte encoder",
       p + json{{"schemaVersion", 1},
                {"cpuFallback", true},
                {"cpuFallbackReasons", json::array()},
                {"encoder", std::string(65, 'e')}}
               .dump(),
       std::nullopt},
      {"missing cpuFallback", p + R"({"schemaVersion":1,"cpuFallbackReasons":[]})", std::nullopt},
      {"trailing empty lines are skipped", p + kReport + "\n\n\n", kReportOut},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_render_execution(c.text), c.want) << c.name;
  // The report line goes together with its line feed, so no empty line stays between "a" and "b".
  EXPECT_EQ(without_report_lines("a\n" + p + kReport + "\nb"), "a\nb");
}

class RenderExecutionTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_;
  render::RenderActivity activity_;
  // The process id and test name keep tests that run at the same time in separate folders. This
  // member must stay declared before app_, spec_, source_ and output_, whose initialisers read it.
  fs::path dir_ = fs::temp_directory_path() / ("render-exec-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  testing_support::RenderAppStandIn app_{dir_ / "app"};
  fs::path spec_ = dir_ / "spec.json", source_ = dir_ / "source.mp4", output_ = dir_ / "clip" / "master.mp4";
  std::optional<std::string> report_;

  void SetUp() override {
    // Also creates dir_ above the clip folder, where the spec and the source are written next.
    fs::create_directories(output_.parent_path());
    write_text(spec_, R"({"segments":[{"sourceMediaId":"main","sourceStartMs":0,"sourceEndMs":1000}]})");
    // Ten frames of 64x64 over one second, which matches the spec's segment from 0 to 1000 ms.
    const std::string make =
        "ffmpeg -v error -y -f lavfi -i testsrc=size=64x64:rate=10:duration=1 -c:v libx264 "
        "-pix_fmt yuv420p '" +
        source_.string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
  }
  void TearDown() override {
    (void)rt_.workers.terminate_owned(std::nullopt);
    // Goes after the worker call, as a render app still running could write into the folder during
    // its removal.
    fs::remove_all(dir_);
  }
  render::RenderApp app() const {
    return {.app_dir = app_.dir(), .base_dir = app_.base_dir(), .node = testing_support::RenderAppStandIn::node()};
  }
  // Reads the members at the time of the call, so a test may reassign output_ first. Repeated
  // calls share report_, which the render clears at its start, so a report of an earlier round
  // cannot pass for a new one.
  std::expected<void, common::Error> render() {
    return render::render_video_spec_files(rt_, activity_, app(), spec_, source_, output_, report_);
  }
};

// Each render writes a temporary of its own, so a renderer left from a killed program never
// writes the file of a later render; what earlier renders of the target left beside it goes at
// the start, and the temporaries of other targets stay.
TEST_F(RenderExecutionTest, EachRenderHasATemporaryOfItsOwnAndEarlierOnesGo) {
  const fs::path folder = output_.parent_path();
  const std::string stem = output_.stem().string();
  // With the stem "master", the first four are leftovers of this target, with and without a token
  // and each with its ".partial". The fifth has another stem and must survive.
  const std::vector<std::string> left{stem + ".rendering.tmp.mp4", stem + ".rendering.tmp.mp4.partial",
                                      stem + ".0123456789abcdef.rendering.tmp.mp4",
                                      stem + ".0123456789abcdef.rendering.tmp.mp4.partial", "other.rendering.tmp.mp4"};
  for (const std::string& name : left) write_text(folder / name, "left by a killed render");
  app_.behave({{"mode", "copy"}});
  std::vector<std::string> temporaries;
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(render().has_value());
    // Read inside the loop because both runs use the same record file; argument 5 is the path that
    // follows "--output".
    temporaries.push_back(json::parse(read_text(app_.dir() / "last-run.json"))["args"][5].get<std::string>());
  }
  EXPECT_NE(temporaries[0], temporaries[1]);
  EXPECT_EQ(temporaries_beside(output_), std::vector<std::string>{"other.rendering.tmp.mp4"});
  EXPECT_EQ(read_text(output_), read_text(source_));
}

TEST_F(RenderExecutionTest, PublishesTheVideoWithItsCheckpointAndPassesTheContract) {
  app_.behave({{"mode", "copy"}, {"report", kReport}, {"reportStream", "stdout"}});
  auto done = render();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(read_text(output_), read_text(source_));
  EXPECT_EQ(temporaries_beside(output_), std::vector<std::string>{});
  EXPECT_EQ(report_, kReportOut) << "a report on standard output is read too";

  auto checkpoint = json::parse(read_text(render::with_extension(output_, "render.json")));
  std::vector<std::string> keys;
  for (auto it = checkpoint.begin(); it != checkpoint.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(read_text(render::with_extension(output_, "render.json")).find(' '), std::string::npos);
  EXPECT_EQ(keys, (std::vector<std::string>{"sourceBytes", "sourceModifiedNanos", "sourcePath", "specSha256"}));
  // A nanosecond time counted from 1970 is about 1.7e18, above 2^53, where readers that hold
  // numbers as doubles lose digits; text keeps them all.
  EXPECT_TRUE(checkpoint["sourceModifiedNanos"].is_string());
  EXPECT_EQ(checkpoint["sourceBytes"], fs::file_size(source_));

  auto run = json::parse(read_text(app_.dir() / "last-run.json"));
  EXPECT_EQ(run["script"], (app_.dir() / "scripts" / "render-local-video-spec.mjs").string());
  ASSERT_EQ(run["args"].size(), 6u);
  EXPECT_EQ(run["args"][0], "--spec");
  EXPECT_EQ(run["args"][1], spec_.string());
  EXPECT_EQ(run["args"][2], "--source");
  EXPECT_EQ(run["args"][3], "main=" + source_.string());
  EXPECT_EQ(run["args"][4], "--output");
  // A temporary of this render alone beside the target: "<stem>.<token>.rendering.tmp.mp4".
  const fs::path temporary = run["args"][5].get<std::string>();
  EXPECT_EQ(temporary.parent_path(), output_.parent_path());
  const std::string name = temporary.filename().string();
  // The last condition is needed because "master.rendering.tmp.mp4", which has no token, also
  // starts with "master." and ends with ".rendering.tmp.mp4".
  EXPECT_TRUE(name.starts_with(output_.stem().string() + ".") && name.ends_with(".rendering.tmp.mp4") &&
              name != render::with_extension(output_, "rendering.tmp.mp4").filename().string())
      << name;
  EXPECT_EQ(run["baseRoot"], app_.base_dir().string());
  EXPECT_TRUE(run["audioOverride"].is_null());

  EXPECT_TRUE(render::render_output_is_reusable(spec_, source_, output_, false));
  // Gives the rewritten spec a later time than the video. The next check allows a newer spec, so
  // its refusal has to come from the content.
  std::this_thread::sleep_for(20ms);
  write_text(spec_, R"({"segments":[]})");
  EXPECT_FALSE(render::render_output_is_reusable(spec_, source_, output_, true)) << "the checkpoint's digest differs";
  EXPECT_EQ(activity_.total(), 0u);
}

// Every bad ending fails with a clear message and leaves the earlier master in place.
TEST_F(RenderExecutionTest, BadEndingsFailAndKeepTheEarlierMaster) {
  // The flag report tells whether a report must reach the caller. The first two cases end alike,
  // without output, and differ only in whether the printed report is valid.
  struct Case {
    const char* name;
    json behaviour;
    std::string message;
    bool report;
  } cases[] = {
      {"exit 0 without output",
       {{"mode", "no_output"}, {"report", kReport}},
       std::string(render::kIncompleteVideo),
       true},
      {"exit 0 with a report line that is not JSON",
       {{"mode", "no_output"}, {"report", "{oops"}},
       std::string(render::kIncompleteVideo),
       false},
      {"the source changed during the render", {{"mode", "change_source"}}, std::string(render::kSourceChanged), false},
      {"non-zero exit",
       {{"mode", "fail"}, {"report", kReport}},
       "Local Remotion Renderer failed: render failed on purpose (rendering " + output_.string() + ")",
       true},
  };
  for (const auto& c : cases) {
    // Written anew for each case, so the later comparison does not depend on what the case before
    // left.
    write_text(output_, "good master");
    app_.behave(c.behaviour);
    auto done = render();
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_EQ(done.error().message(), c.message) << c.name;
    EXPECT_EQ(done.error().message().find("KESTROVA_RENDER_EXECUTION"), std::string::npos) << c.name;
    EXPECT_EQ(read_text(output_), "good master") << c.name;
    EXPECT_EQ(temporaries_beside(output_), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(report_.has_value(), c.report) << c.name << ": the report reaches the caller also on failure";
  }
  // A render whose output would be its source is refused before the render app starts.
  fs::remove(app_.dir() / "last-run.json");
  output_ = source_;
  EXPECT_FALSE(render().has_value());
  // The record of the last case was removed above, so its absence now proves that the render app
  // was not started.
  EXPECT_FALSE(fs::exists(app_.dir() / "last-run.json"));
}

TEST_F(RenderExecutionTest, PausingTheTaskKillsTheRenderAppTreeAndReturnsThePauseText) {
  app_.behave({{"mode", "hang"}});
  write_text(output_, "good master");
  // The render blocks until it is stopped, so it needs a thread of its own, and the task is bound
  // inside that thread.
  auto rendering = std::async(std::launch::async, [&] {
    runtime::ContextGuard bound(std::string("task-r"));
    return render();
  });
  // Waits for two line feeds, so that both process ids are complete. With "12\n" the first and
  // last line feed are the same and the wait goes on; with "12\n34\n" they are at 2 and 5 and it
  // ends. A missing line feed gives npos on both sides and also waits.
  while (!fs::exists(app_.dir() / "started") ||
         read_text(app_.dir() / "started").find('\n', 0) == read_text(app_.dir() / "started").rfind('\n')) {
    std::this_thread::sleep_for(10ms);
  }
  std::istringstream pids(read_text(app_.dir() / "started"));
  pid_t script = 0, grandchild = 0;
  pids >> script >> grandchild;
  EXPECT_TRUE(activity_.has_active_for("task-r"));
  runtime::PauseSession session;
  session.taskIds = {"task-r"};
  ASSERT_TRUE(rt_.pause.replace_session(session));

  auto done = rendering.get();
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().is_paused()) << done.error();
  EXPECT_EQ(done.error().message(), runtime::kProcessingPaused);
  // Checked straight after get() without a wait, so a render may return only once its process tree
  // is gone.
  EXPECT_FALSE(process_exists(script));
  EXPECT_FALSE(process_exists(grandchild)) << "the render app's own child is stopped too";
  EXPECT_EQ(read_text(output_), "good master");
  EXPECT_EQ(temporaries_beside(output_), std::vector<std::string>{});
  EXPECT_FALSE(activity_.has_active_for("task-r"));

  // While paused, a new render of the task is refused at admission and starts nothing.
  fs::remove(app_.dir() / "last-run.json");
  // The pause session is still in place. The earlier binding ended with the lambda, so this thread
  // binds the task itself.
  runtime::ContextGuard bound(std::string("task-r"));
  auto refused = render();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_paused());
  EXPECT_FALSE(fs::exists(app_.dir() / "last-run.json"));
}

}  // namespace

namespace {

// A render specification nested 200,000 deep (400 kB, as a damaged or hostile video-spec.json
// may be): every reader of a render refuses it as unreadable instead of ending the program.
TEST(RenderSpecReaders, ASpecNestedTooDeepIsRefusedByEveryReader) {
  const fs::path dir = fs::temp_directory_path() / ("kestrova-deep-spec-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path spec = dir / "video-spec.json";
  const fs::path source = dir / "source.mp4";
  const fs::path output = dir / "master.mp4";
  // The brackets balance, so the text is well-formed JSON and only its depth gives a reason to
  // refuse it.
  write_text(spec, "{\"segments\": " + std::string(200'000, '[') + std::string(200'000, ']') + "}");
  write_text(source, "video");
  write_text(output, "clip");
  // With the video and a checkpoint present, a missing file cannot be why reuse is refused below.
  write_text(dir / "master.render.json", "{}");

  // Each reader refuses in its own form: no digest here, then an error, a plain false and an error
  // naming the file.
  EXPECT_EQ(render::json_content_sha256(spec), std::nullopt) << "telemetry's digest";
  auto checkpoint = render::render_checkpoint(spec, source);
  ASSERT_FALSE(checkpoint.has_value());
  EXPECT_EQ(checkpoint.error().message(), "Failed to read rendered clip settings");
  EXPECT_FALSE(render::render_output_is_reusable(spec, source, output, true));
  auto preview = render::clip_spec_requires_preview(spec);
  ASSERT_FALSE(preview.has_value());
  EXPECT_EQ(preview.error().message(), "Invalid JSON in " + spec.string());
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
