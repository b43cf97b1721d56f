/*
 * Runs face detection in a child process and holds both ends of the exchange. The parent side
 * writes a JSON request, starts the child, copies its stderr to a log file while polling for its
 * exit, then reads and checks the response. The child side reads the request, opens the model,
 * handles the frames in order and publishes one response file. A failed detection travels as text
 * inside the response with exit code 0, and the other codes are for failures that the response
 * cannot carry. Two detector classes put this behind the FaceDetector interface, one with a fixed
 * model path and one that looks the path up at each call.
 */
#include "perception/face_detection/face_worker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/files/quiet_files.hpp"
#include "common/json/json_reader.hpp"
#include "common/json/json_record.hpp"
#include "common/crypto/sha256.hpp"
#include "common/text/text.hpp"
#include "common/crypto/uuid.hpp"
#include "perception/file_io.hpp"
#include "perception/face_detection/local_face_detection.hpp"

namespace fs = std::filesystem;
using common::json::Json;

namespace perception::face_detection {

namespace {

// The pause between two looks at the child. It bounds how long an exit goes unnoticed and how long
// stderr output waits in the pipe.
constexpr std::chrono::milliseconds kWaitPoll{50};

// These words go into the request and must stay the same as the two that read_request accepts.
std::string_view backend_value(SessionKind kind) { return kind == SessionKind::kCpu ? "cpu" : "accelerated"; }
// This text goes into the output's "backend" field. The parent takes it over as a plain string and
// does not compare it with the request.
std::string_view backend_label(SessionKind kind) { return kind == SessionKind::kCpu ? "CPU" : "CoreML GPU/ANE"; }

// JSON has no NaN or infinity, so such a value becomes null. read_unit then refuses null as not a
// number, and the whole response fails instead of passing on a made-up value.
Json number(float value) { return std::isfinite(value) ? Json(static_cast<double>(value)) : Json(nullptr); }

Json output_json(const FaceDetectionOutput& output) {
  Json frames = Json::array();
  for (const auto& frame : output.frames) {
    Json faces = Json::array();
    for (const auto& face : frame.faces) {
      Json box;
      box["x"] = number(face.bbox.x);
      box["y"] = number(face.bbox.y);
      box["width"] = number(face.bbox.width);
      box["height"] = number(face.bbox.height);
      Json f;
      f["bbox"] = std::move(box);
      f["confidence"] = number(face.confidence);
      faces.push_back(std::move(f));
    }
    Json f;
    f["source_time_ms"] = frame.source_time_ms;
    f["faces"] = std::move(faces);
    frames.push_back(std::move(f));
  }
  Json out;
  out["frames"] = std::move(frames);
  out["backend"] = output.backend;
  return out;
}

// A box's own rounding may take its far edge a little past the frame's.
constexpr float kEdgeSlack = 1e-5f;

// Throws, so the readers below can sit inside initializer lists. read_response catches it and
// turns it into an error value.
[[noreturn]] void invalid(const char* key, const nlohmann::json& value, const char* expected) {
  throw std::runtime_error(std::string("invalid value for `") + key + "`: " + value.dump() + ", expected " + expected);
}

// A value the detector writes as a fraction of the frame or a score: a number from 0 to 1.
float read_unit(const nlohmann::json& object, const char* key) {
  const auto& v = object.at(key);
  if (!v.is_number()) throw std::runtime_error(std::string("invalid type for `") + key + "`, expected f32");
  const double value = v.get<double>();
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // The check is done on the double: 1.00000001 is refused here, although it would round to 1 as a
  // float.
  if (!(value >= 0.0 && value <= 1.0)) invalid(key, v, "a number from 0 to 1");
  return static_cast<float>(value);
}

NormalizedBox read_box(const nlohmann::json& box) {
  // A braced list is evaluated from left to right, so with several bad values the first in the
  // order x, y, width, height is the one reported.
  NormalizedBox out{read_unit(box, "x"), read_unit(box, "y"), read_unit(box, "width"), read_unit(box, "height")};
  // Each value can be within 0 to 1 and the box still leave the frame: x 0.9 with width 0.2 ends
  // at 1.1 and is refused, while an end at 1.000005 falls within the slack.
  if (out.x + out.width > 1.0f + kEdgeSlack) invalid("width", box.at("width"), "a box inside the frame");
  if (out.y + out.height > 1.0f + kEdgeSlack) invalid("height", box.at("height"), "a box inside the frame");
  return out;
}

// Missing keys and wrong types surface as exceptions from at() and get(), so call this only where
// they are caught, as read_response does.
FaceDetectionOutput output_of(const nlohmann::json& value) {
  FaceDetectionOutput out;
  out.backend = value.at("backend").get<std::string>();
  for (const auto& frame : value.at("frames")) {
    FrameFaceDetections f;
    const auto& time = frame.at("source_time_ms");
    // The parser marks only non-negative integers as unsigned, so -1 and 1.5 are refused here
    // instead of being converted by get.
    if (!time.is_number_unsigned()) invalid("source_time_ms", time, "milliseconds as an unsigned integer");
    f.source_time_ms = time.get<uint64_t>();
    const auto& faces = frame.at("faces");
    // Checked before the boxes are read, so an oversized list is refused without building them.
    if (faces.is_array() && faces.size() > kMaxFaces)
      throw std::runtime_error("a frame holds " + std::to_string(faces.size()) + " faces, at most " +
                               std::to_string(kMaxFaces));
    for (const auto& face : faces) f.faces.push_back({read_box(face.at("bbox")), read_unit(face, "confidence")});
    out.frames.push_back(std::move(f));
  }
  return out;
}

// The child's actual work. Failures come back as values, which run_worker_entry writes into the
// response, so their text reaches the parent.
std::expected<FaceDetectionOutput, common::Error> worker_body(const std::string& request_path,
                                                              const perception::OnnxServices& onnx) {
  auto text = perception::read_file(request_path);
  if (!text)
    return std::unexpected(common::Error::failed("Cannot read YuNet worker request: " + text.error().message()));
  auto request = read_request(*text);
  if (!request)
    return std::unexpected(common::Error::failed("Cannot parse YuNet worker request: " + request.error().message()));
  auto model = perception::read_file(request->model);
  if (!model)
    return std::unexpected(
        common::Error::failed("Cannot read the face model " + request->model + ": " + model.error().message()));
  // The session is opened once and used for the whole list of frames. It runs on exactly the
  // backend that was asked for, since the fallback to the CPU belongs to the parent.
  auto session = create_session(onnx, *model, request->backend);
  if (!session) return std::unexpected(session.error());
  FaceDetectionOutput output;
  output.backend = std::string(backend_label(request->backend));
  for (const TimedImage& frame : request->frames) {
    auto faces = detect_frame(session->get(), frame.path.string());
    if (!faces) return std::unexpected(faces.error());
    // One entry per requested frame, in request order, also when no face was found. The parent
    // compares the two counts.
    output.frames.push_back({source_time_ms(frame.time_sec), std::move(*faces)});
  }
  return output;
}

using common::files::remove_quietly;

// Holds the launcher by reference and does not own it, while ChosenModelDetector below shares
// ownership of its own.
class WorkerDetector final : public FaceDetector {
 public:
  WorkerDetector(const perception::game_scene::WorkerLauncher& launcher, fs::path model)
      : launcher_(launcher), model_(std::move(model)) {}
  std::expected<FaceDetectionOutput, common::Error> detect(const std::vector<TimedImage>& frames,
                                                           const fs::path& work_dir) const override {
    return perception::face_detection::detect(launcher_, model_, frames, work_dir);
  }
  // The digest is asked for at each call instead of being stored. If the file cannot be hashed,
  // the result is an empty string.
  std::string model_sha256() const override { return common::crypto::file_sha256_hex(model_).value_or(std::string()); }

