// Fuzz target: what the downloader hands back and leaves behind: its --version answer (a
// program the user chose may print anything) and the record of the choice in the data folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "url_import/tool_runtime.hpp"
#include "url_import/user_downloader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto version = url_import::read_yt_dlp_version(text)) {
    FUZZ_CHECK(!version->empty() && version->size() <= 64, *version);
    FUZZ_CHECK(version->find_first_not_of("0123456789.") == std::string::npos, *version);
    (void)url_import::compare_versions(*version, url_import::kOldestYtDlp);
  }
  check_round_trip(text, url_import::read_downloader_record, url_import::downloader_record_text);
  return 0;
}
