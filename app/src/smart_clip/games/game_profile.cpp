#include "smart_clip/games/game_profile.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "common/utf8.hpp"
#include "smart_clip/games/game_config.hpp"

namespace smart_clip {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 6> kKnownGenres = {"battle-royale", "moba", "sandbox",
                                                          "tactical-fps",  "fps",  "generic"};

// `name` joined to `dir` as one component; the empty name is `dir` itself; a name holding a
// separator, or "." or "..", names no file.
std::optional<fs::path> component(const fs::path& dir, std::string_view name) {
  if (name.empty()) return dir;
  if (name.find('/') != std::string_view::npos || name == "." || name == "..") return std::nullopt;
  return dir / std::string(name);
}

bool regular_file(const std::optional<fs::path>& path) {
  std::error_code ec;
  return path && fs::is_regular_file(*path, ec);
}

std::optional<std::string> text_at(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool usable_slug(const std::string& slug, const json& profile) {
  if (slug.empty()) return false;
  for (char c : slug)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  auto it = profile.find("game_profile_reliable");
  return !(it != profile.end() && it->is_boolean() && !it->get<bool>());
}

std::optional<std::string> builtin_genre(std::string_view slug) {
  if (slug == "fortnite" || slug == "free-fire" || slug == "pubg-mobile") return "battle-royale";
  if (slug == "minecraft") return "sandbox";
  if (slug == "league-of-legends" || slug == "mlbb") return "moba";
  if (slug == "valorant") return "tactical-fps";
  if (slug == "call-of-duty") return "fps";
  return std::nullopt;
}

// The "games" object of genre-map.json when it is a non-empty object.
std::optional<json> games_map(const fs::path& genres_dir, const fs::path& root) {
  fs::path folder = genres_dir.has_parent_path() ? genres_dir.parent_path() : root;
  std::error_code ec;
  if (!fs::is_regular_file(folder / "genre-map.json", ec)) return std::nullopt;
  auto bytes = read_config_file(folder / "genre-map.json");
  if (!bytes) return std::nullopt;
  json doc = json::parse(*bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("games");
  if (it == doc.end() || !it->is_object() || it->empty()) return std::nullopt;
  return *it;
}

json tag_list(const std::vector<std::string>& tags) { return json(tags); }

// Tags normalised against the profile, or the slug's defaults when that leaves none.
json normalised_or_default_tags(const json* values, const json& profile, const std::string& slug) {
  std::vector<std::string> tags;
  if (values && values->is_array()) tags = normalize_config_tags(*values, profile);
  if (tags.empty()) tags = default_tags_for_slug(slug);
  return tag_list(tags);
}

void apply_generic_rule(json& profile, const std::string& slug) {
  std::string genre = normalize_config_key(text_at(profile, "genre").value_or("generic"));
  if (std::find(kKnownGenres.begin(), kKnownGenres.end(), genre) == kKnownGenres.end()) genre = "generic";
  profile["genre"] = genre;
  json tags = profile.contains("tags") ? profile["tags"] : json();
  profile["tags"] = normalised_or_default_tags(&tags, profile, slug);
}

std::expected<json, std::string> parse_config(const fs::path& path, const char* what) {
  auto bytes = read_config_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  try {
    return json::parse(*bytes);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("Invalid local ") + what + " config " + path.string() + ": " + e.what());
  }
}

}  // namespace

std::optional<fs::path> candidate_artifact_path(const fs::path& root, const fs::path& games_dir,
                                                const std::optional<fs::path>& game_dir, std::string_view slug,
                                                std::string_view game_name, std::string_view file_name) {
  if (game_dir) return component(*game_dir, file_name);
  std::error_code ec;
  if (fs::is_regular_file(root / "highlight-prompt.md", ec)) return component(root, file_name);

  std::string name(game_name);
  for (char& c : name)
    if (c == '-') c = ' ';
  std::vector<std::string_view> words;
  std::string_view rest = name;
  for (size_t i = 0; i < rest.size();) {
    size_t ws = utf8::white_space_length(rest, i);
    if (ws) {
      i += ws;
      continue;
    }
    size_t start = i;
    while (i < rest.size() && !utf8::white_space_length(rest, i)) {
      size_t n = utf8::sequence_length(rest, i);
      i += n ? n : 1;
    }
    words.push_back(rest.substr(start, i - start));
  }
  std::string prefix;
  if (words.size() >= 2) {
    for (auto word : words) {
      size_t n = utf8::sequence_length(word, 0);
      prefix += word.substr(0, n ? n : 1);
    }
  } else {
    for (char c : game_name)
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) prefix += c;
  }
  for (char& c : prefix)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (regular_file(component(root, prefix + "-highlight-prompt.md")))
    return component(root, prefix + "-" + std::string(file_name));
  auto folder = component(games_dir, slug);
  if (!folder) return std::nullopt;
  return component(*folder, file_name);
}

