#include "perception/onnx_runtime.hpp"

#include <dlfcn.h>

#include <onnxruntime_c_api.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace perception {
namespace fs = std::filesystem;

namespace {

std::string loader_error() {
  const char* text = ::dlerror();
  return text ? text : "unknown error";
}

std::expected<fs::path, common::Error> own_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  return exe;
}

// The process's one load: its outcome, and the library once loaded (published for api() and
// the owners, which run only after a successful ensure_loaded).
struct Slot {
  std::once_flag once;
  std::expected<Library, common::Error> loaded = std::unexpected(common::Error::failed(std::string()));
  std::atomic<const Library*> library{nullptr};
};

Slot& slot() {
  static Slot slot;
  return slot;
}

const std::expected<Library, common::Error>& loaded_with(const OnnxServices& onnx) {
  Slot& s = slot();
  std::call_once(s.once, [&] {
    s.loaded = load(own_executable(), onnx.resource_dir,
                    [&](const std::string& line) { onnx.log.write_line("info", "onnx-runtime", line); });
    if (s.loaded) s.library.store(&*s.loaded, std::memory_order_release);
  });
  return s.loaded;
}

// The loaded library; null before a load succeeded.
const Library* loaded_library() { return slot().library.load(std::memory_order_acquire); }

}  // namespace

