#include "smart_clip/games/game_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/text/text.hpp"
#include "common/text/utf8.hpp"

namespace smart_clip::games {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kVocabulary = {"fps",      "moba",         "sandbox",
                                                         "building", "tactical-fps", "battle-royale"};

constexpr std::string_view kFpsGuidance =
    "Find fast-paced FPS highlights with clear kill payoffs: multikills, streaks, long-range picks, and objective "
    "plays with visible impact.\n"
    "Prefer high-tempo combat with immediate on-screen confirmation of the result.\n"
    "Reject menus, loadouts, spawn screens, and long dead-time between fights.\n";
constexpr std::string_view kMobaGuidance =
    "Find MOBA highlights with visible team-fight payoffs: multikills, objective steals, base-ending plays, and swing "
    "fights that decide the game.\n"
    "Prefer clips where the fight outcome or objective capture is visible in the frames.\n"
    "Reject champion select, loading screens, shop idle time, and post-game lobbies.\n";
constexpr std::string_view kSandboxGuidance =
    "Find sandbox highlights with clear viewer-facing payoff: impressive builds, discoveries, survival turns, funny "
    "mishaps, or creative set pieces.\n"
    "Prefer visible action or a finished result on screen, not long uneventful wandering.\n"
    "Reject idle menus, inventory sorting, and segments with no meaningful change on screen.\n";
constexpr std::string_view kTacticalGuidance =
    "Find tactical FPS highlights inside active rounds: multi-kills, clutches, successful plants or defuses, and "
    "round-winning plays.\n"
    "Prefer moments where the round outcome becomes visible on screen, not buy phases or between-round downtime.\n"
    "Reject menus, agent select, loading screens, and idle spectator views.\n";
constexpr std::string_view kBattleRoyaleGuidance =
    "Find battle royale highlights with visible combat payoffs: multi-kill chains, clutch fights on low health, "
    "outnumbered wins, and match victory moments.\n"
    "Prefer segments where tension builds into an immediate on-screen payoff visible in the frames.\n"
    "Reject lobbies, loading screens, idle parachuting, long looting without contact, and post-match menus without "
    "action.\n";
constexpr std::string_view kGenericGuidance =
    "Validate whether each candidate segment is a real video highlight. Use visual context, ASR, and audio cues.\n"
    "Keep only segments with clear excitement, important action, or notable viewer-facing moments.\n"
    "Reject idle menus, loading screens, and segments without a visible or audible payoff in the frames.\n";

constexpr std::string_view kFpsTag =
    "Prefer gunplay payoffs visible in the frames: clean headshots, quick flicks, sustained aim duels, and multikill "
    "confirmations.\n"
    "Use ASR gunfire and hit markers only when they align with visible impact in the current window.\n";
constexpr std::string_view kBuildingTag =
    "Watch for build edits, piece control, and height takes that directly enable the elimination or survival "
    "payoff.\n"
    "Reject long uninterrupted farming or idle editing with no nearby threat or payoff.\n";
constexpr std::string_view kBattleRoyaleTag =
    "When the primary loop is arena FPS rather than round-based tactics, favor fast multikills and streak "
    "confirmations over objective UI.\n";

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Trimmed, ASCII lower-cased, "_" as "-"; every other character stays.
std::string guidance_key(std::string_view text) {
  std::string key(common::text::trim_white_space(text));
  for (char& c : key) c = c == '_' ? '-' : common::text::to_lower_ascii(c);
  return key;
}

bool has_content(const std::string& text) { return !common::text::trim_white_space(text).empty(); }

}  // namespace

ConfigRoots config_roots(const fs::path& root) {
  std::error_code ec;
  if (fs::is_directory(root / "games", ec)) return {root / "games", root / "genres", root / "tags"};
  fs::path last = root.filename();
  if (last.empty() && root.has_parent_path()) last = root.parent_path().filename();  // "…/games/"
  if (last == "games") {
    fs::path parent = root.parent_path();
    if (root.filename().empty()) parent = parent.parent_path();
    if (parent.empty()) parent = root;
    return {root, parent / "genres", parent / "tags"};
  }
  return {root, root / "genres", root / "tags"};
}

