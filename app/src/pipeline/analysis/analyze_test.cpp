// The analysis driver on real generated media and real run stores: a full run up to the
// candidate stages, resumption without new attempts, reanalysis, cancellation and bad sources.
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "common/log/logger.hpp"
#include "generated_media.hpp"
#include "local_ai/llm/llm_provider.hpp"
#include "pipeline/analysis/analyze.hpp"
#include "pipeline/analysis/input_contract.hpp"
#include "pipeline/analysis/llm_plugins.hpp"
#include "pipeline/documents/artifacts.hpp"
#include "pipeline/graph/run_store.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_pause.hpp"
#include "runtime/task_scope.hpp"
#include "smart_clip/llm/llm_context.hpp"
#include "smart_clip/understanding/understanding_prompts.hpp"
#include "testing/gameplay_video.hpp"
#include "testing/llama_runtime_stand_in.hpp"
#include "testing/openai_stand_in.hpp"
#include "testing/precision_answers.hpp"
#include "testing/service_stand_in.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace pipeline::analysis;
using namespace speech;

namespace {

// A speech provider that never transcribes: it shows which provider the driver selected.
class NamedProvider : public AsrProvider {
 public:
  std::string id() const override { return "stand-in"; }
  std::string label() const override { return "speech stand-in"; }
  std::string model() const override { return "tiny"; }
  AsrCapabilities capabilities() const override { return {.max_concurrency = 3}; }
  json fingerprint() const override { return {{"model", "tiny"}, {"provider", "stand-in"}}; }
  // Fails instead of returning an empty transcript, so a stage that did ask for a transcription
  // gets an error and no invented text.
  std::expected<json, common::Error> transcribe(const AsrRequest&) override {
    return std::unexpected(common::Error::failed("not used"));
  }
  // Counts every call instead of remembering that it was shut down once, so a session ended twice
  // shows as 2 where a test expects 1.
  void shutdown() override { ++shutdowns; }
  int shutdowns = 0;
};
// Hands out one and the same provider from each prepare. The test keeps the plugin and so can read
// the shutdown count after the driver has let go of the provider, and the counts of several
// analyses in one test add up: 1 after the first, 2 after the second.
class StandInAsrPlugin : public AsrPlugin {
 public:
  std::shared_ptr<NamedProvider> provider = std::make_shared<NamedProvider>();
  std::string id() const override { return "stand-in"; }
  std::expected<std::shared_ptr<speech::AsrProvider>, common::Error> prepare() const override { return provider; }
};

class LocalAnalysis : public ::testing::Test {
 protected:
  // Shared by the tests of the suite because generating media is slow. Treat both videos as
  // read-only: each test works on its own copy or re-encoding, and a change to the originals would
  // reach the tests that run later.
  static inline fs::path root, video, silent;

  // The process id in the folder name keeps test processes that run at the same time apart. The
  // folder is removed first, since a process that had the same id earlier may have left files that
  // an analysis would try to resume.
  static void SetUpTestSuite() {
    root = fs::temp_directory_path() / ("kestrova-analysis-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    video = root / "gameplay.mp4";
    // 60 seconds with bursts at 12 and 40. Other tests rely on these numbers: the duration and
    // frame count checks on the 60, the silent-video test on the two burst times.
    ASSERT_TRUE(testing_support::make_gameplay_video(video, 60, {12, 40}));
    silent = root / "silent.mp4";
    // Only a picture source is given as input, so the file has no audio track at all, which is a
    // different case from a track that holds silence.
    ASSERT_EQ(kestrova::testing::generated_media("-hide_banner -loglevel error -y -f lavfi -i "
                                                 "testsrc2=size=160x90:rate=10:duration=8 -c:v libx264 -preset "
                                                 "ultrafast -pix_fmt yuv420p",
                                                 silent),
              0);
  }
  static void TearDownTestSuite() { fs::remove_all(root); }

  // GoogleTest builds a new fixture object for each test, so everything from here on starts fresh.
  // Within one test it persists: `reported` keeps growing over several runs unless the test clears
  // it, and changed preferences or services stay in force for the next run.
  fs::path work, source;
  std::vector<double> reported;
  // Optional hook that a test sets to act at a certain stage. It runs inside the progress
  // callback, in the middle of the analysis and possibly on the media core's reporting thread, so
  // what it shares with other threads has to be safe to share.
  std::function<void(const std::string&)> on_progress;
  std::function<bool()> cancelled;
  AnalysisInputs in;
  AnalysisServices services;
  AnalysisCallbacks callbacks;

  // Gives each test its own folder, named after the test, with a private copy of the video that it
  // may damage, move or delete. The work folder is only named here and not created, so the first
  // run has to create it. The data folder starts without a classifier release, which is why the
  // tests see a single gameplay session.
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    work = root / name / "work";
    source = root / name / "source.mp4";
    fs::create_directories(root / name);
    fs::copy_file(video, source);
    in.runtime.data_dir = root / name / "data";
    in.source_video = source;
    in.work_dir = work;
    in.task_id = "task-" + name;
    in.preferences.analysisMode = "full";
    // The value is recorded before the hook runs, so a hook that looks at `reported` already finds
    // the current fraction as its last element.
    callbacks.progress = [this](const std::string& label, double f) {
      reported.push_back(f);
      if (on_progress) on_progress(label);
    };
    // The member is looked up at each call, so a test can set `cancelled` after SetUp. The first
    // operand matters: calling an empty std::function throws, and an unset hook has to mean "not
    // cancelled".
    callbacks.is_cancelled = [this] { return cancelled && cancelled(); };
  }

  std::expected<PreparedAnalysis, common::Error> run() { return analyze(in, services, callbacks); }

