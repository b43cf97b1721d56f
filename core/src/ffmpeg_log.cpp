// FFmpeg's own messages: the library's encoders and demuxers would otherwise print their
// statistics and warnings on the program's standard error. Only errors are kept, and they
// go into the native log beside the library's own lines.
#include <cstdarg>
#include <cstdio>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "path_io.hpp"

namespace kestrova::internal {
namespace {

void to_native_log(void* context, int level, const char* format, va_list arguments) {
  if (level > av_log_get_level()) return;
  // FFmpeg builds one line from several calls; the prefix ("[mov,mp4,...] ") starts each line.
  thread_local int print_prefix = 1;
  thread_local std::string pending;
  char text[1024];
  av_log_format_line2(context, level, format, arguments, text, sizeof text, &print_prefix);
  pending += text;
  if (pending.empty() || pending.back() != '\n') {
    if (pending.size() < 4096) return;
  }
  while (!pending.empty() && (pending.back() == '\n' || pending.back() == '\r')) pending.pop_back();
  if (!pending.empty()) log_native_event("ffmpeg", pending);
  pending.clear();
}

// Runs when the library is loaded, before any FFmpeg call of ours.
[[maybe_unused]] const bool ffmpeg_log_installed = [] {
  av_log_set_level(AV_LOG_ERROR);
  av_log_set_callback(to_native_log);
  return true;
}();

}  // namespace
}  // namespace kestrova::internal
