#pragma once
// Transfers to the analysis service: resumable chunked upload, analysis-job start and
// manifest download with resume. All paths are relative to the caller's service address.
#include <cstdint>
#include <string>

#include "kestrova_core.h"

namespace kestrova {

// Returns 0, KT_ERR_INVALID_ARGUMENT or a KT_UPLOAD_ERR_ code (operation "upload"); result
// receives the uploaded file's name on success and the service's answer or the transport
// text for the failures that have one.
int32_t upload_file(const char* server_url, const char* file_path, uint64_t chunk_size, const char* state_dir,
                    const char* access_token, const char* strategy, kt_progress_fn progress, void* context,
                    std::string& result);

// Returns 0, KT_ERR_INVALID_ARGUMENT or a KT_ANALYSIS_ERR_ code (operation
// "start_analysis"); result receives the job id or the error text.
int32_t start_analysis_job(const char* server_url, const char* access_token, const char* file_name,
                           const char* strategy, std::string& result);

// Returns 0, KT_ERR_INVALID_ARGUMENT or a KT_DOWNLOAD_ERR_ code (operation
// "download_manifest").
int32_t download_manifest(const char* server_url, const char* job_id, const char* output_path, kt_progress_fn progress,
                          void* context);

}  // namespace kestrova

namespace kestrova {
// "<output>.partial": where a manifest download collects its body until it is complete.
std::string manifest_partial_path(const std::string& output_path);
}  // namespace kestrova
