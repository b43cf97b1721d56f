// The sherpa-onnx runtime as the program ships it: the library of the pinned release opened from
// beside the test program, and diarizers and extractors that cannot be made from the model files
// given, which must end in the initialisation message and never take the process down.
#include "perception/speaker_diarization/speaker_native.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>

#include "perception/speaker_diarization/sherpa_c_api.hpp"
#include "testing/identity_onnx_model.hpp"

namespace fs = std::filesystem;
namespace sd = perception::speaker_diarization;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "speaker-native-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

fs::path test_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

fs::path write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// What the process writes on standard error while `work` runs (the library prints there).
std::string standard_error_of(const std::function<void()>& work) {
  std::fflush(stderr);
  char pattern[] = "/tmp/speaker-native-stderr-XXXXXX";
  const int capture = ::mkstemp(pattern);
  const int saved = ::dup(2);
  ::dup2(capture, 2);
  work();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(capture);
  std::string text = read_bytes(pattern);
  ::unlink(pattern);
  return text;
}

// The value the library printed for `key` ("key=value"), up to the next comma or parenthesis.
std::string printed(const std::string& text, const std::string& key) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex("[(, ]" + key + "=([^,)]*)"))) return "<" + key + " not printed>";
  return match[1].str();
}

std::unique_ptr<sd::SherpaLibrary> bundled() {
  auto library = sd::SherpaLibrary::open(test_dir(), "/nonexistent");
  EXPECT_TRUE(library) << library.error();
  return library ? std::move(*library) : nullptr;
}

}  // namespace

TEST(SherpaRuntime, TheBundledLibraryIsThePinnedRelease) {
  auto library = bundled();
  ASSERT_TRUE(library);
  EXPECT_EQ(library->version(), sd::kSherpaVersion);
  EXPECT_EQ(library->path(), test_dir() / "sherpa-onnx" / "libsherpa-onnx-c-api.so");
}

TEST(SherpaRuntime, AMissingOrForeignLibraryIsAClearError) {
  TempDir dir;
  auto missing = sd::SherpaLibrary::open(dir.path, dir.path / "resources");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "The sherpa-onnx runtime (sherpa-onnx/libsherpa-onnx-c-api.so) is missing. Reinstall Kestrova.");

  fs::create_directories(dir.path / "sherpa-onnx");
  write_bytes(dir.path / "sherpa-onnx" / "libsherpa-onnx-c-api.so", "not a library");
  auto broken = sd::SherpaLibrary::open(dir.path, dir.path);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("Cannot load the sherpa-onnx runtime: ")) << broken.error();

  // A real library that is not sherpa-onnx lacks its entry points.
  auto foreign = sd::SherpaLibrary::open_file(test_dir() / "libonnxruntime.so");
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().message().find("lacks SherpaOnnx"), std::string::npos) << foreign.error();
}

// Each case hands the same unusable file to both models; the diarizer and the extractor are
// created and destroyed with the real library, and refuse with the initialisation message.
TEST(SherpaRuntime, ModelFilesThatCannotBeUsedGiveTheInitialisationMessage) {
  auto library = bundled();
  ASSERT_TRUE(library);
  TempDir dir;
  const std::string other_model = read_bytes(KESTROVA_TEST_OTHER_MODEL);
  ASSERT_GT(other_model.size(), 1000u);
  fs::create_directories(dir.path / "folder.onnx");
  write_bytes(dir.path / "empty.onnx", "");
  write_bytes(dir.path / "noise.onnx", std::string(5000, '\x5a'));
  write_bytes(dir.path / "truncated.onnx", other_model.substr(0, other_model.size() / 2));
  write_bytes(dir.path / "other.onnx", other_model);

  struct Case {
    const char* file;
    const char* provider;
  };
  const Case cases[] = {
      {"missing.onnx", "cpu"},   {"folder.onnx", "cpu"}, {"empty.onnx", "cpu"},      {"noise.onnx", "cpu"},
      {"truncated.onnx", "cpu"}, {"other.onnx", "cpu"},  {"other.onnx", "directml"},
  };
  const std::vector<float> second(sd::kSampleRate, 0.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path model = dir.path / c.file;
    std::vector<std::string> details;
    auto run = sd::run_diarization(*library, second, model, model, 1, c.provider,
                                   [&](const std::string& text) { details.push_back(text); });
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(),
              std::string("Native sherpa-onnx diarization failed (") + c.provider + ": initialization failed)");
    sd::ExtractorConfig config{model.string(), 1, false, c.provider};
    EXPECT_EQ(sd::create_extractor(*library, config), nullptr);
    if (fs::exists(model)) {
      ASSERT_EQ(details.size(), 1u);
      EXPECT_NE(details[0].find(model.string()), std::string::npos) << details[0];
    }
  }
}

