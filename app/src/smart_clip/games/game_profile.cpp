#include "smart_clip/games/game_profile.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "common/files/quiet_files.hpp"
#include "common/json/json_reader.hpp"
#include "common/text/utf8.hpp"
#include "smart_clip/games/game_config.hpp"

namespace smart_clip::games {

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

using common::files::is_file;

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
  json doc = common::json::parse_or_discarded<json>(*bytes);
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

std::expected<json, common::Error> parse_config(const fs::path& path, const char* what) {
  auto bytes = read_config_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto parsed = common::json::parse<json>(*bytes);
  if (!parsed)
    return std::unexpected(common::Error::invalid_input(std::string("Invalid local ") + what + " config " +
                                                        path.string() + ": " + parsed.error().message()));
  return std::move(*parsed);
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
    size_t ws = common::text::white_space_length(rest, i);
    if (ws) {
      i += ws;
      continue;
    }
    size_t start = i;
    while (i < rest.size() && !common::text::white_space_length(rest, i)) {
      size_t n = common::text::utf8_sequence_length(rest, i);
      i += n ? n : 1;
    }
    words.push_back(rest.substr(start, i - start));
  }
  std::string prefix;
  if (words.size() >= 2) {
    for (auto word : words) {
      size_t n = common::text::utf8_sequence_length(word, 0);
      prefix += word.substr(0, n ? n : 1);
    }
  } else {
    for (char c : game_name)
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) prefix += c;
  }
  for (char& c : prefix)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (auto prompt = component(root, prefix + "-highlight-prompt.md"); prompt && is_file(*prompt))
    return component(root, prefix + "-" + std::string(file_name));
  auto folder = component(games_dir, slug);
  if (!folder) return std::nullopt;
  return component(*folder, file_name);
}

namespace {

// The text of `file` in `dir`: none without a folder or without the file; an unreadable file
// is an error.
std::expected<std::optional<std::string>, common::Error> optional_text_in(const std::optional<fs::path>& dir,
                                                                          const char* file) {
  if (!dir) return std::nullopt;
  return read_optional_text(*dir / file);
}

// The guidance text as it is put together: each piece trimmed, blank pieces left out, pieces
// apart by an empty line.
class GuidanceText {
 public:
  explicit GuidanceText(std::string start) : text_(std::move(start)) {}

  void append(std::string_view piece) {
    piece = common::text::trim_white_space(piece);
    if (piece.empty()) return;
    if (!blank()) text_ += "\n\n";
    text_ += piece;
  }

  bool blank() const { return common::text::trim_white_space(text_).empty(); }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// One profile's enrichment, in the order its parts depend on each other: the genre and tags
// (they choose the genre's files and the guidance), the game's own files (its strategy and
// its prompt supplement), the genre's strategy when the game has none, and the guidance. A
// slug that cannot name the game's files leaves the genre, the tags and the game's strategy
// as they are.
class ProfileEnrichment {
 public:
  ProfileEnrichment(json profile, const fs::path& root) : profile_(std::move(profile)), root_(root) {
    if (!profile_.is_object()) profile_ = json::object();
    slug_ = std::string(common::text::trim_white_space(text_at(profile_, "game_slug").value_or("")));
    usable_ = usable_slug(slug_, profile_);
    roots_ = config_roots(root_);
  }

  std::expected<json, common::Error> run() {
    if (usable_) take_genre_and_tags();
    const std::optional<fs::path> game_dir = usable_ ? own_game_folder() : std::nullopt;
    const std::string game_name = text_at(profile_, "game_name").value_or(slug_);
    if (usable_) {
      auto strategy =
          candidate_artifact_path(root_, roots_.games, game_dir, slug_, game_name, "highlight-strategy.json");
      if (auto taken = take_strategy(strategy, "game"); !taken) return std::unexpected(taken.error());
    }
    if (auto taken = take_prompt_supplement(supplement_path(game_dir, game_name)); !taken)
      return std::unexpected(taken.error());
    const std::string genre_name = text_at(profile_, "genre").value_or("generic");
    const auto genre_dir = component(roots_.genres, genre_name);
    if (!profile_.contains("highlight_strategy_json") || !profile_["highlight_strategy_json"].is_object()) {
      std::optional<fs::path> base;
      if (genre_dir) base = *genre_dir / "highlight-strategy.base.json";
      if (auto taken = take_strategy(base, "genre"); !taken) return std::unexpected(taken.error());
    }
    auto guidance = highlight_guidance(genre_name, genre_dir);
    if (!guidance) return std::unexpected(guidance.error());
    profile_["highlight_guidance"] = std::move(*guidance);
    return std::move(profile_);
  }

