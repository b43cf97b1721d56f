// Exported C functions: errors, release, version, system resources and hardware
// identity. The media operations' entry points live in api_media.cpp and the other
// api_*.cpp files, each a thin shell (guarded_entry) around one operation.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "kestrova_core.h"
#include "path_io.hpp"
#include "system_resources.hpp"

using namespace kestrova::internal;

namespace {

void copy_text_field(char (&field)[256], const std::string& text) {
  size_t n = text.size() < 255 ? text.size() : 255;
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

int32_t fill_system_resources(const char* adapter_name, KtSystemResources* out) {
  clear_last_native_error();
  if (!out) return fail_native(KT_ERR_INVALID_ARGUMENT, "query_system_resources", "missing record");
  try {
    kestrova::SystemResources system = kestrova::query_system_resources();
    // One reading of the memory figures: two would differ on a busy machine.
    (void)adapter_name;
    kestrova::GpuMemory gpu = kestrova::gpu_memory_of(system);
    std::memset(out, 0, sizeof *out);
    out->logical_cpu_count = system.logical_cpu_count;
    out->total_memory_bytes = system.total_memory_bytes;
    out->available_memory_bytes = system.available_memory_bytes;
    out->gpu_dedicated_memory_bytes = gpu.dedicated_bytes;
    out->gpu_shared_memory_bytes = gpu.shared_bytes;
    out->gpu_memory_budget_bytes = gpu.budget_bytes;
    out->gpu_memory_usage_bytes = gpu.usage_bytes;
    out->memory_info_valid = system.memory_valid ? 1 : 0;
    out->gpu_memory_info_valid = gpu.valid ? 1 : 0;
    out->gpu_memory_architecture = gpu.architecture;
    copy_text_field(out->gpu_adapter_name, gpu.adapter_name);
    copy_text_field(out->cpu_model, system.cpu_model);
    out->reserved = 0;
    return 0;
  } catch (const std::exception& error) {
    return fail_native(KT_ERR_EXCEPTION, "query_system_resources", error.what());
  } catch (...) {
    return fail_native(KT_ERR_UNKNOWN_EXCEPTION, "query_system_resources", "unknown exception");
  }
}

}  // namespace

extern "C" {

KT_API const char* kt_last_error(void) { return last_native_error(); }

KT_API void kt_free(void* pointer) { std::free(pointer); }

KT_API const char* kt_version(void) { return KT_VERSION_STRING; }

KT_API void kt_set_session_log_path(const char* path) {
  try {
    set_session_log_path(path);
  } catch (...) {
    // Logging stays where it was.
  }
}

KT_API int32_t kt_query_system_resources(KtSystemResources* out) { return fill_system_resources(nullptr, out); }

KT_API int32_t kt_query_system_resources_for_gpu(const char* gpu_adapter_name, KtSystemResources* out) {
  return fill_system_resources(gpu_adapter_name, out);
}

KT_API int32_t kt_query_hardware_identity(char* buffer, size_t buffer_size, size_t* needed) {
  constexpr const char* kOp = "hardware identity";
  clear_last_native_error();
  if (needed) *needed = 0;
  if (buffer && buffer_size > 0) buffer[0] = '\0';
  if (!needed || !buffer || buffer_size == 0) {
    return fail_native(KT_ERR_INVALID_ARGUMENT, kOp, "invalid output buffer");
  }
  try {
    std::string text = kestrova::query_hardware_identity();
    *needed = text.size() + 1;
    if (buffer_size < *needed) return fail_native(KT_IDENTITY_ERR_BUFFER_TOO_SMALL, kOp, "output buffer is too small");
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
  } catch (const std::exception& error) {
    return fail_native(KT_ERR_EXCEPTION, kOp, error.what());
  } catch (...) {
    return fail_native(KT_ERR_UNKNOWN_EXCEPTION, kOp, "unknown exception");
  }
}

}  // extern "C"