TEST(SherpaRuntime, TheThreadCountIsTheAvailableCoresUpToFour) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(sd::diarization_thread_count(), std::min(CPU_COUNT(&set), 4));
}

// The metadata of speaker models as sherpa-onnx's own exports write them.
using Metadata = std::vector<std::pair<std::string, std::string>>;
const Metadata kSegmentation = {{"model_type", "pyannote-segmentation-3.0"},
                                {"sample_rate", "16000"},
                                {"window_size", "160000"},
                                {"receptive_field_size", "991"},
                                {"receptive_field_shift", "270"},
                                {"num_speakers", "3"},
                                {"powerset_max_classes", "2"},
                                {"num_classes", "7"}};
const Metadata kEmbedding = {{"framework", "3d-speaker"}, {"sample_rate", "16000"},
                             {"output_dim", "192"},       {"normalize_samples", "1"},
                             {"language", "English"},     {"feature_normalize_type", "global-mean"}};
const Metadata kNemoEmbedding = {{"framework", "nemo"},    {"output_dim", "192"},    {"feat_dim", "80"},
                                 {"sample_rate", "16000"}, {"window_size_ms", "25"}, {"window_stride_ms", "10"},
                                 {"language", "English"}};

// `base` with `key` removed (`value` empty) or set to `value`.
Metadata with(Metadata base, const std::string& key, std::optional<std::string> value) {
  std::erase_if(base, [&](const auto& entry) { return entry.first == key; });
  if (value) base.emplace_back(key, *value);
  return base;
}

// A model of the kind's graph with `metadata`.
std::string speaker_model(sd::SpeakerModelKind kind, const Metadata& metadata) {
  return kind == sd::SpeakerModelKind::Segmentation ? testing_support::segmentation_onnx_model(metadata)
                                                    : testing_support::embedding_onnx_model(metadata);
}

// What the library itself makes of a model pair, in a child process: whether it ended the
// process (its exit status) and its last line of standard error.
struct LibraryOutcome {
  int status = 0;  // the child's wait status
  std::string last_line;
};
LibraryOutcome library_outcome(const sd::SherpaLibrary& library, const fs::path& segmentation,
                               const fs::path& embedding, sd::SpeakerModelKind kind, const fs::path& log) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    const sd::ExtractorConfig extractor{embedding.string(), 1, false, "cpu"};
    const std::string segmentation_model = segmentation.string(), provider = "cpu";
    bool made = false;
    if (kind == sd::SpeakerModelKind::Segmentation) {
      const auto config = sd::diarization_config(segmentation_model, extractor, 1, provider);
      made = library.functions().create_diarization(&config) != nullptr;
    } else {
      const auto config = sd::extractor_config(extractor);
      made = library.functions().create_extractor(&config) != nullptr;
    }
    ::_exit(made ? 0 : 1);
  }
  LibraryOutcome outcome;
  ::waitpid(child, &outcome.status, 0);
  std::istringstream lines(read_bytes(log));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) outcome.last_line = line;
  return outcome;
}

