#include "decoding/hardware_seam.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
}

#include "path_io.hpp"
#include "test_seams.hpp"

namespace kestrova::internal {
namespace {

// This platform: no VideoToolbox, so no device is ever attached.
class PlatformServices final : public HardwareServices {
 public:
  bool available() const override { return false; }

  bool attach_decoder(AVCodecContext* context, const AVCodec* decoder, AVBufferRef** device,
                      int* hardware_pixel_format) override {
    if (!available() || !context || !decoder || !device || !hardware_pixel_format) return false;
    for (int i = 0;; ++i) {
      const AVCodecHWConfig* config = avcodec_get_hw_config(decoder, i);
      if (!config) return false;
      if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) ||
          config->device_type != AV_HWDEVICE_TYPE_VIDEOTOOLBOX)
        continue;
      AVBufferRef* created = nullptr;
      if (av_hwdevice_ctx_create(&created, config->device_type, nullptr, nullptr, 0) < 0) continue;
      *device = created;
      *hardware_pixel_format = config->pix_fmt;
      context->hw_device_ctx = av_buffer_ref(created);
      return true;
    }
  }

  int check_decoded_frame(const AVFrame* /*frame*/) override { return 0; }
};

PlatformServices platform;

}  // namespace

HardwareServices& hardware_services() {
  HardwareServices* double_services = seams().hardware;
  return double_services ? *double_services : platform;
}

bool hardware_available() { return hardware_services().available(); }

std::string hardware_unavailable_reason() { return "VideoToolbox is not available on this platform"; }

}  // namespace kestrova::internal
