// Fuzz target: analysis frame extraction through the C interface, on mutated small media
// files (a frame every 0.25 s, 32 pixels high, software decoding).
// Properties: no crash; one of the documented codes; the frame count is the number of frame
// files written.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_check.hpp"
#include "fuzz_files.hpp"
#include "kestrova_core.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz_file("frames-input", data, size).string();
  const fs::path out = fuzz_work_dir() / "frames";
  std::error_code ec;
  fs::remove_all(out, ec);
  int32_t count = -1;
  const int32_t cancel = 0;
  const int32_t rc =
      kt_extract_analysis_frames(path.c_str(), out.c_str(), 0.25, 32, 0, &cancel, nullptr, nullptr, &count);
  FUZZ_CHECK(rc <= 0 && rc >= -9, std::to_string(rc) + " " + kt_last_error());
  if (rc != 0) return 0;
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(out, ec)) files += entry.path().extension() == ".jpg";
  FUZZ_CHECK(count >= 0 && static_cast<size_t>(count) == files,
             std::to_string(count) + " frames reported, " + std::to_string(files) + " written");
  return 0;
}
