// Exported C functions of re-encoding: exact export, filtered preview and proxy transcode.
#include "api/entry_point.hpp"
#include "kestrova_core.h"
#include "rendering/transcode.hpp"

using kestrova::internal::fail_native;
using kestrova::internal::guarded_entry;

extern "C" {

KT_API int32_t kt_export_highlight_video_exact(const char* source_path, const char* output_path, double start_sec,
                                               double end_sec, int32_t width, int32_t height, kt_progress_fn progress,
                                               void* context) {
  return guarded_entry("export_highlight_video_exact", [&] {
    return kestrova::export_highlight_video_exact(source_path, output_path, start_sec, end_sec, width, height, progress,
                                                  context);
  });
}

KT_API int32_t kt_create_filtered_preview(const char* source_path, const char* output_path, const char* work_dir,
                                          const VideoAudioCensorWindow* windows, size_t window_count,
                                          int32_t use_hardware, const int32_t* cancel, kt_progress_fn progress,
                                          void* context) {
  return guarded_entry("create_filtered_preview", [&]() -> int32_t {
    if (!windows || window_count < 1 || window_count > 100000) {
      return fail_native(KT_ERR_INVALID_WINDOWS, "create_filtered_preview", "invalid censor windows");
    }
    auto cleaned = kestrova::clean_censor_windows(windows, window_count);
    if (cleaned.empty()) {
      return fail_native(KT_ERR_INVALID_WINDOWS, "create_filtered_preview", "no valid censor windows");
    }
    return kestrova::create_filtered_preview(source_path, output_path, work_dir, cleaned, use_hardware != 0, cancel,
                                             progress, context);
  });
}

}  // extern "C"

extern "C" {

KT_API int32_t kt_transcode(const char* source_path, const char* output_path, const kt_transcode_options* options,
                            kt_progress_fn progress, void* context) {
  return guarded_entry("transcode", [&] {
    return kestrova::transcode_video(source_path, output_path, options ? options->fps : 1.0,
                                     options ? options->short_side : 480, options ? options->state_dir : nullptr,
                                     options ? options->use_hardware != 0 : true, options ? options->cancel : nullptr,
                                     progress, context);
  });
}

}  // extern "C"
