#pragma once
// The game identity worker mode as the program's entry selects it: this declaration alone, so
// that the mode selection needs nothing else of the worker (game_identity_worker.hpp).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace perception::game_identity {

// None unless the first argument is "--kestrova-game-identity-worker"; then 2 when the
// request, response or progress path is missing, else the worker's exit status
// (game_identity_worker.hpp), ONNX Runtime looked for in `resource_dir` after the executable's
// folder.
std::optional<int> run_worker_from_args(const std::vector<std::string>& args,
                                        const std::filesystem::path& resource_dir);

}  // namespace perception::game_identity
