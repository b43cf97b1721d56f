#pragma once
// Joins silent H.264 part files into one MP4 and interleaves the first audio stream of
// another file into it, without re-encoding, within a time limit derived from the duration.
#include <cstdint>
#include <string>
#include <vector>

#include "kestrova_core.h"
#include "rendering/segment_encoder.hpp"

namespace kestrova {

// 0, KT_ERR_INVALID_WINDOWS (no parts), KT_ERR_PART_JOIN_FAILED (mux failure or no audio
// packets), KT_ERR_PART_JOIN_TIMEOUT or KT_ERR_CANCELLED.
// With faststart the index is moved before the media data once the file is complete
// (a second pass over the written file), as exported files must play while they load.
int32_t mux_parallel_output(const std::string& audio_source, const std::string& output_path,
                            const std::vector<std::string>& parts, const std::vector<SegmentResult>& results,
                            AVRational frame_rate, const int32_t* cancel, kt_progress_fn progress, void* context,
                            double duration_sec, bool* has_audio, bool faststart = false);

// round(clamp(duration > 0 ? duration / 4 : 180, 180, 1800)) seconds.
int mux_timeout_seconds(double duration_sec);

}  // namespace kestrova
