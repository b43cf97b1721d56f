#pragma once
// Error reporting, the native log and the library's own file I/O under FFmpeg.
//
// Every failure of the library is a negative code plus the calling thread's last error
// text ("operation: message"); every entry point leaves "enter", error and exit lines in
// the native log. FFmpeg never opens a file by name: the library opens it and hands FFmpeg
// a custom I/O context over the descriptor.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>

struct AVFormatContext;
struct AVInputFormat;

namespace kestrova::internal {

// ---- last error and native log ----

// Empties the calling thread's last error.
void clear_last_native_error();
// Replaces the last error with message and logs "error: <message>".
void set_last_native_error(const char* message);
// Sets the last error to "<operation>: <message>" (null operation "native", null
// message "unknown").
void report_native_failure(const char* operation, const char* message);
inline void report_native_failure(const char* operation, const std::string& message) {
  report_native_failure(operation, message.c_str());
}
// Reports as report_native_failure does and returns code unchanged.
int32_t fail_native(int32_t code, const char* operation, const char* message);
inline int32_t fail_native(int32_t code, const char* operation, const std::string& message) {
  return fail_native(code, operation, message.c_str());
}
// The calling thread's last error text, owned by the library; never null.
const char* last_native_error();
std::string copy_last_native_error();
// Logs "<operation>: <event>".
void log_native_event(const char* operation, const char* event);
inline void log_native_event(const char* operation, const std::string& event) {
  log_native_event(operation, event.c_str());
}
// Logs "<operation>: exit ok", or "exit rc=<code>" plus " | <last error>" when set.
void log_native_exit(const char* operation, int32_t code);

// Appends one line to the native log; a line that cannot be written is dropped.
void append_native_log(const std::string& message);
// Replaces the session log path read from KESTROVA_SESSION_LOG (null or empty returns to
// the environment).
void set_session_log_path(const char* path);
// The native log file: the path set above, else $KESTROVA_SESSION_LOG when set and not empty, else
// "<user data dir>/Kestrova/logs/native.log"; empty when neither can be formed.
std::filesystem::path native_log_path();
// The message as written in the log: backslash, line feed and carriage return escaped,
// so that one message is always one line.
std::string escape_log_message(const std::string& message);

// ---- path helpers (none of them throws; a null pointer is the empty path) ----

std::filesystem::path path_from_utf8(const char* path);
bool path_exists_utf8(const char* path);
int64_t path_file_size_utf8(const char* path);
bool create_directories_utf8(const char* path);
// Removes the file when it is there; a file that cannot be removed is left as it is.
void remove_file_utf8(const char* path);
// True when the two paths name one file: the same path, or both exist with the same device
// and inode (so a hard link or a symbolic link to the other counts).
bool same_file_utf8(const char* a, const char* b);
// The refusal every writer makes before it opens anything for writing: 0 when output is
// another file than input, else code with "input and output must be different files"
// reported under operation.
int32_t refuse_output_over_input(int32_t code, const char* operation, const char* input, const char* output);
// The checks every writer makes first, before it creates, truncates, renames or removes
// anything. Each writer states its codes once:
//   constexpr WriterPaths kPaths{.operation = kOp, .same_file_code = KT_ERR_INVALID_ARGUMENT,
//                                .folder_code = KT_AUDIO_ERR_OUTPUT};
//   if (int32_t refused = check_writer_paths(kPaths, source, output, {resume_file})) return refused;
struct WriterPaths {
  const char* operation;
  int32_t same_file_code;  // the output, or a side file, is the source
  int32_t folder_code;     // the output is an existing folder
};
// 0, or the refusal reported under the operation: same_file_code with "input and output must
// be different files" when the output or one of the side files (resume and state files,
// partial files, temporaries the writer creates or removes) names the same file as input;
// folder_code with "output path is a folder: <output>" when output names an existing folder
// (a link to one counts). A null input skips the same-file checks.
int32_t check_writer_paths(const WriterPaths& paths, const char* input, const char* output,
                           std::initializer_list<std::string> side_files = {});
// True when path lies somewhere inside folder (both resolved through links; an empty or
// missing folder holds nothing).
bool lies_inside_folder_utf8(const char* path, const char* folder);
// True when path names an existing folder, or a link to one.
bool is_folder_utf8(const char* path);
// Creates the folder a file goes into, with its parents; true when it exists afterwards
// (a path without a folder needs none).
bool create_parent_folders_utf8(const char* path);
// The same for the output of a writer: 0, or code with "cannot create output folder:
// <folder>" reported under operation. Every writer creates a missing output folder.
int32_t create_output_folder(int32_t code, const char* operation, const char* output);

// What stands at a path before a writer starts: nothing, or a file of this identity, size and
// modification time.
struct FileStamp {
  bool exists = false;
  uint64_t device = 0, inode = 0;
  int64_t size = 0, modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp_utf8(const char* path);
// The output of a writer that failed: removed when the writer created or changed it since
// `before` (its partial or empty file), kept when it is still the file that stood there.
void remove_partial_output(const char* path, const FileStamp& before);

// After a failed write of `path`: the last error names the file (" (writing <path>)" is added
// when the text does not name it yet), so that a full disk says which file it stopped.
void name_output_in_last_error(const char* path);

// ---- FFmpeg file I/O ----

// Opens path for reading and runs avformat_open_input on it. Returns its non-negative
// result, AVERROR(EINVAL) for a null argument, AVERROR(EIO) when the file cannot be
// opened, AVERROR(ENOMEM) for memory, kInputNamesOtherResources for a file that names other
// resources (below), or FFmpeg's negative code. Failures are reported under "ffmpeg_open_input".
//
// A local input reads nothing but itself: the demuxer is chosen from the file's bytes first, and
// one that reads what a file names (an HLS or DASH playlist, a concat list, a picture sequence,
// a session description) is refused before it opens anything; every other open a demuxer asks
// for is refused too, and no protocol beyond "file" is allowed.
int ffmpeg_open_input(AVFormatContext** context, const char* path);
// The code of that refusal (FFmpeg's form of a negative tag).
inline constexpr int kInputNamesOtherResources =
    -static_cast<int>(static_cast<unsigned>('R') | (static_cast<unsigned>('E') << 8) |
                      (static_cast<unsigned>('F') << 16) | (static_cast<unsigned>('S') << 24));
// The refused demuxer's name when `format` is one that reads other files or addresses; null
// otherwise (also for a null format).
const char* referring_demuxer_name(const AVInputFormat* format);
// Opens path for writing (created and truncated, or with append an existing file kept
// as it is) and sets the context's pb. Returns 0 or one of those AVERROR codes (reported under
// "ffmpeg_open_output").
int ffmpeg_open_output(AVFormatContext* context, const char* path, bool append);
// Lets the muxer open the output's own file again through descriptors of the library
// (the "+faststart" pass reads back what it wrote); any other name is refused.
void ffmpeg_allow_output_reopen(AVFormatContext* context, const char* path);
// Flushes and releases the context's custom I/O context; the caller frees the context.
void ffmpeg_close_output(AVFormatContext* context);
// Releases the custom I/O context, then avformat_close_input (clears *context).
void ffmpeg_close_input(AVFormatContext** context);

// "<message>: <system error text>" for the errno a failed write left; the message alone for 0.
std::string with_system_error(const char* message, int err);

// Writes every byte of data to the descriptor, retrying short writes and interrupts.
// Returns the byte count, or AVERROR(errno) (AVERROR(EIO) when errno is 0) on failure.
int io_write_all(int fd, const uint8_t* data, int size);

}  // namespace kestrova::internal
