// The speaker-diarization worker mode of the built program with sherpa-onnx as it ships: a
// model the library cannot use never leaves a dead worker. A model refused by the check (its
// metadata by the library's rules, its graph by what the library feeds it and reads back) gets
// the failure answer naming what is wrong, and the settings refuse the same file with the same
// words; models of the right shapes run, and the worker finds the speaker of real speech. Either
// way the worker exits 0 with its response published. (What ends the library's process itself
// is answered the same way: speaker_worker_test.cpp.)
#include <gtest/gtest.h>

#include <cstdio>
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

fs::path write_model(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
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
  Metadata complete = kNearMissEmbedding;
  complete.emplace_back("language", "English");
  const fs::path segmentation =
      write_model(dir / "segmentation.onnx", testing_support::segmentation_onnx_model(kSegmentationMetadata));
  const fs::path embedding = write_model(dir / "embedding.onnx", testing_support::embedding_onnx_model(complete));
  const fs::path near_miss =
      write_model(dir / "near-miss.onnx", testing_support::embedding_onnx_model(kNearMissEmbedding));
  // Every metadata key over a graph that is no speaker model, and over an embedding of 7
  // features a frame where the library computes 80: the library itself takes both and reads
  // what they give as no speech.
  const fs::path not_a_model = write_model(dir / "not-a-model.onnx", testing_support::identity_onnx_model(complete));
  const fs::path narrow =
      write_model(dir / "narrow.onnx", testing_support::embedding_onnx_model(complete, {.features = 7}));
  const fs::path other_classes = write_model(
      dir / "other-classes.onnx", testing_support::segmentation_onnx_model(kSegmentationMetadata, {.classes = 5}));

  struct Case {
    const char* name;
    fs::path segmentation, embedding;
    std::string error;  // the answer's error; empty: an output
  } cases[] = {
      {"near miss", segmentation, near_miss,
       "speaker-embedding model " + near_miss.string() + ": 'language' does not exist in the metadata"},
      {"no speaker model", segmentation, not_a_model,
       "speaker-embedding model " + not_a_model.string() +
           ": its input \"x\" has 1 dimensions (1), not the 3 of (batch, frames, features)"},
      {"an embedding of 7 features", segmentation, narrow,
       "speaker-embedding model " + narrow.string() +
           ": its input \"x\" takes 7 features per frame, not the 80 sherpa-onnx computes"},
      {"a segmentation of 5 classes", other_classes, embedding,
       "segmentation model " + other_classes.string() +
           ": its output \"y\" gives 5 classes per frame, not the 7 of its metadata's num_classes"},
      {"models of the right shapes", segmentation, embedding, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WorkerRun run = run_worker(c.segmentation, c.embedding, audio);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_TRUE(run.response.is_object()) << run.err;
    EXPECT_NE(run.err.find(std::string("Loaded sherpa-onnx ") + sd::kSherpaVersion + " from "), std::string::npos)
        << run.err;
    if (c.error.empty()) {
      // The speech is found and given to the one speaker the models tell.
      ASSERT_TRUE(run.response["error"].is_null()) << run.response.dump() << run.err;
      const json& record = run.response["output"]["speaker_diarization"];
      EXPECT_NE(record.value("status", ""), "empty") << record.dump();
      EXPECT_GE(record.value("raw_speaker_count", 0), 1) << record.dump();
      EXPECT_FALSE(run.response["output"]["speaker_tracks"].empty()) << run.response.dump();
      std::printf("the right shapes: %s\n", record.dump().substr(0, 300).c_str());
      continue;
    }
    EXPECT_TRUE(run.response["output"].is_null()) << run.response.dump();
    EXPECT_EQ(run.response["error"], c.error) << run.err;
  }

  // The settings refuse the same files with the same words.
  for (const Case& c : cases) {
    if (c.error.empty()) continue;
    SCOPED_TRACE(c.name);
    const bool is_segmentation = c.error.starts_with("segmentation");
    const fs::path& model = is_segmentation ? c.segmentation : c.embedding;
    local_ai::user_files::UserFiles settings(
        files.data_dir(), {.onnx_check = [&](local_ai::user_files::ChosenSlot, const fs::path& path) {
          return sd::check_model_file(
              {}, path, is_segmentation ? sd::SpeakerModelKind::Segmentation : sd::SpeakerModelKind::Embedding);
        }});
    auto chosen = settings.choose_model(is_segmentation ? local_ai::user_files::ChosenSlot::kSpeakerSegmentationModel
                                                        : local_ai::user_files::ChosenSlot::kSpeakerEmbeddingModel,
                                        model);
    ASSERT_FALSE(chosen);
    EXPECT_NE(chosen.error().message().find(c.error), std::string::npos) << chosen.error().message();
  }
}

}  // namespace
