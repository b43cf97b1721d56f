/*
 * Loads sherpa-onnx's C functions at run time and uses them for speaker diarization and speaker
 * embeddings. SherpaLibrary::open finds the shared library, resolve fills a table of function
 * pointers, and the reported version must match before another entry is called. Ahead of each use
 * of a model, check_once puts it through check_model_file, which tries it in ONNX Runtime, and
 * remembers a pass. run_diarization then builds the native configuration, processes the samples
 * and copies the segments out, while create_extractor returns an object whose streams turn samples
 * into embeddings. That extractor and its streams borrow the library's function table, so the
 * SherpaLibrary must outlive them.
 */
#include "perception/speaker_diarization/speaker_native.hpp"

#include <dlfcn.h>
#include <sched.h>

#include <onnxruntime_c_api.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "common/text/utf8.hpp"
#include "perception/file_io.hpp"
#include "perception/onnx_runtime.hpp"
#include "perception/speaker_diarization/sherpa_c_api.hpp"
#include "perception/speaker_diarization/speaker_model_graph.hpp"

namespace perception::speaker_diarization {
namespace fs = std::filesystem;

namespace {

// Reading dlerror also clears it, so call this once, straight after the dl call that failed; a
// second call would give "unknown error".
std::string loader_error() {
  const char* text = ::dlerror();
  return text ? text : "unknown error";
}

// Resolves every entry point, or names the first one missing.
std::expected<std::unique_ptr<SherpaFunctions>, common::Error> resolve(void* handle) {
  auto f = std::make_unique<SherpaFunctions>();
  std::optional<std::string> missing;
  // Stores the symbol under the slot's own function pointer type, so each signature comes from
  // SherpaFunctions and dlsym checks nothing but the name. Binding goes on after a miss, but the
  // first missing name is kept: a library with none of these symbols is reported as lacking
  // SherpaOnnxGetVersionStr.
  auto bind = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(handle, name));
    if (!slot && !missing) missing = name;
  };
  bind(f->version, "SherpaOnnxGetVersionStr");
  bind(f->git_sha1, "SherpaOnnxGetGitSha1");
  bind(f->create_diarization, "SherpaOnnxCreateOfflineSpeakerDiarization");
  bind(f->destroy_diarization, "SherpaOnnxDestroyOfflineSpeakerDiarization");
  bind(f->sample_rate, "SherpaOnnxOfflineSpeakerDiarizationGetSampleRate");
  bind(f->process, "SherpaOnnxOfflineSpeakerDiarizationProcess");
  bind(f->num_speakers, "SherpaOnnxOfflineSpeakerDiarizationResultGetNumSpeakers");
  bind(f->num_segments, "SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments");
  bind(f->sort_by_start, "SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime");
  bind(f->destroy_segments, "SherpaOnnxOfflineSpeakerDiarizationDestroySegment");
  bind(f->destroy_result, "SherpaOnnxOfflineSpeakerDiarizationDestroyResult");
  bind(f->create_extractor, "SherpaOnnxCreateSpeakerEmbeddingExtractor");
  bind(f->destroy_extractor, "SherpaOnnxDestroySpeakerEmbeddingExtractor");
  bind(f->dim, "SherpaOnnxSpeakerEmbeddingExtractorDim");
  bind(f->create_stream, "SherpaOnnxSpeakerEmbeddingExtractorCreateStream");
  bind(f->destroy_stream, "SherpaOnnxDestroyOnlineStream");
  bind(f->accept_waveform, "SherpaOnnxOnlineStreamAcceptWaveform");
  bind(f->is_ready, "SherpaOnnxSpeakerEmbeddingExtractorIsReady");
  bind(f->compute, "SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding");
  bind(f->destroy_embedding, "SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding");
  if (missing) return std::unexpected(common::Error::failed("the library lacks " + *missing));
  return f;
}

}  // namespace

// Takes over a handle that open_file has already resolved and version-checked; onnx_ stays at its
// defaults until open sets the resource folder.
SherpaLibrary::SherpaLibrary(void* handle, std::unique_ptr<SherpaFunctions> functions, fs::path path)
    : handle_(handle), functions_(std::move(functions)), path_(std::move(path)) {}

// Defined here, where SherpaFunctions is a complete type, because the unique_ptr to it cannot be
// destroyed where the header merely declares it. The dlopen handle is left open.
SherpaLibrary::~SherpaLibrary() = default;

