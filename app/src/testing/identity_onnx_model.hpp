#pragma once
// Test support: the smallest model ONNX Runtime opens (y = Identity(x), x a float tensor [1]),
// carrying the given custom metadata, as the bytes of its ONNX file. The speaker tests dress
// it with the metadata of a speaker model, so that the program's checks and sherpa-onnx itself
// read it as one.
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

std::string identity_onnx_model(const std::vector<std::pair<std::string, std::string>>& metadata);

}  // namespace testing_support
