#pragma once
// What the program hands the ONNX Runtime loader (onnx_runtime.hpp): the folder to look in
// after the executable's, and the log its lines go to. Kept apart so that a services record
// can hold one without the runtime's declarations.
//
//   perception::OnnxServices onnx{runtime.app_paths.resource, runtime.log_sink()};  // start-up
//   auto loaded = perception::ensure_loaded(onnx);
#include <filesystem>

#include "common/log/log_sink.hpp"

namespace perception {

struct OnnxServices {
  // The program's resource folder (AppPaths::resource); empty (a test program's): only the
  // executable's folder is looked in.
  std::filesystem::path resource_dir;
  // Where "Loaded ONNX Runtime from …" and the line of a CPU-only runtime go: the runtime's
  // sink; the empty sink (a worker process, a test) writes to the installed session.
  common::log::LogSink log;
};

}  // namespace perception
