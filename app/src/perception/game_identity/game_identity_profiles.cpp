#include "perception/game_identity/game_identity_profiles.hpp"

#include <algorithm>

#include "common/json/json_reader.hpp"
#include "perception/file_io.hpp"

namespace fs = std::filesystem;

namespace perception::game_identity {

using Json = nlohmann::json;

namespace {

// The member `key` of an object; null when the value is no object or has no such member.
Json member(const Json& value, const std::string& key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? Json(nullptr) : *it;
}

std::expected<Json, common::Error> read_document(const fs::path& path) {
  auto text = perception::read_file(path);
  if (!text) return std::unexpected(text.error());
  auto document = common::json::parse<Json>(*text);
  if (!document) return std::unexpected(document.error());
  return std::move(*document);
}

}  // namespace

std::expected<Probabilities, common::Error> coarse_probabilities(const Probabilities& fine, const Json& bridge) {
  const Json mapping = member(bridge, "fine_to_coarse");
  Probabilities coarse;
  for (const auto& [label, probability] : fine) {
    const Json target = member(mapping, label);
    if (!target.is_string()) return std::unexpected(common::Error::failed("Missing coarse genre mapping"));
    coarse[target.get<std::string>()] += probability;
  }
  return coarse;
}

Json generic_profile(const Json& identity) {
  return Json{{"is_game_video", true},
              {"game_slug", ""},
              {"game_name", "Unrecognized game"},
              {"genre", "generic"},
              {"tags", Json::array()},
              {"confidence", 0.0},
              {"game_profile_reliable", false},
              {"game_profile_verified", false},
              {"recognition_source", "cnn"},
              {"identity_prediction", identity},
              {"reason", "Game identity rejected; using generic highlight rules"}};
}

std::expected<Json, common::Error> accepted_game_profile(Json profile, const Json& identity, const Json& genre_map,
                                                         const Json& bridge) {
  const std::string label = identity["label"].get<std::string>();
  const Json entry = member(member(genre_map, "games"), label);
  const Json primary = member(entry, "primary_genre");
  const Json secondary = member(entry, "genre");
  const Json fine = primary.is_string() ? primary : secondary;
  if (!fine.is_string()) return std::unexpected(common::Error::failed("Game genre mapping missing"));
  std::string name = label;
  std::replace(name.begin(), name.end(), '-', ' ');
  const Json tags = member(entry, "tags");
  profile["game_slug"] = label;
  profile["game_name"] = name;
  profile["genre"] = fine;
  profile["fine_genre"] = fine;
  profile["coarse_genre"] = member(member(bridge, "fine_to_coarse"), fine.get<std::string>());
  profile["tags"] = tags.is_array() ? tags : Json::array();
  profile["confidence"] = identity["confidence"];
  profile["game_profile_reliable"] = true;
  profile["game_profile_verified"] = true;
  profile["reason"] = "CNN game identity accepted";
  return profile;
}

Json genre_profile(Json profile, const Json& fine, const Json& coarse) {
  profile["fine_genre_prediction"] = fine;
  profile["genre_prediction"] = coarse;
  if (!coarse["recognized"].get<bool>()) return profile;
  const std::string label = coarse["label"].get<std::string>();
  profile["genre"] = label;
  profile["coarse_genre"] = label;
  profile["game_name"] = label + " gameplay";
  profile["confidence"] = coarse["confidence"];
  profile["reason"] = "Game identity rejected; CNN coarse genre accepted";
  return profile;
}

std::expected<GameClassifier, common::Error> GameClassifier::create(const perception::OnnxServices& onnx,
                                                                    const fs::path& config_dir, Backend backend) {
  const fs::path root = config_dir.parent_path();
  if (root.empty()) return std::unexpected(common::Error::failed("Missing classifier release"));
  auto bridge = read_document(config_dir / "coarse-genre-bridge.json");
  if (!bridge) return std::unexpected(bridge.error());
  auto genre_map = read_document(config_dir / "genre-map.json");
  if (!genre_map) return std::unexpected(genre_map.error());
  auto identity = Classifier::load(onnx, root / "models" / "game_identity", backend);
  if (!identity) return std::unexpected(identity.error());
  return GameClassifier(std::move(*identity), root, std::move(*bridge), std::move(*genre_map), backend, onnx);
}

std::expected<Json, common::Error> GameClassifier::predict(const std::vector<Frame>& frames) {
  auto identity_map = identity_.predict(frames);
  if (!identity_map) return std::unexpected(identity_map.error());
  auto identity = decision(*identity_map, identity_.policy());
  if (!identity) return std::unexpected(identity.error());
  Json profile = generic_profile(*identity);
  if ((*identity)["recognized"].get<bool>())
    return accepted_game_profile(std::move(profile), *identity, genre_map_, bridge_);
  if (!genre_) {
    auto loaded = Classifier::load(onnx_, root_ / "models" / "game_genre", backend_);
    if (!loaded) return std::unexpected(loaded.error());
    genre_.emplace(std::move(*loaded));
  }
  auto fine_map = genre_->predict(frames);
  if (!fine_map) return std::unexpected(fine_map.error());
  const Json policy = genre_->policy();
  auto fine = decision(*fine_map, policy);
  if (!fine) return std::unexpected(fine.error());
  auto coarse_map = coarse_probabilities(*fine_map, bridge_);
  if (!coarse_map) return std::unexpected(coarse_map.error());
  auto coarse = decision(*coarse_map, policy);
  if (!coarse) return std::unexpected(coarse.error());
  return genre_profile(std::move(profile), *fine, *coarse);
}

}  // namespace perception::game_identity
