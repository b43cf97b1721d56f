// Fuzz target: the media probe through the C interface, on mutated small media files.
// Properties: no crash; one of the documented codes; a probed file has sane, finite figures and
// names one of its audio tracks (or none) as the sound.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "fuzz_files.hpp"
#include "kestrova_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz_file("probe-input", data, size).string();
  kt_media_info info{};
  const int32_t rc = kt_probe_media(path.c_str(), &info);
  FUZZ_CHECK(rc == 0 || (rc >= -4 && rc <= -2), std::to_string(rc) + " " + kt_last_error());
  if (rc != 0) {
    FUZZ_CHECK(kt_last_error()[0] != '\0', std::to_string(rc));
    return 0;
  }
  FUZZ_CHECK(info.width >= 0 && info.height >= 0 && info.bitrate_bps >= 0, path);
  FUZZ_CHECK(std::isfinite(info.frame_rate) && info.frame_rate >= 0, std::to_string(info.frame_rate));
  FUZZ_CHECK(std::isfinite(info.duration_sec) && info.duration_sec >= 0, std::to_string(info.duration_sec));
  // The sound's track is one of the source's, chosen for one of the named reasons.
  FUZZ_CHECK(info.audio_tracks >= 0 && info.audio_track >= 0 && info.audio_track <= info.audio_tracks,
             std::to_string(info.audio_track) + "/" + std::to_string(info.audio_tracks));
  FUZZ_CHECK(info.audio_choice >= KT_AUDIO_CHOICE_NONE && info.audio_choice <= KT_AUDIO_CHOICE_ALL_SILENT,
             std::to_string(info.audio_choice));
  FUZZ_CHECK((info.audio_track == 0) == (info.audio_choice == KT_AUDIO_CHOICE_NONE), path);
  FUZZ_CHECK(std::isfinite(info.audio_level_db), std::to_string(info.audio_level_db));
  return 0;
}
