#pragma once
// Still images of a video: one thumbnail near a time, and the analysis frames sampled
// at a fixed interval into a folder (failures under "extract_thumbnail" and "extract_analysis_frames").
#include <cstdint>

#include "kestrova_core.h"

namespace kestrova {

int32_t extract_thumbnail(const char* source_path, const char* output_path, double time_sec, int32_t max_size);

int32_t extract_analysis_frames(const char* source_path, const char* output_dir, double interval_sec,
                                int32_t frame_height, bool use_hardware, const int32_t* cancel, kt_progress_fn progress,
                                void* context, int32_t* frame_count);

}  // namespace kestrova