std::optional<fs::path> find_library(const fs::path& exe_dir, const fs::path& resource_dir) {
  for (const fs::path& candidate : {exe_dir / kLibraryFileName, resource_dir / kLibraryFileName}) {
    if (candidate.parent_path().empty()) continue;  // no folder given: not the working folder
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::expected<Library, common::Error> load(const std::expected<fs::path, common::Error>& exe,
                                           const fs::path& resource_dir,
                                           const std::function<void(const std::string&)>& log) {
  if (!exe) return std::unexpected(common::Error::failed("Cannot locate the ONNX Runtime: " + exe.error().message()));
  if (!exe->has_parent_path() || exe->parent_path().empty())
    return std::unexpected(common::Error::failed("Cannot locate the application directory"));
  auto chosen = find_library(exe->parent_path(), resource_dir);
  if (!chosen)
    return std::unexpected(common::Error::not_found("The bundled ONNX Runtime is missing. Reinstall Kestrova."));

  Library lib;
  lib.handle = ::dlopen(chosen->c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!lib.handle)
    return std::unexpected(common::Error::failed("Cannot load the bundled ONNX Runtime: " + loader_error()));
  ::dlerror();
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(::dlsym(lib.handle, "OrtGetApiBase"));
  auto refuse = [&](std::string reason) -> std::expected<Library, common::Error> {
    ::dlclose(lib.handle);
    return std::unexpected(common::Error::failed("Cannot load the bundled ONNX Runtime: " + reason));
  };
  if (!get_base) return refuse(loader_error());
  const OrtApiBase* base = get_base();
  if (!base || !base->GetApi) return refuse("the library offers no API table");
  static_assert(kOrtApiVersion <= ORT_API_VERSION, "the headers declare every function of the version asked for");
  lib.api = base->GetApi(kOrtApiVersion);
  if (!lib.api) {
    const char* version = base->GetVersionString ? base->GetVersionString() : "unknown";
    return refuse("API version " + std::to_string(kOrtApiVersion) + " is not offered by ONNX Runtime " + version);
  }
  if (OrtStatus* status = lib.api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "kestrova", &lib.env)) {
    std::string message = lib.api->GetErrorMessage(status);
    lib.api->ReleaseStatus(status);
    return refuse(message);
  }
  lib.path = *chosen;
  lib.version = base->GetVersionString ? base->GetVersionString() : "";
  log("Loaded ONNX Runtime from " + chosen->string());
  return lib;
}

std::expected<const Library*, common::Error> ensure_loaded(const OnnxServices& onnx) {
  const auto& loaded = loaded_with(onnx);
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

const OrtApi& api() { return *loaded_library()->api; }

std::optional<std::string> take_error(OrtStatus* status) {
  if (!status) return std::nullopt;
  const OrtApi& ort = api();
  std::string message = ort.GetErrorMessage(status);
  ort.ReleaseStatus(status);
  return message;
}

std::expected<std::vector<std::string>, common::Error> available_providers(const OnnxServices& onnx) {
  if (auto loaded = ensure_loaded(onnx); !loaded) return std::unexpected(loaded.error());
  char** names = nullptr;
  int count = 0;
  if (auto error = take_error(api().GetAvailableProviders(&names, &count)))
    return std::unexpected(common::Error::failed(*error));
  std::vector<std::string> listed(names, names + std::max(count, 0));
  take_error(api().ReleaseAvailableProviders(names, count));
  return listed;
}

std::expected<bool, common::Error> provider_available(const OnnxServices& onnx, const char* provider) {
  auto listed = available_providers(onnx);
  if (!listed) return std::unexpected(listed.error());
  return std::ranges::find(*listed, provider) != listed->end();
}

namespace {
// The one line of a process whose workers start on the CPU.
std::string cpu_only_line(const std::expected<std::vector<std::string>, common::Error>& listed) {
  const std::string consequence = "face detection, gameplay-scene and game recognition run on the CPU";
  if (!listed)
    return "ONNX Runtime cannot be asked for its execution providers (" + listed.error().message() + "); " +
           consequence;
  std::string names;
  for (const auto& name : *listed) names += (names.empty() ? "" : ", ") + name;
  return "ONNX Runtime " + loaded_library()->version + " has no accelerated execution provider on this computer (it " +
         "offers " + (names.empty() ? std::string("none") : names) + "); " + consequence;
}
}  // namespace

bool accelerated_backend_available(const OnnxServices& onnx) {
  static const bool available = [&] {
    auto listed = available_providers(onnx);
    if (listed && std::ranges::find(*listed, kCoreMlProvider) != listed->end()) return true;
    onnx.log.write_line("info", "onnx-runtime", cpu_only_line(listed));
    return false;
  }();
  return available;
}

void SessionDeleter::operator()(OrtSession* session) const { api().ReleaseSession(session); }
void OptionsDeleter::operator()(OrtSessionOptions* options) const { api().ReleaseSessionOptions(options); }
void ValueDeleter::operator()(OrtValue* value) const { api().ReleaseValue(value); }

std::string with_detail(std::string_view text, std::string_view detail) {
  std::string out(text);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, detail);
  return out;
}

std::expected<SessionOptions, common::Error> common_options(const OnnxServices& onnx, const SessionTexts& texts) {
  if (auto loaded = ensure_loaded(onnx); !loaded) return std::unexpected(loaded.error());
  OrtSessionOptions* raw = nullptr;
  if (auto error = take_error(api().CreateSessionOptions(&raw)))
    return std::unexpected(common::Error::failed(with_detail(texts.create_options, *error)));
  SessionOptions options(raw);
  if (auto error = take_error(api().SetSessionGraphOptimizationLevel(raw, ORT_ENABLE_ALL)))
    return std::unexpected(common::Error::failed(with_detail(texts.optimize, *error)));
  return options;
}

std::expected<void, common::Error> register_coreml(OrtSessionOptions* options) {
  const Library* loaded = loaded_library();
  if (!loaded) return std::unexpected(common::Error::failed("ONNX Runtime is not loaded"));
  ::dlerror();
  using Register = OrtStatus* (*)(OrtSessionOptions*, uint32_t);
  auto registration = reinterpret_cast<Register>(::dlsym(loaded->handle, kCoreMlRegistration));
  if (!registration)
    return std::unexpected(
        common::Error::unavailable("The bundled ONNX Runtime has no CoreML provider: " + loader_error()));
  if (auto error = take_error(registration(options, kCoreMlFlags)))
    return std::unexpected(common::Error::failed("Cannot register CoreML: " + *error));
  return {};
}

namespace {
std::expected<Session, common::Error> session_from(std::string_view model, const OrtSessionOptions* options,
                                                   std::string_view text) {
  OrtSession* raw = nullptr;
  if (auto error =
          take_error(api().CreateSessionFromArray(loaded_library()->env, model.data(), model.size(), options, &raw)))
    return std::unexpected(common::Error::failed(with_detail(text, *error)));
  return Session(raw);
}
}  // namespace

std::expected<Session, common::Error> create_cpu_session(const OnnxServices& onnx, std::string_view model,
                                                         const SessionTexts& texts, int intra_threads) {
  auto options = common_options(onnx, texts);
  if (!options) return std::unexpected(options.error());
  if (intra_threads > 0) {
    if (auto error = take_error(api().SetIntraOpNumThreads(options->get(), intra_threads)))
      return std::unexpected(common::Error::failed(with_detail(texts.threads, *error)));
  }
  return session_from(model, options->get(), texts.cpu);
}

std::expected<Session, common::Error> create_accelerated_session(const OnnxServices& onnx, std::string_view model,
                                                                 const SessionTexts& texts) {
  auto available = provider_available(onnx, kCoreMlProvider);
  if (!available)
    return std::unexpected(common::Error::failed("Cannot inspect CoreML availability: " + available.error().message()));
  if (!*available)
    return std::unexpected(common::Error::unavailable("CoreML is not included in the ONNX Runtime build"));
  auto options = common_options(onnx, texts);
  if (!options) return std::unexpected(options.error());
  if (auto registered = register_coreml(options->get()); !registered) return std::unexpected(registered.error());
  return session_from(model, options->get(), texts.accelerated);
}

namespace {
using NameGetter = OrtStatus* (*)(const OrtSession*, size_t, OrtAllocator*, char**);
using CountGetter = OrtStatus* (*)(const OrtSession*, size_t*);

std::expected<std::vector<std::string>, common::Error> names_of(OrtSession* session, CountGetter count_of,
                                                                NameGetter name_of) {
  OrtAllocator* allocator = nullptr;
  if (auto error = take_error(api().GetAllocatorWithDefaultOptions(&allocator)))
    return std::unexpected(common::Error::failed(*error));
  size_t count = 0;
  if (auto error = take_error(count_of(session, &count))) return std::unexpected(common::Error::failed(*error));
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (auto error = take_error(name_of(session, i, allocator, &name)))
      return std::unexpected(common::Error::failed(*error));
    names.emplace_back(name);
    take_error(api().AllocatorFree(allocator, name));
  }
  return names;
}
}  // namespace

