#include "desktop/frontend_assets.hpp"

#include <brotli/decode.h>

#include "desktop/frontend_asset_hash.hpp"

namespace desktop {
namespace {

std::string rooted(std::string_view key) {
  std::string k(key);
  if (k.empty() || k.front() != '/') k.insert(k.begin(), '/');
  return k;
}

std::optional<std::string> decompress(std::string_view stream) {
  constexpr size_t kBuffer = 4096;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(stream.size());
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(stream.data());
  size_t available_in = stream.size();
  uint8_t buffer[kBuffer];
  BrotliDecoderResult result;
  do {
    uint8_t* next_out = buffer;
    size_t available_out = kBuffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), kBuffer - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // Trailing bytes after a complete stream make it a damaged stream too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

}  // namespace

const AssetEntry* FrontendAssetTable::find(std::string_view key) const {
  const auto& d = *data_;
  if (d.entries.empty() || d.displacements.empty() || d.slots.empty()) return nullptr;
  uint32_t seed = d.displacements[key_hash(0, key) % d.displacements.size()];
  int32_t index = d.slots[key_hash(seed, key) % d.slots.size()];
  if (index < 0 || static_cast<size_t>(index) >= d.entries.size()) return nullptr;
  const AssetEntry& entry = d.entries[static_cast<size_t>(index)];
  return entry.key == key ? &entry : nullptr;
}

std::optional<std::string> FrontendAssetTable::lookup(std::string_view key) const {
  const AssetEntry* entry = find(rooted(key));
  if (!entry) return std::nullopt;
  return decompress(entry->compressed);
}

std::vector<std::pair<std::string_view, std::string_view>> FrontendAssetTable::entries() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (const auto& e : data_->entries)
    if (!e.key.empty()) out.emplace_back(e.key, e.compressed);
  return out;
}

std::vector<std::string> FrontendAssetTable::script_hashes(std::string_view) const {
  std::vector<std::string> out;
  for (auto h : data_->script_hashes)
    if (!h.empty()) out.emplace_back(h);
  return out;
}

std::string content_security_policy(const FrontendAssetTable& table) {
  std::string policy = "script-src 'self'";
  for (const auto& h : table.script_hashes("/index.html")) policy += " " + h;
  return policy;
}

std::optional<Resolved> resolve(const FrontendAssetTable& table, std::string_view path,
                                std::vector<std::string>* tried, const common::log::LogSink& log) {
  std::string p(path);
  if (p.empty()) {
    p = "index.html";
  } else if (p.front() == '/') {
    p.erase(0, 1);
  }
  const std::string candidates[] = {rooted(p), rooted(p + ".html"), rooted(p + "/index.html"), "/index.html"};
  for (size_t i = 0; i < std::size(candidates); ++i) {
    if (tried) tried->push_back(candidates[i]);
    if (auto bytes = table.lookup(candidates[i])) return Resolved{candidates[i], std::move(*bytes)};
    if (i + 1 < std::size(candidates)) {
      log.write_line("debug", "app-scheme", "asset not found: " + p + ", trying " + candidates[i + 1]);
    }
  }
  log.write_line("error", "app-scheme", "asset not found: " + p);
  return std::nullopt;
}

std::string_view media_type(std::string_view key) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},       {".gif", "image/gif"},         {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},        {".ttf", "font/ttf"},
      {".otf", "font/otf"},          {".txt", "text/plain"},        {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},        {".mp4", "video/mp4"},         {".webm", "video/webm"},
      {".wasm", "application/wasm"},
  };
  for (const auto& t : kTypes)
    if (key.ends_with(t.ext)) return t.type;
  return "application/octet-stream";
}

}  // namespace desktop
