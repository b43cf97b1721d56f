#pragma once
// Resumable state files of the library: the upload state "<key>.upload.json" and the
// transcode checkpoint "<key>.transcode.json". Both are JSON objects with sorted keys
// and two-space indentation, replaced through a sibling ".tmp" file and one rename.
#include <cstdint>
#include <string>

namespace kestrova {

struct UploadState {
  std::string upload_id;
  int64_t received_bytes = 0;
  int64_t total_size = 0;
  bool complete = false;
};

// city_hash_state_key of "<file path>|<server>|<city_hash_state_key(token)>|<strategy>|
// <file size>".
std::string make_upload_state_key(const std::string& file_path, const std::string& server_url,
                                  const std::string& access_token, const std::string& strategy, int64_t file_size);
std::string upload_state_path(const std::string& state_dir, const std::string& key);
// A missing file leaves the state empty; a parse or type error keeps the fields read so far.
void read_upload_state(const std::string& path, UploadState& state);
bool write_upload_state_atomic(const std::string& path, const UploadState& state);

struct TranscodeState {
  std::string input_path;
  std::string output_path;
  int64_t source_size = 0;
  double fps = 1.0;
  int32_t short_side = 480;
  double duration_sec = 0;
  double next_time_sec = 0;
  int64_t output_index = 0;
  bool audio_copied = false;
  bool completed = false;
};

// city_hash_state_key of "<input>|<output>|<fps %f>|<short side>|<source size>".
std::string make_transcode_state_key(const std::string& input_path, const std::string& output_path, double fps,
                                     int32_t short_side, int64_t source_size);
std::string transcode_state_path(const std::string& state_dir, const std::string& key);
// False when the file cannot be opened or parsed or a key has the wrong type; missing
// keys take their defaults.
bool read_transcode_state(const std::string& path, TranscodeState& state);
bool write_transcode_state_atomic(const std::string& path, const TranscodeState& state);
bool remove_transcode_state(const std::string& path);
// True for a usable, unfinished checkpoint of the same request.
bool transcode_state_matches(const TranscodeState& state, const std::string& input_path, const std::string& output_path,
                             double fps, int32_t short_side, int64_t source_size);
// Records the next output time and the frames written, and rewrites the state file.
void save_transcode_checkpoint(const char* state_path, TranscodeState& state, double next_time_sec,
                               int64_t output_index);

// Writes text to "<path>.tmp", flushes it to disk and renames it over path; when the
// rename fails, path is removed and the rename tried once more.
bool replace_file_atomically(const std::string& path, const std::string& text);

}  // namespace kestrova
