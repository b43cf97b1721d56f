#pragma once
// The outside effects of the core that its own tests replace, in one record. The library
// never sets it, and nothing of it leaves the library: a kt_ caller cannot reach it.
//
// Extra hooks for testing, not part of the kt_ interface. A test fills the members it
// replaces, installs the record around the calls that should see it and puts the library's
// own behaviour back afterwards:
//
//   kestrova::internal::TestSeams seams;
//   seams.run_parallel_segment = out_of_memory;
//   kestrova::internal::TEST_set_seams(&seams);    // the record must outlive its use
//   ... kt_ calls ...
//   kestrova::internal::TEST_set_seams(nullptr);   // the library's own again
//
// A null member means the library's own behaviour. The record is read at the start of each
// use; install it between calls, never while one that uses it runs.
#include <cstdint>
#include <functional>
#include <thread>

namespace kestrova {
struct SegmentJob;
struct SegmentResult;

// Starts one worker of the analysis frames; throws std::system_error as the system does when
// it has no thread to give.
using AnalysisWorkerStarter = std::thread (*)(std::function<void()> work);

namespace internal {
class HardwareServices;

struct TestSeams {
  // The hardware media services (decoding/hardware_seam.hpp); null: the platform's.
  HardwareServices* hardware = nullptr;
  // The start of each analysis frame worker; null: std::thread.
  AnalysisWorkerStarter start_analysis_worker = nullptr;
  // The encoder each parallel transcode worker runs on its part; null: the segment encoder.
  int32_t (*run_parallel_segment)(const SegmentJob& part, SegmentResult* result) = nullptr;
};

// The record installed, or one whose members are all null.
const TestSeams& seams();

// Installs `seams` (null: none). Tests only.
void TEST_set_seams(const TestSeams* seams);

}  // namespace internal
}  // namespace kestrova
