// Fuzz target: the asset scheme's request path and Range header. The input's first line is a
// request path below the scope's folder (it is appended to that folder's path), the next line
// the Range header (none without one), the byte after it, when there is one, picks a small
// chunk limit. The folder holds a 1000-byte video and an empty one; a file beside the folder
// must never be served.
// Properties: no crash; an answer with bytes serves a file inside the scope, and a range
// answer's bytes, length and Content-Range agree with the file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/asset_scope.hpp"
#include "fuzz_check.hpp"
#include "fuzz_files.hpp"

namespace fs = std::filesystem;

namespace {

struct Fixture {
  fs::path folder;
  std::string video;
  desktop::AssetScope scope;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    fs::path folder = fuzz_work_dir() / "assets";
    fs::create_directories(folder);
    std::string video(1000, '\0');
    for (size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>(i * 7 + 3);
    fuzz_file("assets/clip.mp4", video.data(), video.size());
    fuzz_file("assets/empty.mkv", "", 0);
    fuzz_file("secret.json", "{}", 2);
    return Fixture{fs::canonical(folder), video, desktop::AssetScope({folder.string() + "/**"}, {}, {})};
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixture& f = fixture();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t lf = input.find('\n');
  std::string request = f.folder.string() + std::string(input.substr(0, lf));
  std::optional<std::string> range;
  size_t max_chunk = 4 << 20;
  if (lf != std::string_view::npos) {
    std::string_view rest = input.substr(lf + 1);
    size_t lf2 = rest.find('\n');
    range = std::string(rest.substr(0, lf2));
    if (lf2 != std::string_view::npos && lf2 + 1 < rest.size()) max_chunk = 1 + static_cast<uint8_t>(rest[lf2 + 1]);
  }
  const desktop::AssetResponse r = desktop::serve_asset(f.scope, request, range, max_chunk);
  if (r.status != 200 && r.status != 206) return 0;

  const std::string body = desktop::read_body(r);
  FUZZ_CHECK(body.size() == r.length, request);
  const bool empty = body.empty() && r.length == 0;
  if (r.status == 200) {
    FUZZ_CHECK(r.file.has_value() && r.file->parent_path() == f.folder, r.file ? r.file->string() : request);
    FUZZ_CHECK(body == f.video || empty, request);
    return 0;
  }
  // 206: only the video has bytes to give.
  FUZZ_CHECK(r.length >= 1 && r.length <= max_chunk, request);
  std::string content_range;
  for (const auto& [name, value] : r.headers)
    if (name == "Content-Range") content_range = value;
  unsigned long long first = 0, last = 0, total = 0;
  FUZZ_CHECK(std::sscanf(content_range.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) == 3, content_range);
  FUZZ_CHECK(total == f.video.size() && first <= last && last < total && last - first + 1 == r.length, content_range);
  FUZZ_CHECK(body == f.video.substr(first, r.length), content_range);
  return 0;
}
