#include "desktop/frontend_asset_build.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <sstream>

#include "common/crypto/sha256.hpp"
#include "desktop/frontend_asset_hash.hpp"

namespace desktop {
namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0.
size_t utf8_sequence(const std::string& s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
  if (n == 0 || c > 0xf4 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xc0) != 0x80) return 0;
  if (c == 0xe0 && b(i + 1) < 0xa0) return 0;
  if (c == 0xed && b(i + 1) >= 0xa0) return 0;
  if (c == 0xf0 && b(i + 1) < 0x90) return 0;
  if (c == 0xf4 && b(i + 1) >= 0x90) return 0;
  return n;
}

std::string compress(const std::string& bytes) {
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return {};
  out.resize(size);
  return out;
}

}  // namespace

std::string key_for(const std::string& relative_path) {
  std::string clean;
  for (size_t i = 0; i < relative_path.size();) {
    size_t n = utf8_sequence(relative_path, i);
    if (n == 0) {
      clean += "\xef\xbf\xbd";
      ++i;
    } else {
      clean.append(relative_path, i, n);
      i += n;
    }
  }
  std::replace(clean.begin(), clean.end(), '\\', '/');
  if (clean.empty() || clean.front() != '/') clean.insert(clean.begin(), '/');
  return clean;
}

std::string script_hash_source(const std::string& bytes) {
  const common::crypto::Digest digest = common::crypto::sha256_digest(bytes);
  std::string encoded(4 * ((digest.size() + 2) / 3) + 1, '\0');
  int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest.data(), static_cast<int>(digest.size()));
  encoded.resize(static_cast<size_t>(written));
  return "'sha256-" + encoded + "'";
}

void layout_perfect_hash(const std::vector<std::string>& keys, std::vector<uint32_t>& displacements,
                         std::vector<int32_t>& slots) {
  const size_t n = keys.size();
  const size_t bucket_count = std::max<size_t>(1, (n + 1) / 2);
  const size_t slot_count = std::max<size_t>(1, n + n / 4 + 1);
  displacements.assign(bucket_count, 0);
  slots.assign(slot_count, -1);
  std::vector<std::vector<size_t>> buckets(bucket_count);
  for (size_t i = 0; i < n; ++i) buckets[key_hash(0, keys[i]) % bucket_count].push_back(i);
  std::vector<size_t> order(bucket_count);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return buckets[a].size() > buckets[b].size(); });
  for (size_t b : order) {
    if (buckets[b].empty()) continue;
    for (uint32_t seed = 1;; ++seed) {
      std::vector<size_t> taken;
      bool fits = true;
      for (size_t i : buckets[b]) {
        size_t slot = key_hash(seed, keys[i]) % slot_count;
        if (slots[slot] != -1 || std::find(taken.begin(), taken.end(), slot) != taken.end()) {
          fits = false;
          break;
        }
        taken.push_back(slot);
      }
      if (!fits) continue;
      for (size_t k = 0; k < taken.size(); ++k) slots[taken[k]] = static_cast<int32_t>(buckets[b][k]);
      displacements[b] = seed;
      break;
    }
  }
}

std::expected<BuiltTable, common::Error> build_table(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(root, ec))
    return std::unexpected(common::Error::not_found("front-end build output not found: " + root.string()));
  std::vector<fs::path> files;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) files.push_back(it->path());
  if (ec) return std::unexpected(common::Error::failed("cannot list " + root.string() + ": " + ec.message()));
  BuiltTable table;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in.good() && !in.eof()) return std::unexpected(common::Error::failed("cannot read " + file.string()));
    std::string content = bytes.str();
    std::string compressed = compress(content);
    if (compressed.empty()) return std::unexpected(common::Error::failed("cannot compress " + file.string()));
    std::string key = key_for(fs::relative(file, root).generic_string());
    if (key.ends_with(".js")) table.script_hashes.push_back(script_hash_source(content));
    table.entries.push_back({std::move(key), std::move(compressed)});
  }
  std::sort(table.entries.begin(), table.entries.end(),
            [](const BuiltEntry& a, const BuiltEntry& b) { return a.key < b.key; });
  std::sort(table.script_hashes.begin(), table.script_hashes.end());
  std::vector<std::string> keys;
  for (const auto& e : table.entries) keys.push_back(e.key);
  layout_perfect_hash(keys, table.displacements, table.slots);
  return table;
}

namespace {
void emit_bytes(std::ostringstream& out, const std::string& bytes) {
  out << '"';
  size_t column = 0;
  for (unsigned char c : bytes) {
    // Octal escapes never swallow a following digit the way hex escapes do.
    out << '\\' << static_cast<char>('0' + ((c >> 6) & 7)) << static_cast<char>('0' + ((c >> 3) & 7))
        << static_cast<char>('0' + (c & 7));
    if (++column == 40) {
      out << "\"\n    \"";
      column = 0;
    }
  }
  out << '"';
}

std::string quoted(const std::string& text) {
  std::ostringstream out;
  emit_bytes(out, text);
  return out.str();
}
}  // namespace

std::string emit_cpp(const BuiltTable& table) {
  std::ostringstream out;
  out << "// Generated from the front end's build output by frontend_asset_gen. Do not edit.\n"
      << "#include \"desktop/frontend_assets.hpp\"\n\nnamespace desktop {\nnamespace {\n\n";
  for (size_t i = 0; i < table.entries.size(); ++i) {
    out << "const char kData" << i << "[] =\n    ";
    emit_bytes(out, table.entries[i].compressed);
    out << ";\n";
  }
  out << "\nconst AssetEntry kEntries[] = {\n";
  for (size_t i = 0; i < table.entries.size(); ++i)
    out << "    {" << quoted(table.entries[i].key) << ", {kData" << i << ", " << table.entries[i].compressed.size()
        << "}},\n";
  if (table.entries.empty()) out << "    {\"\", {}},\n";
  out << "};\n\nconst uint32_t kDisplacements[] = {";
  for (auto d : table.displacements) out << d << "u, ";
  out << "};\n\nconst int32_t kSlots[] = {";
  for (auto s : table.slots) out << s << ", ";
  out << "};\n\nconst std::string_view kScriptHashes[] = {\n";
  for (const auto& h : table.script_hashes) out << "    \"" << h << "\",\n";
  if (table.script_hashes.empty()) out << "    \"\",\n";
  out << "};\n\n}  // namespace\n\nconst TableData& generated_table() {\n"
      << "  static const TableData data{\n"
      << "      std::span<const AssetEntry>(kEntries, " << table.entries.size() << "),\n"
      << "      std::span<const uint32_t>(kDisplacements, " << table.displacements.size() << "),\n"
      << "      std::span<const int32_t>(kSlots, " << table.slots.size() << "),\n"
      << "      std::span<const std::string_view>(kScriptHashes, " << table.script_hashes.size() << ")};\n"
      << "  return data;\n}\n\n}  // namespace desktop\n";
  return out.str();
}

}  // namespace desktop
