#pragma once
// Copies the packets of a time range of a source video into a new file without
// re-encoding (failures under "export_highlight_clip").
#include <cstdint>

namespace kestrova {

int32_t export_highlight_clip(const char* source_path, const char* output_path, double start_sec, double end_sec);

}  // namespace kestrova
