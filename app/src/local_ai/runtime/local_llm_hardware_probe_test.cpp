// The hardware profile: the derivation from injected system records (memory architectures,
// thresholds, tiers, warnings, server settings), the fallback of a failed probe, this
// machine's own measurement, and the command body's log line.
#include "local_ai/runtime/local_llm_hardware_probe.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "common/log/logger.hpp"
#include "testing/graph_fixture.hpp"
#include "testing/runtime_env.hpp"
#include "testing/system_records.hpp"

namespace {

using local_ai::runtime::GpuMemoryArchitecture;
using local_ai::runtime::HardwareTier;
using local_ai::runtime::LocalLlmHardwareProfile;

constexpr uint64_t GiB = 1ull << 30;

KtSystemResources unified(uint64_t total, uint64_t available, uint32_t cpus) {
  return testing_support::unified_record(total, available, cpus);
}

KtSystemResources discrete(uint64_t dedicated, uint64_t budget, uint64_t usage, uint64_t total, uint32_t cpus) {
  KtSystemResources r{};
  r.logical_cpu_count = cpus;
  r.total_memory_bytes = total;
  r.available_memory_bytes = total / 2;
  r.gpu_dedicated_memory_bytes = dedicated;
  r.gpu_memory_budget_bytes = budget;
  r.gpu_memory_usage_bytes = usage;
  r.memory_info_valid = 1;
  r.gpu_memory_info_valid = 1;
  r.gpu_memory_architecture = 1;
  std::strcpy(r.gpu_adapter_name, "Test discrete GPU");
  return r;
}

template <class F>
KtSystemResources changed(KtSystemResources r, F change) {
  change(r);
  return r;
}

using testing_support::graph_fixture::read_file;

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(LocalLlmHardwareProfile, DerivationTable) {
  const std::string unified_warning_15 =
      "Local AI requires more than 15 GiB of memory. This computer has 15.0 GiB. Use your own provider in Settings "
      "instead.";
  const std::string discrete_warning_5 =
      "Local AI requires more than 5 GiB of dedicated GPU memory. The selected GPU has 5.0 GiB. Use your own provider "
      "in Settings instead.";
  const std::string unknown_warning =
      "Kestrova could not measure this computer's memory. Use your own provider in Settings instead.";
  struct Case {
    const char* name;
    KtSystemResources record;
    GpuMemoryArchitecture architecture;
    uint64_t effective;
    uint64_t context;
    bool supported;
    HardwareTier tier;
    std::optional<std::string> warning;
    bool below_minimum, low_available, insufficient_dedicated, insufficient_unified;
  } cases[] = {
      {"16 GiB with 10 available", unified(16 * GiB, 10 * GiB, 8), GpuMemoryArchitecture::Uma, 8 * GiB, 32768, true,
       HardwareTier::Medium, std::nullopt, false, false, false, false},
      {"exactly 15 GiB", unified(15 * GiB, 10 * GiB, 8), GpuMemoryArchitecture::Uma, 8 * GiB, 32768, false,
       HardwareTier::Low, unified_warning_15, false, false, false, true},
      {"64 GiB, 40 available, 12 CPUs", unified(64 * GiB, 40 * GiB, 12), GpuMemoryArchitecture::Uma,
       40 * GiB - 64 * GiB / 10, 65536, true, HardwareTier::High, std::nullopt, false, false, false, false},
      {"64 GiB, 40 available, 8 CPUs", unified(64 * GiB, 40 * GiB, 8), GpuMemoryArchitecture::Uma,
       40 * GiB - 64 * GiB / 10, 65536, true, HardwareTier::Medium, std::nullopt, false, false, false, false},
      {"effective exactly 13 GiB", unified(32 * GiB, 13 * GiB + 32 * GiB / 10, 8), GpuMemoryArchitecture::Uma, 13 * GiB,
       36864, true, HardwareTier::Medium, std::nullopt, false, false, false, false},
      {"effective just under 13 GiB", unified(32 * GiB, 13 * GiB + 32 * GiB / 10 - 1, 8), GpuMemoryArchitecture::Uma,
       13 * GiB - 1, 32768, true, HardwareTier::Medium, std::nullopt, false, false, false, false},
      {"effective 16 GiB", unified(32 * GiB, 16 * GiB + 32 * GiB / 10, 8), GpuMemoryArchitecture::Uma, 16 * GiB, 49152,
       true, HardwareTier::Medium, std::nullopt, false, false, false, false},
      {"effective 19 GiB and a bit", unified(32 * GiB, 19 * GiB + 32 * GiB / 10 + GiB / 2, 8),
       GpuMemoryArchitecture::Uma, 19 * GiB + GiB / 2, 61440, true, HardwareTier::Medium, std::nullopt, false, false,
       false, false},
      {"available below the reserve", unified(16 * GiB, GiB, 8), GpuMemoryArchitecture::Uma, 0, 32768, true,
       HardwareTier::Medium, std::nullopt, true, true, false, false},
      {"GPU usage above its budget",
       changed(unified(32 * GiB, 20 * GiB, 8), [](auto& r) { r.gpu_memory_usage_bytes = 30 * GiB; }),
       GpuMemoryArchitecture::Uma, 0, 32768, true, HardwareTier::Medium, std::nullopt, true, true, false, false},
      {"unified memory unknown",
       changed(unified(0, 0, 8),
               [](auto& r) {
                 r.memory_info_valid = 0;
                 r.gpu_memory_info_valid = 0;
               }),
       GpuMemoryArchitecture::Uma, 0, 32768, false, HardwareTier::Low, std::nullopt, false, false, false, false},
      {"discrete with exactly 5 GiB", discrete(5 * GiB, 0, 0, 32 * GiB, 12), GpuMemoryArchitecture::Discrete, 5 * GiB,
       32768, false, HardwareTier::Low, discrete_warning_5, true, false, true, false},
      {"discrete with 5 GiB and a byte", discrete(5 * GiB + 1, 0, 0, 16 * GiB, 12), GpuMemoryArchitecture::Discrete,
       5 * GiB + 1, 32768, true, HardwareTier::Medium, std::nullopt, true, false, false, false},
      {"discrete, high tier", discrete(8 * GiB, 0, 0, 32 * GiB, 9), GpuMemoryArchitecture::Discrete, 8 * GiB, 32768,
       true, HardwareTier::High, std::nullopt, false, false, false, false},
      {"discrete with 7 GiB stays medium", discrete(7 * GiB, 0, 0, 64 * GiB, 16), GpuMemoryArchitecture::Discrete,
       7 * GiB, 32768, true, HardwareTier::Medium, std::nullopt, false, false, false, false},
      {"discrete plans with budget minus usage", discrete(24 * GiB, 20 * GiB, 4 * GiB, 64 * GiB, 16),
       GpuMemoryArchitecture::Discrete, 16 * GiB, 49152, true, HardwareTier::High, std::nullopt, false, false, false,
       false},
      {"discrete budget below usage", discrete(24 * GiB, 2 * GiB, 3 * GiB, 64 * GiB, 16),
       GpuMemoryArchitecture::Discrete, 0, 32768, true, HardwareTier::High, std::nullopt, true, false, false, false},
      {"discrete GPU memory unknown",
       changed(discrete(4 * GiB, 0, 0, 32 * GiB, 12), [](auto& r) { r.gpu_memory_info_valid = 0; }),
       GpuMemoryArchitecture::Discrete, 4 * GiB, 32768, false, HardwareTier::Low, std::nullopt, false, false, false,
       false},
      {"architecture code 0", changed(unified(64 * GiB, 40 * GiB, 12), [](auto& r) { r.gpu_memory_architecture = 0; }),
       GpuMemoryArchitecture::Unknown, 0, 32768, false, HardwareTier::Low, unknown_warning, true, false, false, false},
      {"architecture code 7", changed(unified(64 * GiB, 40 * GiB, 12), [](auto& r) { r.gpu_memory_architecture = 7; }),
       GpuMemoryArchitecture::Unknown, 0, 32768, false, HardwareTier::Low, unknown_warning, true, false, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const LocalLlmHardwareProfile p = local_ai::runtime::derive_hardware_profile(tc.record);
    EXPECT_EQ(p.gpuMemoryArchitecture, tc.architecture);
    EXPECT_EQ(p.effectiveGpuMemoryBytes, tc.effective);
    EXPECT_EQ(p.contextTokens, tc.context);
    EXPECT_EQ(p.localAiSupported, tc.supported);
    EXPECT_EQ(p.hardwareTier, tc.tier);
    EXPECT_EQ(p.warning, tc.warning);
    EXPECT_EQ(p.belowMinimumGpuMemory, tc.below_minimum);
    EXPECT_EQ(p.lowAvailableUnifiedMemory, tc.low_available);
    EXPECT_EQ(p.insufficientDedicatedGpuMemory, tc.insufficient_dedicated);
    EXPECT_EQ(p.insufficientUnifiedMemory, tc.insufficient_unified);
    EXPECT_EQ(p.gpuMemoryKnown, tc.record.gpu_memory_info_valid != 0);
    EXPECT_EQ(p.totalMemoryBytes, tc.record.total_memory_bytes);
    EXPECT_EQ(p.gpuBudgetBytes, tc.record.gpu_memory_budget_bytes);
  }
}

TEST(LocalLlmHardwareProfile, ServerSettingsAndTexts) {
  struct Case {
    uint32_t cpus, threads;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {8, 8}, {12, 12}, {32, 12}};
  for (const auto& tc : cases) {
    const auto p = local_ai::runtime::derive_hardware_profile(unified(32 * GiB, 16 * GiB, tc.cpus));
    EXPECT_EQ(p.cpuThreads, tc.threads) << tc.cpus;
    EXPECT_EQ(p.parallelSlots, 1u);
    EXPECT_EQ(p.gpuLayers, "auto");
    EXPECT_EQ(p.kvCacheType, "q8_0");
  }

  auto r = unified(32 * GiB, 16 * GiB, 8);
  std::strcpy(r.cpu_model, "  Test \xff CPU \n");
  std::strcpy(r.gpu_adapter_name, " GPU \xfe ");
  const auto p = local_ai::runtime::derive_hardware_profile(r);
  EXPECT_EQ(p.cpuModel, "Test \xef\xbf\xbd CPU");
  EXPECT_EQ(p.gpuAdapterName, " GPU \xef\xbf\xbd ");

  // An adapter name of the full 256 bytes without its NUL is read up to the field's end.
  std::memset(r.gpu_adapter_name, 'g', sizeof r.gpu_adapter_name);
  EXPECT_EQ(local_ai::runtime::derive_hardware_profile(r).gpuAdapterName, std::string(256, 'g'));

  // A machine of about 14.7 GiB writes its size with one digit.
  const auto small = local_ai::runtime::derive_hardware_profile(unified(14 * GiB + GiB * 7 / 10, 8 * GiB, 8));
  ASSERT_TRUE(small.warning.has_value());
  EXPECT_NE(small.warning->find("This computer has 14.7 GiB."), std::string::npos) << *small.warning;
}

TEST(LocalLlmHardwareProfile, FailedProbeGivesTheFallbackProfile) {
  std::optional<std::string_view> asked = std::string_view("not asked");
  auto failing = [&](std::optional<std::string_view> name) -> std::expected<KtSystemResources, common::Error> {
    asked = name;
    return std::unexpected(common::Error::failed("system resource probe failed (-1): no /proc"));
  };
  const auto p = local_ai::runtime::local_llm_hardware_profile_for_adapter(std::nullopt, failing);
  EXPECT_EQ(asked, std::nullopt);

  LocalLlmHardwareProfile expected;
  expected.warning = "Kestrova could not measure this computer's memory. Use your own provider in Settings instead.";
  expected.contextTokens = 32768;
  expected.cpuThreads = 2;
  EXPECT_EQ(p, expected);
  EXPECT_EQ(
      local_ai::runtime::hardware_profile_json(p).dump(),
      R"({"cpuModel":"","logicalCpuCount":0,"totalMemoryBytes":0,"availableMemoryBytes":0,)"
      R"("dedicatedGpuMemoryBytes":0,"sharedGpuMemoryBytes":0,"gpuBudgetBytes":0,"gpuUsageBytes":0,)"
      R"("gpuAdapterName":"","gpuMemoryArchitecture":"unknown","gpuMemoryKnown":false,)"
      R"("effectiveGpuMemoryBytes":0,"belowMinimumGpuMemory":false,"lowAvailableUnifiedMemory":false,)"
      R"("insufficientDedicatedGpuMemory":false,"insufficientUnifiedMemory":false,"localAiSupported":false,)"
      R"("hardwareTier":"low","warning":"Kestrova could not measure this computer's memory. Use your own )"
      R"(provider in Settings instead.","contextTokens":32768,"cpuThreads":2,"gpuLayers":"auto","parallelSlots":1,)"
      R"("kvCacheType":"q8_0"})");

  // The adapter name reaches the probe unchanged.
  (void)local_ai::runtime::local_llm_hardware_profile_for_adapter(std::string_view("GPU 1"), failing);
  EXPECT_EQ(asked, std::string_view("GPU 1"));
}

TEST(LocalLlmHardwareProfile, ThisMachineIsMeasuredAsUnifiedMemoryWithItsUsableCpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const auto p = local_ai::runtime::local_llm_hardware_profile_for_adapter(std::nullopt);
  EXPECT_EQ(p.logicalCpuCount, static_cast<uint32_t>(CPU_COUNT(&set)));
  EXPECT_EQ(p.gpuMemoryArchitecture, GpuMemoryArchitecture::Uma);
  EXPECT_TRUE(p.gpuMemoryKnown);
  EXPECT_GT(p.totalMemoryBytes, 0u);
  EXPECT_EQ(p.sharedGpuMemoryBytes, p.totalMemoryBytes);
  EXPECT_EQ(p.dedicatedGpuMemoryBytes, 0u);
  EXPECT_GE(p.contextTokens, 32768u);
  EXPECT_LE(p.contextTokens, 65536u);
  // The measured record reads back as it was written.
  EXPECT_EQ(local_ai::runtime::read_hardware_profile(local_ai::runtime::hardware_profile_json(p)), p);
}

TEST(LocalLlmHardwareProfile, CommandNotesAnInstalledServerOnly) {
  // The log is opened once per process; its folder belongs to the test that opened it.
  if (common::log::current_log_path()) GTEST_SKIP() << "the log of this process is already open";
  testing_support::ScratchDataHome home;
  common::log::init_session(home.data_dir());
  const auto log = common::log::current_log_path();
  ASSERT_TRUE(log.has_value());
  const std::string line =
      "[info] [local-ai] Gemma device selection delegated to llama.cpp default CPU backend on Linux";
  auto probe = [](std::optional<std::string_view>) -> std::expected<KtSystemResources, common::Error> {
    return unified(32 * GiB, 16 * GiB, 8);
  };
  using Lookup = local_ai::runtime::RuntimeExecutableLookup;
  struct Case {
    const char* name;
    Lookup lookup;
    size_t lines;
  } cases[] = {
      {"no lookup", nullptr, 0},
      {"not installed", [] { return std::expected<std::optional<std::filesystem::path>, common::Error>(); }, 0},
      {"unreadable record",
       [] {
         return std::expected<std::optional<std::filesystem::path>, common::Error>(
             std::unexpected(common::Error::failed("bad record")));
       },
       0},
      {"installed",
       [] {
         return std::expected<std::optional<std::filesystem::path>, common::Error>(
             std::filesystem::path("/opt/llm/llama-server"));
       },
       1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const size_t before = count_of(read_file(*log), line);
    const auto p = local_ai::runtime::get_local_llm_hardware_profile(tc.lookup, probe);
    EXPECT_EQ(p, local_ai::runtime::derive_hardware_profile(unified(32 * GiB, 16 * GiB, 8)));
    EXPECT_EQ(count_of(read_file(*log), line), before + tc.lines);
  }
}
