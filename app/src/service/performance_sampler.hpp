#pragma once
// The program's CPU and memory sampler: the machine's CPU use and memory, and this process's
// CPU use and resident memory. CPU figures are measured over the interval between two
// refreshes, so each sample reports the use since the previous one (the previous heartbeat,
// a diagnostics upload, or the sampler's creation).
//
// One sampler is built at start-up and shared by the heartbeat and the diagnostics upload.
// Its probe is created on first use and refreshed once then; when it cannot be created the
// sampler holds nothing for the rest of the process. Its lock is held only while the probe is
// refreshed and read; a failure while holding it poisons it, and later samples give nothing.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/threads/poison.hpp"

namespace service {

// One reading of the probe after a refresh.
struct PerformanceReading {
  // This process: CPU in percent of one logical CPU (may pass 100) and resident bytes; none
  // when the process could not be read.
  std::optional<double> process_cpu_core_percent;
  std::optional<uint64_t> process_memory_bytes;
  double system_cpu_percent = 0;  // the whole machine
  uint64_t memory_used_bytes = 0;
  uint64_t memory_total_bytes = 0;
  uint32_t logical_cpu_count = 0;
};

// The operating system's statistics. Refreshes read the machine totals and this process's own
// entry only, never the whole process table.
class SystemProbe {
 public:
  virtual ~SystemProbe() = default;
  virtual void refresh() = 0;
  virtual PerformanceReading reading() const = 0;
};

// The probe of /proc (stat, meminfo, self/stat, self/statm); none when /proc cannot be read.
std::unique_ptr<SystemProbe> make_proc_probe();

// The heartbeat's figures of one reading.
struct PerformanceFigures {
  std::optional<double> appCpuPercent;      // of the whole machine, 0..100
  std::optional<double> appCpuCorePercent;  // of one logical CPU
  double systemCpuPercent = 0;              // 0..100
  std::optional<uint64_t> appMemoryBytes;
  uint64_t systemMemoryUsedBytes = 0;
  uint64_t systemMemoryTotalBytes = 0;
  std::optional<double> systemMemoryPercent;  // none when the total is 0
  uint32_t logicalCpuCount = 0;
};
PerformanceFigures performance_figures(const PerformanceReading& reading);

class PerformanceSampler {
 public:
  using ProbeFactory = std::function<std::unique_ptr<SystemProbe>()>;
  explicit PerformanceSampler(ProbeFactory make_probe = make_proc_probe) : make_probe_(std::move(make_probe)) {}

  // Refreshes the probe and gives its figures; none without a probe or with a poisoned lock.
  std::optional<PerformanceFigures> sample();
  // Refreshes the probe only (the diagnostics upload).
  void refresh();

  // For tests only: poisons the lock, as a failure while holding it would.
  void TEST_poison();

 private:
  // Not created yet: none; creation failed: a null pointer.
  using Slot = std::optional<std::unique_ptr<SystemProbe>>;
  SystemProbe* probe(Slot& slot);

  ProbeFactory make_probe_;
  common::threads::Mutex<Slot> slot_;
};

}  // namespace service
