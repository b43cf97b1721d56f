#include "perception/speaker_diarization/speaker_worker.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <new>
#include <nlohmann/json.hpp>

#include "common/json/json_reader.hpp"
#include "common/json/json_record.hpp"
#include "perception/file_io.hpp"
#include "perception/speaker_diarization/local_speaker_diarization.hpp"
#include "perception/speaker_diarization/speaker_isolation.hpp"
#include "perception/speaker_diarization/speaker_operations.hpp"

namespace lsd = perception::speaker_diarization;
using common::json::fail_at;
using common::json::field;
using common::json::field_default;
using common::json::Json;
using common::json::Node;
using common::json::Presence;
using common::json::RecordDefinition;

template <>
struct common::json::Codec<lsd::WorkerOperation> {
  static void read(const Node& n, lsd::WorkerOperation& out) {
    std::string value;
    Codec<std::string>::read(n, value);
    if (value == "full_audio") {
      out = lsd::WorkerOperation::FullAudio;
    } else if (value == "match_clips") {
      out = lsd::WorkerOperation::MatchClips;
    } else {
      fail_at(n.end, "unknown variant `" + value + "`, expected `full_audio` or `match_clips`");
    }
  }
  static Json write(lsd::WorkerOperation v) {
    return Json(v == lsd::WorkerOperation::MatchClips ? "match_clips" : "full_audio");
  }
  static std::string expecting() { return "a worker operation"; }
};

template <>
struct common::json::Codec<lsd::WorkerProvider> {
  static void read(const Node& n, lsd::WorkerProvider& out) {
    std::string value;
    Codec<std::string>::read(n, value);
    if (value == "cpu") {
      out = lsd::WorkerProvider::Cpu;
    } else if (value == "direct_ml") {
      out = lsd::WorkerProvider::DirectMl;
    } else {
      fail_at(n.end, "unknown variant `" + value + "`, expected `cpu` or `direct_ml`");
    }
  }
  static Json write(lsd::WorkerProvider v) { return Json(v == lsd::WorkerProvider::DirectMl ? "direct_ml" : "cpu"); }
  static std::string expecting() { return "a worker provider"; }
};

namespace {

// The request as it stands in the file; the payload and the embedding are checked after the
// operation is known ("full_audio" ignores any embedding).
struct RequestFile {
  lsd::WorkerOperation operation = lsd::WorkerOperation::FullAudio;
  std::optional<Json> primary_embedding;
  std::string audio_path;
  Json asr_payload;
  std::string output_dir;
  std::optional<std::string> enrollment_path;
  lsd::WorkerProvider provider = lsd::WorkerProvider::Cpu;
  std::optional<uint32_t> directml_device_id;
  std::string proxy_mode;
};

struct ResponseFile {
  std::optional<Json> output;
  std::optional<std::string> error;
};

}  // namespace

template <>
struct common::json::RecordDef<RequestFile> {
  static const RecordDefinition<RequestFile>& get() {
    using R = RequestFile;
    static const RecordDefinition<R> def{
        "WorkerRequest",
        {field("operation", &R::operation, Presence::Required),
         field("primary_embedding", &R::primary_embedding, Presence::Optional),
         field("audio_path", &R::audio_path, Presence::Required),
         field("asr_payload", &R::asr_payload, Presence::Required),
         field("output_dir", &R::output_dir, Presence::Required), field("enrollment_path", &R::enrollment_path),
         field("provider", &R::provider, Presence::Required), field("directml_device_id", &R::directml_device_id),
         field_default("proxy_mode", &R::proxy_mode, std::string("none"))},
        false};
    return def;
  }
};

template <>
struct common::json::RecordDef<ResponseFile> {
  static const RecordDefinition<ResponseFile>& get() {
    using R = ResponseFile;
    static const RecordDefinition<R> def{
        "WorkerResponse", {field("output", &R::output), field("error", &R::error)}, false};
    return def;
  }
};

namespace perception::speaker_diarization {
namespace fs = std::filesystem;

// An exception out of the work (memory that ran out on a long recording, a library that refused
// its input) fails the request like any other failure: the unwinding has given the memory back,
// so the reason is published and the worker exits as it does after every other failure.
std::expected<nlohmann::json, common::Error> guarded_operation(
    const std::function<std::expected<nlohmann::json, common::Error>()>& operation) {
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    return std::unexpected(common::Error::failed(std::string(kOutOfMemory)));
  } catch (const std::exception& e) {
    return std::unexpected(common::Error::failed(std::string(kWorkFailed) + e.what()));
  } catch (...) {
    return std::unexpected(common::Error::failed(std::string(kWorkFailed) + "unknown error"));
  }
}

