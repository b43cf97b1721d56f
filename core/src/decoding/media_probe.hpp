#pragma once
// Reads the container of a video file and reports its main video stream, or the audio track
// its sound is taken from.
#include <cstdint>

#include "kestrova_core.h"

namespace kestrova {

// Fills info (zeroed first). 0, or KT_ERR_INVALID_ARGUMENT or a KT_PROBE_ERR_ code
// (reported under "probe_media").
int32_t probe_media(const char* path, kt_media_info* info);
// Fills choice (no audio first). 0, or KT_ERR_INVALID_ARGUMENT, KT_PROBE_ERR_OPEN or
// KT_PROBE_ERR_STREAM_INFO (reported under "choose_audio_track").
int32_t choose_audio_track(const char* path, kt_audio_choice* choice);

}  // namespace kestrova
