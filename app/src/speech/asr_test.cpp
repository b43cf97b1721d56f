// The speech vocabulary (languages, cloud settings, WAV length, registry, session) and the
// two providers with their plugins, against loopback speech stand-ins.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/runtime.hpp"
#include "speech/asr_providers.hpp"
#include "speech/speech_setup.hpp"
#include "state/task_store.hpp"
#include "testing/graph_fixture.hpp"
#include "testing/speech_stand_in.hpp"

namespace {

using speech::AsrRequest;
using testing_support::SpeechReply;
using testing_support::SpeechRequest;
using testing_support::SpeechStandIn;

TEST(AsrVocabulary, LanguagePreferencesBecomeTwoLetterCodesOrDetection) {
  struct Case {
    std::string preference;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"  zh-TW ", "zh"}, {"zh-CN", "zh"},           {"en", "en"},
      {"de", "de"},       {"EN", std::nullopt},      {"en-US", std::nullopt},
      {"", std::nullopt}, {"klingon", std::nullopt}, {" ja\t", "ja"},
  };
  for (const Case& c : cases) EXPECT_EQ(speech::normalize_asr_language(c.preference), c.code) << c.preference;
}

TEST(AsrVocabulary, CloudSettingsAreTrimmedAndCompleteOrRefused) {
  auto ok = speech::orvane_cloud_asr_config("  https://asr.example/v1///  ", " key ", " whisper ");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (speech::CloudSettings{"https://asr.example/v1", "key", "whisper"}));

  auto blank_key = speech::orvane_cloud_asr_config("https://asr.example", "   ", "m");
  ASSERT_FALSE(blank_key);
  EXPECT_EQ(blank_key.error().message(), "Orvane Cloud ASR credentials are missing");
  auto llm = speech::orvane_cloud_llm_config("https://llm.example", "k", "");
  ASSERT_FALSE(llm);
  EXPECT_EQ(llm.error().message(), "Orvane Cloud LLM credentials are missing");
}

TEST(AsrVocabulary, WavDurationComesFromTheFileSize) {
  testing_support::graph_fixture::TempDir dir;
  testing_support::graph_fixture::write_file(dir.path / "header.wav", std::string(44, '\0'));
  testing_support::graph_fixture::write_file(dir.path / "one.wav", std::string(32044, '\0'));
  EXPECT_EQ(speech::wav_duration_sec(dir.path / "header.wav"), std::nullopt);
  EXPECT_EQ(speech::wav_duration_sec(dir.path / "one.wav"), 1.0);
  EXPECT_EQ(speech::wav_duration_sec(dir.path / "missing.wav"), std::nullopt);
}

struct CountingAsrProvider : speech::AsrProvider {
  std::string name;
  int* shutdowns;
  CountingAsrProvider(std::string n, int* s) : name(std::move(n)), shutdowns(s) {}
  std::string id() const override { return name; }
  std::string label() const override { return name; }
  std::string model() const override { return "m"; }
  speech::AsrCapabilities capabilities() const override { return {}; }
  nlohmann::json fingerprint() const override { return {}; }
  std::expected<nlohmann::json, common::Error> transcribe(const AsrRequest&) override { return nlohmann::json{}; }
  void shutdown() override { ++*shutdowns; }
};

struct TaggedPlugin : speech::AsrPlugin {
  std::string name, tag;
  TaggedPlugin(std::string n, std::string t) : name(std::move(n)), tag(std::move(t)) {}
  std::string id() const override { return name; }
  std::expected<std::shared_ptr<speech::AsrProvider>, common::Error> prepare() const override {
    return std::make_shared<CountingAsrProvider>(tag, nullptr);
  }
};

TEST(AsrRegistry, TheLastPluginOfAnIdWinsAndUnknownIdsAreNamed) {
  speech::AsrPluginRegistry registry;
  registry.register_plugin(std::make_shared<TaggedPlugin>("local", "first"));
  registry.register_plugin(std::make_shared<TaggedPlugin>("local", "second"));
  auto plugin = registry.resolve("local");
  ASSERT_TRUE(plugin);
  EXPECT_EQ((*(*plugin)->prepare())->id(), "second");
  auto missing = registry.resolve("orvanecloud");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "ASR plugin is not registered: orvanecloud");
}

TEST(AsrSession, EndingShutsTheProviderDownOnce) {
  int shutdowns = 0;
  {
    speech::AsrSession session(std::make_shared<CountingAsrProvider>("p", &shutdowns));
    session.end();
    session.end();
  }
  EXPECT_EQ(shutdowns, 1);
}

