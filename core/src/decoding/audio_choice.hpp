#pragma once
// Which of a source's audio tracks carries its sound. A recording may hold several (the game,
// the microphone, a silent spare track); the analysis and every clip take the same one:
//
//   AudioChoice sound = choose_source_audio(path);      // opens a handle of its own
//   if (sound.stream >= 0) decode input->streams[sound.stream] ...
//   log_native_event("source_audio", sound.describe());
//
// The rule: a track marked default that has sound; among several such, the one with the most
// signal (a source's one track is its sound, and is heard for its level too). Without a default track that has sound,
// the track with the most signal. A track of digital silence is never chosen while another has sound; when every track
// is silent the default one (else the first) is taken and the choice says so. The signal is measured in a short probe:
// about a second of each track at a few points spread over the recording, so a track that starts late is still heard.
//
// The probe reads the handle it is given (its read position moves); it decodes audio only.
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "ffmpeg_util.hpp"

namespace kestrova::internal {

struct AudioChoice {
  // The values of KT_AUDIO_CHOICE_* in the C interface.
  enum class Reason {
    no_audio = 0,       // the source has no audio track; stream is -1
    only_track = 1,     // the one audio track, which has sound
    default_track = 2,  // a track marked default that has sound
    most_signal = 3,    // no default track has sound: the loudest of the tracks that have
    all_silent = 4,     // no track has sound: the default (else the first) track
  };
  int stream = -1;  // the stream's index in the container
  int track = 0;    // its number among the audio tracks, from 1 (0 without audio)
  int tracks = 0;   // audio tracks in the source
  Reason reason = Reason::no_audio;
  double level_db = -200;  // the chosen track's RMS level in the probe, dBFS (-200 silent or no audio)

  // "track=2/2 stream=2 reason=most_signal level_db=-12.3", as the logs and reports name it.
  std::string describe() const;
  // "default_track", "most_signal", ...
  static const char* reason_name(Reason reason);
};

// An output's copy of a source's audio track: the chosen one is the default track (players
// take it, and MP4 marks it the one enabled audio track), every other one is not.
inline void mark_audio_default(AVStream* out, bool chosen) {
  if (chosen)
    out->disposition |= AV_DISPOSITION_DEFAULT;
  else
    out->disposition &= ~AV_DISPOSITION_DEFAULT;
}

// The choice over an input whose stream information has been read. Reads packets from it.
AudioChoice choose_audio_stream(AVFormatContext* input);

// The choice for the file at path, probed through a handle of its own; no audio when the file
// cannot be opened.
inline AudioChoice choose_source_audio(const char* path) {
  AVFormatContext* raw = nullptr;
  if (ffmpeg_open_input(&raw, path) < 0) return {};
  InputPtr input(raw);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return {};
  return choose_audio_stream(input.get());
}

}  // namespace kestrova::internal