// The check before sherpa-onnx refuses exactly the metadata the library cannot run, in the
// library's own words: every case that ends the real library (status 255 at load) is refused
// with the text the library printed, and the complete models pass and load.
TEST(SherpaRuntime, TheModelCheckRefusesWhatEndsTheLibrary) {
  auto library = bundled();
  ASSERT_TRUE(library);
  TempDir dir;
  using Kind = sd::SpeakerModelKind;
  struct Case {
    std::string name;
    Kind kind;
    Metadata metadata;
    std::string refusal;  // empty: the check passes and the library loads the model
    bool ends_library;    // the library ends the process on it
  };
  std::vector<Case> cases = {
      {"segmentation", Kind::Segmentation, kSegmentation, "", false},
      {"3d-speaker", Kind::Embedding, kEmbedding, "", false},
      {"wespeaker", Kind::Embedding, with(kEmbedding, "framework", "wespeaker"), "", false},
      {"no window shift", Kind::Segmentation, with(kSegmentation, "window_shift", std::nullopt), "", false},
      {"negative window", Kind::Segmentation, with(kSegmentation, "window_size", "-5"),
       "Invalid value -5 for 'window_size'", true},
      {"three-speaker power set", Kind::Segmentation, with(kSegmentation, "powerset_max_classes", "3"),
       "powerset_max_classes = 3 is currently not supported!", true},
      {"empty language", Kind::Embedding, with(kEmbedding, "language", ""), "'language' does not exist in the metadata",
       true},
      {"nemo without feat_dim", Kind::Embedding, with(kNemoEmbedding, "feat_dim", std::nullopt),
       "'feat_dim' does not exist in the metadata", true},
      // The library takes these and fails later: an extractor without a model behind it, a
      // power set written past its table, a division by the window.
      {"unknown framework", Kind::Embedding, with(kEmbedding, "framework", "speechbrain"),
       "Unsupported model_type: speechbrain", false},
      {"too few classes", Kind::Segmentation, with(kSegmentation, "num_classes", "6"),
       "Invalid value 6 for 'num_classes': 3 speakers with powerset_max_classes 2 need 7", false},
      {"zero window", Kind::Segmentation, with(kSegmentation, "window_size", "0"), "Invalid value 0 for 'window_size'",
       false},
      {"text for a count", Kind::Segmentation, with(kSegmentation, "num_speakers", "three"),
       "Invalid value 'three' for 'num_speakers'", false},
  };
  for (const auto& [key, value] : kSegmentation)
    if (key != "model_type")
      cases.push_back({"no " + key, Kind::Segmentation, with(kSegmentation, key, std::nullopt),
                       "'" + key + "' does not exist in the metadata", true});
  for (const auto& [key, value] : kEmbedding)
    if (key != "framework" && key != "feature_normalize_type")
      cases.push_back({"no " + key, Kind::Embedding, with(kEmbedding, key, std::nullopt),
                       "'" + key + "' does not exist in the metadata", true});
  cases.push_back({"no framework", Kind::Embedding, with(kEmbedding, "framework", std::nullopt),
                   "'framework' does not exist in the metadata", false});

  // The library first, each case in a child of its own (before this process runs any model).
  const fs::path good_segmentation =
      write_bytes(dir.path / "segmentation.onnx", testing_support::segmentation_onnx_model(kSegmentation));
  const fs::path good_embedding =
      write_bytes(dir.path / "embedding.onnx", testing_support::embedding_onnx_model(kEmbedding));
  std::vector<LibraryOutcome> outcomes;
  for (size_t i = 0; i < cases.size(); ++i) {
    const fs::path model = write_bytes(dir.path / ("case-" + std::to_string(i) + ".onnx"),
                                       speaker_model(cases[i].kind, cases[i].metadata));
    const bool segmentation = cases[i].kind == Kind::Segmentation;
    outcomes.push_back(library_outcome(*library, segmentation ? model : good_segmentation,
                                       segmentation ? good_embedding : model, cases[i].kind,
                                       dir.path / ("case-" + std::to_string(i) + ".log")));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const LibraryOutcome& outcome = outcomes[i];
    if (c.ends_library) {
      ASSERT_TRUE(WIFEXITED(outcome.status)) << outcome.status;
      EXPECT_EQ(WEXITSTATUS(outcome.status), 255) << outcome.last_line;
      EXPECT_TRUE(outcome.last_line.ends_with(" " + c.refusal)) << outcome.last_line;
    } else {
      EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) != 255) << outcome.last_line;
    }
    if (c.refusal.empty()) {
      EXPECT_EQ(outcome.status, 0) << "the library loads it: " << outcome.last_line;
    }
    const fs::path model = dir.path / ("case-" + std::to_string(i) + ".onnx");
    auto checked = sd::check_model_file({}, model, c.kind);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      const std::string label = c.kind == Kind::Segmentation ? "segmentation" : "speaker-embedding";
      EXPECT_EQ(checked.error().message(), label + " model " + model.string() + ": " + c.refusal);
    }
  }

  // The library remembers a file that passed until it changes.
  const fs::path model = dir.path / "remembered.onnx";
  write_bytes(model, testing_support::embedding_onnx_model(kEmbedding));
  EXPECT_TRUE(library->check_once(model, sd::SpeakerModelKind::Embedding));
  EXPECT_TRUE(library->check_once(model, sd::SpeakerModelKind::Embedding));
  EXPECT_FALSE(library->check_once(model, sd::SpeakerModelKind::Segmentation)) << "checked per kind";
  write_bytes(model, testing_support::identity_onnx_model({{"framework", "3d-speaker"}}));
  EXPECT_FALSE(library->check_once(model, sd::SpeakerModelKind::Embedding));
}

