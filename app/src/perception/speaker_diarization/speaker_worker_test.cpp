// The speaker-diarization worker mode: its command line, the request file's decoding, and the
// published response, with scripted operations where the work itself would run.
#include "perception/speaker_diarization/speaker_worker.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "perception/speaker_diarization/local_speaker_diarization.hpp"
#include "perception/speaker_diarization/sherpa_c_api.hpp"
#include "perception/speaker_diarization/speaker_isolation.hpp"
#include "perception/speaker_diarization/speaker_native.hpp"
#include "common/files/paths.hpp"
#include "testing/identity_onnx_model.hpp"
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <new>
#include <stdexcept>
#include <sstream>

namespace fs = std::filesystem;
namespace sd = perception::speaker_diarization;
using nlohmann::json;

namespace {

// A fresh folder, removed at the end of the test.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "speaker-worker-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

constexpr const char* kFlag = "--kestrova-speaker-diarization-worker";

json request_of(json changes) {
  json request = {{"operation", "full_audio"},
                  {"audio_path", "/tmp/a.wav"},
                  {"asr_payload", {{"segments", json::array()}}},
                  {"output_dir", "/tmp/out"},
                  {"provider", "cpu"}};
  for (auto& [key, value] : changes.items()) {
    if (value.is_null())
      request.erase(key);
    else
      request[key] = value;
  }
  return request;
}

TEST(SpeakerWorkerMode, CommandLine) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::optional<int> code;
  } cases[] = {
      {{}, std::nullopt},
      {{"--kestrova-game-scene-worker", "a", "b"}, std::nullopt},
      {{kFlag}, 2},
      {{kFlag, (dir.path / "request.json").string()}, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sd::run_worker_from_args(common::files::AppPaths::from_environment(), {}, c.args), c.code);
  EXPECT_TRUE(fs::is_empty(dir.path));  // nothing read or written
}

TEST(SpeakerWorkerMode, AMissingRequestFilePublishesTheReadError) {
  TempDir dir;
  const fs::path response = dir.path / "response.json";
  EXPECT_EQ(sd::run_worker_from_args(common::files::AppPaths::from_environment(), {},
                                     {kFlag, (dir.path / "missing.json").string(), response.string()}),
            0);
  const std::string text = read_file(response);
  EXPECT_EQ(text.rfind("{\"output\":null,\"error\":\"Cannot read speaker worker request: ", 0), 0u) << text;
  EXPECT_NE(text.find("No such file or directory"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);  // no temporary left
}

TEST(SpeakerWorkerMode, RequestDecoding) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // a part of the message; empty: accepted
  } cases[] = {
      {"the plain request", request_of({}).dump(), ""},
      {"no provider", request_of({{"provider", nullptr}}).dump(), "missing field `provider`"},
      {"no payload", request_of({{"asr_payload", nullptr}}).dump(), "missing field `asr_payload`"},
      {"match_clips needs the embedding", request_of({{"operation", "match_clips"}}).dump(),
       "missing field `primary_embedding`"},
      {"full_audio ignores an embedding", request_of({{"primary_embedding", "not numbers"}}).dump(), ""},
      {"an embedding of text", request_of({{"operation", "match_clips"}, {"primary_embedding", {"a"}}}).dump(),
       "invalid type"},
      {"another operation", request_of({{"operation", "transcribe"}}).dump(), "unknown variant `transcribe`"},
      {"another provider", request_of({{"provider", "cuda"}}).dump(), "unknown variant `cuda`"},
      {"a device id", request_of({{"directml_device_id", 3}, {"provider", "direct_ml"}}).dump(), ""},
      {"a negative device id", request_of({{"directml_device_id", -1}}).dump(), "invalid value"},
      {"a key twice", R"({"operation":"full_audio","operation":"full_audio"})", "duplicate field `operation`"},
      {"not JSON", "garbage", "expected"},
      {"not an object", "[]", "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = sd::read_request(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(request.has_value()) << request.error();
    } else {
      ASSERT_FALSE(request.has_value());
      EXPECT_NE(request.error().message().find(c.error), std::string::npos) << request.error();
    }
  }
  auto request = sd::read_request(request_of({{"directml_device_id", 3}, {"provider", "direct_ml"}}).dump());
  EXPECT_EQ(request->proxy_mode, "none");
  EXPECT_EQ(std::string(sd::provider_text(request->provider)), "directml");
  EXPECT_EQ(request->directml_device_id, 3u);
  EXPECT_FALSE(request->primary_embedding.has_value());
}

// Records what the worker handed over and answers with a script.
class ScriptedOperations : public sd::WorkerOperations {
 public:
  std::expected<json, common::Error> answer = json{{"b", 1}, {"a", 0.5}};
  std::exception_ptr thrown;    // thrown instead of answering, when set
  std::function<void()> first;  // run before answering, when set
  std::optional<sd::WorkerRequest> seen;
  std::string called;