// The speech server's runtime handle: each start or restart hands out the next address.
struct FakeSpeechRuntime : speech::SpeechServerRuntime {
  std::vector<std::string> addresses;
  std::optional<common::Error> start_error;  // none: "Speech server is not installed" without addresses
  std::optional<std::string> restart_error;
  size_t next = 0;
  int ensures = 0, restarts = 0, stops = 0;
  std::expected<std::string, common::Error> ensure_whisper(const std::string& model) override {
    ++ensures;
    if (start_error) return std::unexpected(*start_error);
    if (addresses.empty()) return std::unexpected(common::Error::failed("Speech server is not installed: " + model));
    return addresses[next];
  }
  bool whisper_can_fallback() override { return next + 1 < addresses.size(); }
  std::expected<std::string, common::Error> restart_whisper_with_fallback(const std::string&) override {
    ++restarts;
    if (restart_error) return std::unexpected(common::Error::failed(*restart_error));
    return addresses[++next];
  }
  void stop_whisper() override { ++stops; }
};

struct ProviderFixture : ::testing::Test {
  runtime::Runtime rt;
  testing_support::graph_fixture::TempDir dir;
  std::filesystem::path wav = dir.path / "clip.wav";
  speech::SpeechContext speech;

  void SetUp() override {
    testing_support::graph_fixture::write_file(wav, testing_support::tagged_wav(4.0, {{0.5, 1.0}}));
    speech.pause = &rt.pause;
    speech.activities = &rt.activities;
    speech.timings = testing_support::fast_speech_timings();
    speech.speech_segments = [](const std::filesystem::path&) {
      return std::expected<perception::vad::Segments, common::Error>(perception::vad::Segments{{0.5, 1.0}});
    };
  }
  AsrRequest request(const std::string& folder) const {
    return {.audio_path = wav, .work_dir = dir.path / folder, .max_concurrency = 1};
  }
};

TEST_F(ProviderFixture, LocalProviderStartsTheServerOnceAndAgainAfterShutdown) {
  SpeechStandIn server;
  auto runtime = std::make_shared<FakeSpeechRuntime>();
  runtime->addresses = {server.base_url()};
  speech::LocalAsrPlugin plugin(speech, "large-v3-turbo", runtime);
  auto provider = plugin.prepare();
  ASSERT_TRUE(provider);
  EXPECT_EQ(runtime->ensures, 0);  // preparing starts nothing
  EXPECT_EQ((*provider)->capabilities(), speech::local_whisper_capabilities());
  EXPECT_EQ((*provider)->fingerprint(), (nlohmann::json{{"model", "large-v3-turbo"}, {"provider", "local"}}));

  ASSERT_TRUE((*provider)->transcribe(request("a")));
  ASSERT_TRUE((*provider)->transcribe(request("b")));
  EXPECT_EQ(runtime->ensures, 1);
  (*provider)->shutdown();
  EXPECT_EQ(runtime->stops, 1);
  ASSERT_TRUE((*provider)->transcribe(request("c")));
  EXPECT_EQ(runtime->ensures, 2);
  for (const SpeechRequest& r : server.requests()) EXPECT_EQ(r.field("model"), "whisper-1");
}

TEST_F(ProviderFixture, LocalProviderWithoutAServerReportsTheRuntimesMessageOnFirstUse) {
  // A server that cannot start leaves the speech unavailable; a start that was interrupted
  // keeps its kind, so that the run ends as paused, cancelled or exiting rather than failed.
  struct Case {
    std::optional<common::Error> start_error;
    common::Error expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, common::Error::unavailable("Speech server is not installed: base")},
      {common::Error::failed("whisper-server is missing"), common::Error::unavailable("whisper-server is missing")},
      {common::Error::paused("Task processing is paused."), common::Error::paused("Task processing is paused.")},
      {common::Error::cancelled(), common::Error::cancelled()},
      {common::Error::exiting("Kestrova is exiting"), common::Error::exiting("Kestrova is exiting")},
  };
  for (const Case& c : cases) {
    auto runtime = std::make_shared<FakeSpeechRuntime>();
    runtime->start_error = c.start_error;
    auto provider = speech::LocalAsrPlugin(speech, "base", runtime).prepare();
    ASSERT_TRUE(provider);
    auto document = (*provider)->transcribe(request("a"));
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error(), c.expected);
  }
}

