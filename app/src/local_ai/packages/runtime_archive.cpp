#include "local_ai/packages/runtime_archive.hpp"

namespace fs = std::filesystem;
using error::Error;

namespace local_ai_runtime_packages {

namespace {

std::string describe(safe_zip::Step step, const fs::path& path, const std::string& cause) {
  switch (step) {
    case safe_zip::Step::kOpenArchive: return "Cannot open runtime archive " + path.string() + ": " + cause;
    case safe_zip::Step::kCreate: return "Cannot create " + path.string() + ": " + cause;
    case safe_zip::Step::kWrite: return "Cannot write " + path.string() + ": " + cause;
    case safe_zip::Step::kSetPermissions: return "Cannot set the permissions of " + path.string() + ": " + cause;
  }
  return cause;
}

safe_zip::Rules rules(const ArchiveLimits& limits) {
  return {
      .unsafe_entry = "Unsafe runtime ZIP entry: ",
      .backslash_separates = true,
      .max_entries = limits.max_entries,
      .too_many_entries = "Local AI runtime archive contains too many entries",
      .max_total_bytes = limits.max_total_bytes,
      .size_overflow = "Extracted runtime size overflow",
      .too_large = "Extracted Local AI runtime exceeds the allowed size",
      .read_modes = true,
      .describe = describe,
  };
}

}  // namespace

std::expected<fs::path, Error> enclosed_name(std::string_view stored_name) {
  return safe_zip::enclosed_name(stored_name, rules({}));
}

std::expected<std::vector<ArchiveEntry>, Error> check_archive_bytes(std::string_view bytes,
                                                                    const ArchiveLimits& limits) {
  return safe_zip::check_archive_bytes(bytes, rules(limits));
}

std::expected<void, Error> extract_archive(const fs::path& archive, const fs::path& target,
                                           const resource_manager::ResourceStore& store, const ArchiveLimits& limits) {
  return safe_zip::extract_archive(archive, target, rules(limits), &store);
}

}  // namespace local_ai_runtime_packages
