#pragma once
// Internal to the resource store's files: the state every handle of one ResourceStore shares.
#include <map>
#include <memory>
#include <string>

#include "common/threads/poison.hpp"
#include "common/text/utf8.hpp"
#include "local_ai/resources/resource_manager.hpp"

namespace local_ai::resources {

struct SharedCatalog {
  common::threads::Mutex<ResourceCatalog> catalog;
  explicit SharedCatalog(ResourceCatalog initial) : catalog(std::move(initial)) {}
};

struct ResourceStore::Shared {
  // Data-directory path -> its catalog. Held only while looking one up or creating it.
  common::threads::Mutex<std::map<std::string, std::shared_ptr<SharedCatalog>>> catalogs;
  // Resource id -> the in-process mutex of that resource (guards nothing; never removed).
  common::threads::Mutex<std::map<std::string, std::shared_ptr<common::threads::Lock>>> locks;
};

// Every character other than an ASCII letter, digit, "-", "." or "_" replaced by "_".
std::string sanitize_component(std::string_view value);

// Moves `incoming` to `target`. An existing target is first renamed to `quarantine` ("Cannot
// quarantine invalid resource {}: {}") and removed once the new one is in place (a failed removal
// is only logged, in `log`); when the move fails ("Cannot install resource {}: {}") it is moved
// back.
std::expected<void, common::Error> move_into_place(const std::filesystem::path& incoming,
                                                   const std::filesystem::path& target,
                                                   const std::filesystem::path& quarantine,
                                                   const common::log::LogSink& log);

// A path as the records store it: its text with invalid UTF-8 replaced.
inline std::string utf8_text(const std::filesystem::path& path) { return common::text::lossy_utf8(path.native()); }

}  // namespace local_ai::resources
