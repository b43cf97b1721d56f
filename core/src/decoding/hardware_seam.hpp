#pragma once
// The one seam to the platform's hardware media services (VideoToolbox decoding,
// scaling and JPEG encoding on the platform the product was first built for). This
// build has none of them: every probe answers unavailable with the reason, and callers
// take their software paths. The tests put a double in its place that plays a hardware
// decoder and fails on demand, so the software redo of a failed hardware segment runs.
#include <string>

struct AVBufferRef;
struct AVCodec;
struct AVCodecContext;
struct AVFrame;

namespace kestrova::internal {

class HardwareServices {
 public:
  virtual ~HardwareServices() = default;
  // Whether hardware media services exist at all.
  virtual bool available() const = 0;
  // Gives the decoder context a hardware decoding device; true when one was attached, with
  // the device (owned by the caller, may be null for a double) and its pixel format.
  virtual bool attach_decoder(AVCodecContext* context, const AVCodec* decoder, AVBufferRef** device,
                              int* hardware_pixel_format) = 0;
  // Called for every frame a hardware decoder returns: 0, or a negative code that counts
  // as a failure of the hardware decoder.
  virtual int check_decoded_frame(const AVFrame* frame) = 0;
};

// The services in use: the platform's, or the tests' double.
HardwareServices& hardware_services();

// Whether hardware media services exist in this build at all.
bool hardware_available();

// The reason given when a hardware path is asked for and none exists.
std::string hardware_unavailable_reason();

}  // namespace kestrova::internal
