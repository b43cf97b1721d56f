#pragma once
// What the rest of the program sees of URL imports while they run.
#include <atomic>
#include <cstdint>

namespace runtime {

// The URL imports in progress. The program holds one count, in its runtime object
// (runtime.hpp); any non-zero value counts as running work.
struct ActiveImports {
  std::atomic<uint64_t> count{0};
};

}  // namespace runtime
