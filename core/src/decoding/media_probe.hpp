#pragma once
// Reads the container of a video file and reports its main video stream.
#include <cstdint>

#include "kestrova_core.h"

namespace kestrova {

// Fills info (zeroed first). 0, or KT_ERR_INVALID_ARGUMENT or a KT_PROBE_ERR_ code
// (reported under "probe_media").
int32_t probe_media(const char* path, kt_media_info* info);

}  // namespace kestrova
