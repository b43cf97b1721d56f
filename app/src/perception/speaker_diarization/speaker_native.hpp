#pragma once
// The sherpa-onnx speaker models behind the diarizer's interfaces: the offline speaker
// diarizer (pyannote segmentation, speaker embeddings and clustering) and the speaker-embedding
// extractor, reached through sherpa-onnx's C interface.
//
// The library is not linked: "libsherpa-onnx-c-api.so" (with the ONNX Runtime build it was made
// against) is looked up in the folder "sherpa-onnx" next to the executable, then in the resource
// folder, and opened with dlopen when speaker work starts, so the program runs without it. The
// handle stays open for the life of the process; nothing of it is process-wide state: the
// worker owns its `SherpaLibrary` and passes it down.
//
// The library must report the pinned release's version (kSherpaVersion): the records handed to
// it are laid out as that release's header declares them, so another release is refused.
//
// sherpa-onnx aborts the process on a model file it cannot parse and exits it on a model without
// the metadata it expects, and it reads a graph of another shape as no speech, so every model
// file is first opened with the program's own ONNX Runtime, its metadata checked by the
// library's own rules (speaker_model_metadata.hpp) and its graph by what the library feeds it and
// reads back, run once on silence (speaker_model_graph.hpp); a file that fails the check is never
// handed over. What still ends the process is caught by the worker, which runs the library in a
// child of its own (speaker_isolation.hpp).
//
//   auto library = local_speaker_diarization::SherpaLibrary::open(exe_dir, resource_dir);
//   auto run = local_speaker_diarization::run_diarization(*library, masked, seg, emb, threads, "cpu");
//   auto extractor = local_speaker_diarization::create_extractor(*library, run->extractor);
//
// Thread safety: a library may be used from any thread; each diarizer, extractor and stream
// belongs to the thread that made it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "perception/onnx_services.hpp"
#include "perception/speaker_diarization/speaker_diarization.hpp"
#include "perception/speaker_diarization/speaker_model_metadata.hpp"

namespace perception::speaker_diarization {

inline constexpr const char* kSherpaFolder = "sherpa-onnx";
inline constexpr const char* kSherpaLibraryFile = "libsherpa-onnx-c-api.so";
// The release whose records are declared in speaker_native.cpp.
inline constexpr const char* kSherpaVersion = "1.13.8";

// The configuration of the diarization run, as the Part of the design fixes it.
inline constexpr float kWindowShiftRatio = 0.1f;
inline constexpr int32_t kUnknownClusterCount = -1;  // the threshold decides the speaker count
inline constexpr float kClusteringThreshold = 0.9f;
inline constexpr float kMinDurationOn = 0.3f;
inline constexpr float kMinDurationOff = 0.5f;
inline constexpr int kMaxDiarizationThreads = 4;

// The embedding part of a diarization run's configuration; the extractor is made from it.
struct ExtractorConfig {
  std::string model;  // UTF-8
  int32_t num_threads = 1;
  bool debug = false;
  std::string provider = "cpu";
};

struct DiarizationRun {
  DiarizationResult result;
  ExtractorConfig extractor;
};

struct SherpaFunctions;

class SherpaLibrary {
 public:
  // Opens `exe_dir`/sherpa-onnx/libsherpa-onnx-c-api.so, else the same below `resource_dir`,
  // which is also where the model checks and the voice activity load ONNX Runtime from.
  static std::expected<std::unique_ptr<SherpaLibrary>, common::Error> open(const std::filesystem::path& exe_dir,
                                                                           const std::filesystem::path& resource_dir);
  // Opens exactly this file.
  static std::expected<std::unique_ptr<SherpaLibrary>, common::Error> open_file(const std::filesystem::path& file);
  ~SherpaLibrary();
  SherpaLibrary(const SherpaLibrary&) = delete;
  SherpaLibrary& operator=(const SherpaLibrary&) = delete;

  const SherpaFunctions& functions() const { return *functions_; }
  // The version text the library reports.
  std::string version() const;
  const std::filesystem::path& path() const { return path_; }
  // How the worker's own ONNX Runtime sessions are loaded (the resource folder given to open;
  // none for open_file). A worker process has no runtime: the empty sink writes its lines.
  const perception::OnnxServices& onnx() const { return onnx_; }

  // Model files that passed check_model_file, by path, size and modification time, so that the
  // diarizer and extractor of every clip do not open the same files again.
  std::expected<void, common::Error> check_once(const std::filesystem::path& model, SpeakerModelKind kind) const;

 private:
  SherpaLibrary(void* handle, std::unique_ptr<SherpaFunctions> functions, std::filesystem::path path);
  void* handle_;  // never closed: the runtime's threads may outlive any owner
  std::unique_ptr<SherpaFunctions> functions_;
  std::filesystem::path path_;
  perception::OnnxServices onnx_;
  mutable std::mutex checked_mutex_;
  mutable std::set<std::tuple<std::string, int, uintmax_t, int64_t>> checked_;  // guarded by checked_mutex_
};

// Whether a file is a model of the kind sherpa-onnx expects: an ONNX model that the program's
// ONNX Runtime opens, whose metadata passes check_metadata and whose graph passes check_graph.
// The error names the model and says why not ("speaker-embedding model /m.onnx: 'language' does
// not exist in the metadata", "... its input \"x\" takes 7 features per frame, not the 80
// sherpa-onnx computes"). A path where nothing exists passes: sherpa-onnx refuses it itself,
// without harm.
std::expected<void, common::Error> check_model_file(const perception::OnnxServices& onnx,
                                                    const std::filesystem::path& path, SpeakerModelKind kind);

// The cores available to this process, at most four; 1 when unknown.
int32_t diarization_thread_count();

// Where a run reports the reason behind a failure whose text is fixed (stderr in the worker).
using DetailSink = std::function<void(const std::string&)>;

// One diarization over all `samples` (16 kHz), the diarizer made and destroyed inside.
std::expected<DiarizationRun, common::Error> run_diarization(const SherpaLibrary& library,
                                                             const std::vector<float>& samples,
                                                             const std::filesystem::path& segmentation_model,
                                                             const std::filesystem::path& embedding_model,
                                                             int32_t thread_count, const std::string& provider,
                                                             const DetailSink& detail = {});

// The extractor of `config`, or nullptr when it cannot be made (the reason goes to `detail`).
std::unique_ptr<EmbeddingExtractor> create_extractor(const SherpaLibrary& library, const ExtractorConfig& config,
                                                     const DetailSink& detail = {});

}  // namespace perception::speaker_diarization