  // Counts the node runs of the newest analysis run only. A resumed run adds to its earlier
  // entries, while a fresh run starts again from zero, so the number tells resumption from a new
  // start. Node runs of the clip-production store are not included, and a store that cannot be
  // read gives 0.
  size_t attempts() const {
    auto doc = pipeline::graph::RunStore::inspect_latest(work / "node-pipeline.sqlite3",
                                                         pipeline::graph::RunStore::InspectionLayout::RunDocument);
    return doc ? (*doc)["nodeRuns"].size() : 0;
  }
};

// Three calls on one folder: a fresh run, an unchanged repeat that may do no work, and a requested
// reanalysis that has to start over.
TEST_F(LocalAnalysis, CompletesResumesAndReanalyses) {
  auto first = run();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->input_contract_changed);
  EXPECT_TRUE(first->has_audio);
  EXPECT_NEAR(first->duration_sec, 60.0, 1.0);
  // One frame per second over 60 seconds gives about 60 frames; the bound of 55 leaves room for
  // rounding at the ends of the video.
  EXPECT_GE(first->frames.size(), 55u);
  EXPECT_FALSE(first->vision_frames.empty());
  ASSERT_EQ(first->scenes.sessions.size(), 1u);  // no scene model: one session over the recording
  EXPECT_NEAR(first->scenes.sessions[0]["end_sec"].get<double>(), first->duration_sec, 1e-9);
  // No speech server and no address here: said once, and no transcript is pretended.
  EXPECT_EQ(first->speech_unavailable, "no local speech server runtime");
  EXPECT_FALSE(first->speech_provider);
  auto asr = pipeline::documents::read_json(work / "asr.json");
  ASSERT_TRUE(asr);
  EXPECT_EQ((*asr)["segments"], json::array());
  EXPECT_EQ((*asr)["asr_scope"], "selected_clips_only");
  for (const char* f : {kInputContractName, kSamplingContractName, "preprocess.json", "game-scene-output.json",
                        "audio-availability.json"})
    EXPECT_TRUE(fs::is_regular_file(work / f)) << f;
  const size_t after_first = attempts();
  // One entry for each source media node: resource sync, audio extraction, frame extraction and
  // session segmentation. A higher number would mean that a node was run twice.
  EXPECT_EQ(after_first, 4u);
  // Each value is compared with its predecessor, so once this loop has passed, the last value is
  // also the highest and the single check against 0.75 covers the whole run.
  for (size_t i = 1; i < reported.size(); ++i) ASSERT_GE(reported[i], reported[i - 1]);
  EXPECT_LE(reported.back(), 0.75);

  // The modification time is compared as well as the flags, because rewriting the contract with
  // identical content would leave the flags unchanged and still touch the file.
  const auto contract_time = fs::last_write_time(work / kInputContractName);
  auto second = run();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->analysis_run_id, first->analysis_run_id);
  EXPECT_EQ(second->clip_production_run_id, first->clip_production_run_id);
  EXPECT_FALSE(second->input_contract_changed);
  EXPECT_FALSE(second->sampling_contract_changed);
  EXPECT_EQ(attempts(), after_first);
  EXPECT_EQ(fs::last_write_time(work / kInputContractName), contract_time);
  EXPECT_EQ(second->frames.size(), first->frames.size());

  // The request leaves a marker in the work folder, and the next call has to use it up: were it
  // still there afterwards, each later call would start over again. The new run has its own four
  // entries, so the count is 4 again and not 8.
  ASSERT_TRUE(pipeline::documents::request_reanalysis(work).has_value());
  auto third = run();
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_NE(third->analysis_run_id, first->analysis_run_id);
  EXPECT_NE(third->clip_production_run_id, first->clip_production_run_id);
  EXPECT_FALSE(fs::exists(work / pipeline::documents::kReanalyzeMarker));
  EXPECT_EQ(attempts(), 4u);
}

// A relinked project: its video moved and renamed keeps every finished node (none runs again);
// a file of the same size and time whose bytes differ (its encoder tag, in the index at its end)
// is another video and is analysed afresh.
TEST_F(LocalAnalysis, AMovedVideoKeepsEveryFinishedNodeAndAnotherOfItsSizeDoesNot) {
  auto first = run();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const size_t after_first = attempts();
  const fs::path moved = source.parent_path() / "archive" / "renamed-match.mp4";
  fs::create_directories(moved.parent_path());
  // A rename changes the path and leaves size, modification time and bytes alone, so the path is
  // the only thing that could make the contract look different.
  fs::rename(source, moved);
  in.source_video = moved;
  auto second = run();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_FALSE(second->input_contract_changed);
  EXPECT_EQ(second->analysis_run_id, first->analysis_run_id);
  EXPECT_EQ(second->clip_production_run_id, first->clip_production_run_id);
  EXPECT_EQ(attempts(), after_first) << "no node ran again";
  EXPECT_EQ(second->frames.size(), first->frames.size());

  const fs::path other = source.parent_path() / "other.mp4";
  fs::copy_file(moved, other);
  {
    // The copy is edited in place so that its size stays the same. The block closes the stream
    // before the modification time is set below; a later flush would move that time again.
    std::fstream f(other, std::ios::binary | std::ios::in | std::ios::out);
    const std::string bytes((std::istreambuf_iterator<char>(f)), {});
    f.clear();
    // The last occurrence is taken because the tag sits in the index at the end, while the same
    // four letters could turn up earlier in the media data. Offset 3 is the "f", so "Lavf" becomes
    // "Lavg" and exactly one byte differs.
    const size_t tag = bytes.rfind("Lavf");
    ASSERT_NE(tag, std::string::npos);
    f.seekp(static_cast<std::streamoff>(tag + 3));
    f.put('g');
  }
  // Copying and editing gave the file a new time. Setting it back to that of the moved video
  // leaves only the content to tell the two apart, which is the point of the third run.
  fs::last_write_time(other, fs::last_write_time(moved));
  ASSERT_EQ(fs::file_size(other), fs::file_size(moved));
  in.source_video = other;
  auto third = run();
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_TRUE(third->input_contract_changed);
  EXPECT_NE(third->analysis_run_id, first->analysis_run_id);
}

TEST_F(LocalAnalysis, SelectsTheInjectedSpeechProviderAndEndsItsSession) {
  auto plugin = std::make_shared<StandInAsrPlugin>();
  services.speech_plugin = plugin;
  in.preferences.sourceLanguage = "klingon";  // not a language: the language is detected instead
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->speech_provider, "stand-in");
  EXPECT_EQ(r->speech_model, "tiny");
  EXPECT_FALSE(r->speech_unavailable);
  // `analyze` ends the speech session itself, on success too, and exactly once. A caller therefore
  // gets the provider's names in the result and no live session to close.
  EXPECT_EQ(plugin->provider->shutdowns, 1);
  // Detection is written in two ways: the parameters hold no language, while the input contract
  // records the word "auto". An unsupported preference has to end up as both.
  EXPECT_FALSE(r->parameters.asr_language);
  EXPECT_EQ((*pipeline::documents::read_json(work / kInputContractName))["input"]["asr_language"], "auto");
}

