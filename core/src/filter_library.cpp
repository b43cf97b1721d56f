/*
 * Loads libavfilter with dlopen on first use and hands out a table of its functions. The first
 * call to filter_library fills one process-wide slot under a once flag; later calls only read the
 * result or the stored error. The table is published through an atomic pointer, so that
 * loaded_filter_library can read it without going through the once flag.
 */
#include "filter_library.hpp"

#include <atomic>
#include <mutex>

#include <dlfcn.h>

extern "C" {
#include <libavfilter/version_major.h>
#include <libavutil/macros.h>
}

#include "path_io.hpp"

namespace kestrova::internal {
namespace {

// AV_STRINGIFY expands the macro before quoting it, so a major version of 10 would give
// "libavfilter.so.10".
constexpr const char kFilterLibraryFile[] = "libavfilter.so." AV_STRINGIFY(LIBAVFILTER_VERSION_MAJOR);

// dlerror clears its message when read, so this is called once, right after the failing call.
std::string dynamic_loader_error() {
  const char* text = ::dlerror();
  return text ? text : "unknown error";
}

// Clears any older loader message first, so that the reported one belongs to this lookup. The
// function type is deduced from the table's field, which keeps the cast in step with FFmpeg's
// header.
template <typename Function>
bool bind_filter_function(void* handle, const char* file, const char* name, Function& function,
                          std::string* error) {
  ::dlerror();
  void* symbol = ::dlsym(handle, name);
  if (!symbol) {
    *error = std::string(file) + " lacks " + name + ": " + dynamic_loader_error();
    return false;
  }
  function = reinterpret_cast<Function>(symbol);
  return true;
}

// Fills a local table and copies it out only when complete, so the caller's table is untouched on
// failure.
bool load_filter_library(const char* file, FilterLibrary* library, std::string* error) {
  // RTLD_NOW makes unresolved symbols fail here instead of in the middle of filtering; RTLD_LOCAL
  // keeps the library's symbols out of the global scope.
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    *error = std::string("cannot load ") + file + ": " + dynamic_loader_error();
    return false;
  }
  FilterLibrary loaded;
  // The chain stops at the first missing function, so the error names that one.
  bool complete = bind_filter_function(handle, file, "avfilter_graph_alloc", loaded.graph_alloc, error) &&
                  bind_filter_function(handle, file, "avfilter_graph_free", loaded.graph_free, error) &&
                  bind_filter_function(handle, file, "avfilter_graph_create_filter", loaded.graph_create_filter,
                                       error) &&
                  bind_filter_function(handle, file, "avfilter_graph_parse_ptr", loaded.graph_parse_ptr, error) &&
                  bind_filter_function(handle, file, "avfilter_graph_config", loaded.graph_config, error) &&
                  bind_filter_function(handle, file, "avfilter_get_by_name", loaded.get_by_name, error) &&
                  bind_filter_function(handle, file, "avfilter_inout_alloc", loaded.inout_alloc, error) &&
                  bind_filter_function(handle, file, "avfilter_inout_free", loaded.inout_free, error) &&
                  bind_filter_function(handle, file, "av_buffersrc_add_frame_flags",
                                       loaded.buffersrc_add_frame_flags, error) &&
                  bind_filter_function(handle, file, "av_buffersink_get_frame", loaded.buffersink_get_frame, error);
  if (!complete) {
    ::dlclose(handle);
    return false;
  }
  *library = loaded;
  // The handle is left open on purpose: closing it could unmap the code the table points to.
  return true;
}

// The process's one load: kept for the life of the process (never destroyed, so that a worker
// thread still filtering while the process exits finds it).
struct FilterLibrarySlot {
  std::once_flag once;
  FilterLibrary library;
  std::string error;
  // Stays null until the load has succeeded, so a non-null value means a complete table.
  std::atomic<const FilterLibrary*> ready{nullptr};
};

FilterLibrarySlot& filter_library_slot() {
  static FilterLibrarySlot* slot = new FilterLibrarySlot;
  return *slot;
}

}  // namespace

const char* filter_library_file() { return kFilterLibraryFile; }

const FilterLibrary* filter_library(std::string* error) {
  FilterLibrarySlot& slot = filter_library_slot();
  // The lambda returns normally on failure too, which marks the flag as done: there is no second
  // attempt and only one log line.
  std::call_once(slot.once, [&slot] {
    if (load_filter_library(kFilterLibraryFile, &slot.library, &slot.error)) {
      slot.ready.store(&slot.library, std::memory_order_release);
    } else {
      log_native_event("filters", slot.error);
    }
  });
  const FilterLibrary* library = slot.ready.load(std::memory_order_acquire);
  // The stored error is written only inside call_once, so every later caller can copy it without a
  // lock.
  if (!library && error) *error = slot.error;
  return library;
}

// Needs an earlier successful filter_library call, since the pointer is dereferenced without a
// check. GraphFree relies on this when it releases a graph.
const FilterLibrary& loaded_filter_library() {
  return *filter_library_slot().ready.load(std::memory_order_acquire);
}

// Bypasses the slot, so a test's failed load does not affect the process's own.
bool TEST_load_filter_library(const char* file, FilterLibrary* library, std::string* error) {
  return load_filter_library(file, library, error);
}

}  // namespace kestrova::internal
