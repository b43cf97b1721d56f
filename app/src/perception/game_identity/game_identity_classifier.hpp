#pragma once
// The game title and genre classifiers of a classifier release: a CNN image classifier in a
// model folder ("manifest.json", "label_map.json", "best.onnx") that turns a group of frames
// into one probability per label (the softmax of every frame, averaged over the group), and
// the decision that accepts or rejects the best label under the manifest's "unknown_policy".
//
//   auto identity = local_game_identity::Classifier::load(onnx, release / "models/game_identity", Backend::kCpu);
//   auto probabilities = identity->predict(frames);
//   auto decided = local_game_identity::decision(*probabilities, identity->policy());
//
// A classifier and its session belong to one thread (the identity worker's main thread).
// Nothing here logs; every failure comes back as its message.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "perception/onnx_runtime.hpp"

namespace perception::game_identity {

enum class Backend { kAccelerated, kCpu };

// One frame of a group; the time is carried along, never used.
struct Frame {
  double time_sec = 0;
  std::string path;
};

// Label -> mean probability, in ascending byte order of the labels.
using Probabilities = std::map<std::string, double>;

// An inference session for "best.onnx": on the CPU with 2 intra-operator threads, or
// accelerated; the messages of the game CNN ("Cannot load game CNN on CPU: …", …).
std::expected<perception::Session, common::Error> create_session(const perception::OnnxServices& onnx,
                                                                 const std::filesystem::path& model, Backend backend);

class Classifier {
 public:
  // Reads and checks the manifest and label map, then creates the session. Messages:
  // "Unsupported CNN preprocessing", "Missing CNN image size", "Invalid CNN image size",
  // "Missing CNN batch size", "Invalid CNN label indices", "Incomplete CNN labels", the system's
  // and the JSON reader's texts, and those of create_session.
  static std::expected<Classifier, common::Error> load(const perception::OnnxServices& onnx,
                                                       const std::filesystem::path& folder, Backend backend);

  // The mean softmax of the frames. Messages: "No game identity frames", the image decoder's
  // text, ONNX Runtime's, "Invalid CNN output", "Incomplete CNN output".
  std::expected<Probabilities, common::Error> predict(const std::vector<Frame>& frames) const;

  const std::vector<std::string>& labels() const { return labels_; }
  // The manifest's "unknown_policy", null when it has none.
  nlohmann::json policy() const;
  // Whether short chunks are filled up to the batch size (the accelerated session's fixed shapes).
  bool pads_batches() const { return pad_batches_; }

 private:
  Classifier(perception::Session session, std::vector<std::string> labels, nlohmann::json manifest, bool pad)
      : session_(std::move(session)), labels_(std::move(labels)), manifest_(std::move(manifest)), pad_batches_(pad) {}

  std::expected<std::vector<float>, common::Error> run(std::vector<float>& input, uint64_t batch, uint32_t side) const;

  perception::Session session_;
  std::vector<std::string> labels_;  // in output order
  nlohmann::json manifest_;
  bool pad_batches_ = false;
};

// {"confidence", "label", "margin", "recognized"} of the best label. Messages: "Missing CNN
// confidence threshold", "Missing CNN margin threshold", "Invalid CNN rejection policy",
// "Empty CNN prediction".
std::expected<nlohmann::json, common::Error> decision(const Probabilities& probabilities, const nlohmann::json& policy);

// One frame ready for the classifier: 3 × S × S floats (red, green and blue planes), the whole
// image resized straight to S × S with a triangle filter and normalised with the ImageNet
// means and deviations. The image format follows the file's extension.
std::expected<std::vector<float>, common::Error> prepare_frame(const std::string& path, uint32_t side);

}  // namespace perception::game_identity