const char* provider_text(WorkerProvider provider) { return provider == WorkerProvider::DirectMl ? "directml" : "cpu"; }

namespace {

std::expected<std::vector<float>, common::Error> embedding_of(const std::optional<Json>& value) {
  if (!value) return std::unexpected(common::Error::failed("missing field `primary_embedding`"));
  auto read = common::json::read_value<std::vector<float>>(*value);
  if (!read) return std::unexpected(common::Error::failed(read.error().message));
  return std::move(*read);
}

}  // namespace

std::expected<WorkerRequest, common::Error> read_request(std::string_view text) {
  auto file = common::json::read_text<RequestFile>(text);
  if (!file) return std::unexpected(common::Error::failed(file.error().message));
  WorkerRequest request;
  request.operation = file->operation;
  if (request.operation == WorkerOperation::MatchClips) {
    auto embedding = embedding_of(file->primary_embedding);
    if (!embedding) return std::unexpected(embedding.error());
    request.primary_embedding = std::move(*embedding);
  }
  request.audio_path = std::move(file->audio_path);
  request.asr_payload = common::json::dump_compact(file->asr_payload);
  request.output_dir = std::move(file->output_dir);
  request.enrollment_path = std::move(file->enrollment_path);
  request.provider = file->provider;
  request.directml_device_id = file->directml_device_id;
  request.proxy_mode = std::move(file->proxy_mode);
  return request;
}

std::string write_request(const WorkerRequest& request) {
  RequestFile file;
  file.operation = request.operation;
  // Each value is written as its exact double, so the file says precisely what the worker reads.
  if (request.primary_embedding) {
    Json values = Json::array();
    for (float value : *request.primary_embedding) values.push_back(static_cast<double>(value));
    file.primary_embedding = std::move(values);
  }
  file.audio_path = request.audio_path;
  // Our own compact text; what does not read is written as null, which the worker refuses.
  file.asr_payload = common::json::parse_or_discarded<Json>(request.asr_payload);
  file.output_dir = request.output_dir;
  file.enrollment_path = request.enrollment_path;
  file.provider = request.provider;
  file.directml_device_id = request.directml_device_id;
  file.proxy_mode = request.proxy_mode;
  return common::json::write_compact(file);
}

namespace {

std::expected<nlohmann::json, common::Error> run_operation(const std::string& request_path,
                                                           WorkerOperations& operations) {
  auto bytes = perception::read_file(request_path);
  if (!bytes)
    return std::unexpected(common::Error::failed("Cannot read speaker worker request: " + bytes.error().message()));
  auto request = read_request(*bytes);
  if (!request)
    return std::unexpected(common::Error::failed("Cannot parse speaker worker request: " + request.error().message()));
  std::string().swap(*bytes);
  if (request->operation == WorkerOperation::MatchClips) return operations.match_clips(*request);
  return operations.full_audio(*request);
}

std::expected<nlohmann::json, common::Error> run_request(const std::string& request_path,
                                                         WorkerOperations& operations) {
  return guarded_operation([&] { return run_operation(request_path, operations); });
}

std::expected<std::string, common::Error> encoded(std::expected<nlohmann::json, common::Error> result) {
  try {
    ResponseFile response;
    if (result) {
      auto ordered = common::json::to_ordered(*result);
      if (!ordered) return std::unexpected(common::Error::failed(ordered.error().message));
      response.output = std::move(*ordered);
    } else {
      response.error = result.error().message();
    }
    return common::json::write_compact(response);
  } catch (const std::exception& e) {
    return std::unexpected(common::Error::failed(std::string(e.what())));
  }
}

}  // namespace

int run_worker_entry(const std::string& request_path, const std::string& response_path, WorkerOperations& operations) {
  if (auto refused = perception::refused_worker_outputs({response_path}, {request_path})) {
    std::fprintf(stderr, "%s\n", refused->c_str());
    return 2;
  }
  auto bytes = encoded(run_request(request_path, operations));
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().message().c_str());
    return 3;
  }
  if (auto written = perception::publish_worker_file(response_path, *bytes); !written) {
    std::fprintf(stderr, "Cannot write speaker worker response: %s\n", written.error().message().c_str());
    return 3;
  }
  return 0;
}

std::optional<int> run_worker_from_args(const common::files::AppPaths& folders, const ModelChoices& overrides,
                                        const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "--kestrova-speaker-diarization-worker") return std::nullopt;
  if (args.size() < 3) return 2;
  ProcessServices process(folders, overrides);
  NativeOperations operations(process.services());
  IsolatedOperations isolated(operations);
  return run_worker_entry(args[1], args[2], isolated);
}

}  // namespace perception::speaker_diarization