// The analysis writes its lines to the log of its services, not to the session installed in
// the process.
TEST_F(LocalAnalysis, ItsLinesGoToTheLogHandedIn) {
  const testing_support::ScopedEnv published("KESTROVA_SESSION_LOG", std::nullopt);  // open_session sets it
  auto handed = common::log::open_session(in.runtime.data_dir);
  ASSERT_TRUE(handed);
  services.log = common::log::LogSink(handed);
  in.preferences.sourceLanguage = "klingon";
  fs::remove(source);  // the run ends at the source check, after the language preference is said
  ASSERT_FALSE(run().has_value());
  // The session is still open when its file is read, so the lines have to be in the file by the
  // time the run returns, not only once the session closes.
  std::ifstream file(handed->path());
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("ASR language preference is not a supported language; the spoken language is detected "
                      "instead preference=klingon"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ASR language preference=klingon request_language=auto"), std::string::npos) << text;
}

TEST_F(LocalAnalysis, CancellationKeepsFinishedNodesForTheResume) {
  // The task's cancel word, seen by the media core and by the driver's checks.
  std::atomic<uint32_t> word{0};
  // The media core reads the word through this pointer while the driver asks the callback below,
  // so both have to look at the same variable. The word lives in the test body; no run may be
  // started with it after the body ends.
  in.cancel.word = &word;
  cancelled = [&word] { return word.load() != 0; };
  on_progress = [&word](const std::string& label) {
    // Comparing rfind at position 0 with 0 is a prefix test. This label appears when frame
    // extraction begins, at which point the audio is already extracted, so the cancellation falls
    // between a finished node and an unfinished one.
    if (label.rfind("Extracting 1 FPS", 0) == 0) word = 1;
  };
  auto stopped = run();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), common::ErrorKind::kCancelled);
  EXPECT_TRUE(fs::is_regular_file(work / "analysis-audio.wav"));
  // Both have to be reset before resuming. With the word still set the run would stop at once, and
  // with the hook still in place the same label would cancel it again.
  word = 0;
  on_progress = nullptr;
  const size_t before = attempts();
  auto resumed = run();
  ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
  // An unchanged contract is what allows the resume; if cancellation had made it look different,
  // the finished audio would have been thrown away as stale.
  EXPECT_FALSE(resumed->input_contract_changed);
  // Only the interrupted frame extraction and what follows it ran again.
  EXPECT_EQ(attempts(), before + 2);
  // `reported` was not cleared between the two calls, so this also compares the first value of the
  // resumed run with the last one before the cancellation: the user's progress bar does not jump
  // back on a resume.
  for (size_t i = 1; i < reported.size(); ++i) ASSERT_GE(reported[i], reported[i - 1]);
}

TEST_F(LocalAnalysis, CachedAudioAnswerNeedsTheAudioThatConfirmsIt) {
  ASSERT_TRUE(run().has_value());
  const size_t before = attempts();
  // A usable WAV is at least 1024 bytes: 1023 makes the audio node run again, and only it.
  fs::resize_file(work / "analysis-audio.wav", 1023);
  auto again = run();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(again->has_audio);
  EXPECT_GT(fs::file_size(work / "analysis-audio.wav"), 1024u);
  EXPECT_EQ(attempts(), before + 1);
}

TEST_F(LocalAnalysis, SilentSourceIsAnalysedWithoutAudio) {
  // SetUp has already put a video with sound here, and copy_file reports an error for an existing
  // target unless it is told to overwrite.
  fs::copy_file(silent, source, fs::copy_options::overwrite_existing);
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->has_audio);
  // 44 bytes is a plain WAV header without a single sample. The placeholder is far below the 1024
  // bytes required of real audio, so its validity has to be judged by the "no audio" answer that
  // belongs to it and not by its size.
  EXPECT_EQ(fs::file_size(work / "analysis-audio.wav"), 44u);
  EXPECT_EQ(r->scenes.sessions.size(), 1u);
  // The cached "no audio" answer holds while the placeholder exists.
  const size_t before = attempts();
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(attempts(), before);
  // Without the placeholder the cached answer no longer counts, so the audio node runs once more
  // and reaches the same result; the other three nodes keep theirs.
  fs::remove(work / "analysis-audio.wav");
  auto again = run();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_FALSE(again->has_audio);
  EXPECT_EQ(attempts(), before + 1);
}

