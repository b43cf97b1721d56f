// Fuzz target: the upload state file ("<key>.upload.json" in the caller's state folder, which
// survives crashes and may be cut short or edited). What it reads writes back and reads again
// the same, so a resumed upload never starts from a state it cannot keep.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "fuzz_files.hpp"
#include "transfers/transfer_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz_file("state.upload.json", data, size).string();
  kestrova::UploadState state;
  kestrova::read_upload_state(path, state);
  const std::string again_path = (fuzz_work_dir() / "again.upload.json").string();
  FUZZ_CHECK(kestrova::write_upload_state_atomic(again_path, state), again_path);
  kestrova::UploadState again;
  kestrova::read_upload_state(again_path, again);
  FUZZ_CHECK(again.upload_id == state.upload_id && again.received_bytes == state.received_bytes &&
                 again.total_size == state.total_size && again.complete == state.complete,
             state.upload_id);
  return 0;
}
