#pragma once
// Parallel adaptive transcoding: equal frame ranges encoded on up to five worker threads,
// joined with the source audio; the worker count follows the machine's processors and
// memory and the source's length.
#include <cstdint>
#include <string>

#include "kestrova_core.h"
#include "proxy/parallel_parts.hpp"
#include "rendering/segment_encoder.hpp"
#include "system_resources.hpp"

namespace kestrova {

struct AdaptiveParallelDecision {
  int32_t segments = 1;
  int32_t cpu_limit = 1;
  int32_t memory_limit = 1;
  uint32_t logical_cpus = 0;
  uint64_t total_memory = 0;
  uint64_t available_memory = 0;
  uint64_t reserve = 0;
  uint64_t worker_budget = 0;
  bool memory_known = false;
  bool hardware_requested = false;
  bool hardware_active = false;
  bool gpu_budget_known = false;
  uint64_t gpu_budget = 0;
  uint64_t gpu_usage = 0;
  bool gpu_guard = false;
};

// Decoding threads of each part: the logical processors divided among the parts, rounded up
// and at least 1, so that a few parts still keep the whole machine decoding (the parts'
// own threads scale and encode little at a proxy's rate).
int32_t parallel_part_decoder_threads(uint32_t logical_cpus, int32_t parts);

AdaptiveParallelDecision choose_parallelism(int32_t width, int32_t height, bool hardware_requested,
                                            const HardwareDecoder& decoder);
// The same decision for given machine figures.
AdaptiveParallelDecision choose_parallelism(const SystemResources& machine, int32_t width, int32_t height,
                                            bool hardware_requested, bool hardware_active);
void log_parallel_decision(double duration_sec, const AdaptiveParallelDecision& decision);

// The scratch folder of the parts in the state folder, emptied after each run; empty without
// a state folder.
std::string parallel_scratch_dir(const char* state_dir);

// The output frame range [first, end) of part k of W over F frames.
std::pair<int64_t, int64_t> parallel_part_range(int64_t total_frames, int32_t workers, int32_t part);

int32_t transcode_parallel_adaptive(const char* input_path, const char* output_path, double fps, int32_t short_side,
                                    const char* state_dir, double duration_sec, int32_t workers, bool hardware,
                                    const int32_t* cancel, kt_progress_fn progress, void* context);

// The encoder of one part (the tests replace it through the test seams, test_seams.hpp).
using PartEncoder = int32_t (*)(const SegmentJob&, SegmentResult*);

}  // namespace kestrova
