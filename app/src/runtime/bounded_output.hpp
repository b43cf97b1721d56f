#pragma once
// A worker run to completion with an end: like Supervisor::output, but the worker (its whole
// tree) is stopped when it has not ended within a time, and of what it prints only the first
// bytes up to a limit are kept (the rest is read and dropped, so that it never blocks on a full
// pipe). For outside programs whose answer the program only reads: a version, a probe.
//
//   auto out = worker_process::output_within(rt.workers, {.program = tool, .args = {"--version"}},
//                                            {.within = std::chrono::seconds(15)});
//   if (out && out->timed_out) ... "did not answer within 15 s" ...
#include <chrono>
#include <cstddef>
#include <expected>

#include "common/error.hpp"
#include "runtime/worker_process.hpp"

namespace runtime {

struct OutputLimits {
  std::chrono::milliseconds within{15000};
  size_t max_bytes = 1 << 20;  // of each stream
};

struct BoundedOutput {
  Output output;           // the status is meaningful only when the worker ended by itself
  bool timed_out = false;  // stopped at `within`
  bool cut = false;        // a stream passed `max_bytes`
};

// Refused as Supervisor::spawn refuses; a pause of the worker's task (or of all work) stops it
// like a time-out, which the caller tells apart by asking the pause gate.
std::expected<BoundedOutput, common::Error> output_within(Supervisor& workers, Command command,
                                                          const OutputLimits& limits);

}  // namespace runtime
