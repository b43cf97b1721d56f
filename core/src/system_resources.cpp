#include "system_resources.hpp"

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <sched.h>
#include <unistd.h>

namespace kestrova {
namespace {

// The text after "<key>:" on the first line of a /proc file that starts with key.
std::optional<std::string> proc_field(const std::filesystem::path& file, const std::string& key) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    size_t colon = line.find(':', key.size());
    if (colon == std::string::npos) continue;
    // The key must be the whole name before the colon (spaces and tabs allowed).
    if (line.find_first_not_of(" \t", key.size()) != colon) continue;
    std::string value = line.substr(colon + 1);
    size_t first = value.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    size_t last = value.find_last_not_of(" \t\r");
    return value.substr(first, last - first + 1);
  }
  return std::nullopt;
}

// A "<number> kB" field of meminfo, in bytes.
std::optional<uint64_t> meminfo_bytes(const SystemProbeSource& source, const std::string& key) {
  auto text = proc_field(source.proc_root / "meminfo", key);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  uint64_t value = 0;
  std::string unit;
  if (!(in >> value)) return std::nullopt;
  in >> unit;
  if (unit == "kB") value *= 1024;
  return value;
}

std::string cpu_brand(const SystemProbeSource& source) {
  auto model = proc_field(source.proc_root / "cpuinfo", "model name");
  if (!model || model->empty()) model = proc_field(source.proc_root / "cpuinfo", "Model");
  return model.value_or("");
}

uint32_t usable_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<uint32_t>(count);
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<uint32_t>(online) : 1;
}

}  // namespace

SystemResources query_system_resources() { return query_system_resources(SystemProbeSource{}); }

SystemResources query_system_resources(const SystemProbeSource& source) {
  SystemResources result;
  result.logical_cpu_count = usable_cpu_count();
  result.cpu_model = cpu_brand(source);
  auto total = meminfo_bytes(source, "MemTotal");
  if (!total || *total == 0) return result;
  auto free = meminfo_bytes(source, "MemFree");
  auto inactive = meminfo_bytes(source, "Inactive");
  if (!free || !inactive) return result;
  result.total_memory_bytes = *total;
  result.available_memory_bytes = *free + *inactive;
  result.memory_valid = true;
  return result;
}

GpuMemory query_gpu_memory(const char* adapter_name) { return query_gpu_memory(adapter_name, SystemProbeSource{}); }

GpuMemory query_gpu_memory(const char*, const SystemProbeSource& source) {
  return gpu_memory_of(query_system_resources(source));
}

GpuMemory gpu_memory_of(const SystemResources& system) {
  GpuMemory gpu;
  gpu.adapter_name = system.cpu_model.empty() ? "CPU" : system.cpu_model;
  gpu.shared_bytes = system.total_memory_bytes;
  gpu.budget_bytes = system.available_memory_bytes;
  gpu.architecture = 2;
  gpu.valid = system.memory_valid;
  return gpu;
}

GpuMemory query_d3d11_gpu_memory(void*) { return GpuMemory{}; }

void append_identity_field(std::string& text, const std::string& value) {
  text += std::to_string(value.size());
  text += ':';
  text += value;
  text += '\n';
}

std::string query_hardware_identity() { return query_hardware_identity(SystemProbeSource{}); }

std::string query_hardware_identity(const SystemProbeSource& source) {
  std::ifstream cpuinfo(source.proc_root / "cpuinfo");
  if (!cpuinfo) throw std::runtime_error("CPU model query failed: " + std::to_string(errno ? errno : ENOENT));
  cpuinfo.close();
  std::string brand = cpu_brand(source);
  if (brand.size() > 255) throw std::runtime_error("CPU model query returned an invalid string");

  // The machine's configured processors, not this process's affinity: the identity
  // must not change with `taskset`.
  long threads = sysconf(_SC_NPROCESSORS_CONF);
  if (threads < 0) throw std::runtime_error("CPU thread query failed: " + std::to_string(errno));
  if (threads == 0) throw std::runtime_error("CPU thread query returned an invalid count");

  auto memory = meminfo_bytes(source, "MemTotal");
  if (!memory) {
    std::ifstream meminfo(source.proc_root / "meminfo");
    if (!meminfo) throw std::runtime_error("System memory query failed: " + std::to_string(ENOENT));
    throw std::runtime_error("System memory query returned an invalid size");
  }
  if (brand.empty() || *memory == 0) throw std::runtime_error("Hardware identity is incomplete");

  std::string text = "kestrova-hardware-identity-v1\n";
  append_identity_field(text, brand);
  append_identity_field(text, std::to_string(threads));
  append_identity_field(text, std::to_string(*memory));
  append_identity_field(text, "0");
  return text;
}

}  // namespace kestrova