std::expected<std::vector<std::string>, common::Error> input_names(OrtSession* session) {
  return names_of(session, api().SessionGetInputCount, api().SessionGetInputName);
}

std::expected<std::vector<std::string>, common::Error> output_names(OrtSession* session) {
  return names_of(session, api().SessionGetOutputCount, api().SessionGetOutputName);
}

namespace {
using TypeInfoGetter = OrtStatus* (*)(const OrtSession*, size_t, OrtTypeInfo**);

struct TypeInfoDeleter {
  void operator()(OrtTypeInfo* info) const { api().ReleaseTypeInfo(info); }
};

// The element type and dimensions of one declared value.
std::expected<void, common::Error> read_shape(const OrtTypeInfo* info, TensorShape& shape) {
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  if (auto error = take_error(api().CastTypeInfoToTensorInfo(info, &tensor)))
    return std::unexpected(common::Error::failed(*error));
  if (!tensor) return {};
  shape.tensor = true;
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (auto error = take_error(api().GetTensorElementType(tensor, &type)))
    return std::unexpected(common::Error::failed(*error));
  shape.float32 = type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  shape.int64 = type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
  size_t count = 0;
  if (auto error = take_error(api().GetDimensionsCount(tensor, &count)))
    return std::unexpected(common::Error::failed(*error));
  shape.dims.assign(count, 0);
  if (auto error = take_error(api().GetDimensions(tensor, shape.dims.data(), count)))
    return std::unexpected(common::Error::failed(*error));
  for (int64_t& dim : shape.dims)
    if (dim < 0) dim = -1;
  return {};
}

std::expected<std::vector<TensorShape>, common::Error> shapes_of(OrtSession* session, CountGetter count_of,
                                                                 NameGetter name_of, TypeInfoGetter info_of) {
  auto names = names_of(session, count_of, name_of);
  if (!names) return std::unexpected(names.error());
  std::vector<TensorShape> shapes;
  for (size_t i = 0; i < names->size(); ++i) {
    OrtTypeInfo* raw = nullptr;
    if (auto error = take_error(info_of(session, i, &raw))) return std::unexpected(common::Error::failed(*error));
    std::unique_ptr<OrtTypeInfo, TypeInfoDeleter> info(raw);
    TensorShape shape{.name = (*names)[i]};
    if (auto read = read_shape(info.get(), shape); !read) return std::unexpected(read.error());
    shapes.push_back(std::move(shape));
  }
  return shapes;
}
}  // namespace

std::expected<std::vector<TensorShape>, common::Error> input_shapes(OrtSession* session) {
  return shapes_of(session, api().SessionGetInputCount, api().SessionGetInputName, api().SessionGetInputTypeInfo);
}