std::expected<std::unique_ptr<SherpaLibrary>, common::Error> SherpaLibrary::open_file(const fs::path& file) {
  // RTLD_NOW makes an unresolved dependency fail here with a message instead of at a later call.
  // RTLD_LOCAL keeps the library's symbols out of the lookup for libraries loaded afterwards.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(common::Error::failed("Cannot load the sherpa-onnx runtime: " + loader_error()));
  auto functions = resolve(handle);
  if (!functions) {
    ::dlclose(handle);
    return std::unexpected(common::Error::failed("Cannot load the sherpa-onnx runtime " + file.string() + ": " +
                                                 functions.error().message()));
  }
  // The records handed over are laid out as the pinned release's header has them: another
  // release may read them otherwise, so it is never used.
  const char* version = (*functions)->version();
  // Copied into a string because the text may lie inside the library, which the mismatch branch
  // unloads before it builds its message. A null version becomes an empty string and is refused as
  // "(none)".
  const std::string reported = version ? version : "";
  if (reported != kSherpaVersion) {
    ::dlclose(handle);
    return std::unexpected(common::Error::failed(
        "The sherpa-onnx runtime " + file.string() + " is version " + (reported.empty() ? "(none)" : reported) +
        "; Kestrova works only with version " + kSherpaVersion + ". Reinstall Kestrova."));
  }
  // The constructor is private, so make_unique cannot reach it. From here on the handle is no
  // longer closed on any path.
  return std::unique_ptr<SherpaLibrary>(new SherpaLibrary(handle, std::move(*functions), file));
}

std::expected<std::unique_ptr<SherpaLibrary>, common::Error> SherpaLibrary::open(const fs::path& exe_dir,
                                                                                 const fs::path& resource_dir) {
  // The executable's folder wins. The search moves on just when no regular file is there: a file
  // that exists but fails to load ends it with that error, even if the resource folder holds a
  // good copy.
  for (const fs::path& folder : {exe_dir, resource_dir}) {
    fs::path candidate = folder / kSherpaFolder / kSherpaLibraryFile;
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;
    auto opened = open_file(candidate);
    // Set here because open_file knows no resource folder; check_once later hands onnx_ to the
    // model checks.
    if (opened) (*opened)->onnx_.resource_dir = resource_dir;
    return opened;
  }
  return std::unexpected(common::Error::failed(std::string("The sherpa-onnx runtime (") + kSherpaFolder + "/" +
                                               kSherpaLibraryFile + ") is missing. Reinstall Kestrova."));
}

std::string SherpaLibrary::version() const {
  const char* text = functions_->version();
  return text ? text : "";
}

// ---- model checks ------------------------------------------------------------------------------

namespace {

// Reasons are written as sentence fragments, since check_model_file puts the model's label and
// path in front of them.
constexpr perception::SessionTexts kCheckTexts{
    .create_options = "cannot prepare the model check: {}",
    .optimize = "",
    .threads = "cannot prepare the model check: {}",
    .accelerated = "",
    .cpu = "it is not a model ONNX Runtime can open: {}",
};

// The model's values of the keys the rules read (a key the model lacks stays absent).
std::expected<ModelMetadata, common::Error> read_metadata(OrtSession* session, SpeakerModelKind kind) {
  // Failures are collected in `failure` instead of returned at once, so that the metadata object
  // is released at one place whatever went wrong after it was obtained.
  const OrtApi& ort = perception::api();
  OrtModelMetadata* metadata = nullptr;
  if (auto error = perception::take_error(ort.SessionGetModelMetadata(session, &metadata)))
    return std::unexpected(common::Error::failed("its metadata cannot be read: " + *error));
  OrtAllocator* allocator = nullptr;
  std::optional<std::string> failure;
  if (auto error = perception::take_error(ort.GetAllocatorWithDefaultOptions(&allocator))) failure = *error;
  ModelMetadata values;
  for (const std::string& key : metadata_keys(kind)) {
    if (failure) break;
    char* value = nullptr;
    if (auto error = perception::take_error(
            ort.ModelMetadataLookupCustomMetadataMap(metadata, allocator, key.c_str(), &value))) {
      failure = *error;
    } else if (value) {
      // The map makes its own copy of the text, which is why the buffer can go back to the
      // allocator on the next line.
      values[key] = value;
      perception::take_error(ort.AllocatorFree(allocator, value));
    }
  }
  ort.ReleaseModelMetadata(metadata);
  if (failure) return std::unexpected(common::Error::failed("its metadata cannot be read: " + *failure));
  return values;
}

}  // namespace

