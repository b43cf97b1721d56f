#pragma once
// Test support: small ONNX models as the bytes of their files, carrying the given custom
// metadata, so that the program's checks and sherpa-onnx itself read them as speaker models.
//   identity_onnx_model: the smallest model ONNX Runtime opens (y = Identity(x), x a float
//     tensor [1]); a speaker model's metadata on a graph of no speaker model's shape.
//   segmentation_onnx_model: a graph of a segmentation model's shape, (batch, 1, samples) to
//     (batch, frames, classes): one frame per receptive field, class 1 (the first speaker) where
//     the sound's mean power in the field is above 0.001 (-30 dBFS), else class 0 (nobody).
//   embedding_onnx_model: a graph of an embedding model's shape, (batch, frames, features) to
//     (batch, dim): the mean over the frames of a fixed projection of the features.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

using OnnxMetadata = std::vector<std::pair<std::string, std::string>>;

std::string identity_onnx_model(const OnnxMetadata& metadata);

struct SegmentationGraph {
  int64_t receptive_field = 991;  // samples per frame
  int64_t shift = 270;            // samples between frames
  int64_t classes = 7;            // the output's classes per frame
  int64_t channels = 1;           // the input's second dimension
};
std::string segmentation_onnx_model(const OnnxMetadata& metadata, const SegmentationGraph& graph = {});

struct EmbeddingGraph {
  int64_t features = 80;       // per frame, as the projection takes them
  int64_t dim = 192;           // values of the embedding
  bool open_features = false;  // the input leaves its feature count open (only running tells)
};
std::string embedding_onnx_model(const OnnxMetadata& metadata, const EmbeddingGraph& graph = {});

}  // namespace testing_support
