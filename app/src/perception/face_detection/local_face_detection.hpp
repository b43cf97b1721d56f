#pragma once
// The face-detection worker mode as the program's entry selects it: this declaration alone, so
// that the mode selection needs nothing else of the worker (face_worker.hpp).
#include <filesystem>
#include <string>

namespace perception::face_detection {

// One face-detection request (face_worker.hpp), ONNX Runtime looked for after the executable's
// folder in the program's `resource_dir`; the exit status (0 or 3).
int run_worker_entry(const std::string& request_path, const std::string& response_path,
                     const std::filesystem::path& resource_dir);

}  // namespace perception::face_detection