  std::expected<json, common::Error> full_audio(const sd::WorkerRequest& r) override { return note("full_audio", r); }
  std::expected<json, common::Error> match_clips(const sd::WorkerRequest& r) override { return note("match_clips", r); }

 private:
  std::expected<json, common::Error> note(const char* name, const sd::WorkerRequest& r) {
    called = name;
    seen = r;
    if (first) first();
    if (thrown) std::rethrow_exception(thrown);
    return answer;
  }
};

TEST(SpeakerWorkerMode, ResponsesOfTheOperations) {
  TempDir dir;
  const fs::path request_path = dir.path / "request.json";
  const fs::path response = dir.path / "response";
  write_file(request_path, request_of({{"operation", "match_clips"},
                                       {"primary_embedding", {0.25, -1}},
                                       {"asr_payload", {{"clips", {{{"x", 1}}}}}}})
                               .dump());
  ScriptedOperations operations;
  EXPECT_EQ(sd::run_worker_entry(request_path, response, operations), 0);
  EXPECT_EQ(operations.called, "match_clips");
  EXPECT_EQ(operations.seen->primary_embedding, (std::vector<float>{0.25f, -1.0f}));
  EXPECT_EQ(json::parse(operations.seen->asr_payload), (json{{"clips", {{{"x", 1}}}}}));
  EXPECT_EQ(read_file(response), R"({"output":{"a":0.5,"b":1},"error":null})");
  EXPECT_FALSE(fs::exists(dir.path / "response.json.tmp"));

  operations.answer =
      std::unexpected(common::Error::failed("Local clip speaker matching audio does not exist: /x.wav"));
  EXPECT_EQ(sd::run_worker_entry(request_path, response, operations), 0);
  EXPECT_EQ(read_file(response),
            R"({"output":null,"error":"Local clip speaker matching audio does not exist: /x.wav"})");

  // An operation that throws fails the request like any other failure: published, exit 0.
  struct Thrown {
    const char* name;
    std::exception_ptr exception;
    std::string error;
  } thrown[] = {
      {"memory ran out", std::make_exception_ptr(std::bad_alloc()), "Speaker worker ran out of memory"},
      {"a library refused its input", std::make_exception_ptr(std::runtime_error("bad model value")),
       "Speaker worker failed: bad model value"},
      {"something that is no std::exception", std::make_exception_ptr(7), "Speaker worker failed: unknown error"},
  };
  for (const Thrown& t : thrown) {
    SCOPED_TRACE(t.name);
    operations.thrown = t.exception;
    fs::remove(response);
    EXPECT_EQ(sd::run_worker_entry(request_path, response, operations), 0);
    EXPECT_EQ(read_file(response), R"({"output":null,"error":")" + t.error + "\"}");
    EXPECT_FALSE(fs::exists(dir.path / "response.json.tmp"));
  }
  operations.thrown = nullptr;

  write_file(request_path, "{\"operation\":\"full_audio\"}");
  EXPECT_EQ(sd::run_worker_entry(request_path, response, operations), 0);
  EXPECT_EQ(json::parse(read_file(response))["error"],
            "Cannot parse speaker worker request: missing field `audio_path` at line 1 column 26");

  testing::internal::CaptureStderr();
  EXPECT_EQ(sd::run_worker_entry(request_path, dir.path / "absent" / "response.json", operations), 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Cannot write speaker worker response: ", 0), 0u);
}

