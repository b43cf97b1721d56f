#include "video_decoder.hpp"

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

const AVCodec* preferred_video_decoder(const AVStream* stream, const AVCodec* suggested,
                                       bool hardware) {
  if (!stream) return nullptr;
  if (stream->codecpar->codec_id == AV_CODEC_ID_AV1 && !hardware) {
    if (const AVCodec* dav1d = avcodec_find_decoder_by_name("libdav1d")) return dav1d;
  }
  if (suggested) return suggested;
  return avcodec_find_decoder(stream->codecpar->codec_id);
}

int32_t open_video_source(const char* operation, const char* path, bool hardware, VideoSource& source) {
  AVFormatContext* raw = nullptr;
  int rc = ffmpeg_open_input(&raw, path);
  if (rc < 0) return fail_native(-4, operation, "cannot open input: " + ffmpeg_error_text(rc));
  source.input.reset(raw);
  rc = avformat_find_stream_info(source.input.get(), nullptr);
  if (rc < 0) return fail_native(-4, operation, "cannot inspect input: " + ffmpeg_error_text(rc));
  const AVCodec* suggested = nullptr;
  source.index = av_find_best_stream(source.input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &suggested, 0);
  if (source.index < 0) return fail_native(-5, operation, "input has no video stream");
  source.stream = source.input->streams[source.index];

  source.codec = preferred_video_decoder(source.stream, suggested, hardware);
  if (!source.codec) {
    return fail_native(-6, operation, "video decoder unavailable: " + decoder_detail(source.stream, nullptr, false));
  }
  source.decoder.reset(avcodec_alloc_context3(source.codec));
  if (!source.decoder) return fail_native(-6, operation, "cannot allocate video decoder");
  if (avcodec_parameters_to_context(source.decoder.get(), source.stream->codecpar) < 0) {
    return fail_native(-6, operation, "cannot configure video decoder");
  }
  return 0;
}

}  // namespace kestrova
