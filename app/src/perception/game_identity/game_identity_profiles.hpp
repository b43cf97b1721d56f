#pragma once
// Session profiles: which game (or at least which kind of game) one gameplay session shows,
// from the two classifiers of a release and its configuration files.
//
// The game identity classifier is asked first; an accepted game takes its genre and tags from
// "genre-map.json" (outcome A). Otherwise the genre classifier is asked (loaded on the first
// session that needs it), its fine genres are summed into coarse genres through
// "coarse-genre-bridge.json", and an accepted coarse genre gives a genre profile (B); else the
// session keeps the generic profile (C). Every profile carries the decisions themselves.
//
//   auto games = local_game_identity::GameClassifier::create(onnx, release / "config", Backend::kCpu);
//   for (const auto& group : groups) profiles.push_back(*games->predict(group));
//
// One thread only (the identity worker's main thread).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "perception/game_identity/game_identity_classifier.hpp"

namespace perception::game_identity {

// The coarse map: each fine probability added to its coarse genre ("Missing coarse genre
// mapping" when a fine label has no text mapping in "fine_to_coarse").
std::expected<Probabilities, common::Error> coarse_probabilities(const Probabilities& fine,
                                                                 const nlohmann::json& bridge);

// The profile of outcome C with the identity decision; the keys of outcomes A and B set on it.
nlohmann::json generic_profile(const nlohmann::json& identity);
// Outcome A: "Game genre mapping missing" when the genre map gives the game no text genre.
std::expected<nlohmann::json, common::Error> accepted_game_profile(nlohmann::json profile,
                                                                   const nlohmann::json& identity,
                                                                   const nlohmann::json& genre_map,
                                                                   const nlohmann::json& bridge);
// Outcomes B and C from the two genre decisions.
nlohmann::json genre_profile(nlohmann::json profile, const nlohmann::json& fine, const nlohmann::json& coarse);

class GameClassifier {
 public:
  // "Missing classifier release" for a config folder without a parent; the system's and the
  // JSON reader's texts for the two configuration files; the identity model's load errors.
  // Both models are loaded through `onnx` (the genre model on first need).
  static std::expected<GameClassifier, common::Error> create(const perception::OnnxServices& onnx,
                                                             const std::filesystem::path& config_dir, Backend backend);

  std::expected<nlohmann::json, common::Error> predict(const std::vector<Frame>& frames);

  // Whether the genre classifier has been loaded (only for a rejected game).
  bool genre_loaded() const { return genre_.has_value(); }

 private:
  GameClassifier(Classifier identity, std::filesystem::path root, nlohmann::json bridge, nlohmann::json genre_map,
                 Backend backend, perception::OnnxServices onnx)
      : identity_(std::move(identity)),
        root_(std::move(root)),
        bridge_(std::move(bridge)),
        genre_map_(std::move(genre_map)),
        backend_(backend),
        onnx_(std::move(onnx)) {}

  Classifier identity_;
  std::optional<Classifier> genre_;  // loaded on first need
  std::filesystem::path root_;       // the release root
  nlohmann::json bridge_;
  nlohmann::json genre_map_;
  Backend backend_;
  perception::OnnxServices onnx_;
};

}  // namespace perception::game_identity
