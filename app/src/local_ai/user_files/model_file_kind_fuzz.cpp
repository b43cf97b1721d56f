// Fuzz target: the headers of model files the user chooses (GGUF and whisper.cpp's ggml) with
// the metadata that tells a language model from a vision projector, and the record of the
// user's chosen local AI files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "local_ai/user_files/model_file_kind.hpp"
#include "local_ai/user_files/user_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const local_ai::user_files::MemorySource source(bytes);
  for (auto kind : {local_ai::user_files::ModelKind::kGguf, local_ai::user_files::ModelKind::kWhisperGgml}) {
    auto header = local_ai::user_files::inspect(source, kind);
    if (!header) continue;
    FUZZ_CHECK(header->data_end <= size && header->tensors > 0, std::string(bytes));
    // A file is at most one of the two, and the one it is is never refused as itself.
    using local_ai::user_files::GgufRole;
    const auto& metadata = header->metadata;
    const bool as_model = !local_ai::user_files::gguf_role_refusal(metadata, GgufRole::kLanguageModel);
    const bool as_projector = !local_ai::user_files::gguf_role_refusal(metadata, GgufRole::kProjector);
    FUZZ_CHECK(!(as_model && as_projector), std::string(bytes));
    FUZZ_CHECK(as_model == (local_ai::user_files::gguf_role(metadata) == GgufRole::kLanguageModel), std::string(bytes));
    FUZZ_CHECK(metadata.architecture.size() <= 3 * 256 && metadata.type.size() <= 3 * 256, std::string(bytes));
  }
  if (auto record = local_ai::user_files::read_record_text(bytes)) {
    auto again = local_ai::user_files::read_record_text(local_ai::user_files::record_text(*record));
    FUZZ_CHECK(again && *again == *record, std::string(bytes));
  }
  return 0;
}