std::expected<void, common::Error> check_model_file(const perception::OnnxServices& onnx, const fs::path& path,
                                                    SpeakerModelKind kind) {
  const char* label = kind == SpeakerModelKind::Segmentation ? "segmentation" : "speaker-embedding";
  // Gives every refusal the same form, for example "segmentation model /m.onnx: " followed by the
  // reason, so callers can pass the message on without adding the path.
  auto fail = [&](const std::string& reason) {
    return std::unexpected(common::Error::failed(std::string(label) + " model " + path.string() + ": " + reason));
  };
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};  // sherpa-onnx refuses a missing file by itself
  // The runtime has to be loaded before a session can be created. The steps after it go from cheap
  // to costly, and the graph check comes last because it compares the graph with the metadata read
  // before it.
  if (auto loaded = perception::ensure_loaded(onnx); !loaded) return fail(loaded.error().message());
  auto bytes = perception::read_file(path);
  if (!bytes) return fail(bytes.error().message());
  auto session = perception::create_cpu_session(onnx, *bytes, kCheckTexts, 1);
  if (!session) return fail(session.error().message());
  auto metadata = read_metadata(session->get(), kind);
  if (!metadata) return fail(metadata.error().message());
  if (auto checked = check_metadata(*metadata, kind); !checked) return fail(checked.error().message());
  if (auto checked = check_graph(session->get(), kind, *metadata); !checked) return fail(checked.error().message());
  return {};
}

std::expected<void, common::Error> SherpaLibrary::check_once(const fs::path& model, SpeakerModelKind kind) const {
  std::error_code ec;
  // Size and time are read before the check. If the file is rewritten meanwhile, the pass is
  // stored under the old stamp, and the next call, seeing a new one, checks again.
  const uintmax_t size = fs::file_size(model, ec);
  if (ec) return check_model_file(onnx_, model, kind);  // nothing to remember: missing or no file
  const auto modified = fs::last_write_time(model, ec).time_since_epoch().count();
  // The kind is part of the key because the two kinds follow different rules: a file that passed
  // as an embedding model must still be checked when it is used for segmentation.
  const auto key = std::make_tuple(model.string(), static_cast<int>(kind), size, static_cast<int64_t>(modified));
  {
    // The lock covers the lookup and, further down, the insertion, but not the slow check between
    // them. Two threads may therefore check the same new file at once; the second insertion into
    // the set changes nothing.
    std::lock_guard lock(checked_mutex_);
    if (!ec && checked_.contains(key)) return {};
  }
  auto checked = check_model_file(onnx_, model, kind);
  // A refusal is not remembered, so a bad file is examined again on each call. Without a readable
  // modification time (`ec` set) a pass is not stored either, as its key would be meaningless.
  if (checked && !ec) {
    std::lock_guard lock(checked_mutex_);
    checked_.insert(key);
  }
  return checked;
}

// Counts the CPUs in the process's affinity mask rather than those of the machine, so a
// restriction set with taskset is respected. A mask of 16 gives 4 and a mask of 2 gives 2. The
// call also fails, giving 1, when the kernel's mask does not fit in cpu_set_t.
int32_t diarization_thread_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  if (count < 1) return 1;
  return std::min(count, kMaxDiarizationThreads);
}

// ---- diarization -----------------------------------------------------------------------------

SherpaOnnxSpeakerEmbeddingExtractorConfig extractor_config(const ExtractorConfig& config) {
  // The record holds bare pointers into `config`, so the caller must keep that ExtractorConfig
  // alive and unchanged while the record is in use. Passing a temporary would leave them dangling.
  // The braces zero the fields not set here.
  SherpaOnnxSpeakerEmbeddingExtractorConfig native{};
  native.model = config.model.c_str();
  native.num_threads = config.num_threads;
  native.debug = config.debug ? 1 : 0;
  native.provider = config.provider.c_str();
  return native;
}

SherpaOnnxOfflineSpeakerDiarizationConfig diarization_config(const std::string& segmentation_model,
                                                             const ExtractorConfig& extractor, int32_t thread_count,
                                                             const std::string& provider) {
  // As in extractor_config, the strings are borrowed: `segmentation_model`, `extractor` and
  // `provider` must all outlive the returned record. Fields not assigned below stay zero.
  SherpaOnnxOfflineSpeakerDiarizationConfig config{};
  config.segmentation.pyannote.model = segmentation_model.c_str();
  config.segmentation.pyannote.window_shift_ratio = kWindowShiftRatio;
  config.segmentation.num_threads = thread_count;
  config.segmentation.debug = 0;
  config.segmentation.provider = provider.c_str();
  config.embedding = extractor_config(extractor);
  // With no fixed number of clusters, kClusteringThreshold settles how many speakers come out.
  config.clustering.num_clusters = kUnknownClusterCount;
  config.clustering.threshold = kClusteringThreshold;
  config.clustering.compute_confidence = 0;
  config.min_duration_on = kMinDurationOn;
  config.min_duration_off = kMinDurationOff;
  return config;
}

