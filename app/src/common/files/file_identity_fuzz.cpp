// Fuzz target: the record of the recording an analysis was made from ("analysed-source.json" in
// a project's work folder), read before a promo, a render or a relink uses the analysis. Any
// bytes are another recording's or none's, never this one's, unless they are its own record.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/files/file_identity.hpp"
#include "fuzz_check.hpp"
#include "fuzz_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path record = fuzz_file(common::files::kAnalysedSourceFile, data, size);
  const common::files::FileIdentity now{.size = 1234, .modified_ns = 5'000'000'000, .content_sha256 = std::string(64, 'a')};
  const auto match = common::files::analysed_recording(record.parent_path(), now);
  FUZZ_CHECK(match != common::files::RecordingMatch::kUnknown, "a record that is there is never taken as none");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool own = text == common::files::recorded_identity(now).dump(2) + "\n";
  if (own) FUZZ_CHECK(match == common::files::RecordingMatch::kSame, "the recording's own record names it");
  return 0;
}