// Run in a child of the worker, an operation answers as it does in the worker itself, and one
// that ends its process (as sherpa-onnx does on a model it cannot use) is published as a
// failure with its last line of standard error, which also reaches the worker's own.
TEST(SpeakerWorkerMode, AnOperationThatEndsItsProcessIsAnsweredAsAFailure) {
  TempDir dir;
  const fs::path request_path = dir.path / "request.json";
  const fs::path response = dir.path / "response.json";
  write_file(request_path, request_of({}).dump());
  const std::string big(8 << 20, 'x');
  const std::string library_line =
      "/shared/sherpa-onnx/csrc/model.cc:Init:100 'language' does not exist in the metadata";
  struct Case {
    const char* name;
    std::expected<json, common::Error> answer;
    std::function<void()> first;
    std::exception_ptr thrown;
    std::string error_start;  // empty: the answer itself
    std::string error_end;
  } cases[] = {
      {"an answer", json{{"b", 1}, {"a", 0.5}}, {}, nullptr, "", ""},
      {"a long answer", json{{"text", big}}, {}, nullptr, "", ""},
      {"a failure", std::unexpected(common::Error::failed("Speaker audio is empty: /a.wav")), {}, nullptr, "", ""},
      {"memory ran out", json(nullptr), {}, std::make_exception_ptr(std::bad_alloc()), "", ""},
      {"the library exits", json(nullptr),
       [&] {
         std::fprintf(stderr, "loading the model\n%s\n", library_line.c_str());
         ::_exit(255);
       },
       nullptr, std::string(sd::kEngineEnded) + "exit status: 255): ", library_line},
      {"the library aborts without a word", json(nullptr), [] { std::abort(); }, nullptr,
       std::string(sd::kEngineEnded) + "signal: 6 (SIGABRT)", "): no diagnostics were captured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedOperations direct;
    direct.answer = c.answer;
    direct.thrown = c.thrown;
    ScriptedOperations inner = direct;
    inner.first = c.first;
    sd::IsolatedOperations isolated(inner);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sd::run_worker_entry(request_path, response, isolated), 0);
    const std::string passed_on = testing::internal::GetCapturedStderr();
    const json published = json::parse(read_file(response));
    if (c.error_start.empty()) {
      // What the worker publishes without the child.
      EXPECT_EQ(sd::run_worker_entry(request_path, dir.path / "direct.json", direct), 0);
      EXPECT_EQ(published, json::parse(read_file(dir.path / "direct.json")));
      EXPECT_EQ(direct.called, "full_audio");
      continue;
    }
    ASSERT_TRUE(published["error"].is_string()) << published.dump();
    const std::string error = published["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
    EXPECT_TRUE(error.ends_with(c.error_end)) << error;
    EXPECT_TRUE(published["output"].is_null());
    if (!c.error_end.starts_with("): ")) {
      EXPECT_NE(passed_on.find("loading the model\n" + library_line), std::string::npos) << passed_on;
    }
  }
  EXPECT_FALSE(fs::exists(dir.path / "response.json.tmp"));
}

// The real library on a near-miss model (every key the program once checked, with plausible
// values, but no "language"), handed over without the check: sherpa-onnx prints its line and
// ends the process, which is the worker's child; the worker publishes the failure with that
// line and exits 0.
class UncheckedLibraryOperations : public sd::WorkerOperations {
 public:
  explicit UncheckedLibraryOperations(fs::path model) : model_(std::move(model)) {}
  std::expected<json, common::Error> full_audio(const sd::WorkerRequest&) override {
    auto library = sd::SherpaLibrary::open(fs::read_symlink("/proc/self/exe").parent_path(), "/nonexistent");
    if (!library) return std::unexpected(library.error());
    const sd::ExtractorConfig config{model_.string(), 1, false, "cpu"};
    const SherpaOnnxSpeakerEmbeddingExtractorConfig native = sd::extractor_config(config);
    if (auto* extractor = (*library)->functions().create_extractor(&native))
      (*library)->functions().destroy_extractor(extractor);
    return json{{"made", true}};
  }
  std::expected<json, common::Error> match_clips(const sd::WorkerRequest& r) override { return full_audio(r); }

 private:
  fs::path model_;
};

TEST(SpeakerWorkerMode, TheLibraryEndingOnANearMissModelIsAnsweredWithItsLine) {
  TempDir dir;
  const fs::path model = dir.path / "near-miss.onnx";
  write_file(model, testing_support::identity_onnx_model({{"framework", "3d-speaker"},
                                                          {"sample_rate", "16000"},
                                                          {"output_dim", "192"},
                                                          {"normalize_samples", "1"},
                                                          {"feature_normalize_type", "global-mean"}}));
  const fs::path request_path = dir.path / "request.json", response = dir.path / "response.json";
  write_file(request_path, request_of({}).dump());
  UncheckedLibraryOperations library(model);
  sd::IsolatedOperations isolated(library);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sd::run_worker_entry(request_path, response, isolated), 0);
  testing::internal::GetCapturedStderr();
  const json published = json::parse(read_file(response));
  EXPECT_TRUE(published["output"].is_null());
  const std::string error = published["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with(std::string(sd::kEngineEnded) + "exit status: 255): ")) << error;
  EXPECT_TRUE(error.ends_with(" 'language' does not exist in the metadata")) << error;
  // The check says the same before anything is handed over.
  EXPECT_EQ(sd::check_model_file({}, model, sd::SpeakerModelKind::Embedding).error().message(),
            "speaker-embedding model " + model.string() + ": 'language' does not exist in the metadata");
}

// The program's own operations: each checks its audio before any model is prepared.
TEST(SpeakerWorkerMode, TheProgramsOperationsCheckTheirAudioFirst) {
  TempDir dir;
  const std::string audio = (dir.path / "missing.wav").string();
  struct Case {
    json request;
    std::string error;
  } cases[] = {
      {request_of({{"audio_path", audio}}), "Local speaker diarization audio does not exist: " + audio},
      {request_of({{"operation", "match_clips"}, {"primary_embedding", {0.5, 0.5}}, {"audio_path", audio}}),
       "Local clip speaker matching audio does not exist: " + audio},
  };
  for (const Case& c : cases) {
    const fs::path request_path = dir.path / "request.json";
    write_file(request_path, c.request.dump());
    EXPECT_EQ(sd::run_worker_from_args(common::files::AppPaths::from_environment(), {},
                                       {kFlag, request_path.string(), (dir.path / "r.json").string(), "extra"}),
              0);
    EXPECT_EQ(json::parse(read_file(dir.path / "r.json")), json({{"output", nullptr}, {"error", c.error}}));
  }
}

}  // namespace
