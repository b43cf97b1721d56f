#pragma once
// What a model file the user chose really is, read from its own bytes: a GGUF file (the
// language model and its vision projector, as llama-server loads them) or a Whisper model in
// whisper.cpp's ggml format (the speech model whisper-server loads). Of a GGUF file the
// metadata that says what it is for is kept: its architecture, its type and whether it holds
// keys of a vision encoder, so that a language model and a vision projector are told apart.
//
// The whole header and tensor table are walked, so a file cut short (a download that stopped,
// a copy that failed) is told apart from a complete one: the tensors a complete file holds
// end exactly at (ggml) or within (GGUF) its last byte. Tensor data is skipped, never read.
//
//   auto header = model_file_kind::inspect_file(path, model_file_kind::ModelKind::kGguf);
//   if (!header) return header.error();   // "<path> is truncated: ..." and the like
//
// Every size read from the file is checked against what is left of it before it is used, so
// no count or length from a hostile file makes the reader allocate or loop beyond the file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace local_ai::user_files {

enum class ModelKind { kWhisperGgml, kGguf };

// "Whisper model", "GGUF model".
std::string_view kind_label(ModelKind kind);

// Bytes with random access: a file or a buffer.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // Exactly `count` bytes at `offset`; false when they are not all there.
  virtual bool read(uint64_t offset, void* out, size_t count) const = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  bool read(uint64_t offset, void* out, size_t count) const override;

 private:
  std::string_view bytes_;
};

// What a GGUF file's metadata says it is: the texts of "general.architecture" and
// "general.type" (empty when absent) and whether any key belongs to a vision encoder
// ("clip." followed by more), as llama.cpp's projector files hold them.
struct GgufMetadata {
  std::string architecture;
  std::string type;
  bool vision_encoder_keys = false;

  bool operator==(const GgufMetadata&) const = default;
};

// What a GGUF file is for, by its metadata.
enum class GgufRole {
  kLanguageModel,  // an architecture other than "clip", no projector type or keys
  kProjector,      // general.type "mmproj", architecture "clip" or vision-encoder keys
  kAdapter,        // general.type "adapter": a LoRA adapter, not a model of its own
  kUnknown,        // no architecture, or a type that is none of the above
};

GgufRole gguf_role(const GgufMetadata& metadata);

// Why a file with `metadata` cannot serve as `wanted` (kLanguageModel or kProjector); none
// when it can. "it is a vision projector (general.architecture \"clip\"), not a language model".
std::optional<std::string> gguf_role_refusal(const GgufMetadata& metadata, GgufRole wanted);

// What a complete model file holds.
struct ModelHeader {
  ModelKind kind = ModelKind::kGguf;
  uint64_t tensors = 0;
  // Where the last tensor's data ends (at most the file's size).
  uint64_t data_end = 0;
  // GGUF files only.
  GgufMetadata metadata;
};

// The kind the first bytes announce: "GGUF", or the ggml magic 0x67676d6c stored
// little-endian. None for anything else (too short included).
std::optional<ModelKind> sniff(const ByteSource& bytes);

// Walks the header and the tensor table. Invalid input, with the reason without the file's
// name, when the bytes are not one complete model of `expected`. A GGUF file whose "general.architecture",
// "general.type" or "general.alignment" is given twice or with a value of another type is
// refused, as llama.cpp refuses it.
std::expected<ModelHeader, common::Error> inspect(const ByteSource& bytes, ModelKind expected);

// inspect over a regular file (links followed): refusals name the file and are invalid_input;
// a file that cannot be opened or read is failed.
std::expected<ModelHeader, common::Error> inspect_file(const std::filesystem::path& path, ModelKind expected);

}  // namespace local_ai::user_files
