#pragma once
// Small helpers shared by the operations of the library: the key that names resumable
// state files, address joining, progress reports and the cancel word.
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrova_core.h"

namespace kestrova::internal {

// The 64-character key naming a resumable state file: two CityHash64 (release 1.0)
// values of the text and of the text + "#kestrova", each written little-endian in hex
// and followed by sixteen "0". It is no digest and no secret; stored state files are
// named by it, so its values never change.
std::string city_hash_state_key(std::string_view text);

// CityHash64 in its release 1.0 form.
uint64_t city_hash64_v1(const char* data, size_t length);

// base + path with exactly one slash kept when base ends and path begins with one;
// no separator is inserted otherwise.
std::string join_url(std::string_view base, std::string_view path);

// Calls progress(fraction, stage, context) when progress is not null.
void report_progress(kt_progress_fn progress, void* context, double fraction, const char* stage);

// True when the caller's cancel word is set (a null word is never set).
inline bool cancel_requested(const int32_t* cancel) {
  return cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_ACQUIRE) != 0;
}

}  // namespace kestrova::internal
