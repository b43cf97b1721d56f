// Exported C functions of the media operations: probe, the sound's track, thumbnails,
// stream-copy export, analysis frames and audio extraction.
#include "decoding/audio_extract.hpp"
#include "api/entry_point.hpp"
#include "kestrova_core.h"
#include "rendering/export_clip.hpp"
#include "decoding/media_probe.hpp"
#include "still_images/thumbnail.hpp"

using kestrova::internal::guarded_entry;

extern "C" {

KT_API int32_t kt_probe_media(const char* path, kt_media_info* info) {
  return guarded_entry("probe_media", [&] { return kestrova::probe_media(path, info); });
}

KT_API int32_t kt_choose_audio_track(const char* path, kt_audio_choice* choice) {
  return guarded_entry("choose_audio_track", [&] { return kestrova::choose_audio_track(path, choice); });
}

KT_API int32_t kt_extract_thumbnail(const char* source_path, const char* output_path, double time_sec,
                                    int32_t max_size) {
  return guarded_entry("extract_thumbnail",
                       [&] { return kestrova::extract_thumbnail(source_path, output_path, time_sec, max_size); });
}

KT_API int32_t kt_export_highlight_clip(const char* source_path, const char* output_path, double start_sec,
                                        double end_sec) {
  return guarded_entry("export_highlight_clip",
                       [&] { return kestrova::export_highlight_clip(source_path, output_path, start_sec, end_sec); });
}

KT_API int32_t kt_extract_analysis_frames(const char* source_path, const char* output_dir, double interval_sec,
                                          int32_t frame_height, int32_t use_hardware, const int32_t* cancel,
                                          kt_progress_fn progress, void* context, int32_t* frame_count) {
  return guarded_entry("extract_analysis_frames", [&] {
    return kestrova::extract_analysis_frames(source_path, output_dir, interval_sec, frame_height, use_hardware != 0,
                                             cancel, progress, context, frame_count);
  });
}

KT_API int32_t kt_extract_audio_wav(const char* source_path, const char* output_path, int32_t sample_rate,
                                    const int32_t* cancel) {
  return guarded_entry("extract_audio_wav",
                       [&] { return kestrova::extract_audio_wav(source_path, output_path, sample_rate, cancel); });
}

KT_API int32_t kt_extract_render_audio_pcm(const char* source_path, const char* output_path, int32_t sample_rate,
                                           int64_t start_ms, int64_t end_ms, const int32_t* cancel) {
  return guarded_entry("extract_render_audio_pcm", [&] {
    return kestrova::extract_render_audio_pcm(source_path, output_path, sample_rate, start_ms, end_ms, cancel);
  });
}

}  // extern "C"
