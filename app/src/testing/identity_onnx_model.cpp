#include "testing/identity_onnx_model.hpp"

#include <cstring>

namespace testing_support {

namespace {

// Protocol buffer pieces of a hand-made ONNX model (the field numbers of onnx.proto).
std::string varint(uint64_t value) {
  std::string out;
  do {
    uint8_t byte = value & 0x7f;
    value >>= 7;
    out.push_back(static_cast<char>(value ? byte | 0x80 : byte));
  } while (value);
  return out;
}
std::string field_int(int field, uint64_t value) { return varint(static_cast<uint64_t>(field) << 3) + varint(value); }
std::string field_bytes(int field, const std::string& bytes) {
  return varint((static_cast<uint64_t>(field) << 3) | 2) + varint(bytes.size()) + bytes;
}

constexpr uint64_t kFloat = 1, kInts = 7, kInt = 2;

// A dimension: a fixed size, or (negative) an open one named `name`.
struct Dim {
  int64_t size;
  const char* name = "";
};

std::string tensor_info(const std::string& name, const std::vector<Dim>& dims) {
  std::string shape;
  for (const Dim& d : dims)
    shape += field_bytes(1, d.size >= 0 ? field_int(1, static_cast<uint64_t>(d.size)) : field_bytes(2, d.name));
  return field_bytes(1, name) + field_bytes(2, field_bytes(1, field_int(1, kFloat) + field_bytes(2, shape)));
}

std::string ints_attribute(const std::string& name, const std::vector<int64_t>& values) {
  std::string a = field_bytes(1, name);
  for (int64_t v : values) a += field_int(8, static_cast<uint64_t>(v));
  return a + field_int(20, kInts);
}

std::string int_attribute(const std::string& name, int64_t value) {
  return field_bytes(1, name) + field_int(3, static_cast<uint64_t>(value)) + field_int(20, kInt);
}

std::string node(const std::vector<std::string>& inputs, const std::string& output, const std::string& op,
                 const std::vector<std::string>& attributes = {}) {
  std::string n;
  for (const auto& input : inputs) n += field_bytes(1, input);
  n += field_bytes(2, output) + field_bytes(3, output + "-node") + field_bytes(4, op);
  for (const auto& a : attributes) n += field_bytes(5, a);
  return n;
}

std::string float_initializer(const std::string& name, const std::vector<int64_t>& dims,
                              const std::vector<float>& values) {
  std::string t;
  for (int64_t d : dims) t += field_int(1, static_cast<uint64_t>(d));
  t += field_int(2, kFloat) + field_bytes(8, name);
  std::string raw(values.size() * sizeof(float), '\0');
  std::memcpy(raw.data(), values.data(), raw.size());  // little-endian, as ONNX stores them
  return t + field_bytes(9, raw);
}

std::string model_of(const std::string& graph, const OnnxMetadata& metadata) {
  std::string model = field_int(1, 8) + field_bytes(7, graph) + field_bytes(8, field_bytes(1, "") + field_int(2, 17));
  for (const auto& [key, value] : metadata) model += field_bytes(14, field_bytes(1, key) + field_bytes(2, value));
  return model;
}

}  // namespace

std::string identity_onnx_model(const OnnxMetadata& metadata) {
  std::string graph = field_bytes(1, node({"x"}, "y", "Identity")) + field_bytes(2, "g") +
                      field_bytes(11, tensor_info("x", {{1}})) + field_bytes(12, tensor_info("y", {{1}}));
  return model_of(graph, metadata);
}

std::string segmentation_onnx_model(const OnnxMetadata& metadata, const SegmentationGraph& g) {
  // Class 0 scores 1; class 1 scores 1000 times the mean power over the field; others never win.
  std::vector<float> weights(static_cast<size_t>(g.classes * g.channels * g.receptive_field), 0.0f);
  for (int64_t c = 0; c < g.channels; ++c)
    for (int64_t k = 0; k < g.receptive_field; ++k)
      weights[static_cast<size_t>((1 * g.channels + c) * g.receptive_field + k)] =
          1000.0f / static_cast<float>(g.receptive_field * g.channels);
  std::vector<float> bias(static_cast<size_t>(g.classes), -100.0f);
  bias[0] = 1.0f;
  bias[1] = 0.0f;
  std::string graph =
      field_bytes(1, node({"x", "x"}, "power", "Mul")) +
      field_bytes(1,
                  node({"power", "w", "b"}, "scores", "Conv",
                       {ints_attribute("kernel_shape", {g.receptive_field}), ints_attribute("strides", {g.shift})})) +
      field_bytes(1, node({"scores"}, "y", "Transpose", {ints_attribute("perm", {0, 2, 1})})) + field_bytes(2, "g") +
      field_bytes(5, float_initializer("w", {g.classes, g.channels, g.receptive_field}, weights)) +
      field_bytes(5, float_initializer("b", {g.classes}, bias)) +
      field_bytes(11, tensor_info("x", {{-1, "batch"}, {g.channels}, {-1, "samples"}})) +
      field_bytes(12, tensor_info("y", {{-1, "batch"}, {-1, "frames"}, {g.classes}}));
  return model_of(graph, metadata);
}

std::string embedding_onnx_model(const OnnxMetadata& metadata, const EmbeddingGraph& g) {
  std::vector<float> projection(static_cast<size_t>(g.features * g.dim));
  uint32_t state = 12345;
  for (float& v : projection) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
  }
  const Dim features = g.open_features ? Dim{-1, "features"} : Dim{g.features};
  std::string graph = field_bytes(1, node({"x", "w"}, "projected", "MatMul")) +
                      field_bytes(1, node({"projected"}, "embedding", "ReduceMean",
                                          {ints_attribute("axes", {1}), int_attribute("keepdims", 0)})) +
                      field_bytes(2, "g") + field_bytes(5, float_initializer("w", {g.features, g.dim}, projection)) +
                      field_bytes(11, tensor_info("x", {{-1, "batch"}, {-1, "frames"}, features})) +
                      field_bytes(12, tensor_info("embedding", {{-1, "batch"}, {g.dim}}));
  return model_of(graph, metadata);
}

}  // namespace testing_support
