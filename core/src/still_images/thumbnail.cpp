#include "still_images/thumbnail.hpp"

#include <cmath>
#include <string>

#include "ffmpeg_util.hpp"
#include "still_images/frame_turn.hpp"
#include "still_images/jpeg_writer.hpp"
#include "decoding/video_decoder.hpp"

namespace kestrova {
namespace {

using namespace internal;
constexpr const char* kThumbnailOp = "extract_thumbnail";
constexpr WriterPaths kPaths{
    .operation = kThumbnailOp, .same_file_code = KT_ERR_INVALID_ARGUMENT, .folder_code = KT_FRAME_ERR_WRITE};

// Decodes the video from the key frame before the time until a frame at (or just before) it;
// the last frame before the time is kept for a time past the last frame's own.
class FrameSearch {
 public:
  FrameSearch(VideoSource& source, double time_sec) : source_(source), time_sec_(time_sec), untimed_(source.stream) {}

  // The decoder opened and the input at the key frame before the time; 0 or the failure.
  int32_t start() {
    CodecContextPtr& decoder = source_.decoder;
    decoder->thread_count = 1;
    decoder->thread_type = FF_THREAD_FRAME;
    int rc = avcodec_open2(decoder.get(), source_.codec, nullptr);
    if (rc < 0)
      return fail_native(KT_FRAME_ERR_DECODER, kThumbnailOp, "cannot open video decoder: " + ffmpeg_error_text(rc));
    const AVStream* stream = source_.stream;
    start_ = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    int64_t target = av_rescale_q(std::llround(time_sec_ * 1000000.0), AVRational{1, 1000000}, stream->time_base);
    seek_video_source(source_.input.get(), source_.index, start_, target, decoder.get());
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    last_.reset(av_frame_alloc());
    if (!packet_ || !frame_ || !last_)
      return fail_native(KT_FRAME_ERR_DECODE, kThumbnailOp, "cannot allocate decode buffers");
    return 0;
  }

  // Whether a frame at the time was found (then found_frame()).
  bool run() {
    bool found = false;
    while (!found && av_read_frame(source_.input.get(), packet_.get()) >= 0) {
      if (packet_->stream_index != source_.index) {
        av_packet_unref(packet_.get());
        continue;
      }
      int rc = avcodec_send_packet(source_.decoder.get(), packet_.get());
      av_packet_unref(packet_.get());
      if (rc < 0) {
        if (rc != AVERROR(EAGAIN)) remember("packet decode failed: " + ffmpeg_error_text(rc));
        continue;
      }
      found = take_frames(false);
    }
    // The decoder holds the last frames of the file until it is drained.
    if (!found && avcodec_send_packet(source_.decoder.get(), nullptr) >= 0) found = take_frames(true);
    return found;
  }

  const AVFrame* found_frame() const { return frame_.get(); }
  // The last frame before the time, if one was decoded.
  const AVFrame* last_before() const { return last_->format >= 0 ? last_.get() : nullptr; }
  // The first decoding failure met on the way, empty when none.
  const std::string& remembered() const { return remembered_; }

 private:
  // Takes every frame the decoder has: true once one at (or just before) the time is found;
  // an earlier one is kept as the last frame before the time.
  bool take_frames(bool flushing) {
    const AVStream* stream = source_.stream;
    for (;;) {
      int received = avcodec_receive_frame(source_.decoder.get(), frame_.get());
      if (received < 0) {
        if (received != AVERROR(EAGAIN) && received != AVERROR_EOF)
          remember(std::string(flushing ? "decoder flush failed: " : "frame decode failed: ") +
                   ffmpeg_error_text(received));
        return false;
      }
      double frame_time = untimed_.time_of(frame_.get(), time_sec_);
      if (frame_->best_effort_timestamp != AV_NOPTS_VALUE)
        frame_time = (frame_->best_effort_timestamp - start_) * av_q2d(stream->time_base);
      if (frame_time + 0.04 >= time_sec_) return true;
      av_frame_unref(last_.get());
      av_frame_move_ref(last_.get(), frame_.get());
    }
  }

  void remember(std::string message) {
    if (remembered_.empty()) remembered_ = std::move(message);
  }

  VideoSource& source_;
  const double time_sec_;
  UntimedClock untimed_;
  int64_t start_ = 0;
  PacketPtr packet_;
  FramePtr frame_;
  FramePtr last_;
  std::string remembered_;
};

// The picture as it is shown: turned as the display matrix says. Published whole: a failed
// write (a full disk) leaves the previous thumbnail, not a truncated one.
int32_t write_thumbnail(const AVFrame* picture, int rotation, const char* output_path, int32_t max_size) {
  FramePtr turned = turn_frame(picture, rotation);
  return write_jpeg(kThumbnailOp, turned ? turned.get() : picture, output_path, max_size, JpegSizeMode::Thumbnail,
                    true);
}

}  // namespace

int32_t extract_thumbnail(const char* source_path, const char* output_path, double time_sec, int32_t max_size) {
  if (!source_path || !output_path) return fail_native(KT_ERR_INVALID_ARGUMENT, kThumbnailOp, "missing paths");
  if (!std::isfinite(time_sec) || time_sec < 0)
    return fail_native(KT_FRAME_ERR_TIME, kThumbnailOp, "invalid thumbnail time");
  if (!path_exists_utf8(source_path)) return fail_native(KT_FRAME_ERR_NOT_FOUND, kThumbnailOp, "input not found");
  if (int32_t refused = check_writer_paths(kPaths, source_path, output_path)) return refused;

  VideoSource source;
  int rc = open_video_source(kThumbnailOp, source_path, false, source);
  if (rc < 0) return rc;
  FrameSearch search(source, time_sec);
  if (int32_t failed = search.start()) return failed;
  const int rotation = display_rotation(source.stream);
  if (search.run()) return write_thumbnail(search.found_frame(), rotation, output_path, max_size);
  // A time in the last frames of the source, after the last frame's own time: that frame.
  double duration = video_source_duration(source.input.get(), source.stream);
  if (const AVFrame* last = search.last_before(); last && (duration <= 0 || time_sec <= duration))
    return write_thumbnail(last, rotation, output_path, max_size);
  std::string message = "no decodable frame near requested time: " + decoder_detail(source.stream, source.codec, false);
  if (!search.remembered().empty()) message += "; " + search.remembered();
  return fail_native(KT_FRAME_ERR_DECODE, kThumbnailOp, message);
}

}  // namespace kestrova