TEST_F(LocalAnalysis, BadSourcesFailClearlyAndTheProjectResumes) {
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  // Cuts the file in place, keeping the first half of its bytes.
  const auto half = [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); };
  const Case cases[] = {
      {"not a video", [this] { std::ofstream(source, std::ios::trunc) << "this is a text file, not a video\n"; }},
      {"deleted during the analysis",
       [this] {
         // Removes the source once audio extraction has announced itself, so the file passes the
         // checks at the start and disappears under a running node.
         on_progress = [this](const std::string& label) {
           if (label.rfind("Extracting 16 kHz", 0) == 0) fs::remove(source);
         };
       }},
      {"missing", [this] { fs::remove(source); }},
      {"truncated half-way", [&] { half(source); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without a work folder and with a good source, and is spoiled only then.
    // Otherwise a case could resume the finished run that the repair step of the case before it
    // left behind.
    fs::remove_all(work);
    fs::copy_file(video, source, fs::copy_options::overwrite_existing);
    c.spoil();
    auto r = run();
    // Cleared before the repaired run, since the hook of the deletion case would remove the
    // restored source again.
    on_progress = nullptr;
    // Success is accepted for the truncated file alone; for any other case the string comparison
    // reports the test as failed.
    if (r) {
      // A truncated file may still hold a usable first half.
      EXPECT_STREQ(c.what, "truncated half-way");
      EXPECT_FALSE(r->frames.empty());
    } else {
      // A broken source has to be reported as a failure with a message. The kind "cancelled" would
      // tell the caller that the user stopped the task.
      EXPECT_FALSE(r.error().message().empty());
      EXPECT_NE(r.error().kind(), common::ErrorKind::kCancelled);
    }
    // With the source put right the next call completes.
    fs::copy_file(video, source, fs::copy_options::overwrite_existing);
    // The work folder is deliberately not cleared here: the repaired run has to cope with whatever
    // the failed one left in it.
    auto again = run();
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_FALSE(again->frames.empty());
  }
}

// Sources that cannot give a clip fail before any work, with what is wrong with them.
TEST_F(LocalAnalysis, DamagedAndDegenerateSourcesFailBeforeAnyWork) {
  // Builds the source with the ffmpeg found by the shell. The assertion ends only this lambda, not
  // the test, so after a failed command the loop still goes on to its own checks. The output
  // always has the name source.mp4, which is why the arguments name the container with -f.
  const auto make = [this](const std::string& args) {
    const std::string command = "ffmpeg -hide_banner -loglevel error -y " + args + " '" + source.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  };
  struct Case {
    const char* what;
    std::function<void()> make_source;
    const char* message;
  };
  const Case cases[] = {
      {"a 1x1 picture",
       [&] {
         // Full chroma resolution is needed here because with yuv420p the encoder refuses odd
         // picture sizes, and 1x1 could not be produced at all.
         make("-f lavfi -i color=c=red:size=16x16:rate=10:duration=3,format=yuv444p,scale=1:1 -c:v libx264 -f mp4");
       },
       "The source video's picture is too small (1x1 pixels); at least 2x2 are needed"},
      {"a 1x90 picture",
       [&] {
         // A Matroska file under an .mp4 name, so the expected message also shows that the size
         // was read from the content and the file was not rejected for its extension.
         make("-f lavfi -i color=c=red:size=16x90:rate=10:duration=3,format=yuv444p,scale=1:90 -c:v ffv1 -f matroska");
       },
       "The source video's picture is too small (1x90 pixels); at least 2x2 are needed"},
      {"an MP4 cut before its index",
       [&] {
         make("-f lavfi -i testsrc2=size=160x90:rate=10:duration=4 -c:v libx264 -preset ultrafast -f mp4");
         // The muxer writes the MP4 index after the media data by default, so keeping the first
         // two thirds drops the index and leaves nothing that describes the streams.
         fs::resize_file(source, fs::file_size(source) * 2 / 3);
       },
       "The source video cannot be opened; the file is damaged, incomplete or not a video"},
      {"a text file", [this] { std::ofstream(source, std::ios::trunc) << "not a video\n"; },
       "The source video cannot be opened; the file is damaged, incomplete or not a video"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both are removed for each case, so the three checks for missing outputs below can only be
    // about the run of this case.
    fs::remove_all(work);
    fs::remove(source);
    c.make_source();
    auto r = run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    // The kind matters as well as the text: a caller can tell a source that cannot work from a
    // step that happened to fail.
    EXPECT_EQ(r.error().kind(), common::ErrorKind::kInvalidInput);
    EXPECT_FALSE(fs::exists(work / "node-pipeline.sqlite3")) << "no run was started";
    EXPECT_FALSE(fs::exists(work / "analysis-audio.wav"));
    EXPECT_FALSE(fs::exists(work / "analysis-frames"));
  }
}

// A runtime handle whose servers are never started: preparing a provider starts nothing.
class IdleRuntime : public pipeline::graph::LocalAiRuntimeService {
 public:
  // Each attempt to start or reach a server ends in an error. The analyses below still succeed
  // with this handle, which shows that they never depended on a running server.
  std::expected<std::string, common::Error> ensure_llama() override {
    return std::unexpected(common::Error::failed("idle"));
  }
  std::optional<uint64_t> llama_context_tokens() override { return std::nullopt; }
  void stop_llama() override {}
  std::expected<std::string, common::Error> ensure_whisper(const std::string&) override {
    return std::unexpected(common::Error::failed("idle"));
  }
  bool whisper_can_fallback() override { return false; }
  std::expected<std::string, common::Error> restart_whisper_with_fallback(const std::string&) override {
    return std::unexpected(common::Error::failed("idle"));
  }
  void stop_whisper() override { ++stops; }
  // No value means that the speech server could run, and the local provider is then selected. A
  // text means that it cannot, and that text is handed on as the reason.
  std::optional<std::string> whisper_unavailable(const std::string&) override { return missing; }
  int stops = 0;
  std::optional<std::string> missing;  // why the speech server cannot run
};

TEST_F(LocalAnalysis, SpeechThatCannotRunSelectsNoProviderAndIsSaidOnce) {
  common::threads::Executor executor;
  runtime::Activities activities;
  // The gate keeps using the executor and the activities, so both are declared before it and
  // outlive it. The services hold only a pointer to the gate, which is good for runs inside this
  // test body.
  runtime::PauseGate gate(activities, executor);
  services.pause = &gate;
  auto runtime = std::make_shared<IdleRuntime>();
  in.runtime.local_ai = runtime;
  in.preferences.analysisMode = "candidate_render";
  std::vector<std::string> labels;
  on_progress = [&](const std::string& label) { labels.push_back(label); };
  struct Case {
    const char* mode;
    std::optional<std::string> missing;
    const char* reason;
  };
  // Both cases use the same mode and differ only in the reason, so they show that the runtime's
  // own text reaches the result unchanged and is not replaced by a general one.
  const Case cases[] = {
      {"local", "Whisper base model is not installed or failed verification; download it in Settings",
       "Whisper base model is not installed or failed verification; download it in Settings"},
      {"local", "Local ASR runtime is not installed; download it in Settings",
       "Local ASR runtime is not installed; download it in Settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // The count below has to be 1 for each analysis. Without clearing, the second case would also
    // count the line of the first.
    labels.clear();
    runtime->missing = c.missing;
    in.config.recognitionMode = c.mode;
    auto r = run();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_FALSE(r->speech_provider);
    EXPECT_EQ(r->speech_unavailable, c.reason);
    EXPECT_EQ(std::count(labels.begin(), labels.end(), std::string(kSpeechUnavailable)), 1);
  }
  EXPECT_EQ(runtime->stops, 0);  // nothing was started
}

TEST_F(LocalAnalysis, RecognitionModeChoosesTheSpeechProvider) {
  common::threads::Executor executor;
  runtime::Activities activities;
  runtime::PauseGate gate(activities, executor);
  services.pause = &gate;
  auto runtime = std::make_shared<IdleRuntime>();
  in.runtime.local_ai = runtime;
  in.config.whisperModel = "base";
  struct Case {
    const char* mode;
    std::optional<std::string> provider;
    const char* error;
  };
  // The order matters because the configuration is shared by all cases: the third needs a cloud
  // mode without credentials, and the fourth fills them in for good.
  const Case cases[] = {
      {"local", "local", nullptr},
      {"custom", "local", nullptr},  // the custom endpoint serves only the language model
      {"orvanecloud", std::nullopt, "Orvane Cloud LLM credentials are missing"},
      {"orvanecloud", "orvanecloud", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    in.config.recognitionMode = c.mode;
    // An empty optional is unequal to any text, so the third case, which has the same mode but no
    // expected provider, skips this block and runs without credentials.
    if (c.provider == "orvanecloud") {
      in.config.orvaneCloudLlmBaseUrl = in.config.orvaneCloudAsrBaseUrl = "https://127.0.0.1:9/v1";
      in.config.orvaneCloudLlmApiKey = in.config.orvaneCloudAsrApiKey = "key";
      in.config.orvaneCloudLlmModel = "vision", in.config.orvaneCloudAsrModel = "ears";
    }
    auto r = run();
    if (c.error) {
      // Missing cloud credentials end the whole analysis, unlike a missing local speech model,
      // which only leaves the clips without captions. The first is a configuration the user has to
      // complete.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->speech_provider, c.provider);
    EXPECT_FALSE(r->speech_unavailable);
  }
  // The "local" and the "custom" case both use the local provider, hence at least two stops. The
  // bound is not exact because further stops are harmless.
  EXPECT_GE(runtime->stops, 2);  // each local session shut its provider down
}

TEST_F(LocalAnalysis, LocalModelWindowSizesTheCandidateParameters) {
  struct Case {
    uint64_t measured_context;
    uint64_t frame_budget;
    double window_seconds;
  } cases[] = {{20000, 15, 30.0}, {49152, 22, 44.0}, {65536, 30, 60.0}, {131072, 30, 60.0}};
  // The table keeps two seconds of video per frame: 15 frames for 30 s, 22 for 44 s, 30 for 60 s.
  // Doubling the context from 65536 to 131072 changes nothing, so 30 frames and 60 s are the upper
  // end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.measured_context);
    std::vector<std::string> asked;
    // Set anew in each pass because the function refers to the list of that pass. The list must
    // end up with exactly one entry: the window is asked for once per analysis, so all parameters
    // rest on the same measurement.
    services.window_policy = [&](std::string_view model) {
      asked.emplace_back(model);
      // Only the context size varies between the cases; the other two numbers stay fixed, so
      // differences in the result come from the context alone.
      return local_ai::runtime::ModelWindowPolicy{"gemma-4-e4b", c.measured_context, 1024, 512};
    };
    auto r = run();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(asked, std::vector<std::string>{"gemma-4-e4b"});
    EXPECT_EQ(r->parameters.vision_frame_budget, c.frame_budget);
    EXPECT_DOUBLE_EQ(r->parameters.candidate_window_seconds, c.window_seconds);
  }
  // Without a language model the window sizes nothing: whatever memory the machine has free at
  // the moment, one video is scanned with the same 30 s windows and 15 frames of evidence.
  in.preferences.analysisMode = "candidate_render";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.measured_context);
    // Whether the policy is asked at all in this mode is left open. The test only demands that its
    // answer has no effect, with the same four contexts that gave three different windows above.
    services.window_policy = [&](std::string_view) {
      return local_ai::runtime::ModelWindowPolicy{"gemma-4-e4b", c.measured_context, 1024, 512};
    };
    auto r = run();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->parameters.vision_frame_budget, 15u);
    EXPECT_DOUBLE_EQ(r->parameters.candidate_window_seconds, 30.0);
  }
}

TEST(AnalysisProgressMapping, NeverDecreasesAndStaysInItsPhase) {
  std::vector<double> seen;
  AnalysisProgress p([&](const std::string&, double f) { seen.push_back(f); });
  // 0.75 x 0.5 = 0.375. The next report would map to 0.75 x 0.2 = 0.15, which is below the highest
  // value so far, so 0.375 is repeated.
  EXPECT_DOUBLE_EQ(p.report("a", 0.5), 0.375);
  EXPECT_DOUBLE_EQ(p.report("b", 0.2), 0.375);
  // A fraction that is not a number compares false with everything, so it needs care of its own:
  // it must neither reach the caller nor spoil the stored highest value. The 7.0 below is limited
  // to 1 and gives the full 0.75 of the phase.
  EXPECT_DOUBLE_EQ(p.report("c", std::nan("")), 0.375);
  EXPECT_DOUBLE_EQ(p.report("d", 7.0), 0.75);
  p.begin_aggregate_phase();
  // The aggregate phase continues where the priority phase ended: 0.75 + 0.24 x 0 = 0.75, and at
  // its end 0.75 + 0.24 x 1 = 0.99.
  EXPECT_DOUBLE_EQ(p.report("e", 0.0), 0.75);
  EXPECT_DOUBLE_EQ(p.report("f", 1.0), 0.99);
  // All six reports reached the callback, those that did not raise the value included, so a new
  // stage label is shown even while the fraction stands still.
  EXPECT_EQ(seen.size(), 6u);
}

}  // namespace

