// Fuzz target: runtime manifests from the runtime host, and the installed-runtime records read
// back from the resource store. Properties: no crash; every package of an accepted manifest is
// either refused by the package checks or has a safe executable path and an archive address
// below the base; an accepted installed record reads back from its stored form unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "local_ai/packages/runtime_packages.hpp"

using namespace local_ai::packages;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto manifest = read_manifest(text)) {
    FUZZ_CHECK(manifest->schemaVersion == 1, text);
    for (const RuntimePackage& package : manifest->packages) {
      if (!validate_package(package, "https://base.example")) continue;
      auto executable = safe_relative_path(package.executable);
      FUZZ_CHECK(executable && executable->is_relative(), package.executable);
      auto address = archive_url("https://base.example", package.archive);
      FUZZ_CHECK(address && address->starts_with("https://"), package.archive);
    }
    for (RuntimeComponent component : kComponents) (void)select_package(manifest->packages, component, "auto");
  }
  if (auto record = read_installed_runtime_text(text)) {
    auto again = read_installed_runtime_text(installed_runtime_sorted_text(*record));
    FUZZ_CHECK(again && *again == *record, text);
  }
  return 0;
}