std::expected<std::string, common::Error> read_config_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(common::Error::failed(std::strerror(errno)));
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(common::Error::failed(std::strerror(e)));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::expected<std::optional<std::string>, common::Error> read_optional_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::optional<std::string>();
  auto bytes = read_config_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!common::text::is_valid_utf8(*bytes))
    return std::unexpected(common::Error::invalid_input("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::string(common::text::trim_white_space(*bytes)));
}

std::string normalize_config_key(std::string_view text) {
  std::string_view trimmed = common::text::trim_white_space(text);
  std::string key;
  for (size_t i = 0; i < trimmed.size();) {
    size_t n = common::text::utf8_sequence_length(trimmed, i);
    if (n == 0) n = 1;  // a stray byte is one character that is not a letter or digit
    key += n == 1 && ascii_alnum(trimmed[i]) ? common::text::to_lower_ascii(trimmed[i]) : '-';
    i += n;
  }
  size_t a = key.find_first_not_of('-');
  if (a == std::string::npos) return "";
  size_t b = key.find_last_not_of('-');
  return key.substr(a, b - a + 1);
}

std::vector<std::string> normalize_config_tags(const nlohmann::json& values, const nlohmann::json& profile) {
  std::string genre;
  if (profile.is_object())
    if (auto it = profile.find("genre"); it != profile.end() && it->is_string()) genre = it->get<std::string>();
  std::vector<std::string> kept;
  if (!values.is_array()) return kept;
  for (const auto& value : values) {
    if (!value.is_string()) continue;
    std::string key = normalize_config_key(value.get<std::string>());
    if (std::find(kVocabulary.begin(), kVocabulary.end(), key) == kVocabulary.end()) continue;
    if (key == genre || std::find(kept.begin(), kept.end(), key) != kept.end()) continue;
    kept.push_back(std::move(key));
  }
  return kept;
}

std::vector<std::string> default_tags_for_slug(std::string_view slug) {
  if (slug == "fortnite") return {"fps", "building"};
  if (slug == "call-of-duty") return {"fps", "battle-royale"};
  if (slug == "valorant" || slug == "free-fire" || slug == "pubg-mobile") return {"fps"};
  return {};
}

std::string_view tag_guidance(std::string_view tag) {
  std::string key = guidance_key(tag);
  if (key == "fps") return kFpsTag;
  if (key == "building") return kBuildingTag;
  if (key == "battle-royale") return kBattleRoyaleTag;
  return "";
}

std::string_view base_game_guidance(std::string_view genre) {
  std::string key = guidance_key(genre);
  if (key == "fps" || key == "shooter" || key == "hero-shooter") return kFpsGuidance;
  if (key == "moba") return kMobaGuidance;
  if (key == "sandbox") return kSandboxGuidance;
  if (key == "tactical-fps" || key == "tactical-shooter") return kTacticalGuidance;
  if (key == "battle-royale") return kBattleRoyaleGuidance;
  return kGenericGuidance;
}

std::string game_guidance(std::string_view genre, const nlohmann::json* tags) {
  std::string text(base_game_guidance(genre));
  if (!tags || !tags->is_array()) return text;
  for (const auto& tag : *tags) {
    if (!tag.is_string()) continue;
    std::string_view piece = common::text::trim_white_space(tag_guidance(tag.get<std::string>()));
    if (piece.empty()) continue;
    if (has_content(text)) text += "\n\n";
    text += piece;
  }
  return text;
}

std::string session_game_guidance(const nlohmann::json& record) {
  auto text_at = [&](const char* key) -> const nlohmann::json* {
    if (!record.is_object()) return nullptr;
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? &*it : nullptr;
  };
  if (const auto* guidance = text_at("highlight_guidance")) return guidance->get<std::string>();
  const auto* genre = text_at("genre");
  const nlohmann::json* tags = nullptr;
  if (record.is_object())
    if (auto it = record.find("tags"); it != record.end()) tags = &*it;
  std::string text = game_guidance(genre ? genre->get_ref<const std::string&>() : std::string("generic"), tags);
  if (const auto* supplement = text_at("highlight_prompt_supplement")) {
    std::string_view trimmed = common::text::trim_white_space(supplement->get_ref<const std::string&>());
    if (!trimmed.empty()) {
      text += "\n\n";
      text += trimmed;
    }
  }
  return text;
}

}  // namespace smart_clip::games
