// The speaker-diarization worker mode of the built program with sherpa-onnx as it ships: a
// model the library cannot use never leaves a dead worker. A model refused by the check gets
// the failure answer in the library's own words (and the settings refuse the same file with
// them); a model that passes every check and still fails inside the library gets the failure
// answer with the library's words. Either way the worker exits 0 with its response published.
// (What ends the library's process itself is answered the same way: speaker_worker_test.cpp.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "local_ai/user_files/user_files.hpp"
#include "perception/speaker_diarization/speaker_native.hpp"
#include "perception/speaker_diarization/speaker_worker.hpp"
#include "testing/app_process.hpp"
#include "testing/identity_onnx_model.hpp"

namespace {

namespace fs = std::filesystem;
namespace sd = perception::speaker_diarization;
using nlohmann::json;
using Metadata = std::vector<std::pair<std::string, std::string>>;

const Metadata kSegmentationMetadata = {{"sample_rate", "16000"},         {"window_size", "160000"},
                                        {"window_shift", "16000"},        {"receptive_field_size", "991"},
                                        {"receptive_field_shift", "270"}, {"num_speakers", "3"},
                                        {"powerset_max_classes", "2"},    {"num_classes", "7"}};
// Every key the program checked before it knew the library's rules, with plausible values,
// and no "language", which the library reads too.
const Metadata kNearMissEmbedding = {{"framework", "3d-speaker"},
                                     {"sample_rate", "16000"},
                                     {"output_dim", "192"},
                                     {"normalize_samples", "1"},
                                     {"feature_normalize_type", "global-mean"}};

fs::path write_model(const fs::path& path, const Metadata& metadata) {
  std::ofstream(path, std::ios::binary) << testing_support::identity_onnx_model(metadata);
  return path;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Some seconds of speech, 16 kHz mono, as the analysis extracts it.
fs::path speech_wav(const fs::path& dir) {
  const fs::path voice = dir / "voice.wav", wav = dir / "speech.wav";
  const std::string command = "espeak-ng -s 140 -w '" + voice.string() +
                              "' 'The quick brown fox jumps over the lazy dog, and then it runs away again.' && "
                              "sox '" +
                              voice.string() + "' -r 16000 -c 1 -b 16 '" + wav.string() + "' repeat 2";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  return wav;
}

struct WorkerRun {
  std::optional<int> exit_code;
  json response;
  std::string err;
};

WorkerRun run_worker(const fs::path& segmentation, const fs::path& embedding, const fs::path& audio) {
  testing_support::AppProcess app;
  app.env()["KESTROVA_SHERPA_SEGMENTATION_MODEL"] = segmentation.string();
  app.env()["KESTROVA_SHERPA_EMBEDDING_MODEL"] = embedding.string();
  const fs::path request = app.home() / "request.json", response = app.home() / "response.json";
  std::ofstream(request) << json{
      {"operation", "full_audio"},
      {"audio_path", audio.string()},
      {"asr_payload", {{"segments", json::array()}}},
      {"output_dir", (app.home() / "out").string()},
      {"provider", "cpu"}}.dump();
  WorkerRun run;
  run.exit_code = app.run({"--kestrova-speaker-diarization-worker", request.string(), response.string()});
  run.err = app.err();
  if (fs::exists(response)) run.response = json::parse(read_text(response));
  return run;
}

TEST(SpeakerWorkerProcess, AModelTheLibraryCannotUseGetsTheFailureAnswer) {
  testing_support::AppProcess files;
  const fs::path dir = files.home();
  const fs::path audio = speech_wav(dir);
  const fs::path segmentation = write_model(dir / "segmentation.onnx", kSegmentationMetadata);
  const fs::path near_miss = write_model(dir / "near-miss.onnx", kNearMissEmbedding);
  Metadata complete = kNearMissEmbedding;
  complete.emplace_back("language", "English");
  // Metadata the library accepts over a graph that is no speaker model: the library throws
  // from inside its run (ONNX Runtime refuses the input), and the exception reaches the worker.
  const fs::path not_a_model = write_model(dir / "not-a-model.onnx", complete);

  struct Case {
    const char* name;
    fs::path embedding;
    std::string error_start;  // the answer's error begins so
    std::string error_holds;  // and holds this
  } cases[] = {
      {"near miss", near_miss, "speaker-embedding model " + near_miss.string() + ": ",
       "'language' does not exist in the metadata"},
      {"no speaker model", not_a_model, sd::kWorkFailed, "Invalid rank for input: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WorkerRun run = run_worker(segmentation, c.embedding, audio);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_TRUE(run.response.is_object()) << run.err;
    EXPECT_TRUE(run.response["output"].is_null()) << run.response.dump();
    ASSERT_TRUE(run.response["error"].is_string()) << run.response.dump();
    const std::string error = run.response["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
    EXPECT_NE(error.find(c.error_holds), std::string::npos) << error;
  }

  // The settings refuse the near miss with the same words.
  local_ai::user_files::UserFiles settings(
      files.data_dir(), {.onnx_check = [](local_ai::user_files::ChosenSlot, const fs::path& path) {
        return sd::check_model_file(path, sd::SpeakerModelKind::Embedding);
      }});
  auto chosen = settings.choose_model(local_ai::user_files::ChosenSlot::kSpeakerEmbeddingModel, near_miss);
  ASSERT_FALSE(chosen);
  EXPECT_NE(chosen.error().message().find("speaker-embedding model " + near_miss.string() +
                                          ": 'language' does not exist in the metadata"),
            std::string::npos)
      << chosen.error().message();
}

}  // namespace
