// The Silero voice-activity model (MIT licence; see THIRD_PARTY_NOTICES.md), carried in the
// program as data. The build names the file, unpacked by scripts/setup from its npm package.
#include "perception/vad/local_vad.hpp"

#ifndef KESTROVA_SILERO_VAD_MODEL
#error "KESTROVA_SILERO_VAD_MODEL must name the Silero model file"
#endif

asm(".section .rodata\n"
    ".balign 64\n"
    "kestrova_silero_vad_model_begin:\n"
    ".incbin \"" KESTROVA_SILERO_VAD_MODEL
    "\"\n"
    "kestrova_silero_vad_model_end:\n"
    ".previous\n");

extern "C" const char kestrova_silero_vad_model_begin[];
extern "C" const char kestrova_silero_vad_model_end[];

namespace perception::vad {
std::string_view embedded_model() {
  return std::string_view(kestrova_silero_vad_model_begin,
                          static_cast<size_t>(kestrova_silero_vad_model_end - kestrova_silero_vad_model_begin));
}
}  // namespace perception::vad
