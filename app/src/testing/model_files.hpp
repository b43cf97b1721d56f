#pragma once
// Test support: the smallest complete model files of the two kinds the local servers load, as
// bytes: GGUF files (one F32 tensor; a language model with two key-value pairs, a vision
// projector with the metadata llama.cpp's projector files carry, or any metadata) and a
// Whisper model in whisper.cpp's ggml format (tiny hyperparameters, a mel filter, a vocabulary
// and two tensors). Tests cut, swap and corrupt them to make the bad files of their tables.
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace testing_support {

// One metadata entry of a GGUF file: a text, a flag or an unsigned 32-bit number.
struct GgufEntry {
  std::string key;
  std::variant<std::string, bool, uint32_t> value;
};

// A complete GGUF file with `entries` and then "general.alignment" 32 as its metadata.
std::string gguf_with(const std::vector<GgufEntry>& entries);
// general.architecture "llama".
std::string small_gguf();
// general.architecture "clip", general.type "mmproj" and two keys of the vision encoder.
std::string small_projector_gguf();
std::string small_whisper_model();
// Writes `bytes` to `path` (replacing it) and returns the path.
std::filesystem::path write_bytes(const std::filesystem::path& path, const std::string& bytes);

}  // namespace testing_support
