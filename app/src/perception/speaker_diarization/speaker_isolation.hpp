#pragma once
// The speaker worker's operations run in a child process of the worker, so that a library that
// ends the process (sherpa-onnx exits with status 255 on a model it cannot use, and aborts on
// an exception it does not catch) ends only the child: the worker then publishes the failure
// as any other, with the child's last line of standard error, and exits 0. The child's standard
// error passes through to the worker's; its answer comes back through a pipe.
//
//   local_speaker_diarization::IsolatedOperations isolated(native);
//   int code = local_speaker_diarization::run_worker_entry(request, response, isolated);
//
// Thread rules: the child is made with fork(), so the operations must be called while the
// worker runs no thread of its own (the worker mode starts none before it calls them; the only
// other thread of the program, the memory scavenger WebKit's library starts when it is loaded,
// runs nothing the child calls).
#include <string>

#include "common/error.hpp"
#include "perception/speaker_diarization/speaker_worker.hpp"

namespace perception::speaker_diarization {

// The failure of an operation whose child ended without answering: the way it ended
// ("exit status: 255", "signal: 6 (SIGABRT)") and its last line of standard error follow.
inline constexpr const char* kEngineEnded = "The speaker engine ended without an answer (";

class IsolatedOperations : public WorkerOperations {
 public:
  // `inner` runs in the child; it must outlive this object.
  explicit IsolatedOperations(WorkerOperations& inner) : inner_(inner) {}
  std::expected<nlohmann::json, common::Error> full_audio(const WorkerRequest& request) override;
  std::expected<nlohmann::json, common::Error> match_clips(const WorkerRequest& request) override;

 private:
  WorkerOperations& inner_;
};

}  // namespace perception::speaker_diarization