std::expected<std::vector<TensorShape>, common::Error> output_shapes(OrtSession* session) {
  return shapes_of(session, api().SessionGetOutputCount, api().SessionGetOutputName, api().SessionGetOutputTypeInfo);
}

namespace {
std::expected<Value, common::Error> tensor(void* data, size_t bytes, const std::vector<int64_t>& shape,
                                           ONNXTensorElementDataType type) {
  OrtMemoryInfo* info = nullptr;
  if (auto error = take_error(api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &info)))
    return std::unexpected(common::Error::failed(*error));
  OrtValue* raw = nullptr;
  auto error =
      take_error(api().CreateTensorWithDataAsOrtValue(info, data, bytes, shape.data(), shape.size(), type, &raw));
  api().ReleaseMemoryInfo(info);
  if (error) return std::unexpected(common::Error::failed(*error));
  return Value(raw);
}
}  // namespace

std::expected<Value, common::Error> float_tensor(float* data, size_t count, const std::vector<int64_t>& shape) {
  return tensor(data, count * sizeof(float), shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}

std::expected<Value, common::Error> int64_tensor(int64_t* data, size_t count, const std::vector<int64_t>& shape) {
  return tensor(data, count * sizeof(int64_t), shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}

std::expected<std::vector<int64_t>, common::Error> tensor_dims(OrtValue* value) {
  if (!value) return std::unexpected(common::Error::failed("the model returned no value"));
  int is_tensor = 0;
  if (auto error = take_error(api().IsTensor(value, &is_tensor))) return std::unexpected(common::Error::failed(*error));
  if (!is_tensor) return std::unexpected(common::Error::failed("the value is not a tensor"));
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto error = take_error(api().GetTensorTypeAndShape(value, &info)))
    return std::unexpected(common::Error::failed(*error));
  size_t count = 0;
  auto error = take_error(api().GetDimensionsCount(info, &count));
  std::vector<int64_t> dims(count);
  if (!error && count > 0) error = take_error(api().GetDimensions(info, dims.data(), count));
  api().ReleaseTensorTypeAndShapeInfo(info);
  if (error) return std::unexpected(common::Error::failed(*error));
  return dims;
}

std::expected<std::pair<const float*, size_t>, common::Error> float_elements(OrtValue* value) {
  if (!value) return std::unexpected(common::Error::failed("the model returned no value"));
  int is_tensor = 0;
  if (auto error = take_error(api().IsTensor(value, &is_tensor))) return std::unexpected(common::Error::failed(*error));
  if (!is_tensor) return std::unexpected(common::Error::failed("the value is not a tensor"));
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto error = take_error(api().GetTensorTypeAndShape(value, &info)))
    return std::unexpected(common::Error::failed(*error));
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  size_t count = 0;
  auto error = take_error(api().GetTensorElementType(info, &type));
  if (!error) error = take_error(api().GetTensorShapeElementCount(info, &count));
  api().ReleaseTensorTypeAndShapeInfo(info);
  if (error) return std::unexpected(common::Error::failed(*error));
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    return std::unexpected(common::Error::failed("the tensor holds elements of type " +
                                                 std::to_string(static_cast<int>(type)) + ", not 32-bit floats"));
  void* data = nullptr;
  if (auto failed = take_error(api().GetTensorMutableData(value, &data)))
    return std::unexpected(common::Error::failed(*failed));
  return std::pair<const float*, size_t>(static_cast<const float*>(data), count);
}

std::expected<std::vector<Value>, common::Error> run(OrtSession* session, const std::vector<std::string>& input_names,
                                                     const std::vector<OrtValue*>& inputs,
                                                     const std::vector<std::string>& output_names) {
  std::vector<const char*> in_names, out_names;
  for (const auto& name : input_names) in_names.push_back(name.c_str());
  for (const auto& name : output_names) out_names.push_back(name.c_str());
  std::vector<const OrtValue*> in_values(inputs.begin(), inputs.end());
  std::vector<OrtValue*> outputs(output_names.size(), nullptr);
  if (auto error = take_error(api().Run(session, nullptr, in_names.data(), in_values.data(), in_values.size(),
                                        out_names.data(), out_names.size(), outputs.data())))
    return std::unexpected(common::Error::failed(*error));
  std::vector<Value> owned;
  for (OrtValue* value : outputs) owned.emplace_back(value);
  return owned;
}

}  // namespace perception
