#include "testing/identity_onnx_model.hpp"

#include <cstdint>

namespace testing_support {

namespace {

// Protocol buffer pieces of a hand-made ONNX model.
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

std::string tensor_info(const std::string& name) {
  std::string shape = field_bytes(1, field_int(1, 1));
  return field_bytes(1, name) + field_bytes(2, field_bytes(1, field_int(1, 1) + field_bytes(2, shape)));
}

}  // namespace

std::string identity_onnx_model(const std::vector<std::pair<std::string, std::string>>& metadata) {
  std::string node = field_bytes(1, "x") + field_bytes(2, "y") + field_bytes(3, "copy") + field_bytes(4, "Identity");
  std::string graph = field_bytes(1, node) + field_bytes(2, "g") + field_bytes(11, tensor_info("x")) +
                      field_bytes(12, tensor_info("y"));
  std::string model = field_int(1, 8) + field_bytes(7, graph) + field_bytes(8, field_bytes(1, "") + field_int(2, 17));
  for (const auto& [key, value] : metadata) model += field_bytes(14, field_bytes(1, key) + field_bytes(2, value));
  return model;
}

}  // namespace testing_support