namespace {

// An empty sink is allowed and drops the text; calling an empty std::function would throw.
void tell(const DetailSink& detail, const std::string& text) {
  if (detail) detail(text);
}

// Owners that destroy what sherpa-onnx handed out, on every path.
template <typename T, auto Destroy>
struct Owned {
  // The table is borrowed and must outlive the owner. Destroy names a member of SherpaFunctions,
  // so the destructor fetches the matching release function from the table at that moment. Copying
  // is deleted because two owners would release the same pointer twice.
  const SherpaFunctions* f = nullptr;
  const T* value = nullptr;
  Owned(const SherpaFunctions& functions, const T* v) : f(&functions), value(v) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (value) (f->*Destroy)(value);
  }
};
using DiarizerOwner = Owned<SherpaOnnxOfflineSpeakerDiarization, &SherpaFunctions::destroy_diarization>;
using ResultOwner = Owned<SherpaOnnxOfflineSpeakerDiarizationResult, &SherpaFunctions::destroy_result>;
using SegmentsOwner = Owned<SherpaOnnxOfflineSpeakerDiarizationSegment, &SherpaFunctions::destroy_segments>;

std::string native_failure(const std::string& provider, const std::string& what) {
  return "Native sherpa-onnx diarization failed (" + provider + ": " + what + ")";
}

DiarizationResult copy_result(const SherpaFunctions& f, const SherpaOnnxOfflineSpeakerDiarizationResult* result) {
  DiarizationResult out;
  out.speaker_count = f.num_speakers(result);
  int32_t count = f.num_segments(result);
  // The sorted array is a separate allocation from the result and has its own release function,
  // hence its own owner. For a count of zero or less no array is requested, and the loop is
  // skipped.
  SegmentsOwner segments(f, count > 0 ? f.sort_by_start(result) : nullptr);
  for (int32_t i = 0; segments.value && i < count; ++i) {
    const auto& segment = segments.value[i];
    out.segments.push_back({segment.start, segment.end, segment.speaker});
  }
  return out;
}

// Both models checked before sherpa-onnx sees them.
std::expected<void, common::Error> check_models(const SherpaLibrary& library, const fs::path& segmentation,
                                                const fs::path& embedding) {
  // Segmentation goes first and a refusal stops there, so a caller gets one reason even when both
  // files are unusable.
  if (auto checked = library.check_once(segmentation, SpeakerModelKind::Segmentation); !checked) return checked;
  return library.check_once(embedding, SpeakerModelKind::Embedding);
}

}  // namespace

std::expected<DiarizationRun, common::Error> run_diarization(const SherpaLibrary& library,
                                                             const std::vector<float>& samples,
                                                             const fs::path& segmentation_model,
                                                             const fs::path& embedding_model, int32_t thread_count,
                                                             const std::string& provider, const DetailSink& detail) {
  const SherpaFunctions& f = library.functions();
  const std::string segmentation = common::text::lossy_utf8(segmentation_model.native());
  // Both strings are named locals since the native configuration points into them. The extractor
  // settings also travel back in the DiarizationRun, so a later create_extractor can use the same
  // model, thread count and provider.
  ExtractorConfig extractor{common::text::lossy_utf8(embedding_model.native()), thread_count, false, provider};
  if (auto checked = check_models(library, segmentation_model, embedding_model); !checked) {
    // The returned error keeps a fixed text, and the particular reason, with the model's path,
    // goes to the sink.
    tell(detail, checked.error().message());
    return std::unexpected(common::Error::failed(native_failure(provider, "initialization failed")));
  }
  const SherpaOnnxOfflineSpeakerDiarizationConfig config =
      diarization_config(segmentation, extractor, thread_count, provider);

  DiarizerOwner diarizer(f, f.create_diarization(&config));
  if (!diarizer.value) return std::unexpected(common::Error::failed(native_failure(provider, "initialization failed")));
  int32_t rate = f.sample_rate(diarizer.value);
  // The samples carry no rate of their own, so a model expecting another one would misread the
  // time scale; the run stops instead.
  if (rate != static_cast<int32_t>(kSampleRate))
    return std::unexpected(common::Error::failed(native_failure(
        provider, "expected " + std::to_string(kSampleRate) + " Hz audio, not " + std::to_string(rate) + " Hz")));
  // The C call takes a 32-bit count. INT32_MAX samples at 16 kHz are about 37 hours of audio; a
  // longer input is refused here because the cast below would not preserve its size.
  if (samples.size() > static_cast<size_t>(INT32_MAX)) {
    tell(detail, "the audio holds more samples than the diarizer takes in one call");
    return std::unexpected(common::Error::failed(native_failure(provider, "inference failed")));
  }
  // Declared after `diarizer`, so it is destroyed first, while the diarizer that produced it still
  // exists.
  ResultOwner result(f, f.process(diarizer.value, samples.data(), static_cast<int32_t>(samples.size())));
  if (!result.value) return std::unexpected(common::Error::failed(native_failure(provider, "inference failed")));
  // Braced initialisers run left to right: the segments are copied out first, then `extractor` is
  // moved. The move may invalidate pointers held in `config`, so the record must not be used after
  // this line.
  return DiarizationRun{copy_result(f, result.value), std::move(extractor)};
}

