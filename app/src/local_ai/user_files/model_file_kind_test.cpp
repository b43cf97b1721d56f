#include "local_ai/user_files/model_file_kind.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "testing/graph_fixture.hpp"
#include "testing/model_files.hpp"

namespace {

using local_ai::user_files::MemorySource;
using local_ai::user_files::ModelKind;

// `bytes` with a little-endian integer written over it at `offset`.
template <class T>
std::string patched(std::string bytes, size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
  return bytes;
}

}  // namespace

TEST(ModelFileKind, CompleteFilesOfEachKindAreRecognised) {
  const std::string gguf = testing_support::small_gguf();
  auto header = local_ai::user_files::inspect(MemorySource(gguf), ModelKind::kGguf);
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(header->tensors, 1u);
  EXPECT_EQ(header->data_end, gguf.size());

  const std::string whisper = testing_support::small_whisper_model();
  auto speech = local_ai::user_files::inspect(MemorySource(whisper), ModelKind::kWhisperGgml);
  ASSERT_TRUE(speech) << speech.error();
  EXPECT_EQ(speech->tensors, 2u);
  EXPECT_EQ(local_ai::user_files::sniff(MemorySource(whisper)), ModelKind::kWhisperGgml);
}

TEST(ModelFileKind, BadFilesAreRefusedWithTheirReason) {
  const std::string gguf = testing_support::small_gguf();
  const std::string whisper = testing_support::small_whisper_model();
  struct Case {
    const char* name;
    std::string bytes;
    ModelKind expected;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"empty", "", ModelKind::kGguf, "it is empty (0 bytes)"},
      {"text", "hello, this is no model", ModelKind::kGguf,
       "it is not a GGUF model: its first bytes are no model header"},
      {"GGUF as the Whisper model", gguf, ModelKind::kWhisperGgml, "it is not a Whisper model: it is a GGUF model"},
      {"Whisper model as GGUF", whisper, ModelKind::kGguf, "it is not a GGUF model: it is a Whisper model"},
      {"GGUF one byte short", gguf.substr(0, gguf.size() - 1), ModelKind::kGguf,
       "it is truncated: its tensors need " + std::to_string(gguf.size()) + " bytes, the file has " +
           std::to_string(gguf.size() - 1)},
      {"GGUF cut in its header", gguf.substr(0, 30), ModelKind::kGguf,
       "it is truncated: it ends at byte 30 inside its header"},
      {"Whisper one byte short", whisper.substr(0, whisper.size() - 1), ModelKind::kWhisperGgml,
       "it is truncated: its tensors need " + std::to_string(whisper.size()) + " bytes, the file has " +
           std::to_string(whisper.size() - 1)},
      {"Whisper cut in its header", whisper.substr(0, 20), ModelKind::kWhisperGgml,
       "it is truncated: it ends at byte 20 inside its header"},
      {"Whisper with a stray byte", whisper + "x", ModelKind::kWhisperGgml,
       "it is truncated: it ends at byte " + std::to_string(whisper.size() + 1) + " inside its header"},
      {"GGUF version 1", patched<uint32_t>(gguf, 4, 1), ModelKind::kGguf, "its GGUF version 1 is not supported"},
      {"GGUF with absurd counts", patched<uint64_t>(gguf, 16, ~0ull), ModelKind::kGguf,
       "its header counts are not those of a model"},
      {"GGUF with a key longer than the file", patched<uint64_t>(gguf, 24, 1ull << 62), ModelKind::kGguf,
       "it is truncated: it ends at byte " + std::to_string(gguf.size()) + " inside its header"},
      {"GGUF alignment not a power of two", patched<uint32_t>(gguf, 24 + 8 + 20 + 4 + 8 + 5 + 8 + 17 + 4, 24),
       ModelKind::kGguf, "its alignment 24 is not a power of two"},
      {"Whisper with no vocabulary room", patched<int32_t>(whisper, 4 + 44 + 8 + 24, 1 << 30),
       ModelKind::kWhisperGgml, "it is truncated: it ends at byte " + std::to_string(whisper.size()) +
                                    " inside its header"},
      {"Whisper with a negative hyperparameter", patched<int32_t>(whisper, 4, -3), ModelKind::kWhisperGgml,
       "its hyperparameters are not those of a Whisper model"},
  };
  for (const Case& c : cases) {
    auto header = local_ai::user_files::inspect(MemorySource(c.bytes), c.expected);
    ASSERT_FALSE(header) << c.name;
    EXPECT_EQ(header.error().message(), c.reason) << c.name;
  }
}

TEST(ModelFileKind, FilesAreNamedInTheirRefusal) {
  testing_support::graph_fixture::TempDir tmp;
  const auto folder = tmp.path / "models";
  std::filesystem::create_directories(folder);
  const auto link = tmp.path / "link.gguf";
  std::filesystem::create_directory_symlink(folder, link);
  auto refused = local_ai::user_files::inspect_file(link, ModelKind::kGguf);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_invalid_input());
  EXPECT_EQ(refused.error().message(), link.string() + " is not a model file: it is not a regular file");

  const auto cut = testing_support::write_bytes(tmp.path / "cut.gguf", testing_support::small_gguf().substr(0, 40));
  auto truncated = local_ai::user_files::inspect_file(cut, ModelKind::kGguf);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message(),
            cut.string() + " cannot be used as the GGUF model: it is truncated: it ends at byte 40 inside its header");

  const auto good = testing_support::write_bytes(tmp.path / "good.gguf", testing_support::small_gguf());
  EXPECT_TRUE(local_ai::user_files::inspect_file(good, ModelKind::kGguf));
  auto missing = local_ai::user_files::inspect_file(tmp.path / "none.gguf", ModelKind::kGguf);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_failed());
}

