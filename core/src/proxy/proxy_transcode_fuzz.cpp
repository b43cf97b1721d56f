// Fuzz target: the proxy transcode through the C interface (5 frames per second, short side
// 120, the single pipeline's forward sampler, no state folder), on mutated small media files.
// Properties: no crash; success or a negative code; a written proxy is a non-empty file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_check.hpp"
#include "fuzz_files.hpp"
#include "kestrova_core.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz_file("proxy-input", data, size).string();
  const fs::path out = fuzz_work_dir() / "proxy.mp4";
  std::error_code ec;
  fs::remove(out, ec);
  const int32_t cancel = 0;
  kt_transcode_options options{5.0, 120, nullptr, 0, &cancel};
  const int32_t rc = kt_transcode(path.c_str(), out.c_str(), &options, nullptr, nullptr);
  FUZZ_CHECK(rc <= 0, std::to_string(rc) + " " + kt_last_error());
  if (rc == 0) FUZZ_CHECK(fs::is_regular_file(out, ec) && fs::file_size(out, ec) > 0, out.string());
  return 0;
}
