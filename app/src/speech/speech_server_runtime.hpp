#pragma once
// The part of a run's local AI runtime handle that the local speech provider needs: start,
// restart on a fallback backend, and stop the one shared speech server. The application's
// runtime handle (pipeline/graph/runtime_services.hpp) is one; tests implement it with
// stand-ins that point at a loopback server.
#include <expected>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace speech {

class SpeechServerRuntime {
 public:
  virtual ~SpeechServerRuntime() = default;
  // Starts or reuses the speech server for the model; its base address (".../v1"). A start that
  // was paused, cancelled or stopped by the exit fails with that kind.
  virtual std::expected<std::string, common::Error> ensure_whisper(const std::string& model) = 0;
  // True while another backend remains to be tried after an inference failure.
  virtual bool whisper_can_fallback() = 0;
  // Restarts the server on the next backend; its new base address.
  virtual std::expected<std::string, common::Error> restart_whisper_with_fallback(const std::string& model) = 0;
  virtual void stop_whisper() = 0;
  // Why the speech server cannot run for the model (no model file, no server program),
  // found without starting anything; none when it may run.
  virtual std::optional<std::string> whisper_unavailable(const std::string& model) {
    (void)model;
    return std::nullopt;
  }
};

}  // namespace speech
