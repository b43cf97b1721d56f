#pragma once
// The embedded front end: every file of the front end's build output, Brotli-compressed in
// the program's read-only data and found by a perfect hash.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log/log_sink.hpp"

namespace desktop {

struct AssetEntry {
  std::string_view key;         // "/index.html"
  std::string_view compressed;  // one Brotli stream
};

// The static layout the table generator emits (or a test builds).
struct TableData {
  std::span<const AssetEntry> entries;
  std::span<const uint32_t> displacements;
  std::span<const int32_t> slots;
  std::span<const std::string_view> script_hashes;
};

// The program's own table, generated from `frontend/` at build time.
const TableData& generated_table();

class FrontendAssetTable {
 public:
  explicit FrontendAssetTable(const TableData& data) : data_(&data) {}

  // The table of the program's own front end.
  static FrontendAssetTable embedded() { return FrontendAssetTable(generated_table()); }

  // The uncompressed bytes of the entry with exactly this key ("index.html" and
  // "/index.html" name the same entry); none when the key is absent or the stored stream
  // does not decompress.
  std::optional<std::string> lookup(std::string_view key) const;

  // Every pair of key and stored (still compressed) bytes, in table order.
  std::vector<std::pair<std::string_view, std::string_view>> entries() const;

  // The hash sources of every script, plus the page's own list (always empty).
  std::vector<std::string> script_hashes(std::string_view page_key) const;

 private:
  const AssetEntry* find(std::string_view key) const;
  const TableData* data_;
};

// The content-security policy of the pages: "script-src 'self'" and every script's hash.
std::string content_security_policy(const FrontendAssetTable& table);

// What the application scheme answers for one request path.
struct Resolved {
  std::string key;    // the entry that was served
  std::string bytes;  // its uncompressed content
};

// Resolves a request path of the application scheme: an empty path is "index.html";
// otherwise one leading "/" is removed; then the key of the path, the path + ".html", the
// path + "/index.html" and finally "index.html" are tried. None when even that is absent.
// `tried` (when given) receives every key looked up, in order; each key not found is said in
// `log` (empty: the installed session).
std::optional<Resolved> resolve(const FrontendAssetTable& table, std::string_view path,
                                std::vector<std::string>* tried = nullptr, const common::log::LogSink& log = {});

// The media type served for a key, from its extension.
std::string_view media_type(std::string_view key);

}  // namespace desktop