std::expected<json, std::string> enrich_game_profile(json profile, const fs::path& root) {
  if (!profile.is_object()) profile = json::object();
  std::string slug(utf8::trim_white_space(text_at(profile, "game_slug").value_or("")));
  bool usable = usable_slug(slug, profile);
  ConfigRoots roots = config_roots(root);

  // Genre and tags.
  if (usable) {
    if (auto games = games_map(roots.genres, root)) {
      if (auto entry = games->find(slug); entry != games->end()) {
        std::optional<std::string> genre;
        if (entry->is_string())
          genre = entry->get<std::string>();
        else if (auto primary = text_at(*entry, "primary_genre"))
          genre = primary;
        else
          genre = text_at(*entry, "genre");
        if (genre) profile["genre"] = normalize_config_key(*genre);
        const json* tags = entry->is_object() && entry->contains("tags") ? &(*entry)["tags"] : nullptr;
        profile["tags"] = normalised_or_default_tags(tags, profile, slug);
      } else {
        apply_generic_rule(profile, slug);
      }
    } else if (auto genre = builtin_genre(slug)) {
      profile["genre"] = *genre;
      profile["tags"] = tag_list(default_tags_for_slug(slug));
    } else {
      apply_generic_rule(profile, slug);
    }
  }

  // The game's own files.
  std::optional<fs::path> game_dir;
  if (usable) {
    std::error_code ec;
    fs::path folder = roots.games / slug;
    if (fs::is_directory(folder, ec))
      for (const char* file : {"highlight-prompt.md", "game-supplement.md", "highlight-strategy.json"})
        if (fs::is_regular_file(folder / file, ec)) {
          game_dir = folder;
          break;
        }
  }
  std::string game_name = text_at(profile, "game_name").value_or(slug);
  if (usable) {
    auto strategy = candidate_artifact_path(root, roots.games, game_dir, slug, game_name, "highlight-strategy.json");
    if (regular_file(strategy)) {
      auto doc = parse_config(*strategy, "game");
      if (!doc) return std::unexpected(doc.error());
      profile["highlight_strategy_json"] = std::move(*doc);
    }
  }
  std::optional<fs::path> supplement;
  if (game_dir) {
    if (regular_file(*game_dir / "game-supplement.md"))
      supplement = *game_dir / "game-supplement.md";
    else if (regular_file(*game_dir / "highlight-prompt.md"))
      supplement = *game_dir / "highlight-prompt.md";
  } else if (auto path =
                 candidate_artifact_path(root, roots.games, std::nullopt, slug, game_name, "highlight-prompt.md");
             regular_file(path)) {
    supplement = path;
  }
  if (supplement) {
    auto text = read_optional_text(*supplement);
    if (!text) return std::unexpected(text.error());
    if (*text) profile["highlight_prompt_supplement"] = **text;
  }

  // The genre's strategy when the game has none.
  std::string genre_name = text_at(profile, "genre").value_or("generic");
  auto genre_dir = component(roots.genres, genre_name);
  if (!profile.contains("highlight_strategy_json") || !profile["highlight_strategy_json"].is_object()) {
    std::optional<fs::path> base;
    if (genre_dir) base = *genre_dir / "highlight-strategy.base.json";
    if (regular_file(base)) {
      auto doc = parse_config(*base, "genre");
      if (!doc) return std::unexpected(doc.error());
      profile["highlight_strategy_json"] = std::move(*doc);
    }
  }

  // Guidance: the genre prompt, the tag addenda, the supplement.
  json tags = profile.contains("tags") && profile["tags"].is_array() ? profile["tags"] : json::array();
  std::string fallback = game_guidance(genre_name, &tags);
  std::string guidance;
  std::optional<std::string> genre_prompt;
  if (genre_dir) {
    auto text = read_optional_text(*genre_dir / "highlight-prompt.md");
    if (!text) return std::unexpected(text.error());
    genre_prompt = *text;
  }
  guidance = genre_prompt ? *genre_prompt : std::string(base_game_guidance(genre_name));
  auto append = [&guidance](std::string_view piece) {
    piece = utf8::trim_white_space(piece);
    if (piece.empty()) return;
    if (!utf8::trim_white_space(guidance).empty()) guidance += "\n\n";
    guidance += piece;
  };
  for (const auto& tag : tags) {
    if (!tag.is_string()) continue;
    const std::string& name = tag.get_ref<const std::string&>();
    std::optional<std::string> addendum;
    if (auto tag_dir = component(roots.tags, name)) {
      auto text = read_optional_text(*tag_dir / "highlight-addendum.md");
      if (!text) return std::unexpected(text.error());
      addendum = *text;
    }
    if (addendum)
      append(*addendum);
    else
      append(tag_guidance(name));
  }
  if (auto text = text_at(profile, "highlight_prompt_supplement")) append(*text);
  profile["highlight_guidance"] = utf8::trim_white_space(guidance).empty() ? fallback : guidance;
  return profile;
}

}  // namespace smart_clip