// A model whose metadata is right but whose graph is not what the library feeds and reads: the
// library takes each of them without a word (it would read what they give as no speech, or past
// what they give), and the check refuses each, naming the input or output and what differs.
TEST(SherpaRuntime, TheModelCheckRefusesAGraphOfAnotherShape) {
  auto library = bundled();
  ASSERT_TRUE(library);
  TempDir dir;
  using Kind = sd::SpeakerModelKind;
  struct Case {
    std::string name;
    Kind kind;
    std::string model;
    std::string refusal;  // empty: the check passes
  };
  const std::vector<Case> cases = {
      {"the right segmentation", Kind::Segmentation, testing_support::segmentation_onnx_model(kSegmentation), ""},
      {"the right embedding", Kind::Embedding, testing_support::embedding_onnx_model(kEmbedding), ""},
      {"a NeMo embedding's metadata over a general graph", Kind::Embedding,
       testing_support::embedding_onnx_model(kNemoEmbedding), "it takes 1 inputs; sherpa-onnx feeds 2"},
      {"a segmentation that is no graph of its shape", Kind::Segmentation,
       testing_support::identity_onnx_model(kSegmentation),
       "its input \"x\" has 1 dimensions (1), not the 3 of (batch, 1, samples)"},
      {"a segmentation of two channels", Kind::Segmentation,
       testing_support::segmentation_onnx_model(kSegmentation, {.channels = 2}),
       "its input \"x\" takes 2 channels, not the 1 sherpa-onnx feeds"},
      {"a segmentation of 5 classes", Kind::Segmentation,
       testing_support::segmentation_onnx_model(kSegmentation, {.classes = 5}),
       "its output \"y\" gives 5 classes per frame, not the 7 of its metadata's num_classes"},
      {"a segmentation of more frames than the library counts", Kind::Segmentation,
       testing_support::segmentation_onnx_model(kSegmentation, {.shift = 100}),
       "on one window of 160000 samples it gives (1, 1591, 7); sherpa-onnx reads (1, 1 to 593 frames, 7 classes)"},
      {"an embedding of 7 features", Kind::Embedding,
       testing_support::embedding_onnx_model(kEmbedding, {.features = 7}),
       "its input \"x\" takes 7 features per frame, not the 80 sherpa-onnx computes"},
      {"an embedding of 7 features behind an open input", Kind::Embedding,
       testing_support::embedding_onnx_model(kEmbedding, {.features = 7, .open_features = true}),
       "it does not run on 112 frames of 80 features: "},
      {"an embedding of another width", Kind::Embedding,
       testing_support::embedding_onnx_model(kEmbedding, {.dim = 100}),
       "its output \"embedding\" gives 100 values, not the 192 of its metadata's output_dim"},
  };
  std::vector<LibraryOutcome> outcomes;
  const fs::path good_segmentation =
      write_bytes(dir.path / "segmentation.onnx", testing_support::segmentation_onnx_model(kSegmentation));
  const fs::path good_embedding =
      write_bytes(dir.path / "embedding.onnx", testing_support::embedding_onnx_model(kEmbedding));
  for (size_t i = 0; i < cases.size(); ++i) {
    const fs::path model = write_bytes(dir.path / ("graph-" + std::to_string(i) + ".onnx"), cases[i].model);
    const bool segmentation = cases[i].kind == Kind::Segmentation;
    outcomes.push_back(library_outcome(*library, segmentation ? model : good_segmentation,
                                       segmentation ? good_embedding : model, cases[i].kind,
                                       dir.path / ("graph-" + std::to_string(i) + ".log")));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (c.name.find("NeMo") == std::string::npos)
      EXPECT_EQ(outcomes[i].status, 0) << "the library takes it: " << outcomes[i].last_line;
    const fs::path model = dir.path / ("graph-" + std::to_string(i) + ".onnx");
    auto checked = sd::check_model_file({}, model, c.kind);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error();
      continue;
    }
    ASSERT_FALSE(checked);
    const std::string label = c.kind == Kind::Segmentation ? "segmentation" : "speaker-embedding";
    EXPECT_TRUE(checked.error().message().starts_with(label + " model " + model.string() + ": " + c.refusal))
        << checked.error().message();
  }
}