TEST_F(ProviderFixture, FallbackBackendsAreTriedInTurnAndTheirFailuresJoined) {
  SpeechStandIn broken1, broken2, working;
  for (SpeechStandIn* s : {&broken1, &broken2}) {
    s->on_transcription([](const SpeechRequest&) { return SpeechReply{.status = 403, .body = "no"}; });
  }
  const std::string failure = "ASR transcription failed: HTTP 403 Forbidden";

  auto runtime = std::make_shared<FakeSpeechRuntime>();
  runtime->addresses = {broken1.base_url(), broken2.base_url(), working.base_url()};
  auto provider = speech::LocalAsrPlugin(speech, "base", runtime).prepare();
  auto document = (*provider)->transcribe(request("ok"));
  ASSERT_TRUE(document) << document.error();
  EXPECT_EQ((*document)["text"], "chunk 100");
  EXPECT_EQ(runtime->restarts, 2);
  // The address that worked is remembered.
  ASSERT_TRUE((*provider)->transcribe(request("ok2")));
  EXPECT_EQ(runtime->restarts, 2);
  EXPECT_EQ(working.requests().size(), 2u);

  auto exhausted = std::make_shared<FakeSpeechRuntime>();
  exhausted->addresses = {broken1.base_url(), broken2.base_url()};
  auto none_left =
      speech::LocalAsrPlugin(speech, "base", exhausted).prepare().value()->transcribe(request("x"));
  ASSERT_FALSE(none_left);
  EXPECT_EQ(none_left.error().message(), "Whisper inference failed (" + failure + "; " + failure + ")");

  auto refused = std::make_shared<FakeSpeechRuntime>();
  refused->addresses = {broken1.base_url(), broken2.base_url()};
  refused->restart_error = "the CPU backend is missing";
  auto no_restart = speech::LocalAsrPlugin(speech, "base", refused).prepare().value()->transcribe(request("y"));
  ASSERT_FALSE(no_restart);
  EXPECT_EQ(no_restart.error().message(),
            "Whisper inference failed (" + failure + "); fallback could not start (the CPU backend is missing)");
}

TEST_F(ProviderFixture, APauseIsNotAnInferenceFailure) {
  SpeechStandIn server;
  auto runtime = std::make_shared<FakeSpeechRuntime>();
  runtime->addresses = {server.base_url(), server.base_url()};
  auto provider = speech::LocalAsrPlugin(speech, "base", runtime).prepare();
  rt.pause.phase.store(runtime::kPaused);
  auto document = (*provider)->transcribe(request("paused"));
  ASSERT_FALSE(document);
  EXPECT_TRUE(document.error().is_paused()) << document.error();
  EXPECT_EQ(runtime->restarts, 0);  // no backend given up
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ProviderFixture, RemotePluginNeedsEndpointAndKeyButNotAModel) {
  speech::RemoteAsrPlugin::Settings settings{.id = "orvanecloud",
                                                     .label = "Orvane Cloud ASR",
                                                     .base_url = "  ",
                                                     .api_key = "k",
                                                     .model = "",
                                                     .capabilities = {.timeout_seconds = 60, .max_concurrency = 2}};
  auto incomplete = speech::RemoteAsrPlugin(speech, settings).prepare();
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().message(), "Orvane Cloud ASR configuration is incomplete");

  SpeechStandIn server;
  settings.base_url = server.base_url();
  auto provider = speech::RemoteAsrPlugin(speech, settings).prepare();
  ASSERT_TRUE(provider) << provider.error();
  EXPECT_EQ((*provider)->id(), "orvanecloud");
  EXPECT_EQ((*provider)->fingerprint(), (nlohmann::json{{"model", ""}, {"provider", "orvanecloud"}}));
  auto document = (*provider)->transcribe(request("remote"));
  ASSERT_TRUE(document) << document.error();
  // The key selects the job form; this endpoint has none, so the synchronous form answered.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/audio/transcriptions/jobs");
  EXPECT_EQ(requests[1].path, "/v1/audio/transcriptions");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer k");
  (*provider)->shutdown();  // nothing to stop
}

TEST_F(ProviderFixture, TheRecognitionModeChoosesTheSpeechProvider) {
  auto runtime = std::make_shared<FakeSpeechRuntime>();
  state::AppConfig config;
  config.whisperModel = "small";
  for (const char* mode : {"local", "custom"}) {
    config.recognitionMode = mode;
    auto session = speech::prepare_speech_session(config, speech, runtime);
    ASSERT_TRUE(session) << mode << ": " << session.error();
    EXPECT_EQ((*session)->provider()->id(), "local") << mode;
    EXPECT_EQ((*session)->provider()->model(), "small") << mode;
  }
  EXPECT_EQ(runtime->ensures, 0);
  EXPECT_EQ(runtime->stops, 2);  // each session shut its provider down

  config.recognitionMode = "orvanecloud";
  config.orvaneCloudAsrBaseUrl = " https://asr.example/v1/ ";
  config.orvaneCloudAsrApiKey = "key";
  config.orvaneCloudAsrModel = "";
  auto missing = speech::prepare_speech_session(config, speech, runtime);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Orvane Cloud ASR credentials are missing");

  config.orvaneCloudAsrModel = "whisper-large";
  config.orvaneCloudAsrTimeoutSeconds = 900;
  config.orvaneCloudAsrRetryCount = 4;
  auto cloud = speech::prepare_speech_session(config, speech, runtime);
  ASSERT_TRUE(cloud) << cloud.error();
  const auto& provider = (*cloud)->provider();
  EXPECT_EQ(provider->id(), "orvanecloud");
  EXPECT_EQ(provider->label(), "Orvane Cloud ASR");
  EXPECT_EQ(provider->model(), "whisper-large");
  EXPECT_EQ(provider->capabilities(),
            (speech::AsrCapabilities{
                .timeout_seconds = 900, .max_concurrency = 2, .retry_count = 4, .word_timestamps = true}));
}

}  // namespace
