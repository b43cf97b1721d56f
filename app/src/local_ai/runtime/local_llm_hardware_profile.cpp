#include "local_ai/runtime/local_llm_hardware_profile.hpp"

#include "local_ai/runtime/local_llm_hardware_profile_codec.hpp"

using local_ai::runtime::GpuMemoryArchitecture;
using local_ai::runtime::HardwareTier;
using local_ai::runtime::LocalLlmHardwareProfile;

namespace common::json {

namespace {

template <class E, size_t N>
void read_variant(const Node& n, E& out, const std::pair<const char*, E> (&variants)[N], std::string_view what) {
  if (n.kind != Node::Kind::String) fail_type(n, what);
  std::string expected;
  for (const auto& [name, value] : variants) {
    if (n.string == name) {
      out = value;
      return;
    }
    expected += std::string(expected.empty() ? "" : ", ") + "`" + name + "`";
  }
  fail_at(n.end, "unknown variant `" + n.string + "`, expected one of " + expected);
}

const std::pair<const char*, GpuMemoryArchitecture> kArchitectures[] = {
    {"unknown", GpuMemoryArchitecture::Unknown},
    {"discrete", GpuMemoryArchitecture::Discrete},
    {"uma", GpuMemoryArchitecture::Uma},
};
const std::pair<const char*, HardwareTier> kTiers[] = {
    {"low", HardwareTier::Low},
    {"medium", HardwareTier::Medium},
    {"high", HardwareTier::High},
};

}  // namespace

void Codec<GpuMemoryArchitecture>::read(const Node& n, GpuMemoryArchitecture& out) {
  read_variant(n, out, kArchitectures, expecting());
}
Json Codec<GpuMemoryArchitecture>::write(GpuMemoryArchitecture v) {
  for (const auto& [name, value] : kArchitectures)
    if (value == v) return Json(name);
  return Json("unknown");
}

void Codec<HardwareTier>::read(const Node& n, HardwareTier& out) { read_variant(n, out, kTiers, expecting()); }
Json Codec<HardwareTier>::write(HardwareTier v) {
  for (const auto& [name, value] : kTiers)
    if (value == v) return Json(name);
  return Json("low");
}

const RecordDefinition<LocalLlmHardwareProfile>& RecordDef<LocalLlmHardwareProfile>::get() {
  using P = LocalLlmHardwareProfile;
  constexpr auto R = Presence::Required;
  static const RecordDefinition<P> def{
      "LocalLlmHardwareProfile",
      {
          field("cpuModel", &P::cpuModel, R),
          field("logicalCpuCount", &P::logicalCpuCount, R),
          field("totalMemoryBytes", &P::totalMemoryBytes, R),
          field("availableMemoryBytes", &P::availableMemoryBytes, R),
          field("dedicatedGpuMemoryBytes", &P::dedicatedGpuMemoryBytes, R),
          field("sharedGpuMemoryBytes", &P::sharedGpuMemoryBytes, R),
          field("gpuBudgetBytes", &P::gpuBudgetBytes, R),
          field("gpuUsageBytes", &P::gpuUsageBytes, R),
          field("gpuAdapterName", &P::gpuAdapterName, R),
          field("gpuMemoryArchitecture", &P::gpuMemoryArchitecture, R),
          field("gpuMemoryKnown", &P::gpuMemoryKnown, R),
          field("effectiveGpuMemoryBytes", &P::effectiveGpuMemoryBytes, R),
          field("belowMinimumGpuMemory", &P::belowMinimumGpuMemory, R),
          field("lowAvailableUnifiedMemory", &P::lowAvailableUnifiedMemory, R),
          field("insufficientDedicatedGpuMemory", &P::insufficientDedicatedGpuMemory, R),
          field("insufficientUnifiedMemory", &P::insufficientUnifiedMemory, R),
          field("localAiSupported", &P::localAiSupported, R),
          field("hardwareTier", &P::hardwareTier, R),
          // Missing or null: no warning; the array form still needs the element.
          field("warning", &P::warning, Presence::Optional),
          field("contextTokens", &P::contextTokens, R),
          field("cpuThreads", &P::cpuThreads, R),
          field("gpuLayers", &P::gpuLayers, R),
          field("parallelSlots", &P::parallelSlots, R),
          field("kvCacheType", &P::kvCacheType, R),
      },
  };
  return def;
}

}  // namespace common::json

namespace local_ai::runtime {

std::expected<LocalLlmHardwareProfile, common::Error> read_hardware_profile(const nlohmann::ordered_json& value) {
  auto out = common::json::read_value<LocalLlmHardwareProfile>(value);
  if (!out) return std::unexpected(common::Error::invalid_input(out.error().message));
  return *out;
}

nlohmann::ordered_json hardware_profile_json(const LocalLlmHardwareProfile& profile) {
  return common::json::write_json(profile);
}

}  // namespace local_ai::runtime