// ---- embeddings ------------------------------------------------------------------------------

namespace {

// Owns the native stream but borrows the extractor and the function table, so a stream must be
// destroyed before the NativeExtractor that made it.
class NativeStream : public EmbeddingStream {
 public:
  NativeStream(const SherpaFunctions& f, const SherpaOnnxSpeakerEmbeddingExtractor* extractor,
               const SherpaOnnxOnlineStream* stream)
      : f_(f), extractor_(extractor), stream_(stream) {}
  ~NativeStream() override { f_.destroy_stream(stream_); }

  void accept_waveform(std::span<const float> samples) override {
    // The stream takes a count of at most INT32_MAX samples per call.
    constexpr size_t kChunk = static_cast<size_t>(INT32_MAX);
    // Three billion samples, for example, go in as 2147483647 and then 852516353. An empty span
    // makes no call at all.
    for (size_t at = 0; at < samples.size(); at += kChunk) {
      size_t n = std::min(kChunk, samples.size() - at);
      f_.accept_waveform(stream_, static_cast<int32_t>(kSampleRate), samples.data() + at, static_cast<int32_t>(n));
    }
  }
  bool is_ready() override { return f_.is_ready(extractor_, stream_) != 0; }
  // Copies the native array into an Embedding before giving it back to the library. A null array
  // yields nullopt, and a negative dimension is treated as zero so that the end pointer cannot
  // fall before the start. Readiness is left to the caller to ask through is_ready.
  std::optional<Embedding> compute() override {
    const float* values = f_.compute(extractor_, stream_);
    if (!values) return std::nullopt;
    int32_t dim = f_.dim(extractor_);
    Embedding out(values, values + std::max(dim, 0));
    f_.destroy_embedding(values);
    return out;
  }

 private:
  const SherpaFunctions& f_;
  const SherpaOnnxSpeakerEmbeddingExtractor* extractor_;
  const SherpaOnnxOnlineStream* stream_;
};

// Owns the native extractor and releases it on destruction, while its streams keep the bare
// pointer; they must be gone by then.
class NativeExtractor : public EmbeddingExtractor {
 public:
  NativeExtractor(const SherpaFunctions& f, const SherpaOnnxSpeakerEmbeddingExtractor* extractor)
      : f_(f), extractor_(extractor) {}
  ~NativeExtractor() override { f_.destroy_extractor(extractor_); }

  std::unique_ptr<EmbeddingStream> create_stream() override {
    const SherpaOnnxOnlineStream* stream = f_.create_stream(extractor_);
    // Tested before wrapping, because NativeStream's destructor passes its pointer to
    // destroy_stream without a null check.
    if (!stream) return nullptr;
    return std::make_unique<NativeStream>(f_, extractor_, stream);
  }

 private:
  const SherpaFunctions& f_;
  const SherpaOnnxSpeakerEmbeddingExtractor* extractor_;
};

}  // namespace

std::unique_ptr<EmbeddingExtractor> create_extractor(const SherpaLibrary& library, const ExtractorConfig& config,
                                                     const DetailSink& detail) {
  // After run_diarization has passed the same unchanged embedding model, this is answered from the
  // remembered checks without opening the file again.
  if (auto checked = library.check_once(config.model, SpeakerModelKind::Embedding); !checked) {
    tell(detail, checked.error().message());
    return nullptr;
  }
  const SherpaFunctions& f = library.functions();
  // Borrows its strings from `config`, which the caller's reference keeps alive through the native
  // call below.
  const SherpaOnnxSpeakerEmbeddingExtractorConfig native = extractor_config(config);
  const SherpaOnnxSpeakerEmbeddingExtractor* extractor = f.create_extractor(&native);
  if (!extractor) return nullptr;
  return std::make_unique<NativeExtractor>(f, extractor);
}

}  // namespace perception::speaker_diarization