 private:
  const perception::game_scene::WorkerLauncher& launcher_;
  fs::path model_;
};

class ChosenModelDetector final : public FaceDetector {
 public:
  ChosenModelDetector(std::shared_ptr<const perception::game_scene::WorkerLauncher> launcher, ModelLookup model)
      : launcher_(std::move(launcher)), model_(std::move(model)) {}
  std::expected<FaceDetectionOutput, common::Error> detect(const std::vector<TimedImage>& frames,
                                                           const fs::path& work_dir) const override {
    auto model = model_();
    // The lookup has three outcomes: an error is passed on as it is, an empty optional means no
    // model is chosen, and a path starts a worker run.
    if (!model) return std::unexpected(model.error());
    if (!*model) return unavailable_detector()->detect(frames, work_dir);
    return perception::face_detection::detect(*launcher_, **model, frames, work_dir);
  }
  std::string model_sha256() const override {
    auto model = model_();
    // Unlike in detect, a failed lookup is treated here like no model, because a plain string has
    // no room for the error.
    if (!model || !*model) return unavailable_detector()->model_sha256();
    return common::crypto::file_sha256_hex(**model).value_or(std::string());
  }
  bool model_chosen() const override {
    // A failed lookup counts as chosen: the lookup reports an error for a model that was picked
    // but cannot be used, and an empty optional only when none was picked.
    auto model = model_();
    return !model || model->has_value();
  }

