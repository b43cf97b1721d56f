// Exported C functions of the service transfers.
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/entry_point.hpp"
#include "kestrova_core.h"
#include "transfers/upload.hpp"

using kestrova::internal::guarded_entry;

namespace {

// Hands text to the caller as a C-allocated copy; false when allocation fails.
bool hand_out(const std::string& text, char** out) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  *out = copy;
  if (!copy) return false;
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return true;
}

// Success: the result, or not_allocated when it cannot be allocated. Failure: the
// response text, when there is one, and the failure code.
int32_t finish_out_string(int32_t code, const std::string& result, char** out, int32_t not_allocated) {
  if (code == 0) return hand_out(result, out) ? 0 : not_allocated;
  if (!result.empty()) hand_out(result, out);
  return code;
}

}  // namespace

extern "C" {

KT_API int32_t kt_upload(const char* server_url, const char* file_path, const kt_upload_options* options,
                         kt_progress_fn progress, void* context, char** out_response) {
  // Cleared first, so that a refused call never shows the previous call's text.
  kestrova::internal::clear_last_native_error();
  if (!out_response)
    return kestrova::internal::fail_native(KT_ERR_INVALID_ARGUMENT, "upload", "missing response out-pointer");
  return guarded_entry("upload", [&] {
    std::string result;
    int32_t code = kestrova::upload_file(
        server_url, file_path, options ? options->chunk_size : 0, options ? options->state_dir : nullptr,
        options ? options->access_token : nullptr, options ? options->strategy : nullptr, progress, context, result);
    return finish_out_string(code, result, out_response, KT_UPLOAD_ERR_LOCAL);
  });
}

KT_API int32_t kt_start_analysis(const char* server_url, const char* access_token, const char* file_name,
                                 const char* strategy, char** out_job_id) {
  kestrova::internal::clear_last_native_error();
  if (!out_job_id)
    return kestrova::internal::fail_native(KT_ERR_INVALID_ARGUMENT, "start_analysis", "missing job out-pointer");
  return guarded_entry("start_analysis", [&] {
    std::string result;
    int32_t code = kestrova::start_analysis_job(server_url, access_token, file_name, strategy, result);
    return finish_out_string(code, result, out_job_id, KT_ANALYSIS_ERR_LOCAL);
  });
}

KT_API int32_t kt_download_manifest(const char* server_url, const char* job_id, const char* output_path, void* reserved,
                                    kt_progress_fn progress, void* context) {
  (void)reserved;
  return guarded_entry("download_manifest",
                       [&] { return kestrova::download_manifest(server_url, job_id, output_path, progress, context); });
}

}  // extern "C"