namespace {

// The clip stages: the language model is prepared only where clip finding uses it, and every
// prepared provider is shut down whichever way the call ends.
TEST_F(LocalAnalysis, ClipStagesPrepareTheLanguageModelOnlyWhereItIsUsed) {
  auto speech = std::make_shared<StandInAsrPlugin>();
  services.speech_plugin = speech;
  in.preferences.analysisMode = "full";
  auto full = analyze_project(in, services, callbacks);
  // The run fails because a full analysis needs the language model and the fixture provides no
  // local runtime. The speech session was already open by then, so the count of 1 below shows that
  // the error path closes it too.
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), kNoLocalLlmRuntime) << "the local plug-in is registered, but no runtime is here";
  EXPECT_EQ(speech->provider->shutdowns, 1);
  EXPECT_FALSE(fs::exists(work / "single-clip-understanding.base.json")) << "clip finding never ran";

  // The candidate-render mode: no language model, the finished project's documents.
  in.preferences.analysisMode = "candidate_render";
  in.preferences.profanityFilter = false;
  // The failed call above has already reported progress. Clearing the list limits the checks below
  // to one call, whose last value has to lie in the aggregate phase.
  reported.clear();
  auto project = analyze_project(in, services, callbacks);
  ASSERT_TRUE(project.has_value()) << project.error().message();
  EXPECT_EQ(speech->provider->shutdowns, 2);
  EXPECT_EQ(project->analysis_status, "completed");
  EXPECT_EQ(project->manifest_path, work / "manifest.json");
  EXPECT_EQ(project->video_spec_path, work / "video-spec.json");
  for (const auto& path : {project->manifest_path, project->highlight_script_path, project->video_spec_path,
                           work / "single-clip-understanding.base.json"})
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
  auto script = pipeline::documents::read_json(project->highlight_script_path);
  ASSERT_TRUE(script);
  EXPECT_FALSE((*script)["highlights"].empty());
  auto manifest = pipeline::documents::read_json(project->manifest_path);
  ASSERT_TRUE(manifest);
  // Ties the returned result to the manifest on disk; a manifest left over from another execution
  // would carry a different id.
  EXPECT_EQ(project->execution_id, (*manifest)["execution_id"]);
  // Progress never decreases, passes the priority share only in the aggregate pass, stays below 1.
  ASSERT_FALSE(reported.empty());
  for (size_t i = 1; i < reported.size(); ++i) EXPECT_GE(reported[i], reported[i - 1]);
  EXPECT_GT(reported.back(), 0.75);
  EXPECT_LE(reported.back(), 0.99);
  // The candidate modes record no priority skip.
  const auto production = pipeline::graph::RunStore::inspect_latest(
      work / "clip-production.sqlite3", pipeline::graph::RunStore::InspectionLayout::RunDocument);
  ASSERT_TRUE(production);
  // Searching the text of the whole run document finds the sentence wherever a node records it, so
  // the check does not depend on the layout of the store.
  EXPECT_EQ(production->dump().find("Priority analysis produced no publishable clips"), std::string::npos);
  EXPECT_NE(production->dump().find("No language model is prepared for this analysis"), std::string::npos)
      << "the precision step is skipped, not run on a missing model";

  // An identical rerun executes nothing again.
  const size_t before = attempts();
  auto again = analyze_project(in, services, callbacks);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // The count covers only the analysis store. That clip production did not produce something new
  // either is checked through the returned result, which has to equal the first one.
  EXPECT_EQ(attempts(), before);
  EXPECT_EQ(*again, *project);
}

}  // namespace

