#pragma once
// The measured hardware profile of the machine and the local language-model server settings
// derived from it. The desktop preferences keep it as a whole after the hardware check, and
// the UI receives it back unchanged.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace local_ai::runtime {

enum class GpuMemoryArchitecture { Unknown, Discrete, Uma };  // "unknown", "discrete", "uma"
enum class HardwareTier { Low, Medium, High };                // "low", "medium", "high"

struct LocalLlmHardwareProfile {
  std::string cpuModel;
  uint32_t logicalCpuCount = 0;
  uint64_t totalMemoryBytes = 0;
  uint64_t availableMemoryBytes = 0;
  uint64_t dedicatedGpuMemoryBytes = 0;
  uint64_t sharedGpuMemoryBytes = 0;
  uint64_t gpuBudgetBytes = 0;
  uint64_t gpuUsageBytes = 0;
  std::string gpuAdapterName;
  GpuMemoryArchitecture gpuMemoryArchitecture = GpuMemoryArchitecture::Unknown;
  bool gpuMemoryKnown = false;
  uint64_t effectiveGpuMemoryBytes = 0;
  bool belowMinimumGpuMemory = false;
  bool lowAvailableUnifiedMemory = false;
  bool insufficientDedicatedGpuMemory = false;
  bool insufficientUnifiedMemory = false;
  bool localAiSupported = false;
  HardwareTier hardwareTier = HardwareTier::Low;
  std::optional<std::string> warning;
  uint64_t contextTokens = 0;
  uint32_t cpuThreads = 0;
  std::string gpuLayers = "auto";
  uint32_t parallelSlots = 1;
  std::string kvCacheType = "q8_0";

  bool operator==(const LocalLlmHardwareProfile&) const = default;
};

// Reads a profile from an object (every key but `warning` required, unknown keys ignored) or
// from an array of its 24 values; the error is the reader's text (invalid input).
std::expected<LocalLlmHardwareProfile, common::Error> read_hardware_profile(const nlohmann::ordered_json& value);
// The JSON object of the profile, keys in declaration order, `warning` null when there is none.
nlohmann::ordered_json hardware_profile_json(const LocalLlmHardwareProfile& profile);

}  // namespace local_ai::runtime
