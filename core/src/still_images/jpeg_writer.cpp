#include "still_images/jpeg_writer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "ffmpeg_util.hpp"
#include "kestrova_core.h"

namespace kestrova {
namespace {

using namespace internal;
constexpr int kJpegQuality = 3 * FF_QP2LAMBDA;  // 354

std::atomic<uint64_t> g_temp_sequence{0};

int round_half_away(double value) { return static_cast<int>(std::lround(value)); }
int even_at_least_2(int value) { return std::max(2, value) & ~1; }

AVPixelFormat encoder_pixel_format(const AVCodec* codec) {
  const AVPixelFormat* formats = codec->pix_fmts;
  if (!formats || *formats == AV_PIX_FMT_NONE) return AV_PIX_FMT_YUV420P;
  for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f)
    if (*f == AV_PIX_FMT_YUV420P) return *f;
  for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f)
    if (*f == AV_PIX_FMT_YUVJ420P) return *f;
  return formats[0];
}

// The plain counterpart of a full-range J format, for the scaler.
AVPixelFormat scaler_format(AVPixelFormat format, bool& full_range) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P: full_range = true; return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: full_range = true; return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: full_range = true; return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: full_range = true; return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: full_range = true; return AV_PIX_FMT_YUV411P;
    default: return format;
  }
}

bool retrying_rename(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
  static constexpr int kWaitsMs[] = {25, 50, 100, 200};
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kWaitsMs[attempt - 1]));
    ec.clear();
    std::filesystem::rename(from, to, ec);
    if (!ec) return true;
  }
  return false;
}

}  // namespace

ImageSize jpeg_output_size(int w, int h, int requested, JpegSizeMode mode) {
  ImageSize size;
  if (mode == JpegSizeMode::Thumbnail) {
    if (requested <= 0) {
      size = {w, h};
    } else {
      int limit = std::clamp(requested, 160, 1920);
      double factor = std::min(static_cast<double>(limit) / std::max(std::max(w, h), 1), 1.0);
      size = {round_half_away(factor * w), round_half_away(factor * h)};
    }
    size.width = even_at_least_2(size.width);
    size.height = even_at_least_2(size.height);
    return size;
  }
  int limit = std::clamp(requested, 160, 1920);
  size.height = limit & ~1;
  int source_height = h < 2 ? 1 : h;
  size.width = even_at_least_2(round_half_away(static_cast<double>(limit) * w / source_height));
  return size;
}

int32_t write_jpeg(const char* op, const AVFrame* frame, const char* output_path, int requested_size, JpegSizeMode mode,
                   bool publish) {
  if (!frame) return fail_native(KT_FRAME_ERR_ENCODE, op, "analysis frame is unavailable");
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (!codec) return fail_native(KT_FRAME_ERR_ENCODE, op, "MJPEG encoder unavailable");
  ImageSize size = jpeg_output_size(frame->width, frame->height, requested_size, mode);
  CodecContextPtr encoder(avcodec_alloc_context3(codec));
  if (!encoder) return fail_native(KT_FRAME_ERR_ENCODE, op, "cannot allocate JPEG encoder");
  AVPixelFormat format = encoder_pixel_format(codec);
  encoder->width = size.width;
  encoder->height = size.height;
  encoder->pix_fmt = format;
  encoder->time_base = AVRational{1, 25};
  encoder->color_range = AVCOL_RANGE_JPEG;
  encoder->flags |= AV_CODEC_FLAG_QSCALE;
  encoder->global_quality = kJpegQuality;
  int rc = avcodec_open2(encoder.get(), codec, nullptr);
  if (rc < 0) return fail_native(KT_FRAME_ERR_ENCODE, op, "cannot open JPEG encoder: " + ffmpeg_error_text(rc));

  FramePtr target(av_frame_alloc());
  if (!target) return fail_native(KT_FRAME_ERR_ENCODE, op, "cannot allocate thumbnail frame");
  target->format = format;
  target->width = size.width;
  target->height = size.height;
  target->color_range = AVCOL_RANGE_JPEG;
  target->quality = kJpegQuality;
  rc = av_frame_get_buffer(target.get(), 32);
  if (rc < 0)
    return fail_native(KT_FRAME_ERR_ENCODE, op, "cannot allocate thumbnail pixels: " + ffmpeg_error_text(rc));

  bool full_range = frame->color_range == AVCOL_RANGE_JPEG;
  AVPixelFormat source_format = scaler_format(static_cast<AVPixelFormat>(frame->format), full_range);
  SwsPtr scaler(sws_getContext(frame->width, frame->height, source_format, size.width, size.height, format, SWS_BICUBIC,
                               nullptr, nullptr, nullptr));
  if (!scaler) return fail_native(KT_FRAME_ERR_ENCODE, op, "cannot initialize thumbnail scaler");
  int* inv_table = nullptr;
  int* table = nullptr;
  int src_range = 0, dst_range = 0, brightness = 0, contrast = 0, saturation = 0;
  if (sws_getColorspaceDetails(scaler.get(), &inv_table, &src_range, &table, &dst_range, &brightness, &contrast,
                               &saturation) >= 0) {
    if (full_range) src_range = 1;
    if (sws_setColorspaceDetails(scaler.get(), inv_table, src_range, table, 1, brightness, contrast, saturation) < 0)
      return fail_native(KT_FRAME_ERR_ENCODE, op, "cannot configure thumbnail color range");
  }
  int lines = sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, target->data, target->linesize);
  if (lines < 1) return fail_native(KT_FRAME_ERR_ENCODE, op, "thumbnail scaling failed");

  rc = avcodec_send_frame(encoder.get(), target.get());
  if (rc < 0) return fail_native(KT_FRAME_ERR_ENCODE, op, "JPEG encode failed: " + ffmpeg_error_text(rc));
  PacketPtr packet(av_packet_alloc());
  if (!packet) return fail_native(KT_FRAME_ERR_ENCODE, op, "cannot allocate JPEG packet");
  rc = avcodec_receive_packet(encoder.get(), packet.get());
  if (rc < 0) return fail_native(KT_FRAME_ERR_ENCODE, op, "JPEG packet unavailable: " + ffmpeg_error_text(rc));
  return write_image_packet(op, packet.get(), output_path, publish);
}

