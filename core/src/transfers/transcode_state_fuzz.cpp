// Fuzz target: the transcode checkpoint ("<key>.transcode.json"), read at the start of every
// resumable transcode. A checkpoint that reads writes back and reads again the same, and one
// that matches a request has a frame index and times that a resume can start from.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "fuzz_files.hpp"
#include "transfers/transfer_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz_file("state.transcode.json", data, size).string();
  kestrova::TranscodeState state;
  if (!kestrova::read_transcode_state(path, state)) return 0;
  const std::string again_path = (fuzz_work_dir() / "again.transcode.json").string();
  FUZZ_CHECK(kestrova::write_transcode_state_atomic(again_path, state), again_path);
  kestrova::TranscodeState again;
  FUZZ_CHECK(kestrova::read_transcode_state(again_path, again), again_path);
  FUZZ_CHECK(again.input_path == state.input_path && again.output_path == state.output_path &&
                 again.source_size == state.source_size && again.short_side == state.short_side &&
                 again.output_index == state.output_index && again.audio_copied == state.audio_copied &&
                 again.completed == state.completed,
             state.input_path);
  for (double x : {state.fps, state.duration_sec, state.next_time_sec}) FUZZ_CHECK(std::isfinite(x), path);
  return 0;
}
