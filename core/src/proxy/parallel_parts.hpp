#pragma once
// How long work on one source is cut into parts that run at the same time (the proxy's
// segments, the analysis frames' segments): as many as the processors allow and the source's
// length holds.
#include <cstdint>

namespace kestrova {

inline constexpr int32_t kMaxParallelSegments = 5;
// A part shorter than this costs more in its own seek (decoding from the key frame before
// it), encoder and join than it saves.
inline constexpr double kMinParallelPartSec = 30.0;

// The parts of at least kMinParallelPartSec a source of `duration_sec` splits into, at most
// `segments` (the machine's figure); 1 or less: the single pipeline.
int32_t parallel_parts_for_length(double duration_sec, int32_t segments);

// The parts the processors allow: one per logical processor, at most kMaxParallelSegments. A
// single pipeline leaves processors idle while it scales and encodes (a part's decoder, scaler
// and encoder run one after another), so a machine of two processors already gains from two
// parts; each part's decoder then shares the processors with the others'.
int32_t parallel_cpu_share(uint32_t logical_cpus);

}  // namespace kestrova
