#include "local_ai/packages/runtime_archive.hpp"

namespace fs = std::filesystem;
using common::Error;

namespace local_ai::packages {

namespace {

std::string describe(local_ai::resources::Step step, const fs::path& path, const std::string& cause) {
  switch (step) {
    case local_ai::resources::Step::kOpenArchive: return "Cannot open runtime archive " + path.string() + ": " + cause;
    case local_ai::resources::Step::kCreate: return "Cannot create " + path.string() + ": " + cause;
    case local_ai::resources::Step::kWrite: return "Cannot write " + path.string() + ": " + cause;
    case local_ai::resources::Step::kSetPermissions:
      return "Cannot set the permissions of " + path.string() + ": " + cause;
  }
  return cause;
}

local_ai::resources::Rules rules(const ArchiveLimits& limits) {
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
  return local_ai::resources::enclosed_name(stored_name, rules({}));
}

std::expected<std::vector<ArchiveEntry>, Error> check_archive_bytes(std::string_view bytes,
                                                                    const ArchiveLimits& limits) {
  return local_ai::resources::check_archive_bytes(bytes, rules(limits));
}

std::expected<void, Error> extract_archive(const fs::path& archive, const fs::path& target,
                                           const local_ai::resources::ResourceStore& store,
                                           const ArchiveLimits& limits) {
  return local_ai::resources::extract_archive(archive, target, rules(limits), &store);
}

}  // namespace local_ai::packages
