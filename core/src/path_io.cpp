// Path helpers and the custom FFmpeg I/O contexts over descriptors the library opens.
#include "path_io.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace kestrova::internal {
namespace {

constexpr int kIoBufferSize = 32768;

// The descriptor number itself travels in the opaque pointer, so there is nothing to allocate or
// free for it. The pointer must never be dereferenced, and descriptor 0 appears as a null pointer.
int fd_of(void* opaque) { return static_cast<int>(reinterpret_cast<intptr_t>(opaque)); }
void* opaque_of(int fd) { return reinterpret_cast<void*>(static_cast<intptr_t>(fd)); }

// Must be called right after the failing call, before anything else can change errno. EIO replaces
// an errno of 0, which would otherwise read as success.
int negated_errno() { return errno != 0 ? AVERROR(errno) : AVERROR(EIO); }

// A short read is passed on as it is. End of file has to be AVERROR_EOF, since FFmpeg does not
// take 0 as the end, and a read interrupted by a signal is repeated.
int io_read(void* opaque, uint8_t* buffer, int size) {
  for (;;) {
    ssize_t n = ::read(fd_of(opaque), buffer, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno == EINTR) continue;
    return negated_errno();
  }
}

int io_write(void* opaque, uint8_t* buffer, int size) { return io_write_all(fd_of(opaque), buffer, size); }

int64_t io_seek(void* opaque, int64_t offset, int whence) {
  int fd = fd_of(opaque);
  // FFmpeg asks for the file size through the seek callback; the answer must leave the position
  // unchanged.
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return negated_errno();
    return static_cast<int64_t>(st.st_size);
  }
  // FFmpeg's extra flag bits are cleared so that lseek sees only a plain SEEK_SET, SEEK_CUR or
  // SEEK_END.
  whence &= ~(AVSEEK_SIZE | AVSEEK_FORCE);
  off_t result = ::lseek(fd, static_cast<off_t>(offset), whence);
  if (result < 0) return negated_errno();
  return static_cast<int64_t>(result);
}

// Frees an I/O context the library made: flush when writing, close the descriptor,
// free the buffer and the context.
void release_io_context(AVIOContext* io) {
  if (!io) return;
  // Flushing writes through the descriptor, so it has to come before the close or the buffered
  // tail of the file is lost.
  if (io->write_flag) avio_flush(io);
  int fd = fd_of(io->opaque);
  if (fd >= 0) ::close(fd);
  // The buffer is freed through the context because FFmpeg may have replaced the one first
  // allocated; avio_context_free does not free it.
  av_freep(&io->buffer);
  avio_context_free(&io);
}

// Takes over the descriptor only on success; on null the caller still has to close it. A context
// gets a read or a write callback, not both, and can seek either way.
AVIOContext* make_io_context(int fd, bool writing) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (!buffer) return nullptr;
  AVIOContext* io = avio_alloc_context(buffer, kIoBufferSize, writing ? 1 : 0, opaque_of(fd),
                                       writing ? nullptr : io_read, writing ? io_write : nullptr, io_seek);
  if (!io) av_free(buffer);
  return io;
}

}  // namespace

std::string with_system_error(const char* message, int err) {
  if (err == 0) return message;
  return std::string(message) + ": " + std::generic_category().message(err);
}

