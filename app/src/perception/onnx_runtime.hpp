#pragma once
// ONNX Runtime, loaded at run time. The program does not link the library: the file
// "libonnxruntime.so" is looked up next to the executable, then in the resource folder of the
// `OnnxServices` the first user hands in (onnx_services.hpp), and loaded once per process on
// first use, together with one process-wide environment. A failed load is final for the
// process: every later user receives the same text and the disk is not looked at again.
//
// Sessions come in two kinds: accelerated (the CoreML provider of the original platform, which
// no Linux build of ONNX Runtime includes, so these report it as missing, and the workers that
// would use it start on the CPU at once: accelerated_backend_available) and CPU. Each model
// names its own texts for the steps of creating one (`SessionTexts`).
//
//   auto session = perception::create_cpu_session(onnx, bytes, kSileroTexts, 1);
//   if (!session) return std::unexpected(session.error());
//   ... perception::api().Run(session->get(), ...)
//
// The C API header is included only by the .cpp files of perception/.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "perception/onnx_services.hpp"

struct OrtApi;
struct OrtSession;
struct OrtSessionOptions;
struct OrtStatus;
struct OrtValue;
struct OrtEnv;

namespace perception {

// The API version asked of the library: every function the program calls is in it. The library
// is the build sherpa-onnx is linked against (one ONNX Runtime for all models), and any later
// release offers it too; the C API headers are of a later one.
inline constexpr uint32_t kOrtApiVersion = 16;

// The library's file name and the provider names as ONNX Runtime lists them.
inline constexpr const char* kLibraryFileName = "libonnxruntime.so";
inline constexpr const char* kCoreMlProvider = "CoreMLExecutionProvider";
inline constexpr const char* kCpuProvider = "CPUExecutionProvider";
inline constexpr const char* kCoreMlRegistration = "OrtSessionOptionsAppendExecutionProvider_CoreML";
// ONNX Runtime's COREML_FLAG_ONLY_ALLOW_STATIC_INPUT_SHAPES, the only flag passed.
inline constexpr unsigned kCoreMlFlags = 8;

// ---- loading ----------------------------------------------------------------------------------

// The outcome of one load: the open library with its API table and environment, or the text
// of the failure.
struct Library {
  void* handle = nullptr;  // kept open for the life of the process
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  std::filesystem::path path;
  std::string version;  // as the library reports it ("1.28.2")
};

// The file to load: `exe_dir`/libonnxruntime.so, else `resource_dir`/libonnxruntime.so, the
// first that names a regular file (links followed); none when neither does.
std::optional<std::filesystem::path> find_library(const std::filesystem::path& exe_dir,
                                                  const std::filesystem::path& resource_dir);

// One load as the process-wide slot runs it, with the executable's path (or the error of
// resolving it) and the resource folder given; `log` receives the success line. Tests call it
// directly; the program only through ensure_loaded.
std::expected<Library, common::Error> load(const std::expected<std::filesystem::path, common::Error>& exe,
                                           const std::filesystem::path& resource_dir,
                                           const std::function<void(const std::string&)>& log);

// The process-wide slot: the first call loads from the executable's folder and `onnx`'s
// resource folder, writing its line to `onnx`'s log (concurrent first callers wait); later
// calls return the stored outcome. Every function below that takes an `OnnxServices` starts
// with it.
std::expected<const Library*, common::Error> ensure_loaded(const OnnxServices& onnx);
// The API table of the loaded library. Call only after ensure_loaded succeeded.
const OrtApi& api();

// Whether the loaded runtime lists `provider` among its available execution providers.
std::expected<bool, common::Error> provider_available(const OnnxServices& onnx, const char* provider);
// The execution providers the loaded runtime lists, in its order.
std::expected<std::vector<std::string>, common::Error> available_providers(const OnnxServices& onnx);

// Whether the image models' workers can run on the accelerated backend here: the loaded runtime
// lists its provider. Asked once per process; where it is absent (every Linux build, or a
// runtime that does not load) the workers go straight to the CPU, and `onnx`'s log says so once.
bool accelerated_backend_available(const OnnxServices& onnx);

// ---- owners -----------------------------------------------------------------------------------

struct SessionDeleter {
  void operator()(OrtSession* session) const;
};
struct OptionsDeleter {
  void operator()(OrtSessionOptions* options) const;
};
struct ValueDeleter {
  void operator()(OrtValue* value) const;
};
using Session = std::unique_ptr<OrtSession, SessionDeleter>;
using SessionOptions = std::unique_ptr<OrtSessionOptions, OptionsDeleter>;
using Value = std::unique_ptr<OrtValue, ValueDeleter>;

// The message of a failed call, releasing the status; none for success (a null status).
std::optional<std::string> take_error(OrtStatus* status);

// ---- sessions ---------------------------------------------------------------------------------

// The texts of one model for the steps of creating a session; each holds one "{}" for the
// underlying error. Empty texts mark steps the model does not take.
struct SessionTexts {
  std::string_view create_options;
  std::string_view optimize;
  std::string_view threads;
  std::string_view accelerated;
  std::string_view cpu;
};

// `text` with its "{}" replaced by `detail`.
std::string with_detail(std::string_view text, std::string_view detail);

// New options with the graph optimisation level of every session (all optimisations).
std::expected<SessionOptions, common::Error> common_options(const OnnxServices& onnx, const SessionTexts& texts);
// Attaches the accelerated provider to options not yet used for a session (options come only
// from a loaded library).
std::expected<void, common::Error> register_coreml(OrtSessionOptions* options);

// A CPU session from model bytes in memory; `intra_threads` 0 keeps ONNX Runtime's default.
std::expected<Session, common::Error> create_cpu_session(const OnnxServices& onnx, std::string_view model,
                                                         const SessionTexts& texts, int intra_threads = 0);
// An accelerated session from model bytes in memory.
std::expected<Session, common::Error> create_accelerated_session(const OnnxServices& onnx, std::string_view model,
                                                                 const SessionTexts& texts);

// The names of a session's inputs or outputs, in order.
std::expected<std::vector<std::string>, common::Error> input_names(OrtSession* session);
std::expected<std::vector<std::string>, common::Error> output_names(OrtSession* session);

// One input or output as the model declares it. A dimension the model leaves open is -1.
struct TensorShape {
  std::string name;
  bool tensor = false;        // false: a sequence, map or other value that is no tensor
  bool float32 = false;       // its elements are 32-bit floats
  std::vector<int64_t> dims;  // empty for a value that is no tensor
  bool int64 = false;         // its elements are 64-bit integers

  bool operator==(const TensorShape&) const = default;
};

// The declared inputs or outputs of a session, in order.
std::expected<std::vector<TensorShape>, common::Error> input_shapes(OrtSession* session);
std::expected<std::vector<TensorShape>, common::Error> output_shapes(OrtSession* session);

// A float tensor over `data` (which must outlive it).
std::expected<Value, common::Error> float_tensor(float* data, size_t count, const std::vector<int64_t>& shape);
std::expected<Value, common::Error> int64_tensor(int64_t* data, size_t count, const std::vector<int64_t>& shape);
// The dimensions of a tensor value; an error when the value is not a tensor.
std::expected<std::vector<int64_t>, common::Error> tensor_dims(OrtValue* value);
// The elements of a float tensor; an error when the value is not a float tensor.
std::expected<std::pair<const float*, size_t>, common::Error> float_elements(OrtValue* value);

// Runs a session with named inputs and outputs.
std::expected<std::vector<Value>, common::Error> run(OrtSession* session, const std::vector<std::string>& input_names,
                                                     const std::vector<OrtValue*>& inputs,
                                                     const std::vector<std::string>& output_names);

}  // namespace perception