namespace {

// The project build probes the source through the program's worker supervisor: the spec
// records the source's own picture size, not the 1920x1080 fallback.
TEST_F(LocalAnalysis, ProjectBuildRecordsTheSourcesPictureSize) {
  fs::remove(source);
  // 640x360 is chosen to differ from the 1920x1080 that is recorded without a probe; with a source
  // of that size the test could not tell a working probe from the fallback.
  ASSERT_EQ(
      std::system(("ffmpeg -hide_banner -loglevel error -y -i " + video.string() +
                   " -vf scale=640:360 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a copy " + source.string())
                      .c_str()),
      0);
  // Owns the supervisor that the services point to, so it has to live until the analysis below has
  // returned.
  runtime::Runtime rt;
  services.workers = &rt.workers;
  in.preferences.analysisMode = "candidate_render";
  in.preferences.profanityFilter = false;
  auto project = analyze_project(in, services, callbacks);
  ASSERT_TRUE(project.has_value()) << project.error().message();
  auto spec = pipeline::documents::read_json(project->video_spec_path);
  ASSERT_TRUE(spec);
  // `at` throws on an empty list, so a specification without source media ends the test with a
  // clear error and does not read past the end.
  const json& media = (*spec)["sourceMedia"].at(0);
  EXPECT_EQ(media["width"], 640);
  EXPECT_EQ(media["height"], 360);
  EXPECT_EQ((*spec)["captions"].is_array(), true);
  // getenv gives a null pointer for an unset variable, and a string_view must not be built from
  // one. The empty text used in its place means that no folder is searched.
  const char* path = std::getenv("PATH");
  EXPECT_TRUE(system_ffmpeg(path != nullptr ? path : "")) << "ffmpeg is on PATH here";
}

}  // namespace

namespace {

// The local language-model plug-in over the OpenAI stand-in.
class StandInLlmPlugin : public local_ai::llm::LlmPlugin {
 public:
  // Keeps a reference to the gate, so a test has to declare the gate before anything that holds
  // the plugin.
  StandInLlmPlugin(const runtime::PauseGate& gate, std::string base_url) : gate_(gate), base_(std::move(base_url)) {}
  // The id has to be that of the mode: registered after the run's own plugins, it replaces the
  // local one, and the default mode of these tests then resolves to it.
  std::string id() const override { return "local"; }
  // Builds a new provider at each call and counts the calls, so a test can see whether the passes
  // of one analysis share a provider or each prepare their own.
  std::expected<std::shared_ptr<local_ai::llm::LlmProvider>, common::Error> prepare() override {
    ++prepared;
    return std::make_shared<local_ai::llm::OpenAiCompatibleLlmProvider>(gate_, testing_support::stand_in_config(base_));
  }
  int prepared = 0;

 private:
  const runtime::PauseGate& gate_;
  std::string base_;
};

// The full analysis: clip finding's priority pass starts the priority clip production, whose
// result is published before the aggregate pass ends the analysis.
TEST_F(LocalAnalysis, FullAnalysisPublishesThePriorityClipsFirst) {
  common::threads::Executor executor;
  runtime::Activities activities;
  runtime::PauseGate gate{activities, executor};
  testing_support::OpenAiStandIn server;
  server.answer_from_schema();
  auto plugin = std::make_shared<StandInLlmPlugin>(gate, server.base_url());
  services.language_model_plugin = plugin;
  auto requests = std::make_shared<smart_clip::llm::LlmRequestServices>();
  requests->gate = &gate;
  services.llm_requests = requests;
  in.preferences.profanityFilter = false;
  std::vector<std::pair<pipeline::graphs::ClipProductionResult, size_t>> published;
  // Starts at a value that no progress report has. The bound of 0.75 below would accept it, so the
  // earlier assertion that there was exactly one publication is what gives that check its meaning.
  double progress_at_publication = -1;
  // Called from inside `analyze_project`. It stores a copy of the result, since the reference is
  // only known to be good during the call, and returns success so that the analysis goes on.
  callbacks.publish_priority = [&](const pipeline::graphs::ClipProductionResult& result, size_t count) {
    published.emplace_back(result, count);
    progress_at_publication = reported.empty() ? 0 : reported.back();
    return std::expected<void, common::Error>{};
  };
  auto project = analyze_project(in, services, callbacks);
  ASSERT_TRUE(project.has_value()) << project.error().message();
  // Prepared once although both the priority and the aggregate pass need the model.
  EXPECT_EQ(plugin->prepared, 1);
  EXPECT_FALSE(server.requests().empty()) << "clip finding asked the language model";
  ASSERT_EQ(published.size(), 1u);
  // The priority clips have a folder of their own, so the manifest already published stays valid
  // while the aggregate pass writes the final one into the work folder.
  EXPECT_EQ(published[0].first.manifest_path, work / "clip-production-priority" / "manifest.json");
  EXPECT_GE(published[0].second, 1u);
  EXPECT_LE(progress_at_publication, 0.75) << "published in the priority phase";
  EXPECT_EQ(project->manifest_path, work / "manifest.json");
  EXPECT_EQ(project->analysis_status, "completed");
  const auto production = pipeline::graph::RunStore::inspect_latest(
      work / "clip-production.sqlite3", pipeline::graph::RunStore::InspectionLayout::RunDocument);
  ASSERT_TRUE(production);
  EXPECT_EQ(production->dump().find("Priority analysis produced no publishable clips"), std::string::npos);
}

// A precision request that keeps failing leaves its clip "failed" in a completed project; the
// same analysis again asks for that clip once more and completes it.
TEST_F(LocalAnalysis, AnalysingAgainRetriesTheFailedPrecisionClip) {
  common::threads::Executor executor;
  runtime::Activities activities;
  runtime::PauseGate gate{activities, executor};
  testing_support::OpenAiStandIn server;
  std::atomic<bool> precision_fails = true;
  std::atomic<int> precision_requests = 0;
  // Answers only the precision requests. For all others it returns nothing, which leaves them to
  // the answers derived from the schema that are set up further down.
  server.answer_with([&](const nlohmann::json& body) -> std::optional<testing_support::OpenAiStandIn::Reply> {
    // the precision request is the one whose answer describes the clip's visual layout
    const auto schema = body.is_object()
                            ? body.value("/response_format/schema/properties"_json_pointer, nlohmann::json())
                            : nlohmann::json();
    // A body without a schema yields null from the lookup above and is passed over here; the
    // object check comes first because `value` throws on anything that is not an object.
    if (!schema.is_object() || !schema.contains("visual_layout")) return std::nullopt;
    // Counted before the failure is decided, so failed and answered requests are both included and
    // the difference between the two analyses can be taken.
    ++precision_requests;
    if (precision_fails) return testing_support::OpenAiStandIn::Reply{.status = 500, .body = "model crashed"};
    // The bounds are read from the request because each clip has its own, and a refined clip is
    // only accepted if it fits the one that was asked about.
    auto [lo, hi] = testing_support::precision_request_bounds(body);
    return testing_support::OpenAiStandIn::Reply{
        .body = testing_support::OpenAiStandIn::completion(testing_support::precision_answer_for(lo, hi).dump())};
  });
  server.answer_from_schema();
  services.language_model_plugin = std::make_shared<StandInLlmPlugin>(gate, server.base_url());
  auto requests = std::make_shared<smart_clip::llm::LlmRequestServices>();
  requests->gate = &gate;
  // Replaces the pause between attempts by an immediate success. The server fails each precision
  // request in the first analysis, and real waiting would add up over the retries.
  requests->wait = [](std::chrono::milliseconds) -> std::expected<void, common::Error> { return {}; };
  services.llm_requests = requests;
  in.preferences.profanityFilter = false;
  auto precision_statuses = [&] {
    std::ifstream file(work / "single-clip-precision.json");
    const nlohmann::json document = nlohmann::json::parse(file);
    std::vector<std::string> statuses;
    for (const auto& clip : document["clips"]) statuses.push_back(clip["precision"]["status"]);
    return statuses;
  };

  auto first = analyze_project(in, services, callbacks);
  // A failed precision step does not fail the project: the clips are still produced, and the
  // failure is kept only as the status of each clip.
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_GT(precision_requests.load(), 0);
  const auto failed = precision_statuses();
  ASSERT_FALSE(failed.empty());
  for (const auto& status : failed) EXPECT_EQ(status, "failed");

  precision_fails = false;
  // Remembers how many requests the first analysis made, its retries included. With two failed
  // clips, for example, the second analysis must add exactly two, although two passes work on the
  // same clips.
  const int failed_requests = precision_requests;
  auto again = analyze_project(in, services, callbacks);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(precision_requests - failed_requests, static_cast<int>(failed.size()))
      << "each failed clip is asked for once, the aggregate pass adopting the priority pass's answer";
  for (const auto& status : precision_statuses()) EXPECT_NE(status, "failed");
}

}  // namespace