// A sherpa-onnx library of another release is refused at load, in the program's words: the
// records it is handed are laid out as the pinned release declares them.
TEST(SherpaRuntime, ALibraryOfAnotherReleaseIsRefused) {
  TempDir dir;
  // A library that answers every entry point, and another version.
  const fs::path source = dir.path / "other.c";
  std::string functions;
  for (const char* name :
       {"SherpaOnnxGetGitSha1", "SherpaOnnxCreateOfflineSpeakerDiarization",
        "SherpaOnnxDestroyOfflineSpeakerDiarization", "SherpaOnnxOfflineSpeakerDiarizationGetSampleRate",
        "SherpaOnnxOfflineSpeakerDiarizationProcess", "SherpaOnnxOfflineSpeakerDiarizationResultGetNumSpeakers",
        "SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments",
        "SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime", "SherpaOnnxOfflineSpeakerDiarizationDestroySegment",
        "SherpaOnnxOfflineSpeakerDiarizationDestroyResult", "SherpaOnnxCreateSpeakerEmbeddingExtractor",
        "SherpaOnnxDestroySpeakerEmbeddingExtractor", "SherpaOnnxSpeakerEmbeddingExtractorDim",
        "SherpaOnnxSpeakerEmbeddingExtractorCreateStream", "SherpaOnnxDestroyOnlineStream",
        "SherpaOnnxOnlineStreamAcceptWaveform", "SherpaOnnxSpeakerEmbeddingExtractorIsReady",
        "SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding", "SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding"})
    functions += std::string("void* ") + name + "(void) { return 0; }\n";
  write_bytes(source, "const char* SherpaOnnxGetVersionStr(void) { return \"1.12.0\"; }\n" + functions);
  fs::create_directories(dir.path / "sherpa-onnx");
  const fs::path other = dir.path / "sherpa-onnx" / "libsherpa-onnx-c-api.so";
  ASSERT_EQ(std::system(("cc -shared -fPIC -o '" + other.string() + "' '" + source.string() + "'").c_str()), 0);
  auto refused = sd::SherpaLibrary::open(dir.path, "/nonexistent");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The sherpa-onnx runtime " + other.string() +
                                           " is version 1.12.0; Kestrova works only with version " +
                                           sd::kSherpaVersion + ". Reinstall Kestrova.");
}

// The library reports what it was given when a model's debug flag is set: it prints the whole
// configuration before it looks at the model files. A record laid out otherwise than the
// library's header shifts every value after the first wrong field (a clustering record four
// bytes short reads the minimum speech duration as a confidence switch and the minimum pause
// from past the record's end).
TEST(SherpaRecords, TheLibraryReadsTheConfigurationAsTheProgramWroteIt) {
  auto library = bundled();
  ASSERT_TRUE(library);
  const char* commit = library->functions().git_sha1();
  ASSERT_NE(commit, nullptr);
  EXPECT_TRUE(sd::kSherpaLayoutCommit.starts_with(commit)) << commit;

  const std::string segmentation = "/nonexistent/segmentation.onnx";
  const std::string provider = "cpu";
  const sd::ExtractorConfig extractor{"/nonexistent/embedding.onnx", 3, false, provider};
  SherpaOnnxOfflineSpeakerDiarizationConfig config = sd::diarization_config(segmentation, extractor, 3, provider);
  config.segmentation.debug = 1;
  const std::string text = standard_error_of([&] {
    if (auto* diarizer = library->functions().create_diarization(&config))
      library->functions().destroy_diarization(diarizer);
  });
  const auto number = [&](const std::string& key) { return std::stod(printed(text, key)); };
  EXPECT_EQ(printed(text, "model"), "\"" + segmentation + "\"") << text;
  EXPECT_NEAR(number("window_shift_ratio"), sd::kWindowShiftRatio, 1e-6) << text;
  EXPECT_EQ(printed(text, "num_threads"), "3") << text;
  EXPECT_EQ(printed(text, "provider"), "\"cpu\"") << text;
  EXPECT_EQ(number("num_clusters"), sd::kUnknownClusterCount) << text;
  EXPECT_NEAR(number("threshold"), sd::kClusteringThreshold, 1e-6) << text;
  EXPECT_EQ(printed(text, "compute_confidence"), "False") << text;
  EXPECT_NEAR(number("min_duration_on"), sd::kMinDurationOn, 1e-6) << text;
  EXPECT_NEAR(number("min_duration_off"), sd::kMinDurationOff, 1e-6) << text;
  EXPECT_NE(text.find("SpeakerEmbeddingExtractorConfig(model=\"" + extractor.model +
                      "\", num_threads=3, debug=False, provider=\"cpu\")"),
            std::string::npos)
      << text;

  // The extractor's own record, read back the same way.
  sd::ExtractorConfig debugged = extractor;
  debugged.debug = true;
  const SherpaOnnxSpeakerEmbeddingExtractorConfig native = sd::extractor_config(debugged);
  const std::string extractor_text = standard_error_of([&] {
    if (auto* made = library->functions().create_extractor(&native)) library->functions().destroy_extractor(made);
  });
  EXPECT_NE(extractor_text.find("SpeakerEmbeddingExtractorConfig(model=\"" + extractor.model +
                                "\", num_threads=3, debug=True, provider=\"cpu\")"),
            std::string::npos)
      << extractor_text;
}
