#include "desktop/asset_scope.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>

#include "desktop/frontend_assets.hpp"

namespace desktop {
namespace fs = std::filesystem;

namespace {

// The canonical form of a path that may not exist (yet): weakly_canonical resolves the
// existing part, links included, and normalises the rest lexically.
fs::path canonical_form(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

bool is_within(const fs::path& path, const fs::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end();
}

}  // namespace

AssetScope::AssetScope(std::vector<std::string> patterns, std::vector<fs::path> protected_roots,
                       std::vector<std::string> protected_subfolders)
    : protected_subfolders_(std::move(protected_subfolders)) {
  for (auto& pattern : patterns) {
    if (pattern.ends_with("/**")) {
      folders_.push_back(canonical_form(pattern.substr(0, pattern.size() - 3)));
    } else {
      files_.insert(canonical_form(pattern));
    }
  }
  for (auto& root : protected_roots) protected_roots_.push_back(canonical_form(root));
}

void AssetScope::allow_file(const fs::path& file) {
  std::lock_guard lock(mutex_);
  files_.insert(canonical_form(file));
}

bool AssetScope::is_protected(const fs::path& canonical) const {
  for (const auto& root : protected_roots_) {
    if (!is_within(canonical, root)) continue;
    fs::path rel = canonical.lexically_relative(root);
    auto first = rel.begin();
    if (first == rel.end()) return true;
    if (std::next(first) == rel.end()) return true;  // a file of the data folder itself
    for (const auto& sub : protected_subfolders_)
      if (*first == sub) return true;
  }
  return false;
}

std::optional<fs::path> AssetScope::admit(const fs::path& requested) const {
  if (!requested.is_absolute()) return std::nullopt;
  fs::path canonical = canonical_form(requested);
  {
    std::lock_guard lock(mutex_);
    if (files_.count(canonical)) return canonical;
  }
  if (is_protected(canonical)) return std::nullopt;
  for (const auto& folder : folders_)
    if (canonical != folder && is_within(canonical, folder)) return canonical;
  return std::nullopt;
}

std::optional<std::string> percent_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') return std::nullopt;  // the file system would see a shorter name
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    if (ec != std::errc() || ptr != text.data() + i + 3 || value == 0) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

namespace {

struct Range {
  uint64_t first = 0, last = 0;
};

// One "bytes=a-b" / "bytes=a-" / "bytes=-n" range against `size`: none when unsatisfiable,
// and `malformed` when the header cannot be read (the whole file is then served). Of a list of
// ranges only the first is answered.
std::optional<Range> parse_range(const std::string& header, uint64_t size, size_t max_chunk, bool& malformed) {
  malformed = false;
  std::string h = header;
  if (!h.starts_with("bytes=")) {
    malformed = true;
    return std::nullopt;
  }
  h.erase(0, 6);
  if (auto comma = h.find(','); comma != std::string::npos) h.resize(comma);
  while (!h.empty() && h.front() == ' ') h.erase(0, 1);
  while (!h.empty() && h.back() == ' ') h.pop_back();
  auto dash = h.find('-');
  if (dash == std::string::npos) {
    malformed = true;
    return std::nullopt;
  }
  auto number = [](std::string_view s, uint64_t& out) {
    if (s.empty()) return false;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && ptr == s.data() + s.size();
  };
  std::string_view a(h.data(), dash), b(h.data() + dash + 1, h.size() - dash - 1);
  uint64_t first = 0, last = 0;
  if (a.empty()) {
    if (!number(b, last)) {
      malformed = true;
      return std::nullopt;
    }
    if (last == 0 || size == 0) return std::nullopt;
    uint64_t n = std::min(last, size);
    return Range{size - n, std::min(size - 1, size - n + max_chunk - 1)};
  }
  if (!number(a, first)) {
    malformed = true;
    return std::nullopt;
  }
  if (first >= size) return std::nullopt;
  if (b.empty()) {
    last = std::min<uint64_t>(size - 1, first + max_chunk - 1);
  } else {
    if (!number(b, last) || last < first) {
      malformed = true;
      return std::nullopt;
    }
    last = std::min({last, size - 1, first + max_chunk - 1});
  }
  return Range{first, last};
}

std::string read_span(const fs::path& file, uint64_t offset, uint64_t length, bool& ok) {
  std::ifstream in(file, std::ios::binary);
  std::string out(length, '\0');
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(out.data(), static_cast<std::streamsize>(length));
  ok = in.gcount() == static_cast<std::streamsize>(length);
  return out;
}

}  // namespace

std::string read_body(const AssetResponse& response) {
  if (!response.file) return response.body;
  bool ok = true;
  return read_span(*response.file, 0, response.length, ok);
}

AssetResponse serve_asset(const AssetScope& scope, const std::string& request_path,
                          const std::optional<std::string>& range, size_t max_chunk) {
  AssetResponse r;
  auto text = [&](int status, std::string body) {
    r.status = status;
    r.headers = {{"Content-Type", "text/plain"}};
    r.body = std::move(body);
    return r;
  };
  auto decoded = percent_decode(request_path);
  if (!decoded) return text(400, "malformed path");
  auto admitted = scope.admit(fs::path(*decoded));
  if (!admitted) return text(403, "path is outside the asset scope");
  std::error_code ec;
  if (!fs::is_regular_file(*admitted, ec)) return text(404, "file not found");
  uint64_t size = fs::file_size(*admitted, ec);
  if (ec) return text(404, "file not found");
  std::string type(desktop::media_type(admitted->filename().string()));
  if (auto ext = admitted->extension().string(); ext == ".mov")
    type = "video/quicktime";
  else if (ext == ".m4a")
    type = "audio/mp4";
  else if (ext == ".mkv")
    type = "video/x-matroska";

  uint64_t first = 0, last = size == 0 ? 0 : size - 1;
  bool partial = false;
  if (range) {
    bool malformed = false;
    auto parsed = parse_range(*range, size, max_chunk, malformed);
    if (parsed) {
      first = parsed->first;
      last = parsed->last;
      partial = true;
    } else if (!malformed) {
      r.status = 416;
      r.headers = {{"Content-Range", "bytes */" + std::to_string(size)}, {"Accept-Ranges", "bytes"}};
      return r;
    }
  }
  uint64_t length = size == 0 ? 0 : last - first + 1;
  if (partial) {
    bool ok = true;
    r.body = read_span(*admitted, first, length, ok);
    if (!ok) return text(500, "file could not be read");
  } else {
    r.file = *admitted;
  }
  r.length = length;
  r.status = partial ? 206 : 200;
  r.headers = {{"Content-Type", type}, {"Accept-Ranges", "bytes"}, {"Content-Length", std::to_string(length)}};
  if (partial)
    r.headers.emplace_back("Content-Range",
                           "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
  return r;
}

}  // namespace desktop
