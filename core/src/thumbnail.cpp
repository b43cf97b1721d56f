#include "thumbnail.hpp"

#include <cmath>
#include <string>

#include "ffmpeg_util.hpp"
#include "frame_turn.hpp"
#include "jpeg_writer.hpp"
#include "video_decoder.hpp"

namespace kestrova {
namespace {

using namespace internal;
constexpr const char* kOp = "extract_thumbnail";
constexpr WriterPaths kPaths{
    .operation = kOp, .same_file_code = KT_ERR_INVALID_ARGUMENT, .folder_code = KT_FRAME_ERR_WRITE};

}  // namespace

int32_t extract_thumbnail(const char* source_path, const char* output_path, double time_sec, int32_t max_size) {
  if (!source_path || !output_path) return fail_native(KT_ERR_INVALID_ARGUMENT, kOp, "missing paths");
  if (!std::isfinite(time_sec) || time_sec < 0) return fail_native(KT_FRAME_ERR_TIME, kOp, "invalid thumbnail time");
  if (!path_exists_utf8(source_path)) return fail_native(KT_FRAME_ERR_NOT_FOUND, kOp, "input not found");
  if (int32_t refused = check_writer_paths(kPaths, source_path, output_path)) return refused;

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
  if (rc < 0) return fail_native(KT_FRAME_ERR_DECODER, kOp, "cannot open video decoder: " + ffmpeg_error_text(rc));

  int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  int64_t target = av_rescale_q(std::llround(time_sec * 1000000.0), AVRational{1, 1000000}, stream->time_base);
  seek_video_source(input.get(), index, start, target, decoder.get());

  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  FramePtr last(av_frame_alloc());
  if (!packet || !frame || !last) return fail_native(KT_FRAME_ERR_DECODE, kOp, "cannot allocate decode buffers");

  std::string remembered;
  UntimedClock untimed(stream);
  // Takes every frame the decoder has: true once one at (or just before) the time is found;
  // an earlier one is kept as the last frame before the time.
  auto take_frames = [&](bool flushing) {
    for (;;) {
      int received = avcodec_receive_frame(decoder.get(), frame.get());
      if (received < 0) {
        if (received != AVERROR(EAGAIN) && received != AVERROR_EOF && remembered.empty())
          remembered =
              std::string(flushing ? "decoder flush failed: " : "frame decode failed: ") + ffmpeg_error_text(received);
        return false;
      }
      double frame_time = untimed.time_of(frame.get(), time_sec);
      if (frame->best_effort_timestamp != AV_NOPTS_VALUE)
        frame_time = (frame->best_effort_timestamp - start) * av_q2d(stream->time_base);
      if (frame_time + 0.04 >= time_sec) return true;
      av_frame_unref(last.get());
      av_frame_move_ref(last.get(), frame.get());
    }
  };
  bool found = false;
  while (!found && av_read_frame(input.get(), packet.get()) >= 0) {
    if (packet->stream_index != index) {
      av_packet_unref(packet.get());
      continue;
    }
    rc = avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    if (rc < 0) {
      if (rc != AVERROR(EAGAIN) && remembered.empty()) remembered = "packet decode failed: " + ffmpeg_error_text(rc);
      continue;
    }
    found = take_frames(false);
  }
  // The decoder holds the last frames of the file until it is drained.
  if (!found && avcodec_send_packet(decoder.get(), nullptr) >= 0) found = take_frames(true);
  // Published whole: a failed write (a full disk) leaves the previous thumbnail, not a
  // truncated one.
  // The picture as it is shown: turned as the display matrix says.
  const int rotation = display_rotation(stream);
  auto write_turned = [&](const AVFrame* picture) {
    FramePtr turned = turn_frame(picture, rotation);
    return write_jpeg(kOp, turned ? turned.get() : picture, output_path, max_size, JpegSizeMode::Thumbnail, true);
  };
  if (found) return write_turned(frame.get());
  // A time in the last frames of the source, after the last frame's own time: that frame.
  double duration = video_source_duration(input.get(), stream);
  if (last->format >= 0 && (duration <= 0 || time_sec <= duration)) return write_turned(last.get());
  std::string message = "no decodable frame near requested time: " + decoder_detail(stream, codec, false);
  if (!remembered.empty()) message += "; " + remembered;
  return fail_native(KT_FRAME_ERR_DECODE, kOp, message);
}

}  // namespace kestrova