int32_t write_image_packet(const char* op, const AVPacket* packet, const char* output_path, bool publish) {
  if (!packet || !packet->data || packet->size <= 0)
    return fail_native(KT_FRAME_ERR_WRITE, op, "image encoder returned an empty packet");
  std::filesystem::path output = path_from_utf8(output_path);
  std::error_code ec;
  if (output.has_parent_path()) {
    std::filesystem::create_directories(output.parent_path(), ec);
    if (ec) return fail_native(KT_FRAME_ERR_WRITE, op, "cannot create image directory");
  }
  std::string token = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
                      std::to_string(g_temp_sequence.fetch_add(1));
  std::filesystem::path temp = publish ? std::filesystem::path(output.string() + "." + token + ".tmp") : output;
  std::filesystem::path backup = output.string() + "." + token + ".bak";

  std::FILE* file = std::fopen(temp.c_str(), "wbe");
  if (!file) return fail_native(KT_FRAME_ERR_WRITE, op, "cannot open image output");
  errno = 0;
  bool ok = std::fwrite(packet->data, 1, static_cast<size_t>(packet->size), file) == static_cast<size_t>(packet->size);
  int write_error = ok ? 0 : errno;
  if (std::fclose(file) != 0) {
    if (ok) write_error = errno;
    ok = false;
  }
  if (!ok) {
    if (publish) std::filesystem::remove(temp, ec);
    const int32_t code = fail_native(KT_FRAME_ERR_WRITE, op, with_system_error("cannot write image output", write_error));
    name_output_in_last_error(output_path);
    return code;
  }
  if (!publish) return 0;

  std::filesystem::rename(temp, output, ec);
  if (!ec) return 0;

  bool backed_up = false;
  if (std::filesystem::exists(output, ec)) {
    if (!retrying_rename(output, backup, ec)) {
      std::string reason = ec.message();
      std::filesystem::remove(temp, ec);
      return fail_native(KT_FRAME_ERR_WRITE, op, "cannot stage existing analysis frame: " + reason);
    }
    backed_up = true;
  }
  if (retrying_rename(temp, output, ec)) {
    if (backed_up) {
      std::error_code remove_ec;
      std::filesystem::remove(backup, remove_ec);
      if (remove_ec) log_native_event("analysis_frame_backup_cleanup", remove_ec.message());
    }
    return 0;
  }
  std::string message = "cannot commit analysis frame output: " + ec.message();
  if (backed_up) {
    std::error_code probe;
    if (std::filesystem::exists(output, probe)) {
      message += "; previous frame remains at " + backup.string();
    } else if (retrying_rename(backup, output, ec)) {
      message += "; previous frame restored";
    } else {
      message += "; previous frame remains at " + backup.string() + ": " + ec.message();
    }
  }
  std::filesystem::remove(temp, ec);
  return fail_native(KT_FRAME_ERR_WRITE, op, message);
}

}  // namespace kestrova