namespace {

// The whole analysis with the language model the user configured: the local language-model
// server reached through the run's runtime handle, then a custom OpenAI-compatible endpoint.
// Both end with the highlight script and the render specification. A custom endpoint is sent
// no response schema, so its stand-in gives, for each stage's system prompt, the answer the
// local run's schema gave.
TEST_F(LocalAnalysis, FullAnalysisWithTheConfiguredLanguageModel) {
  common::threads::Executor executor;
  runtime::Activities activities;
  runtime::PauseGate gate{activities, executor};
  services.pause = &gate;
  auto requests = std::make_shared<smart_clip::llm::LlmRequestServices>();
  requests->gate = &gate;
  services.llm_requests = requests;
  in.preferences.profanityFilter = false;
  std::mutex answers_mutex;
  std::map<std::string, std::string> answers;  // by system prompt
  std::atomic<int> unanswered = 0;
  // Returns the text of the first message, or an empty text when the body has another shape, so an
  // unexpected request becomes an unknown prompt and does not throw inside the handler.
  const auto system_prompt = [](const json& body) {
    const json* m = body.is_object() && body.contains("messages") ? &body["messages"] : nullptr;
    return m && m->is_array() && !m->empty() && (*m)[0].value("content", json()).is_string()
               ? (*m)[0]["content"].get<std::string>()
               : std::string();
  };
  const fs::path base = work;
  // The local pass has to come first because it fills the answers that the custom pass looks up.
  // Each mode gets its own work folder, otherwise the second pass could resume the first and ask
  // nothing.
  for (const std::string mode : {"local", "custom"}) {
    SCOPED_TRACE(mode);
    testing_support::OpenAiStandIn server;
    in.work_dir = base / mode;
    in.config.recognitionMode = mode;
    std::shared_ptr<testing_support::LlamaRuntimeStandIn> runtime;
    if (mode == "local") {
      server.answer_with([&](const json& body) -> std::optional<testing_support::OpenAiStandIn::Reply> {
        const json schema = body.value("response_format", json::object()).value("schema", json());
        if (!schema.is_object()) return std::nullopt;
        // Precision requests get a valid answer for their clip's bounds, the others the
        // smallest instance of their schema.
        const bool precision = system_prompt(body).starts_with("You refine one game highlight clip");
        const auto [lo, hi] =
            precision ? testing_support::precision_request_bounds(body) : std::pair<uint64_t, uint64_t>();
        const std::string content = precision ? testing_support::precision_answer_for(lo, hi).dump()
                                              : testing_support::OpenAiStandIn::schema_instance(schema).dump();
        std::lock_guard lock(answers_mutex);
        // One answer is kept per prompt: a later request with the same system prompt replaces the
        // earlier answer.
        answers[system_prompt(body)] = content;
        return testing_support::OpenAiStandIn::Reply{.body = testing_support::OpenAiStandIn::completion(content)};
      });
      runtime = std::make_shared<testing_support::LlamaRuntimeStandIn>();
      // The slash at the end is deliberate: an address with or without one has to lead to the same
      // endpoint.
      runtime->address = server.base_url() + "/";
      runtime->context = 40960;
      in.runtime.local_ai = runtime;
      services.speech_plugin = std::make_shared<StandInAsrPlugin>();
    } else {
      server.answer_with([&](const json& body) -> std::optional<testing_support::OpenAiStandIn::Reply> {
        // Checked in the handler, so it holds for every single request and not just for a sample
        // at the end.
        EXPECT_FALSE(body.value("response_format", json::object()).contains("schema"))
            << "a custom endpoint is sent no schema";
        std::lock_guard lock(answers_mutex);
        auto found = answers.find(system_prompt(body));
        if (found == answers.end()) {
          // Counted as well as left unanswered, because the analysis may survive a missing answer
          // and would then hide that a stage had asked something new.
          ++unanswered;
          return std::nullopt;
        }
        return testing_support::OpenAiStandIn::Reply{.body = testing_support::OpenAiStandIn::completion(found->second)};
      });
      // Spaces and a slash around the address imitate what a user may paste into the settings; the
      // requests only arrive if both are taken off.
      in.config.providerBaseUrl = " " + server.base_url() + "/ ";
      in.config.providerApiKey = "custom-key";
      in.config.providerModel = "served-model";
      in.runtime.local_ai = nullptr;
      services.speech_plugin = nullptr;
    }
    auto project = analyze_project(in, services, callbacks);
    ASSERT_TRUE(project.has_value()) << project.error().message();
    EXPECT_EQ(project->analysis_status, "completed");
    EXPECT_EQ(project->video_spec_path, in.work_dir / "video-spec.json");
    ASSERT_TRUE(fs::is_regular_file(project->video_spec_path));
    auto script = pipeline::documents::read_json(project->highlight_script_path);
    ASSERT_TRUE(script);
    EXPECT_FALSE((*script)["highlights"].empty());
    const auto sent = server.requests();
    ASSERT_FALSE(sent.empty()) << "clip finding asked the configured language model";
    for (const auto& r : sent) {
      // The key belongs to the custom endpoint only; the local server has to be asked without one.
      EXPECT_EQ(r.header("authorization"), mode == "custom" ? "Bearer custom-key" : "");
      EXPECT_EQ(json::parse(r.body)["model"], mode == "custom" ? "served-model" : "gemma-4-e4b");
    }
    EXPECT_EQ(unanswered.load(), 0) << "every stage of the custom run asked what the local run asked";
    if (runtime) {
      // One call to prepare plus one per request: five requests need at least six. Asking each
      // time lets the runtime bring back a server that has stopped in the meantime.
      EXPECT_GT(runtime->ensures.load(), static_cast<int>(sent.size())) << "asked on preparation and every request";
      EXPECT_EQ(runtime->stops.load(), 1) << "the session stopped the server once";
    }
  }
}

}  // namespace

