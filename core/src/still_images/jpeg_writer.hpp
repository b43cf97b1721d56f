#pragma once
// Scaling a decoded frame to a JPEG with FFmpeg's MJPEG encoder, and writing an encoded
// image either in place or by an atomic replacement. Failures are reported under `op`, the name
// of the operation that writes the image.
#include <cstdint>

struct AVFrame;
struct AVPacket;

namespace kestrova {

enum class JpegSizeMode {
  // The longer side limited to the requested size (160..1920), never enlarged; a size
  // of 0 or less keeps the frame's own size.
  Thumbnail,
  // Exactly the requested height (160..1920, even), width by the aspect ratio.
  Analysis,
};

struct ImageSize {
  int width = 0;
  int height = 0;
};

ImageSize jpeg_output_size(int frame_width, int frame_height, int requested, JpegSizeMode mode);

// 0, KT_FRAME_ERR_ENCODE for encoding failures or KT_FRAME_ERR_WRITE when the file
// cannot be written.
int32_t write_jpeg(const char* op, const AVFrame* frame, const char* output_path, int requested_size, JpegSizeMode mode,
                   bool publish);

// 0 or KT_FRAME_ERR_WRITE. With publish the file appears under its name complete or not at all.
int32_t write_image_packet(const char* op, const AVPacket* packet, const char* output_path, bool publish);

}  // namespace kestrova