int io_write_all(int fd, const uint8_t* data, int size) {
  int written = 0;
  while (written < size) {
    // Continues after the bytes already accepted: if 4 of 10 are taken, the next call offers 6
    // from data + 4.
    ssize_t n = ::write(fd, data + written, static_cast<size_t>(size - written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return negated_errno();
    }
    // A write that accepts nothing is treated as an error, as repeating it could loop forever.
    if (n == 0) return AVERROR(EIO);
    written += static_cast<int>(n);
  }
  return written;
}

std::filesystem::path path_from_utf8(const char* path) {
  if (!path) return {};
  try {
    return std::filesystem::path(std::string(path));
  } catch (...) {
    // Building the string or path can run out of memory; the empty path stands for that as well as
    // for null.
    return {};
  }
}

bool path_exists_utf8(const char* path) {
  try {
    std::error_code ec;
    auto status = std::filesystem::status(path_from_utf8(path), ec);
    // An error while looking, such as a parent folder that may not be searched, also reads as not
    // existing.
    if (ec) return false;
    return std::filesystem::exists(status);
  } catch (...) {
    return false;
  }
}

int64_t path_file_size_utf8(const char* path) {
  try {
    std::error_code ec;
    auto size = std::filesystem::file_size(path_from_utf8(path), ec);
    // Failure is -1, which keeps it apart from the 0 of an empty file.
    if (ec) return -1;
    return static_cast<int64_t>(size);
  } catch (...) {
    return -1;
  }
}

void remove_file_utf8(const char* path) {
  try {
    std::error_code ec;
    std::filesystem::remove(path_from_utf8(path), ec);
  } catch (...) {
  }
}

bool create_directories_utf8(const char* path) {
  try {
    std::error_code ec;
    std::filesystem::create_directories(path_from_utf8(path), ec);
    // The error code decides, not the call's return value, which is false when the folder already
    // existed.
    return !ec;
  } catch (...) {
    return false;
  }
}

bool same_file_utf8(const char* a, const char* b) {
  if (!a || !b) return false;
  struct stat sa {
  }, sb{};
  if (::stat(a, &sa) == 0 && ::stat(b, &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  try {
    std::error_code ec;
    // Reached when at least one path cannot be examined, typically an output not yet created. The
    // spellings are then compared as absolute paths with dots folded, so out/../a.mp4 equals
    // a.mp4; links are not resolved here.
    auto na = std::filesystem::absolute(path_from_utf8(a), ec).lexically_normal();
    auto nb = std::filesystem::absolute(path_from_utf8(b), ec).lexically_normal();
    return !na.empty() && na == nb;
  } catch (...) {
    return false;
  }
}

int32_t refuse_output_over_input(int32_t code, const char* operation, const char* input, const char* output) {
  if (!same_file_utf8(input, output)) return 0;
  return fail_native(code, operation, "input and output must be different files");
}

bool lies_inside_folder_utf8(const char* path, const char* folder) {
  if (!path || !folder || !*folder || !is_folder_utf8(folder)) return false;
  try {
    std::error_code ec;
    std::filesystem::path at = std::filesystem::absolute(path_from_utf8(path), ec).lexically_normal();
    if (ec) return false;
    // Climbs from the parent and compares each folder by identity: /a/b/c.mp4 tests /a/b, then /a,
    // then /. The path itself is not tested.
    for (std::filesystem::path up = at.parent_path(); !up.empty(); up = up.parent_path()) {
      if (same_file_utf8(up.c_str(), folder)) return true;
      // The parent of the root is the root again, so without this stop the climb would not end.
      if (up == up.root_path()) break;
    }
  } catch (...) {
  }
  return false;
}

bool is_folder_utf8(const char* path) {
  if (!path) return false;
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int32_t check_writer_paths(const WriterPaths& paths, const char* input, const char* output,
                           std::initializer_list<std::string> side_files) {
  // Any non-zero code is a refusal and ends the checks, so the first conflict found is the one
  // reported.
  if (int32_t refused = refuse_output_over_input(paths.same_file_code, paths.operation, input, output)) return refused;
  for (const std::string& side : side_files)
    if (int32_t refused = refuse_output_over_input(paths.same_file_code, paths.operation, input, side.c_str()))
      return refused;
  if (is_folder_utf8(output))
    return fail_native(paths.folder_code, paths.operation, std::string("output path is a folder: ") + output);
  return 0;
}

FileStamp file_stamp_utf8(const char* path) {
  struct stat st {};
  // Folders, devices and other non-regular files give the empty stamp, as a missing file does.
  // remove_partial_output therefore leaves them in place.
  if (!path || ::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return FileStamp{.exists = true,
                   .device = static_cast<uint64_t>(st.st_dev),
                   .inode = static_cast<uint64_t>(st.st_ino),
                   .size = static_cast<int64_t>(st.st_size),
                   .modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

// The stamp must be taken before the writer opens the output. If nothing stood there, before is
// empty and any regular file found now is removed; an earlier file goes only if its identity, size
// or modification time differs.
void remove_partial_output(const char* path, const FileStamp& before) {
  const FileStamp now = file_stamp_utf8(path);
  if (!now.exists || now == before) return;
  if (::unlink(path) == 0) log_native_event("partial_output", std::string("removed ") + path);
}

void name_output_in_last_error(const char* path) {
  if (!path || !*path) return;
  const std::string last = copy_last_native_error();
  // Keeps the path from being added twice when the text already contains it.
  if (last.find(path) != std::string::npos) return;
  set_last_native_error((last + " (writing " + path + ")").c_str());
}

bool create_parent_folders_utf8(const char* path) {
  std::filesystem::path folder = path_from_utf8(path).parent_path();
  // A bare file name has no parent folder and needs nothing created.
  return folder.empty() || create_directories_utf8(folder.c_str());
}

int32_t create_output_folder(int32_t code, const char* operation, const char* output) {
  if (create_parent_folders_utf8(output)) return 0;
  return fail_native(code, operation, "cannot create output folder: " + path_from_utf8(output).parent_path().string());
}

namespace {

// The demuxers that read other files or addresses named inside the file (playlists, manifests,
// lists of files, session descriptions, numbered picture sequences): a local video is never
// read with them, whatever its name says.
constexpr const char* kReferringDemuxers[] = {"hls", "applehttp", "dash", "concat", "imf",      "image2",
                                              "sdp", "rtp",       "rtsp", "sap",    "avisynth", "vapoursynth"};

// Every open a demuxer asks for beyond the file the library opened is refused: a local input
// reads nothing but itself.
int refuse_nested_open(AVFormatContext* /*context*/, AVIOContext** /*pb*/, const char* url, int /*flags*/,
                       AVDictionary** /*options*/) {
  // The error returned makes the demuxer's own open fail; the log keeps the name it asked for.
  log_native_event("ffmpeg_open_input", std::string("refused a nested open of ") + (url ? url : ""));
  return AVERROR(EPERM);
}

}  // namespace

const char* referring_demuxer_name(const AVInputFormat* format) {
  if (!format || !format->name) return nullptr;
  // A demuxer's name can be a comma-separated list of aliases, so each entry is matched as a whole
  // name within it and not by plain string comparison.
  for (const char* name : kReferringDemuxers)
    if (av_match_name(name, format->name)) return name;
  return nullptr;
}

// On success the context holds the I/O context, which holds the descriptor. The caller releases
// all three with ffmpeg_close_input, because avformat_close_input alone leaves a custom I/O
// context open.
int ffmpeg_open_input(AVFormatContext** context, const char* path) {
  constexpr const char* kOp = "ffmpeg_open_input";
  if (!context || !path) return AVERROR(EINVAL);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_native(AVERROR(EIO), kOp, std::string("open failed: ") + path);
  AVIOContext* io = make_io_context(fd, false);
  if (!io) {
    ::close(fd);
    return fail_native(AVERROR(ENOMEM), kOp, "avio alloc failed");
  }
  auto failed = [&](int rc) {
    char text[256] = {0};
    av_strerror(rc, text, sizeof text - 1);
    return fail_native(rc, kOp, std::string(text) + " path=" + path);
  };
  // The format is chosen from the bytes before any demuxer reads a header, so that one that
  // would open what the file names is refused before it opens anything.
  const AVInputFormat* format = nullptr;
  // The empty name leaves only the content to judge by, so a file extension has no say. Probing
  // keeps the bytes it read, and the demuxer still starts at the beginning of the file.
  int rc = av_probe_input_buffer2(io, &format, "", nullptr, 0, 0);
  if (rc < 0) {
    release_io_context(io);
    return failed(rc);
  }
  if (const char* referring = referring_demuxer_name(format)) {
    release_io_context(io);
    return fail_native(kInputNamesOtherResources, kOp,
                       std::string("the file is a playlist or list that names other files or addresses (") + referring +
                           "), not a video that holds its own media path=" + path);
  }
  *context = avformat_alloc_context();
  if (!*context) {
    release_io_context(io);
    return fail_native(AVERROR(ENOMEM), kOp, "format alloc failed");
  }
  (*context)->pb = io;
  (*context)->flags |= AVFMT_FLAG_CUSTOM_IO;
  (*context)->io_open = refuse_nested_open;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  // Pins the open to the demuxer just probed and checked, so no other format can be chosen in its
  // place.
  av_dict_set(&options, "format_whitelist", format->name, 0);
  rc = avformat_open_input(context, "", format, &options);
  av_dict_free(&options);
  // On failure avformat_open_input has already freed the format context but not the custom I/O
  // context, which is released here together with its descriptor.
  if (rc < 0) {
    *context = nullptr;
    release_io_context(io);
    return failed(rc);
  }
  return rc;
}

int ffmpeg_open_output(AVFormatContext* context, const char* path, bool append) {
  constexpr const char* kOp = "ffmpeg_open_output";
  if (!context || !path) return AVERROR(EINVAL);
  // Append neither creates nor truncates, so the file must exist. O_APPEND is not set, so the
  // position starts at 0 and not at the end.
  int flags = O_RDWR | O_CLOEXEC | (append ? 0 : (O_CREAT | O_TRUNC));
  int fd = ::open(path, flags, 0644);
  if (fd < 0) {
    return fail_native(AVERROR(EIO), kOp, std::string(append ? "open append failed: " : "open write failed: ") + path);
  }
  AVIOContext* io = make_io_context(fd, true);
  if (!io) {
    ::close(fd);
    return fail_native(AVERROR(ENOMEM), kOp, "avio alloc failed");
  }
  context->pb = io;
  // This flag tells FFmpeg not to close pb itself; ffmpeg_close_output does that.
  context->flags |= AVFMT_FLAG_CUSTOM_IO;
  return 0;
}

namespace {

// Opens the output's own file again for the muxer (the second, index-moving pass of
// "+faststart" reads back what it wrote). Only the file the context was opened for.
int reopen_output(AVFormatContext* context, AVIOContext** pb, const char* url, int flags, AVDictionary** /*options*/) {
  // The name must match the stored url exactly, character for character; another spelling of the
  // same file is refused.
  if (!url || !context->url || std::string(url) != context->url) return AVERROR(EPERM);
  bool writing = (flags & AVIO_FLAG_WRITE) != 0;
  // Never truncates, since the second pass has to find the data already written.
  int fd = ::open(url, writing ? (O_RDWR | O_CLOEXEC) : (O_RDONLY | O_CLOEXEC));
  if (fd < 0) return negated_errno();
  AVIOContext* io = make_io_context(fd, writing);
  if (!io) {
    ::close(fd);
    return AVERROR(ENOMEM);
  }
  *pb = io;
  return 0;
}

// FFmpeg's default close would take the opaque value for a pointer to its own state, but here it
// is a descriptor number.
int close_reopened(AVFormatContext* /*context*/, AVIOContext* pb) {
  release_io_context(pb);
  return 0;
}

}  // namespace

void ffmpeg_allow_output_reopen(AVFormatContext* context, const char* path) {
  if (!context || !path) return;
  // The context owns its url and frees it with av_free, so the old one is released and the new one
  // is an av_strdup copy. If that copy fails, url is null and reopen_output refuses.
  av_freep(&context->url);
  context->url = av_strdup(path);
  context->io_open = reopen_output;
  context->io_close2 = close_reopened;
}

void ffmpeg_close_output(AVFormatContext* context) {
  if (!context) return;
  AVIOContext* io = context->pb;
  // Clearing pb first leaves no dangling pointer in the context and makes a second call do
  // nothing.
  context->pb = nullptr;
  release_io_context(io);
}

void ffmpeg_close_input(AVFormatContext** context) {
  if (!context || !*context) return;
  AVIOContext* io = (*context)->pb;
  (*context)->pb = nullptr;
  // Closes the descriptor and frees the buffer; the call after it frees the format context and
  // sets the caller's pointer to null, so calling again is harmless.
  release_io_context(io);
  avformat_close_input(context);
}

}  // namespace kestrova::internal