 private:
  // The genre and tags: the genre map's entry for the slug, else the built-in genre of the
  // slug with its default tags, else the generic rule.
  void take_genre_and_tags() {
    if (auto games = games_map(roots_.genres, root_)) {
      if (auto entry = games->find(slug_); entry != games->end())
        take_mapped_genre(*entry);
      else
        apply_generic_rule(profile_, slug_);
    } else if (auto genre = builtin_genre(slug_)) {
      profile_["genre"] = *genre;
      profile_["tags"] = tag_list(default_tags_for_slug(slug_));
    } else {
      apply_generic_rule(profile_, slug_);
    }
  }

  // A genre map entry: the genre's name itself, or an object with `primary_genre` (else
  // `genre`) and `tags`.
  void take_mapped_genre(const json& entry) {
    std::optional<std::string> genre;
    if (entry.is_string())
      genre = entry.get<std::string>();
    else if (auto primary = text_at(entry, "primary_genre"))
      genre = primary;
    else
      genre = text_at(entry, "genre");
    if (genre) profile_["genre"] = normalize_config_key(*genre);
    const json* tags = entry.is_object() && entry.contains("tags") ? &entry["tags"] : nullptr;
    profile_["tags"] = normalised_or_default_tags(tags, profile_, slug_);
  }

  // The game's folder under the games root when it holds one of the game's files.
  std::optional<fs::path> own_game_folder() const {
    std::error_code ec;
    fs::path folder = roots_.games / slug_;
    if (fs::is_directory(folder, ec))
      for (const char* file : {"highlight-prompt.md", "game-supplement.md", "highlight-strategy.json"})
        if (fs::is_regular_file(folder / file, ec)) return folder;
    return std::nullopt;
  }

  // The highlight strategy from the file at `path` when it is a file; an invalid file is an
  // error naming `what` (the game or the genre).
  std::expected<void, common::Error> take_strategy(const std::optional<fs::path>& path, const char* what) {
    if (!path || !is_file(*path)) return {};
    auto doc = parse_config(*path, what);
    if (!doc) return std::unexpected(doc.error());
    profile_["highlight_strategy_json"] = std::move(*doc);
    return {};
  }

  // The game's prompt supplement: its folder's supplement, else its folder's prompt; without
  // a folder, the prompt where the game's files are expected.
  std::optional<fs::path> supplement_path(const std::optional<fs::path>& game_dir, const std::string& game_name) const {
    if (game_dir) {
      for (const char* file : {"game-supplement.md", "highlight-prompt.md"})
        if (is_file(*game_dir / file)) return *game_dir / file;
      return std::nullopt;
    }
    auto path = candidate_artifact_path(root_, roots_.games, std::nullopt, slug_, game_name, "highlight-prompt.md");
    if (path && is_file(*path)) return path;
    return std::nullopt;
  }

  std::expected<void, common::Error> take_prompt_supplement(const std::optional<fs::path>& path) {
    if (!path) return {};
    auto text = read_optional_text(*path);
    if (!text) return std::unexpected(text.error());
    if (*text) profile_["highlight_prompt_supplement"] = **text;
    return {};
  }

  // The genre's prompt (its file, else the built-in text), each tag's addendum (its file, else
  // the built-in text) and the prompt supplement; the built-in guidance of the genre and tags
  // when that is blank.
  std::expected<std::string, common::Error> highlight_guidance(const std::string& genre_name,
                                                               const std::optional<fs::path>& genre_dir) const {
    json tags = profile_.contains("tags") && profile_["tags"].is_array() ? profile_["tags"] : json::array();
    std::string fallback = game_guidance(genre_name, &tags);
    auto genre_prompt = optional_text_in(genre_dir, "highlight-prompt.md");
    if (!genre_prompt) return std::unexpected(genre_prompt.error());
    GuidanceText guidance(*genre_prompt ? **genre_prompt : std::string(base_game_guidance(genre_name)));
    for (const auto& tag : tags) {
      if (!tag.is_string()) continue;
      const std::string& name = tag.get_ref<const std::string&>();
      auto addendum = optional_text_in(component(roots_.tags, name), "highlight-addendum.md");
      if (!addendum) return std::unexpected(addendum.error());
      if (*addendum)
        guidance.append(**addendum);
      else
        guidance.append(tag_guidance(name));
    }
    if (auto text = text_at(profile_, "highlight_prompt_supplement")) guidance.append(*text);
    return guidance.blank() ? fallback : guidance.take();
  }

  json profile_;
  const fs::path& root_;
  ConfigRoots roots_;
  std::string slug_;
  bool usable_ = false;
};

}  // namespace

std::expected<json, common::Error> enrich_game_profile(json profile, const fs::path& root) {
  return ProfileEnrichment(std::move(profile), root).run();
}

}  // namespace smart_clip::games
