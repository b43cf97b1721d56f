#pragma once
// Face detection never runs in the program's own process: `detect` starts a copy of the
// program in the worker mode
//   app --kestrova-face-detection-worker <request> <response>
// first on the accelerated backend and, after any failure, once more on the CPU. The files of
// one run sit in the caller's work folder under a new UUID: ".yunet-{uuid}-request.json",
// ".yunet-{uuid}-response.json" (published by the worker in one rename) and
// ".yunet-{uuid}.stderr.log"; all are removed by the end of the run.
//
// No face model ships with this program. The user's model file (of the detector's exact
// tensor names and shapes) is named in the request under "model"; without one, the detector
// reports "YuNet face detection model is not available" and no worker starts.
//
//   auto detector = local_face_detection::worker_detector(launcher, model_path);
//   auto output = detector->detect(frames, work_dir);
//
// The program's detector follows the model the user chose in the settings
// (`chosen_model_detector`), looked up again at every call.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "perception/face_detection/face_detection.hpp"
#include "perception/face_detection/face_model.hpp"
#include "perception/game_scene/game_scene_run.hpp"

namespace perception::face_detection {

inline constexpr std::string_view kWorkerFlag = "--kestrova-face-detection-worker";

struct WorkerRequest {
  std::vector<TimedImage> frames;
  SessionKind backend = SessionKind::kAccelerated;
  std::string model;  // path of the model file
};

// JSON in the order frames ([[time, path], ...]), backend, model; the writer's message for a
// path that is not valid UTF-8.
std::expected<std::string, common::Error> write_request(const WorkerRequest& request);
std::expected<WorkerRequest, common::Error> read_request(std::string_view text);

// {"output": {...} or null, "error": text or null}, the output's keys in declaration order.
std::string write_response(const std::expected<FaceDetectionOutput, common::Error>& result);
// The response as the parent reads it: the output, or the worker's text.
std::expected<FaceDetectionOutput, common::Error> read_response(std::string_view text);

// One worker run with the request's backend.
std::expected<FaceDetectionOutput, common::Error> run_worker_process(
    const perception::game_scene::WorkerLauncher& launcher, const WorkerRequest& request,
    const std::filesystem::path& work_dir);

// The accelerated run, then the CPU run after any failure (logged in "face-detection").
std::expected<FaceDetectionOutput, common::Error> detect(const perception::game_scene::WorkerLauncher& launcher,
                                                         const std::filesystem::path& model,
                                                         const std::vector<TimedImage>& frames,
                                                         const std::filesystem::path& work_dir);

// A detector over the worker for the model file at `model`; the unavailable detector when
// there is none. `launcher` must outlive the detector.
std::shared_ptr<const FaceDetector> worker_detector(const perception::game_scene::WorkerLauncher& launcher,
                                                    std::optional<std::filesystem::path> model);

// Where the face model is at the moment of a call: none when no model is chosen, else its
// file, or the text that says why the chosen one cannot be used. Called from any thread.
using ModelLookup = std::function<std::expected<std::optional<std::filesystem::path>, common::Error>()>;

// A detector over the worker for the model that `model` names at each call, so that a model
// chosen (or forgotten) while the program runs is used from the next call on. Without a model
// it answers as the unavailable detector; with a chosen one that cannot be used, with the
// lookup's text. Its digest is the model file's, or that of no bytes without one.
std::shared_ptr<const FaceDetector> chosen_model_detector(
    std::shared_ptr<const perception::game_scene::WorkerLauncher> launcher, ModelLookup model);

}  // namespace perception::face_detection
