#include "decoding/video_decoder.hpp"

#include <algorithm>

#include "kestrova_core.h"

namespace kestrova {

using namespace internal;

std::string decoder_detail(const AVStream* stream, const AVCodec* decoder, bool hardware_active) {
  std::string detail = "codec=";
  detail += stream ? avcodec_get_name(stream->codecpar->codec_id) : "unknown";
  detail += " decoder=";
  detail += decoder ? decoder->name : "unavailable";
  detail += " hardware_active=";
  detail += hardware_active ? "1" : "0";
  return detail;
}

const AVCodec* preferred_video_decoder(const AVStream* stream, const AVCodec* suggested, bool hardware) {
  if (!stream) return nullptr;
  if (stream->codecpar->codec_id == AV_CODEC_ID_AV1 && !hardware) {
    if (const AVCodec* dav1d = avcodec_find_decoder_by_name("libdav1d")) return dav1d;
  }
  if (suggested) return suggested;
  return avcodec_find_decoder(stream->codecpar->codec_id);
}

namespace {

// True when the next packet of the stream that reading finds is a key frame.
bool next_packet_is_key(AVFormatContext* input, int index) {
  internal::PacketPtr packet(av_packet_alloc());
  if (!packet) return false;
  constexpr int kPacketsToLookAt = 4096;
  for (int n = 0; n < kPacketsToLookAt && av_read_frame(input, packet.get()) >= 0; ++n) {
    const bool ours = packet->stream_index == index;
    const bool key = packet->flags & AV_PKT_FLAG_KEY;
    av_packet_unref(packet.get());
    if (ours) return key;
  }
  return false;
}

}  // namespace

bool seek_to_key_frame(AVFormatContext* input, int index, int64_t target) {
  const AVStream* stream = input->streams[index];
  const int64_t first = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  int64_t step = std::max<int64_t>(1, av_rescale_q(1000000, AV_TIME_BASE_Q, stream->time_base));
  int64_t at = std::max(first, target);
  constexpr int kStepsBack = 16;
  for (int attempt = 0; attempt < kStepsBack; ++attempt) {
    if (av_seek_frame(input, index, at, AVSEEK_FLAG_BACKWARD) < 0) break;
    if (next_packet_is_key(input, index)) return av_seek_frame(input, index, at, AVSEEK_FLAG_BACKWARD) >= 0;
    if (at <= first) break;
    at = std::max(first, at - step);
    step *= 2;
  }
  // The first packets may decode after the stream's start time (reordered frames): the very
  // beginning of the file holds the first key frame.
  if (!(input->iformat->flags & AVFMT_NO_BYTE_SEEK) && av_seek_frame(input, index, 0, AVSEEK_FLAG_BYTE) >= 0)
    return true;
  return av_seek_frame(input, index, first, AVSEEK_FLAG_BACKWARD) >= 0;
}

std::optional<double> data_ends_before(AVFormatContext* input, int index, double end_sec) {
  const AVStream* stream = input->streams[index];
  const int64_t first = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  const double base = av_q2d(stream->time_base);
  constexpr double kLookBackSec = 1.0;
  const int64_t target =
      first + av_rescale_q(std::llround(std::max(0.0, end_sec - kLookBackSec) * 1e6), AV_TIME_BASE_Q, stream->time_base);
  seek_to_key_frame(input, index, target);
  internal::PacketPtr packet(av_packet_alloc());
  if (!packet) return std::nullopt;
  double last = 0;
  constexpr double kReached = 0.1;
  while (av_read_frame(input, packet.get()) >= 0) {
    const int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (packet->stream_index == index && ts != AV_NOPTS_VALUE) {
      last = std::max(last, static_cast<double>(ts - first + std::max<int64_t>(packet->duration, 0)) * base);
      if (last >= end_sec - kReached) {
        av_packet_unref(packet.get());
        return std::nullopt;
      }
    }
    av_packet_unref(packet.get());
  }
  return last;
}

void seek_video_source(AVFormatContext* input, int index, int64_t start, int64_t target, AVCodecContext* decoder) {
  if (!seek_to_key_frame(input, index, start + target) &&
      av_seek_frame(input, index, start, AVSEEK_FLAG_BACKWARD) < 0) {
    if (av_seek_frame(input, -1, 0, AVSEEK_FLAG_BYTE) >= 0 || avio_seek(input->pb, 0, SEEK_SET) >= 0)
      avformat_flush(input);
  }
  avcodec_flush_buffers(decoder);
}

UntimedClock::UntimedClock(const AVStream* stream) {
  if (stream->start_time != AV_NOPTS_VALUE) return;
  AVRational rate =
      stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
  if (rate.num > 0 && rate.den > 0) rate_ = av_q2d(rate);
}

double UntimedClock::time_of(const AVFrame* frame, double fallback) {
  int64_t n = frames_++;
  if (frame->best_effort_timestamp != AV_NOPTS_VALUE || rate_ <= 0) return fallback;
  return static_cast<double>(n) / rate_;
}

double video_source_duration(const AVFormatContext* input, const AVStream* stream) {
  if (input->duration > 0) return static_cast<double>(input->duration) / AV_TIME_BASE;
  if (stream->duration > 0 && stream->duration != AV_NOPTS_VALUE) return stream->duration * av_q2d(stream->time_base);
  return 0;
}

int32_t open_video_source(const char* operation, const char* path, bool hardware, VideoSource& source) {
  AVFormatContext* raw = nullptr;
  int rc = ffmpeg_open_input(&raw, path);
  if (rc < 0) return fail_native(KT_FRAME_ERR_OPEN, operation, "cannot open input: " + ffmpeg_error_text(rc));
  source.input.reset(raw);
  rc = avformat_find_stream_info(source.input.get(), nullptr);
  if (rc < 0) return fail_native(KT_FRAME_ERR_OPEN, operation, "cannot inspect input: " + ffmpeg_error_text(rc));
  const AVCodec* suggested = nullptr;
  source.index = av_find_best_stream(source.input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &suggested, 0);
  if (source.index < 0) return fail_native(KT_FRAME_ERR_NO_VIDEO, operation, "input has no video stream");
  source.stream = source.input->streams[source.index];

  source.codec = preferred_video_decoder(source.stream, suggested, hardware);
  if (!source.codec) {
    return fail_native(KT_FRAME_ERR_DECODER, operation,
                       "video decoder unavailable: " + decoder_detail(source.stream, nullptr, false));
  }
  source.decoder.reset(avcodec_alloc_context3(source.codec));
  if (!source.decoder) return fail_native(KT_FRAME_ERR_DECODER, operation, "cannot allocate video decoder");
  if (avcodec_parameters_to_context(source.decoder.get(), source.stream->codecpar) < 0) {
    return fail_native(KT_FRAME_ERR_DECODER, operation, "cannot configure video decoder");
  }
  return 0;
}

}  // namespace kestrova
