// Fuzz target: the game configuration of a classifier release and the game profile it
// enriches. The input holds up to six parts separated by lines "----": the detected profile
// (JSON), then the files genre-map.json, games/fuzzgame/highlight-strategy.json,
// genres/fps/highlight-strategy.base.json, games/fuzzgame/highlight-prompt.md and
// tags/clutch/highlight-addendum.md of a configuration folder (a missing part: no file).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_files.hpp"
#include "smart_clip/games/game_config.hpp"
#include "smart_clip/games/game_profile.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& config_root() {
  static const fs::path root = [] {
    fs::path r = fuzz_work_dir() / "config";
    for (const char* dir : {"games/fuzzgame", "genres/fps", "tags/clutch"}) fs::create_directories(r / dir);
    return r;
  }();
  return root;
}

void place(const fs::path& path, const std::string_view* content) {
  std::error_code ec;
  if (!content) {
    fs::remove(path, ec);
    return;
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(content->data(), std::streamsize(content->size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = rest.find("\n----\n");
    parts.push_back(rest.substr(0, at));
    if (at == std::string_view::npos || parts.size() == 6) break;
    rest.remove_prefix(at + 6);
  }
  auto part = [&](size_t i) { return i < parts.size() ? &parts[i] : nullptr; };
  const fs::path& root = config_root();
  place(root / "genre-map.json", part(1));
  place(root / "games/fuzzgame/highlight-strategy.json", part(2));
  place(root / "genres/fps/highlight-strategy.base.json", part(3));
  place(root / "games/fuzzgame/highlight-prompt.md", part(4));
  place(root / "tags/clutch/highlight-addendum.md", part(5));

  auto profile = nlohmann::json::parse(parts[0], nullptr, false);
  if (profile.is_discarded()) return 0;
  (void)smart_clip::games::session_game_guidance(profile);
  if (profile.is_object() && profile.contains("tags"))
    (void)smart_clip::games::normalize_config_tags(profile["tags"], profile);
  if (profile.is_string()) (void)smart_clip::games::normalize_config_key(profile.get_ref<const std::string&>());
  if (auto enriched = smart_clip::games::enrich_game_profile(profile, root)) {
    (void)smart_clip::games::session_game_guidance(*enriched);
    (void)enriched->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return 0;
}
