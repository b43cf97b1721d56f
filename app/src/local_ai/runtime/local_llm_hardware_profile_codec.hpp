#pragma once
// JSON codec of the hardware profile, for records that embed it. Include from .cpp files only.
#include "common/json/json_record.hpp"
#include "local_ai/runtime/local_llm_hardware_profile.hpp"

template <>
struct common::json::Codec<local_ai::runtime::GpuMemoryArchitecture> {
  static void read(const Node& n, local_ai::runtime::GpuMemoryArchitecture& out);
  static Json write(local_ai::runtime::GpuMemoryArchitecture v);
  static std::string expecting() { return "enum GpuMemoryArchitecture"; }
};

template <>
struct common::json::Codec<local_ai::runtime::HardwareTier> {
  static void read(const Node& n, local_ai::runtime::HardwareTier& out);
  static Json write(local_ai::runtime::HardwareTier v);
  static std::string expecting() { return "enum HardwareTier"; }
};

template <>
struct common::json::RecordDef<local_ai::runtime::LocalLlmHardwareProfile> {
  static const RecordDefinition<local_ai::runtime::LocalLlmHardwareProfile>& get();
};