 private:
  std::shared_ptr<const perception::game_scene::WorkerLauncher> launcher_;
  ModelLookup model_;
};

}  // namespace

std::expected<std::string, common::Error> write_request(const WorkerRequest& request) {
  Json frames = Json::array();
  for (const TimedImage& f : request.frames) {
    // JSON text has to be UTF-8, but a file path can hold other bytes. Checking before the dump
    // gives the caller an ordinary error value.
    if (!common::json::valid_utf8(f.path.string()))
      return std::unexpected(common::Error::failed("path contains invalid UTF-8"));
    // The position carries the meaning: read_request takes element 0 as the time in seconds and
    // element 1 as the path, for example [0.0, "first-frame.jpg"].
    frames.push_back(Json::array({f.time_sec, f.path.string()}));
  }
  if (!common::json::valid_utf8(request.model))
    return std::unexpected(common::Error::failed("path contains invalid UTF-8"));
  Json out;
  out["frames"] = std::move(frames);
  out["backend"] = std::string(backend_value(request.backend));
  out["model"] = request.model;
  return common::json::dump_compact(out);
}

// Checks the shape before taking values out, so a bad request gives an error and not an exception.
// A field of the wrong type is reported as missing, and unknown keys are ignored.
std::expected<WorkerRequest, common::Error> read_request(std::string_view text) {
  nlohmann::json value = common::json::parse_or_discarded<nlohmann::json>(text);
  if (value.is_discarded() || !value.is_object())
    return std::unexpected(common::Error::invalid_input("expected struct WorkerRequest"));
  auto frames = value.find("frames");
  auto backend = value.find("backend");
  auto model = value.find("model");
  if (frames == value.end() || !frames->is_array())
    return std::unexpected(common::Error::invalid_input("missing field `frames`"));
  if (backend == value.end() || !backend->is_string())
    return std::unexpected(common::Error::invalid_input("missing field `backend`"));
  if (model == value.end() || !model->is_string())
    return std::unexpected(common::Error::invalid_input("missing field `model`"));
  WorkerRequest request;
  const std::string b = backend->get<std::string>();
  // Without this check, the choice below would take an unknown word such as "gpu" for the
  // accelerated backend.
  if (b != "accelerated" && b != "cpu")
    return std::unexpected(
        common::Error::invalid_input("unknown variant `" + b + "`, expected `accelerated` or `cpu`"));
  request.backend = b == "cpu" ? SessionKind::kCpu : SessionKind::kAccelerated;
  request.model = model->get<std::string>();
  for (const auto& frame : *frames) {
    if (!frame.is_array() || frame.size() != 2 || !frame[0].is_number() || !frame[1].is_string())
      return std::unexpected(common::Error::invalid_input("invalid type: expected a frame [time, path]"));
    request.frames.push_back({frame[0].get<double>(), frame[1].get<std::string>()});
  }
  return request;
}

// Both keys are written in either case and one of them is null, which read_response relies on: it
// refuses an object that lacks either key.
std::string write_response(const std::expected<FaceDetectionOutput, common::Error>& result) {
  Json out;
  out["output"] = result ? output_json(*result) : Json(nullptr);
  out["error"] = result ? Json(nullptr) : Json(result.error().message());
  return common::json::dump_compact(out);
}

std::expected<FaceDetectionOutput, common::Error> read_response(std::string_view text) {
  nlohmann::json value = common::json::parse_or_discarded<nlohmann::json>(text);
  if (value.is_discarded() || !value.is_object() || !value.contains("output") || !value.contains("error"))
    return std::unexpected(common::Error::failed("Cannot parse YuNet worker response: expected struct WorkerResponse"));
  // The error is looked at first, so the worker's own text wins over whatever the output holds.
  // Only a null error lets the output be read.
  if (value["error"].is_string()) return std::unexpected(common::Error::failed(value["error"].get<std::string>()));
  if (!value["error"].is_null())
    return std::unexpected(common::Error::failed("Cannot parse YuNet worker response: invalid type for `error`"));
  if (value["output"].is_null())
    return std::unexpected(common::Error::failed("YuNet worker returned an invalid response"));
  // output_of reports bad content by throwing. The exception stops here and becomes an error that
  // names the field.
  try {
    return output_of(value["output"]);
  } catch (const std::exception& e) {
    return std::unexpected(common::Error::failed(
        "Cannot parse YuNet worker response: expected struct FaceDetectionOutput: " + std::string(e.what())));
  }
}

int run_worker_entry(const std::string& request_path, const std::string& response_path, const fs::path& resource_dir) {
  // The response path is the output and the request path the input of this check. A refusal comes
  // before the request is read or the response written, so stderr and exit code 2 are the only way
  // to report it.
  if (auto refused = perception::refused_worker_outputs({response_path}, {request_path})) {
    std::fprintf(stderr, "%s\n", refused->c_str());
    return 2;
  }
  // A worker process has no runtime: its lines go to the installed session, as the empty sink
  // writes.
  const std::string bytes = write_response(worker_body(request_path, {resource_dir, {}}));
  // When the response itself cannot be written, the message goes to stderr, which the parent
  // collects in its log, and code 3 tells it not to look for a response.
  if (auto written = perception::publish_worker_file(response_path, bytes); !written) {
    std::fprintf(stderr, "Cannot write YuNet worker response: %s\n", written.error().message().c_str());
    return 3;
  }
  // Zero also after a failed detection, because the parent reads the response, with the error in
  // it, only when the exit status is a success.
  return 0;
}

std::expected<FaceDetectionOutput, common::Error> run_worker_process(
    const perception::game_scene::WorkerLauncher& launcher, const WorkerRequest& request, const fs::path& work_dir) {
  // One UUID names the three files of a run, so runs that share a work folder, such as the
  // accelerated one and its CPU retry, do not touch each other's files.
  const std::string id = common::crypto::uuid_v4();
  const fs::path request_path = work_dir / (".yunet-" + id + "-request.json");
  const fs::path response_path = work_dir / (".yunet-" + id + "-response.json");
  const fs::path log_path = work_dir / (".yunet-" + id + ".stderr.log");
  // Serialized before the first file is made, so a failure here leaves nothing to remove.
  auto bytes = write_request(request);
  if (!bytes)
    return std::unexpected(common::Error::failed("Cannot serialize YuNet worker request: " + bytes.error().message()));
  if (auto written = perception::write_file(request_path, *bytes); !written)
    return std::unexpected(common::Error::failed("Cannot write YuNet worker request: " + written.error().message()));
  // The parent alone writes this log, from the child's pipe. O_CLOEXEC keeps the descriptor from
  // passing to a program started from here.
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (log_fd < 0) {
    remove_quietly(request_path);
    return std::unexpected(
        common::Error::failed(std::string("Cannot create YuNet worker log: ") + std::strerror(errno)));
  }
  runtime::Fd log_owner(log_fd);
  // Used on the paths after this point once the files are no longer needed. The ".tmp" name covers
  // a child that ended before its response was renamed into place.
  auto cleanup = [&] {
    remove_quietly(request_path);
    remove_quietly(response_path);
    remove_quietly(response_path.string() + ".tmp");
    remove_quietly(log_path);
  };
  auto exe = launcher.executable();
  if (!exe) {
    cleanup();
    return std::unexpected(common::Error::failed("Cannot locate YuNet worker executable: " + exe.error().message()));
  }
  runtime::Command command;
  command.program = exe->string();
  // The order is fixed: the flag, then the request, then the response, as the worker mode expects
  // them.
  command.args = {std::string(kWorkerFlag), request_path.string(), response_path.string()};
  command.in = runtime::Stdio::Null;
  command.out = runtime::Stdio::Null;
  command.err = runtime::Stdio::Pipe;
  auto child = launcher.workers.spawn(command);
  if (!child) {
    cleanup();
    return std::unexpected(common::Error::failed("Cannot start YuNet worker: " + child.error().message()));
  }
  runtime::Fd err;
  if (auto pipe = child->take_stderr()) {
    // The pipe is made non-blocking so that a drain with nothing to read returns. Otherwise the
    // loop could hang in the read while the child is silent and not get to ask for its status.
    err = std::move(*pipe);
    ::fcntl(err.get(), F_SETFL, ::fcntl(err.get(), F_GETFL) | O_NONBLOCK);
  }
  std::optional<runtime::ExitStatus> status;
  while (!status) {
    // Emptying the pipe in each round matters: a child that fills it would block in its write to
    // stderr and never exit.
    perception::drain(err.get(), log_fd);
    auto polled = child->try_wait();
    if (!polled) {
      child->kill_and_wait();
      remove_quietly(request_path);
      return std::unexpected(common::Error::failed("Cannot wait for YuNet worker: " + polled.error().message()));
    }
    // Stays empty while the child runs. Once it is set, the loop ends without another pause.
    status = *polled;
    if (!status) std::this_thread::sleep_for(kWaitPoll);
  }
  // The child may have written its last lines after the loop's final drain and before its exit.
  // They are still in the pipe and are often the ones that explain a failure.
  perception::drain(err.get(), log_fd);
  remove_quietly(request_path);
  if (!status->success()) {
    // The log has to be read before cleanup deletes it, since its trimmed text becomes part of the
    // error.
    auto log = perception::read_file(log_path);
    const std::string diagnostics = log ? std::string(common::text::trim(*log)) : "no worker diagnostics were captured";
    cleanup();
    return std::unexpected(common::Error::failed(
        "YuNet worker exited with " + perception::game_scene::describe_status(*status) + ": " + diagnostics));
  }
  // Read into memory first, because cleanup removes the response file. A failed read is reported
  // only afterwards, so the files are gone in that case too.
  auto response = perception::read_file(response_path);
  cleanup();
  if (!response)
    return std::unexpected(common::Error::failed("YuNet worker returned no response: " + response.error().message()));
  auto output = read_response(*response);
  // Results belong to frames by their position, so a response with 2 entries for 3 frames is
  // refused even though it parsed well.
  if (output && output->frames.size() != request.frames.size())
    return std::unexpected(
        common::Error::failed("Cannot parse YuNet worker response: expected struct FaceDetectionOutput: " +
                              std::to_string(output->frames.size()) + " frames for the " +
                              std::to_string(request.frames.size()) + " of the request"));
  return output;
}

std::expected<FaceDetectionOutput, common::Error> detect(const perception::game_scene::WorkerLauncher& launcher,
                                                         const fs::path& model, const std::vector<TimedImage>& frames,
                                                         const fs::path& work_dir) {
  // Refused before the folder is created or a worker started, since there would be nothing to
  // detect.
  if (frames.empty()) return std::unexpected(common::Error::failed("No frames are available for YuNet face detection"));
  std::error_code ec;
  fs::create_directories(work_dir, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  WorkerRequest request{frames, SessionKind::kCpu, model.string()};
  // Without acceleration there is a single CPU run, and its error goes straight to the caller.
  if (!launcher.accelerated()) return run_worker_process(launcher, request, work_dir);
  request.backend = SessionKind::kAccelerated;
  auto accelerated = run_worker_process(launcher, request, work_dir);
  if (accelerated) return accelerated;
  // The accelerated error survives only in this line: the caller gets the result of the CPU run,
  // be it output or error. The retry follows failures of every kind, also those a CPU run will
  // repeat, such as an unreadable model file.
  launcher.onnx.log.write_line("warn", "face-detection",
                               "YuNet accelerated worker failed; retrying on CPU: " + accelerated.error().message());
  request.backend = SessionKind::kCpu;
  return run_worker_process(launcher, request, work_dir);
}

std::shared_ptr<const FaceDetector> worker_detector(const perception::game_scene::WorkerLauncher& launcher,
                                                    std::optional<fs::path> model) {
  // The choice is made once, here. A detector built without a model stays unavailable, unlike the
  // one from chosen_model_detector.
  if (!model) return unavailable_detector();
  return std::make_shared<const WorkerDetector>(launcher, std::move(*model));
}

// Does not call the lookup, so building the detector succeeds even when no model is chosen yet or
// the chosen one cannot be used.
std::shared_ptr<const FaceDetector> chosen_model_detector(
    std::shared_ptr<const perception::game_scene::WorkerLauncher> launcher, ModelLookup model) {
  return std::make_shared<const ChosenModelDetector>(std::move(launcher), std::move(model));
}

}  // namespace perception::face_detection
