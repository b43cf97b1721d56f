#pragma once
// Measuring the machine for the local language model: the media core's system-resources
// record, read into a LocalLlmHardwareProfile with the support decision, the tier, the
// warning and the language-model server's settings derived from it.
//
//   auto profile = local_ai_runtime::local_llm_hardware_profile_for_adapter(std::nullopt);
//   if (profile.hardwareTier == local_ai_runtime::HardwareTier::Low) ...   // do not start it
//
// Nothing is cached: every call measures anew. The derivation keeps no state and may run on
// any thread at once. On Linux the media core reports the CPU with system memory as unified
// memory, so the profile sizes the CPU backend from system memory.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"
#include "local_ai/runtime/local_llm_hardware_profile.hpp"
#include "media/kestrova_ffi.hpp"

namespace local_ai::runtime {

// The system probe: a filled record for the adapter name (none: the default GPU), or why it
// failed. The program's is kestrova_ffi::query_system_resources_for_gpu.
using SystemProbe =
    std::function<std::expected<KtSystemResources, common::Error>(std::optional<std::string_view> adapter_name)>;

// The profile of one record. A record of zeros gives the fallback profile (unknown
// architecture, unsupported, low, context 32768, 2 threads).
LocalLlmHardwareProfile derive_hardware_profile(const KtSystemResources& record);

// Measures and derives; never fails (a failed probe derives from a record of zeros).
LocalLlmHardwareProfile local_llm_hardware_profile_for_adapter(std::optional<std::string_view> adapter_name);
LocalLlmHardwareProfile local_llm_hardware_profile_for_adapter(std::optional<std::string_view> adapter_name,
                                                               const SystemProbe& probe);

// Where the installed language-model server is: its path, none when no usable runtime is
// installed, or why the lookup failed.
using RuntimeExecutableLookup = std::function<std::expected<std::optional<std::filesystem::path>, common::Error>()>;

// The body of the command `get_local_llm_hardware_profile` (run on the blocking pool): notes
// in the log when an installed server will choose the device itself, then measures with no
// adapter. A missing lookup, a missing runtime or a failed lookup only leave the line out. The
// line goes to `log` (empty: the installed session).
LocalLlmHardwareProfile get_local_llm_hardware_profile(const RuntimeExecutableLookup& llm_runtime,
                                                       const common::log::LogSink& log = {});
LocalLlmHardwareProfile get_local_llm_hardware_profile(const RuntimeExecutableLookup& llm_runtime,
                                                       const SystemProbe& probe, const common::log::LogSink& log = {});

}  // namespace local_ai::runtime