namespace {

// A video whose bursts are only visual (no audio track at all): the candidate-render analysis
// finds its clips from the picture alone. The caller gives no duration, as the headless promo
// does not: the analysis takes it from the source, not from the audio it does not have.
TEST_F(LocalAnalysis, ASilentVideoYieldsTheClipsOfItsVisualBursts) {
  fs::remove(source);
  // Drops the audio and copies the video stream unchanged, so the bursts stay exactly at 12 and 40
  // seconds.
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -i " + video.string() + " -an -c:v copy " +
                         source.string())
                            .c_str()),
            0);
  in.preferences.analysisMode = "candidate_render";
  in.preferences.profanityFilter = false;
  auto project = analyze_project(in, services, callbacks);
  ASSERT_TRUE(project.has_value()) << project.error().message();
  auto script = pipeline::documents::read_json(project->highlight_script_path);
  ASSERT_TRUE(script);
  const json& highlights = (*script)["highlights"];
  ASSERT_FALSE(highlights.empty());
  for (const double burst : {12.0, 40.0}) {
    const bool covered = std::any_of(highlights.begin(), highlights.end(), [&](const json& h) {
      // A clip counts when it starts less than 5 s after the burst and ends after it. For the
      // burst at 12 s, a clip from 8 to 20 counts, while one from 18 to 30 starts too late.
      return h["start_sec"].get<double>() < burst + 5 && burst < h["end_sec"].get<double>();
    });
    EXPECT_TRUE(covered) << "the burst at " << burst << " s: " << highlights.dump();
  }
}

// The full analysis hands on the clips in the order of the model's scores: a model that prefers
// the later candidates puts their clips first, and the inverted scores invert the order.
TEST_F(LocalAnalysis, TheModelsScoresOrderTheClips) {
  common::threads::Executor executor;
  runtime::Activities activities;
  runtime::PauseGate gate{activities, executor};
  auto requests = std::make_shared<smart_clip::llm::LlmRequestServices>();
  requests->gate = &gate;
  requests->wait = [](std::chrono::milliseconds) -> std::expected<void, common::Error> { return {}; };
  services.llm_requests = requests;
  in.preferences.profanityFilter = false;
  struct Case {
    const char* name;
    std::function<double(double)> score_of;
  };
  // Over the 200 s of this video both functions cover the same range: the first rises from 0.55 to
  // 0.80, the second falls from 0.80 to 0.55. Only the direction differs, so a changed order
  // cannot come from generally higher or lower scores. Rounding gives 19.6 and 20.4 the same
  // score.
  const Case cases[] = {
      {"later is better", [](double s) { return 0.55 + std::round(s) / 800; }},
      {"earlier is better", [](double s) { return 0.8 - std::round(s) / 800; }},
  };
  // Bursts far enough apart to be candidates of their own: their windows stay well over the
  // refinement's merge gap apart (bursts 50 s apart left windows exactly 12 s apart, which
  // merged or not with the source's last few milliseconds).
  fs::remove(source);
  ASSERT_TRUE(testing_support::make_gameplay_video(source, 200, {20, 90, 160}));
  std::vector<std::vector<std::string>> orders;
  const fs::path base = work;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::OpenAiStandIn server;
    testing_support::answer_with_scores(server, c.score_of);
    services.language_model_plugin = std::make_shared<StandInLlmPlugin>(gate, server.base_url());
    // A folder per case, so the second analysis cannot adopt the scores stored by the first.
    in.work_dir = base / c.name;
    auto project = analyze_project(in, services, callbacks);
    ASSERT_TRUE(project.has_value()) << project.error().message();
    auto script = pipeline::documents::read_json(project->highlight_script_path);
    ASSERT_TRUE(script);
    // Stable identifiers name the candidate a clip covers, the same in both runs.
    std::vector<std::string> ids;
    std::vector<double> scores;
    for (const json& h : (*script)["highlights"]) {
      ids.push_back(h["id"]);
      scores.push_back(h["score"]);
    }
    // With fewer than two clips, any order would pass the checks that follow.
    ASSERT_GE(ids.size(), 2u) << script->dump();
    // Read from the back the scores must not fall, which means that from the front they must not
    // rise: 0.75, 0.66, 0.58 passes. Equal scores pass as well, so the next line demands a real
    // difference between first and last.
    EXPECT_TRUE(std::is_sorted(scores.rbegin(), scores.rend())) << "the clips in the model's order: " << script->dump();
    EXPECT_GT(scores.front(), scores.back()) << "the model told the clips apart";
    orders.push_back(ids);
  }
  ASSERT_EQ(orders.size(), 2u);
  // Comparing with the reversed first list checks two things at once: both runs chose the same
  // clips, and their order is exactly turned round.
  std::vector<std::string> inverted(orders[0].rbegin(), orders[0].rend());
  EXPECT_EQ(orders[1], inverted) << "inverted scores, inverted order";
}

}  // namespace