// A GGUF file says what it is for in its metadata: the projector files of llama.cpp carry the
// "clip" architecture, the "mmproj" type or the keys of a vision encoder; a language model an
// architecture of its own. The keys read are strict: given once, of their own type.
TEST(ModelFileKind, TheMetadataTellsALanguageModelFromAVisionProjector) {
  using local_ai::user_files::GgufRole;
  using testing_support::gguf_with;
  struct Case {
    const char* name;
    std::string bytes;
    GgufRole role;
    std::optional<std::string> as_model;      // the refusal as a language model
    std::optional<std::string> as_projector;  // the refusal as a vision projector
  };
  const std::string long_name(300, 'x');
  const std::vector<Case> cases = {
      {"a language model", testing_support::small_gguf(), GgufRole::kLanguageModel, std::nullopt,
       "it is a language model (general.architecture \"llama\"), not a vision projector"},
      {"a language model of type model",
       gguf_with({{"general.type", std::string("model")}, {"general.architecture", std::string("gemma3")}}),
       GgufRole::kLanguageModel, std::nullopt,
       "it is a language model (general.architecture \"gemma3\"), not a vision projector"},
      {"llama.cpp's projector", testing_support::small_projector_gguf(), GgufRole::kProjector,
       "it is a vision projector (general.type \"mmproj\"), not a language model", std::nullopt},
      {"an older projector: the clip architecture alone", gguf_with({{"general.architecture", std::string("clip")}}),
       GgufRole::kProjector, "it is a vision projector (general.architecture \"clip\"), not a language model",
       std::nullopt},
      {"vision-encoder keys under another architecture",
       gguf_with({{"general.architecture", std::string("llama")}, {"clip.has_vision_encoder", true}}),
       GgufRole::kProjector, "it is a vision projector (it holds the keys of a vision encoder), not a language model",
       std::nullopt},
      {"a key named clip. alone is no encoder key",
       gguf_with({{"general.architecture", std::string("llama")}, {"clip.", true}}), GgufRole::kLanguageModel,
       std::nullopt, "it is a language model (general.architecture \"llama\"), not a vision projector"},
      {"a LoRA adapter",
       gguf_with({{"general.architecture", std::string("llama")}, {"general.type", std::string("adapter")}}),
       GgufRole::kAdapter, "it is a LoRA adapter (general.type \"adapter\"), not a language model",
       "it is a LoRA adapter (general.type \"adapter\"), not a vision projector"},
      {"no architecture", gguf_with({{"general.name", std::string("mystery")}}), GgufRole::kUnknown,
       "its metadata does not say what it is (no general.architecture), so it is not a language model",
       "its metadata does not say what it is (no general.architecture), so it is not a vision projector"},
      {"a vocabulary file",
       gguf_with({{"general.architecture", std::string("llama")}, {"general.type", std::string("vocab")}}),
       GgufRole::kUnknown,
       "its metadata does not say what it is (general.type \"vocab\"), so it is not a language model",
       "its metadata does not say what it is (general.type \"vocab\"), so it is not a vision projector"},
  };
  for (const Case& c : cases) {
    auto header = local_ai::user_files::inspect(MemorySource(c.bytes), ModelKind::kGguf);
    ASSERT_TRUE(header) << c.name << ": " << header.error();
    EXPECT_EQ(local_ai::user_files::gguf_role(header->metadata), c.role) << c.name;
    EXPECT_EQ(local_ai::user_files::gguf_role_refusal(header->metadata, GgufRole::kLanguageModel), c.as_model)
        << c.name;
    EXPECT_EQ(local_ai::user_files::gguf_role_refusal(header->metadata, GgufRole::kProjector), c.as_projector)
        << c.name;
  }

  const std::vector<std::pair<std::string, std::string>> refused = {
      {gguf_with({{"general.type", std::string("mmproj")}, {"general.type", std::string("model")}}),
       "its metadata gives general.type twice"},
      {gguf_with({{"general.architecture", std::string("llama")}, {"general.architecture", std::string("clip")}}),
       "its metadata gives general.architecture twice"},
      {gguf_with({{"general.architecture", uint32_t{7}}}),
       "its metadata gives general.architecture with a value of type 4"},
      {gguf_with({{"general.type", true}}), "its metadata gives general.type with a value of type 7"},
      {gguf_with({{"general.alignment", std::string("32")}}),
       "its metadata gives general.alignment with a value of type 8"},
      {gguf_with({{"general.architecture", long_name}}),
       "its metadata gives general.architecture a text too long for a name"},
  };
  for (const auto& [bytes, reason] : refused) {
    auto header = local_ai::user_files::inspect(MemorySource(bytes), ModelKind::kGguf);
    ASSERT_FALSE(header) << reason;
    EXPECT_EQ(header.error().message(), reason);
  }
}
