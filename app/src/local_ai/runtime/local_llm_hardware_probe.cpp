/*
 * Turns one measurement of memory, GPU and CPU into a profile saying whether a local model can run
 * here, at which tier, with how much context and how many threads. The public functions narrow
 * down to derive_hardware_profile, which does no probing itself and works only from the record it
 * is given. It copies the raw figures first, derives effective memory and context from them, then
 * sets the shortage flags, and last lets the unified or discrete branch choose support, tier and
 * warning. Each stage reads fields filled by the one before, so their order matters.
 */
#include "local_ai/runtime/local_llm_hardware_probe.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/log/logger.hpp"
#include "common/text/utf8.hpp"

namespace local_ai::runtime {

namespace {

constexpr uint64_t kGiB = 1ull << 30;

// The constants of the derivation.
constexpr uint64_t kMinUnifiedReserve = 2 * kGiB;
constexpr uint64_t kMinDedicatedGpuMemory = 5 * kGiB;  // more than this is needed
constexpr uint64_t kMinUnifiedMemory = 15 * kGiB;      // more than this is needed
// Compared with a strict less-than, so exactly 6 GiB of effective memory does not count as low.
constexpr uint64_t kLowMemoryLine = 6 * kGiB;
constexpr uint64_t kHighTierMemory = 31 * kGiB;          // more than this
constexpr uint64_t kHighTierDedicatedMemory = 7 * kGiB;  // more than this
// Inclusive, unlike the memory limits above: 9 logical CPUs are enough, while exactly 31 GiB is
// not.
constexpr uint32_t kHighTierCpus = 9;
constexpr uint64_t kBaseContextTokens = 32768;
constexpr uint64_t kBaseContextBelow = 13 * kGiB;
constexpr uint64_t kContextTokensPerGiB = 4096;
constexpr uint64_t kContextOffsetTokens = 16384;
constexpr uint64_t kMaxContextTokens = 65536;
constexpr uint32_t kMinThreads = 2;
constexpr uint32_t kMaxThreads = 12;

// The warnings speak of this computer as Linux runs the local model: on the CPU, from the
// system's memory. Where local AI cannot run, the user's own provider is the way on.
constexpr std::string_view kInstead = " Use your own provider in Settings instead.";
constexpr std::string_view kUnknownArchitectureWarning = "Kestrova could not measure this computer's memory.";
constexpr std::string_view kDeviceSelectionLine =
    "Gemma device selection delegated to llama.cpp default CPU backend on Linux";

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Comparing against the maximum minus b detects the overflow without performing it; the sum
  // itself would wrap to a small number.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// "15.0": the size in GiB with one digit after the point.
std::string gib_text(uint64_t bytes) {
  // Even the largest 64-bit byte count prints as 17179869184.0, so the buffer cannot truncate the
  // text.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(bytes) / static_cast<double>(kGiB));
  return buffer;
}

// Codes other than 1 and 2, including the 0 of an empty record, become Unknown, which leads to an
// unsupported profile.
GpuMemoryArchitecture architecture_of(uint32_t code) {
  switch (code) {
    case 1: return GpuMemoryArchitecture::Discrete;
    case 2: return GpuMemoryArchitecture::Uma;
    default: return GpuMemoryArchitecture::Unknown;
  }
}

// Memory the model can count on now, not the installed amount. It reads only fields of p, so they
// must be filled before the call.
uint64_t effective_memory(const LocalLlmHardwareProfile& p) {
  switch (p.gpuMemoryArchitecture) {
    case GpuMemoryArchitecture::Discrete:
      // A budget of zero is taken as not reported, and the full dedicated size stands in. With a
      // budget, usage above it gives 0 instead of wrapping.
      return p.gpuBudgetBytes > 0 ? saturating_sub(p.gpuBudgetBytes, p.gpuUsageBytes) : p.dedicatedGpuMemoryBytes;
    case GpuMemoryArchitecture::Uma: {
      // A tenth of total memory is held back, but at least 2 GiB; the tenth takes over above 20
      // GiB. With 32 GiB total, 20 available, a budget of 16 and usage of 1, the reserve is 3.2,
      // and the smaller of 16.8 and 15 gives 15 GiB. There is no fallback for a zero budget here:
      // the result is then 0.
      const uint64_t reserve = std::max(p.totalMemoryBytes / 10, kMinUnifiedReserve);
      return std::min(saturating_sub(p.availableMemoryBytes, reserve),
                      saturating_sub(p.gpuBudgetBytes, p.gpuUsageBytes));
    }
    case GpuMemoryArchitecture::Unknown: break;
  }
  return 0;
}

// Whole GiB count, fractions are dropped. 13 GiB gives 4096 * 13 - 16384 = 36864 tokens, 16 GiB
// gives 49152, and from 20 GiB on the cap of 65536 holds.
uint64_t context_tokens_for(uint64_t effective_bytes) {
  // This early return also protects the subtraction below, which would wrap for sizes under 4 GiB.
  if (effective_bytes < kBaseContextBelow) return kBaseContextTokens;
  return std::min(kContextTokensPerGiB * (effective_bytes / kGiB) - kContextOffsetTokens, kMaxContextTokens);
}

// The text of a fixed-size NUL-terminated field, invalid UTF-8 replaced.
std::string field_text(const char (&field)[256]) {
  // The length is bounded by the field size, so a name that fills all 256 bytes without a
  // terminator is not read past its end.
  return common::text::lossy_utf8(std::string_view(field, strnlen(field, 256)));
}

// Support, tier and warning of a unified-memory machine.
void decide_unified(LocalLlmHardwareProfile& p, bool memory_known, uint64_t unified_bytes) {
  // Unknown memory also means unsupported, but the shortage flag is then false, so no warning with
  // a meaningless size is written.
  p.localAiSupported = memory_known && !p.insufficientUnifiedMemory;
  if (!p.localAiSupported)
    p.hardwareTier = HardwareTier::Low;
  else if (unified_bytes > kHighTierMemory && p.logicalCpuCount >= kHighTierCpus)
    p.hardwareTier = HardwareTier::High;
  else
    p.hardwareTier = HardwareTier::Medium;
  if (p.insufficientUnifiedMemory)
    p.warning = "Local AI requires more than 15 GiB of memory. This computer has " + gib_text(unified_bytes) +
                " GiB." + std::string(kInstead);
}

// Support, tier and warning of a discrete GPU.
void decide_discrete(LocalLlmHardwareProfile& p) {
  // Needs a valid GPU measurement; without one the machine is unsupported and Low, and no warning
  // is set here.
  p.localAiSupported = p.gpuMemoryKnown && !p.insufficientDedicatedGpuMemory;
  if (!p.localAiSupported)
    p.hardwareTier = HardwareTier::Low;
  else if (p.totalMemoryBytes > kHighTierMemory && p.logicalCpuCount >= kHighTierCpus &&
           p.dedicatedGpuMemoryBytes > kHighTierDedicatedMemory)
    p.hardwareTier = HardwareTier::High;
  else
    p.hardwareTier = HardwareTier::Medium;
  if (p.insufficientDedicatedGpuMemory)
    p.warning = "Local AI requires more than 5 GiB of dedicated GPU memory. The selected GPU has " +
                gib_text(p.dedicatedGpuMemoryBytes) + " GiB." + std::string(kInstead);
}

}  // namespace

// Does no I/O and reports no errors: invalid or zero measurements end in an unsupported Low
// profile that still has usable context and thread values.
LocalLlmHardwareProfile derive_hardware_profile(const KtSystemResources& record) {
  LocalLlmHardwareProfile p;
  p.cpuModel = media::cpu_model(record);
  p.logicalCpuCount = record.logical_cpu_count;
  p.totalMemoryBytes = record.total_memory_bytes;
  p.availableMemoryBytes = record.available_memory_bytes;
  p.dedicatedGpuMemoryBytes = record.gpu_dedicated_memory_bytes;
  p.sharedGpuMemoryBytes = record.gpu_shared_memory_bytes;
  p.gpuBudgetBytes = record.gpu_memory_budget_bytes;
  p.gpuUsageBytes = record.gpu_memory_usage_bytes;
  p.gpuAdapterName = field_text(record.gpu_adapter_name);
  p.gpuMemoryArchitecture = architecture_of(record.gpu_memory_architecture);
  p.gpuMemoryKnown = record.gpu_memory_info_valid != 0;
  // Must follow the copies above, since effective_memory reads them from p; the context size in
  // turn depends on this result.
  p.effectiveGpuMemoryBytes = effective_memory(p);
  p.contextTokens = context_tokens_for(p.effectiveGpuMemoryBytes);

  const bool memory_known = record.memory_info_valid != 0;
  const bool unified = p.gpuMemoryArchitecture == GpuMemoryArchitecture::Uma;
  const bool discrete = p.gpuMemoryArchitecture == GpuMemoryArchitecture::Discrete;
  // Memory dedicated to an integrated GPU is added back to the system total, so 14 GiB plus 2 GiB
  // counts as 16 and passes the 15 GiB limit, while 14 plus 1 does not.
  const uint64_t unified_bytes =
      unified ? saturating_add(p.totalMemoryBytes, p.dedicatedGpuMemoryBytes) : p.totalMemoryBytes;
  // The shortage flags require a valid measurement, so false means either enough memory or not
  // known. The decide functions rely on that and test validity separately.
  p.insufficientDedicatedGpuMemory =
      p.gpuMemoryKnown && discrete && p.dedicatedGpuMemoryBytes <= kMinDedicatedGpuMemory;
  p.insufficientUnifiedMemory = memory_known && unified && unified_bytes <= kMinUnifiedMemory;
  p.lowAvailableUnifiedMemory = memory_known && unified && p.effectiveGpuMemoryBytes < kLowMemoryLine;
  // Applies to every architecture: an Unknown one has 0 effective bytes, so this is true whenever
  // GPU memory info is valid.
  p.belowMinimumGpuMemory = p.gpuMemoryKnown && p.effectiveGpuMemoryBytes < kLowMemoryLine;

  if (unified) {
    decide_unified(p, memory_known, unified_bytes);
  } else if (discrete) {
    decide_discrete(p);
  } else {
    p.localAiSupported = false;
    p.hardwareTier = HardwareTier::Low;
    p.warning = std::string(kUnknownArchitectureWarning) + std::string(kInstead);
  }

  // A CPU count of 0 from an empty record still gives 2 threads; 8 stays 8, and 32 is cut to 12.
  p.cpuThreads = std::clamp(p.logicalCpuCount, kMinThreads, kMaxThreads);
  p.parallelSlots = 1;
  p.gpuLayers = "auto";
  p.kvCacheType = "q8_0";
  return p;
}

// The probe is passed in, so the derivation can run on any source of records. It is called once
// per request and nothing is cached.
LocalLlmHardwareProfile local_llm_hardware_profile_for_adapter(std::optional<std::string_view> adapter_name,
                                                               const SystemProbe& probe) {
  auto record = probe(adapter_name);
  // A failed probe is not reported: the zero record gives the fallback profile.
  return derive_hardware_profile(record ? *record : KtSystemResources{});
}

LocalLlmHardwareProfile local_llm_hardware_profile_for_adapter(std::optional<std::string_view> adapter_name) {
  return local_llm_hardware_profile_for_adapter(adapter_name, media::query_system_resources_for_gpu);
}

LocalLlmHardwareProfile get_local_llm_hardware_profile(const RuntimeExecutableLookup& llm_runtime,
                                                       const SystemProbe& probe, const common::log::LogSink& log) {
  // The lookup may be empty, and calling an empty one would fail, so it is tested first. Its
  // result only decides whether the log line is written; the profile does not depend on it.
  if (llm_runtime) {
    auto executable = llm_runtime();
    if (executable && *executable) log.write_line("info", "local-ai", kDeviceSelectionLine);
  }
  // No adapter name is given, which leaves the choice of GPU to the probe.
  return local_llm_hardware_profile_for_adapter(std::nullopt, probe);
}

LocalLlmHardwareProfile get_local_llm_hardware_profile(const RuntimeExecutableLookup& llm_runtime,
                                                       const common::log::LogSink& log) {
  return get_local_llm_hardware_profile(llm_runtime, media::query_system_resources_for_gpu, log);
}

}  // namespace local_ai::runtime
