#include "local_ai/user_files/model_file_kind.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "testing/graph_fixture.hpp"
#include "testing/model_files.hpp"

namespace {

using model_file_kind::MemorySource;
using model_file_kind::ModelKind;

// `bytes` with a little-endian integer written over it at `offset`.
template <class T>
std::string patched(std::string bytes, size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
  return bytes;
}

}  // namespace

TEST(ModelFileKind, CompleteFilesOfEachKindAreRecognised) {
  const std::string gguf = testing_support::small_gguf();
  auto header = model_file_kind::inspect(MemorySource(gguf), ModelKind::kGguf);
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(header->tensors, 1u);
  EXPECT_EQ(header->data_end, gguf.size());

  const std::string whisper = testing_support::small_whisper_model();
  auto speech = model_file_kind::inspect(MemorySource(whisper), ModelKind::kWhisperGgml);
  ASSERT_TRUE(speech) << speech.error();
  EXPECT_EQ(speech->tensors, 2u);
  EXPECT_EQ(model_file_kind::sniff(MemorySource(whisper)), ModelKind::kWhisperGgml);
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
    auto header = model_file_kind::inspect(MemorySource(c.bytes), c.expected);
    ASSERT_FALSE(header) << c.name;
    EXPECT_EQ(header.error(), c.reason) << c.name;
  }
}

TEST(ModelFileKind, FilesAreNamedInTheirRefusal) {
  testing_support::graph_fixture::TempDir tmp;
  const auto folder = tmp.path / "models";
  std::filesystem::create_directories(folder);
  const auto link = tmp.path / "link.gguf";
  std::filesystem::create_directory_symlink(folder, link);
  auto refused = model_file_kind::inspect_file(link, ModelKind::kGguf);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_invalid_input());
  EXPECT_EQ(refused.error().message(), link.string() + " is not a model file: it is not a regular file");

  const auto cut = testing_support::write_bytes(tmp.path / "cut.gguf", testing_support::small_gguf().substr(0, 40));
  auto truncated = model_file_kind::inspect_file(cut, ModelKind::kGguf);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message(),
            cut.string() + " cannot be used as the GGUF model: it is truncated: it ends at byte 40 inside its header");

  const auto good = testing_support::write_bytes(tmp.path / "good.gguf", testing_support::small_gguf());
  EXPECT_TRUE(model_file_kind::inspect_file(good, ModelKind::kGguf));
  auto missing = model_file_kind::inspect_file(tmp.path / "none.gguf", ModelKind::kGguf);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_failed());
}
