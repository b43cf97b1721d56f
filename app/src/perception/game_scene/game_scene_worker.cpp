/*
 * Carries out one classification request inside the worker process and reports the outcome through
 * a response file and an exit code. The entry function has the request read and parsed, then the
 * model is loaded into a session on the requested backend, the frames are classified with batch
 * checkpoints, and the records are grouped into sessions. Errors travel back up as values, and a
 * failed run is still answered with a response that holds the error text. Exit code 0 therefore
 * means that a response was published, not that classification succeeded.
 */
#include "perception/game_scene/game_scene_worker.hpp"

#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "perception/file_io.hpp"
#include "perception/game_scene/game_scene_classification.hpp"
#include "perception/game_scene/game_scene_grouping.hpp"
#include "perception/game_scene/local_game_scene.hpp"

namespace perception::game_scene {
namespace fs = std::filesystem;

namespace {

std::expected<perception::Session, common::Error> open_session(const perception::OnnxServices& onnx,
                                                               const std::string& model, WorkerBackend backend) {
  auto session = backend == WorkerBackend::Cpu
                     ? perception::create_cpu_session(onnx, model, kSceneSessionTexts)
                     : perception::create_accelerated_session(onnx, model, kSceneSessionTexts);
  // Whatever kind the session error had, it leaves here as failed with its message unchanged.
  if (!session) return std::unexpected(common::Error::failed(session.error().message()));
  return std::move(*session);
}

std::expected<GameSceneOutput, common::Error> run_request(const std::string& request_path,
                                                          const perception::OnnxServices& onnx) {
  auto bytes = perception::read_file(request_path);
  if (!bytes)
    return std::unexpected(common::Error::failed("Cannot read game-scene worker request: " + bytes.error().message()));
  auto request = read_request(*bytes);
  if (!request)
    return std::unexpected(
        common::Error::failed("Cannot parse game-scene worker request: " + request.error().message()));
  return execute_worker(std::move(*request), onnx);
}

}  // namespace

std::expected<GameSceneOutput, common::Error> execute_worker(WorkerRequest request,
                                                             const perception::OnnxServices& onnx) {
  if (!request.model.model_path) return std::unexpected(common::Error::failed(std::string(kNoEmbeddedModel)));
  auto model = perception::read_file(*request.model.model_path);
  if (!model)
    return std::unexpected(common::Error::failed("Cannot read game scene model " + *request.model.model_path + ": " +
                                                 model.error().message()));
  auto session = open_session(onnx, *model, request.backend);
  if (!session) return std::unexpected(session.error());
  model->clear();
  auto records =
      run_classification(session_runner(session->get()), request.sampled_frames, request.checkpoint_dir, request.model);
  // The session is released before the result is checked, so it is gone on success and failure
  // alike and is not held during grouping. The runner made from it must not be used after this
  // point.
  session->reset();
  if (!records) return std::unexpected(records.error());
  Grouping grouped = group_sessions(std::move(*records), request.duration);
  GameSceneOutput output;
  output.classifications = std::move(grouped.classifications);
  output.sessions = std::move(grouped.sessions);
  output.backend = output_label(request.backend);
  output.model_version = request.model.version;
  output.model_sha256 = request.model.sha256;
  return output;
}

int run_worker_entry(const std::string& request_path, const std::string& response_path, const fs::path& resource_dir) {
  // Checked before the request is even read: a refused response path gets nothing written to it,
  // only a line on standard error and exit code 2.
  if (auto refused = perception::refused_worker_outputs({response_path}, {request_path})) {
    std::fprintf(stderr, "%s\n", refused->c_str());
    return 2;
  }
  // A worker process has no runtime: its lines go to the installed session, as the empty sink
  // writes.
  auto result = run_request(request_path, {resource_dir, {}});
  WorkerResponse response;
  if (result) {
    response.output = std::move(*result);
  } else {
    // Only the message crosses the process border; the kind of the error is lost here.
    response.error = result.error().message();
  }
  std::string bytes;
  // The JSON library throws on a string that is not valid UTF-8. Caught here, that becomes exit
  // code 3 without a response file.
  try {
    bytes = write_response(response);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 3;
  }
  if (auto written = perception::publish_worker_file(response_path, bytes); !written) {
    std::fprintf(stderr, "Cannot write game-scene worker response: %s\n", written.error().message().c_str());
    return 3;
  }
  return 0;
}

}  // namespace perception::game_scene
