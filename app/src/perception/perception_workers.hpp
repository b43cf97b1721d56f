#pragma once
// The worker modes of the program for the perception models: a copy of `app` started with a
// worker flag, a request file and a response file handles one request and exits.
//
// The gameplay-scene worker is in game_scene_worker.hpp, the game identity worker in
// game_identity_worker.hpp, the face-detection worker in face_worker.hpp, the
// speaker-diarization worker in speaker_worker.hpp.
#include <optional>
#include <string>
#include <vector>

namespace local_game_identity {
// None unless the first argument is "--kestrova-game-identity-worker"; then 2 when the
// request, response or progress path is missing, else the worker's exit status
// (game_identity_worker.hpp).
std::optional<int> run_worker_from_args(const std::vector<std::string>& args);
}  // namespace local_game_identity

namespace local_game_scene {
// One gameplay-scene request (game_scene_worker.hpp); the exit status (0 or 3).
int run_worker_entry(const std::string& request_path, const std::string& response_path);
}  // namespace local_game_scene

namespace local_face_detection {
// One face-detection request (face_worker.hpp); the exit status (0 or 3).
int run_worker_entry(const std::string& request_path, const std::string& response_path);
}  // namespace local_face_detection

namespace local_speaker_diarization {
// None unless the first argument is "--kestrova-speaker-diarization-worker"; then 2 when the
// request or response path is missing, else the worker's exit status.
std::optional<int> run_worker_from_args(const std::vector<std::string>& args);
}  // namespace local_speaker_diarization
