#include "thumbnail.hpp"

#include <cmath>
#include <string>

#include "ffmpeg_util.hpp"
#include "jpeg_writer.hpp"
#include "video_decoder.hpp"

namespace kestrova {
namespace {

using namespace internal;
constexpr const char* kOp = "extract_thumbnail";

}  // namespace

int32_t extract_thumbnail(const char* source_path, const char* output_path, double time_sec,
                          int32_t max_size) {
  if (!source_path || !output_path) return fail_native(-1, kOp, "missing paths");
  if (!std::isfinite(time_sec) || time_sec < 0) return fail_native(-2, kOp, "invalid thumbnail time");
  if (!path_exists_utf8(source_path)) return fail_native(-3, kOp, "input not found");

  VideoSource source;
  int rc = open_video_source(kOp, source_path, false, source);
  if (rc < 0) return rc;
  InputPtr& input = source.input;
  const int index = source.index;
  AVStream* stream = source.stream;
  const AVCodec* codec = source.codec;
  CodecContextPtr& decoder = source.decoder;
  decoder->thread_count = 1;
  decoder->thread_type = FF_THREAD_FRAME;
  rc = avcodec_open2(decoder.get(), codec, nullptr);
  if (rc < 0) return fail_native(-6, kOp, "cannot open video decoder: " + ffmpeg_error_text(rc));

  int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  int64_t target = av_rescale_q(std::llround(time_sec * 1000000.0), AVRational{1, 1000000},
                                stream->time_base);
  if (av_seek_frame(input.get(), index, start + target, AVSEEK_FLAG_BACKWARD) < 0)
    av_seek_frame(input.get(), index, start, AVSEEK_FLAG_BACKWARD);
  avcodec_flush_buffers(decoder.get());

  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!packet || !frame) return fail_native(-7, kOp, "cannot allocate decode buffers");

  std::string remembered;
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    if (packet->stream_index != index) {
      av_packet_unref(packet.get());
      continue;
    }
    rc = avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    if (rc < 0) {
      if (rc != AVERROR(EAGAIN) && remembered.empty())
        remembered = "packet decode failed: " + ffmpeg_error_text(rc);
      continue;
    }
    for (;;) {
      rc = avcodec_receive_frame(decoder.get(), frame.get());
      if (rc < 0) {
        if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF && remembered.empty())
          remembered = "frame decode failed: " + ffmpeg_error_text(rc);
        break;
      }
      double frame_time = time_sec;
      if (frame->best_effort_timestamp != AV_NOPTS_VALUE)
        frame_time = (frame->best_effort_timestamp - start) * av_q2d(stream->time_base);
      if (frame_time + 0.04 < time_sec) {
        av_frame_unref(frame.get());
        continue;
      }
      // Published whole: a failed write (a full disk) leaves the previous thumbnail, not a
      // truncated one.
      return write_jpeg(frame.get(), output_path, max_size, JpegSizeMode::Thumbnail, true);
    }
  }
  std::string message = "no decodable frame near requested time: " + decoder_detail(stream, codec, false);
  if (!remembered.empty()) message += "; " + remembered;
  return fail_native(-7, kOp, message);
}

}  // namespace kestrova
