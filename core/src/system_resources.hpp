#pragma once
// Measures the machine: processor count, memory, CPU model and the hardware identity
// text. On Linux the figures come from /proc and the scheduler's affinity mask, so
// `taskset` limits the worker counts derived from them.
#include <cstdint>
#include <filesystem>
#include <string>

namespace kestrova {

struct SystemResources {
  std::string cpu_model;
  uint32_t logical_cpu_count = 0;
  uint64_t total_memory_bytes = 0;
  uint64_t available_memory_bytes = 0;
  bool memory_valid = false;
};

struct GpuMemory {
  std::string adapter_name;
  uint32_t reserved = 0;
  uint64_t dedicated_bytes = 0;
  uint64_t shared_bytes = 0;
  uint64_t budget_bytes = 0;
  uint64_t usage_bytes = 0;
  uint32_t architecture = 0;  // 0 unknown, 1 dedicated, 2 unified
  bool valid = false;
};

// Where the probes read the machine's figures; tests point it at a fixture folder.
struct SystemProbeSource {
  std::filesystem::path proc_root = "/proc";
};

SystemResources query_system_resources();
SystemResources query_system_resources(const SystemProbeSource& source);

// The GPU shares system memory here: unified architecture, shared = total memory,
// budget = available memory, and the CPU named as the adapter.
GpuMemory query_gpu_memory(const char* adapter_name);
GpuMemory query_gpu_memory(const char* adapter_name, const SystemProbeSource& source);
// The same record from figures already measured, so that one record's system and GPU
// fields describe the same moment.
GpuMemory gpu_memory_of(const SystemResources& system);

// The dedicated-GPU probe of other platforms: always empty here.
GpuMemory query_d3d11_gpu_memory(void* adapter);

// "kestrova-hardware-identity-v1\n" and four length-prefixed fields: CPU brand, logical
// processors, physical memory bytes, "0". Throws std::runtime_error naming the failed
// probe.
std::string query_hardware_identity();
std::string query_hardware_identity(const SystemProbeSource& source);

// Appends "<byte length>:<value>\n".
void append_identity_field(std::string& text, const std::string& value);

}  // namespace kestrova
