/*
 * Chooses one audio stream of an opened input by decoding short stretches of its tracks and
 * comparing what was heard. choose_audio_stream builds two lists: one stays whole, for numbering
 * and for the fallback, while the other loses the tracks that have no working decoder and collects
 * the measurements. For that second list hear_source picks the places, hear_tracks_at seeks and
 * reads there, and hear_packet and hear_frame add the decoded samples to the track. Energy, peak
 * and sample count grow over the whole probe, whereas point_samples restarts at every place.
 */
#include "decoding/audio_choice.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace kestrova::internal {

namespace {

constexpr int kAudioProbePoints = 5;              // places of the recording listened to
constexpr double kAudioProbeSecondsPerPoint = 1;  // sound decoded per track at each place
constexpr double kAudioProbeReadAheadSec = 4;     // packets read past a place before giving up on a track
constexpr int kAudioProbeMaxPackets = 20000;       // packets read at one place at most
constexpr double kAudioProbeUnknownLengthSec = 10;  // listened to from the start when the length is unknown
// Below one step of 16-bit sound: digital silence (an encoder's rounding of zeros stays below it).
constexpr double kAudioSilentPeak = 1.0 / 32768;
// Same value as the default of AudioChoice::level_db, so a silent choice and an empty one report
// the same level.
constexpr double kAudioSilentDb = -200;

// What the probe heard of one track.
struct HeardTrack {
  int stream = -1;
  bool is_default = false;
  CodecContextPtr decoder;
  double sum_squares = 0;
  double peak = 0;
  int64_t samples = 0;        // summed over the channels
  int64_t point_samples = 0;  // per channel at the current place
  // Decided by the peak, not the mean, so a few audible samples in a long quiet stretch are
  // enough. A single 16-bit sample of value 1 scales to 1/32768, which just counts as sound.
  bool has_sound() const { return peak >= kAudioSilentPeak; }
  // Ten times the logarithm of the mean square, which equals twenty times that of the RMS. A
  // steady amplitude of 0.1 has a mean square of 0.01 and gives -20 dB. The guard keeps zero out
  // of the logarithm and the division.
  double level_db() const {
    if (!has_sound() || samples == 0) return kAudioSilentDb;
    return 10 * std::log10(sum_squares / static_cast<double>(samples));
  }
};

// Scales sample i of one plane so that integer full scale is 1. The caller passes the packed form
// of the format, so planar and interleaved data share these cases; a format without a case reads
// as 0.
double heard_sample(const uint8_t* data, AVSampleFormat packed, int i) {
  switch (packed) {
    case AV_SAMPLE_FMT_U8: return (data[i] - 128) / 128.0;
    case AV_SAMPLE_FMT_S16: return reinterpret_cast<const int16_t*>(data)[i] / 32768.0;
    case AV_SAMPLE_FMT_S32: return reinterpret_cast<const int32_t*>(data)[i] / 2147483648.0;
    case AV_SAMPLE_FMT_S64: return static_cast<double>(reinterpret_cast<const int64_t*>(data)[i]) / 9.223372036854775808e18;
    case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*>(data)[i];
    case AV_SAMPLE_FMT_DBL: return reinterpret_cast<const double*>(data)[i];
    default: return 0;
  }
}

// Planar sound has one plane per channel, interleaved sound a single plane with the channels in
// turn. A stereo frame of 1024 is read as 2 times 1024 or once 2048 values; either way samples
// grows by 2048 and point_samples by 1024.
void hear_frame(HeardTrack& heard, const AVFrame* frame) {
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const AVSampleFormat packed = av_get_packed_sample_fmt(format);
  const int channels = frame->ch_layout.nb_channels;
  if (channels <= 0 || frame->nb_samples <= 0) return;
  const bool planar = av_sample_fmt_is_planar(format);
  for (int c = 0; c < (planar ? channels : 1); ++c) {
    const uint8_t* data = frame->extended_data[c];
    if (!data) continue;
    const int count = planar ? frame->nb_samples : frame->nb_samples * channels;
    for (int i = 0; i < count; ++i) {
      const double v = heard_sample(data, packed, i);
      // Float formats can hold NaN or infinity, and one such value would spoil the sum for the
      // rest of the probe.
      if (!std::isfinite(v)) continue;
      heard.sum_squares += v * v;
      heard.peak = std::max(heard.peak, std::fabs(v));
    }
    heard.samples += count;
  }
  heard.point_samples += frame->nb_samples;
}

void hear_packet(HeardTrack& heard, const AVPacket* packet, AVFrame* frame) {
  // A packet the decoder refuses is skipped; one damaged packet does not end the probe of its
  // track.
  if (avcodec_send_packet(heard.decoder.get(), packet) < 0) return;
  while (avcodec_receive_frame(heard.decoder.get(), frame) >= 0) {
    hear_frame(heard, frame);
    av_frame_unref(frame);
  }
}

// Listens to every track from `from_sec` on until each has given a second or the read runs
// `kAudioProbeReadAheadSec` past the place.
void hear_tracks_at(AVFormatContext* input, std::vector<HeardTrack>& tracks, double from_sec, double until_sec) {
  // Stream -1 makes the seek time count in AV_TIME_BASE units. The seek lands at or before the
  // place, and if it fails, reading goes on from the current position.
  if (from_sec > 0) av_seek_frame(input, -1, static_cast<int64_t>(from_sec * AV_TIME_BASE), AVSEEK_FLAG_BACKWARD);
  for (auto& t : tracks) {
    t.point_samples = 0;
    // Clears what the decoder still holds from the place before, as the seek broke the sequence of
    // packets.
    avcodec_flush_buffers(t.decoder.get());
  }
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!packet || !frame) return;
  // True once every track has its second, for example 48000 samples per channel at 48 kHz. It is
  // also true for an empty list, so nothing is read when no track has a decoder.
  auto satisfied = [&] {
    return std::all_of(tracks.begin(), tracks.end(), [&](const HeardTrack& t) {
      return t.point_samples >= static_cast<int64_t>(kAudioProbeSecondsPerPoint * t.decoder->sample_rate);
    });
  };
  for (int read = 0; read < kAudioProbeMaxPackets && !satisfied() && av_read_frame(input, packet.get()) >= 0; ++read) {
    const AVStream* stream = input->streams[packet->stream_index];
    // A packet without a timestamp is taken to lie at the place itself, so it is neither skipped
    // as early nor ends the read.
    const double at = packet->pts != AV_NOPTS_VALUE ? packet->pts * av_q2d(stream->time_base) : from_sec;
    // Packets of other streams, such as the picture, count here too. They end the read at a place
    // where a track has no packets at all.
    if (at > until_sec) {
      av_packet_unref(packet.get());
      break;
    }
    // The backward seek may land well before the place. With a place at 30 s, packets before 29.5
    // s are read but not decoded.
    for (auto& t : tracks)
      if (t.stream == packet->stream_index && at >= from_sec - 0.5) hear_packet(t, packet.get(), frame.get());
    av_packet_unref(packet.get());
  }
}

double probed_length_sec(const AVFormatContext* input) {
  // An unknown duration is AV_NOPTS_VALUE, which is negative and so gives 0 here.
  if (input->duration > 0) return static_cast<double>(input->duration) / AV_TIME_BASE;
  return 0;
}

// Keeps the container's order, which the track numbers and the choice of the first track rely on.
std::vector<HeardTrack> audio_tracks_of(const AVFormatContext* input) {
  std::vector<HeardTrack> tracks;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    HeardTrack heard;
    heard.stream = static_cast<int>(i);
    heard.is_default = stream->disposition & AV_DISPOSITION_DEFAULT;
    tracks.push_back(std::move(heard));
  }
  return tracks;
}

// Opens each track's decoder; a track that cannot be decoded keeps none and is never heard.
void open_track_decoders(const AVFormatContext* input, std::vector<HeardTrack>& tracks) {
  for (auto& t : tracks) {
    const AVCodecParameters* par = input->streams[t.stream]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) continue;
    CodecContextPtr decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), par) < 0) continue;
    decoder->thread_count = 1;
    // A rate of 0 would make the track count as satisfied before any of it was heard.
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0 || decoder->sample_rate <= 0) continue;
    t.decoder = std::move(decoder);
  }
  // hear_tracks_at uses the decoder of every entry without a check, so entries without one have to
  // go first.
  std::erase_if(tracks, [](const HeardTrack& t) { return !t.decoder; });
}

void hear_source(AVFormatContext* input, std::vector<HeardTrack>& heard) {
  const double length = probed_length_sec(input);
  if (length <= 0) {
    hear_tracks_at(input, heard, 0, kAudioProbeUnknownLengthSec);
    return;
  }
  for (int p = 0; p < kAudioProbePoints; ++p) {
    // The middle of each of five equal parts: a recording of 100 s is heard at 10, 30, 50, 70 and
    // 90 s.
    const double at = length * (p + 0.5) / kAudioProbePoints;
    hear_tracks_at(input, heard, at, at + kAudioProbeReadAheadSec);
  }
}

// The index into `heard` of the loudest track that `fits`, or -1.
int loudest_heard(const std::vector<HeardTrack>& heard, bool (*fits)(const HeardTrack&)) {
  int best = -1;
  for (size_t i = 0; i < heard.size(); ++i) {
    if (!fits(heard[i])) continue;
    // The strict comparison leaves a tie with the earlier track.
    if (best < 0 || heard[i].level_db() > heard[static_cast<size_t>(best)].level_db()) best = static_cast<int>(i);
  }
  return best;
}

}  // namespace

const char* AudioChoice::reason_name(Reason reason) {
  switch (reason) {
    case Reason::no_audio: return "no_audio";
    case Reason::only_track: return "only_track";
    case Reason::default_track: return "default_track";
    case Reason::most_signal: return "most_signal";
    case Reason::all_silent: return "all_silent";
  }
  return "no_audio";
}

std::string AudioChoice::describe() const {
  char text[160];
  std::snprintf(text, sizeof text, "track=%d/%d stream=%d reason=%s level_db=%.1f", track, tracks, stream,
                reason_name(reason), level_db);
  return text;
}

AudioChoice choose_audio_stream(AVFormatContext* input) {
  AudioChoice choice;
  std::vector<HeardTrack> all = audio_tracks_of(input);
  choice.tracks = static_cast<int>(all.size());
  // Looks in the whole list, because positions in the other one shift when a track is dropped.
  // With picture in stream 0 and sound in 1 and 2, stream 2 is track 2.
  auto number_of = [&](int stream) {
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].stream == stream) return static_cast<int>(i) + 1;
    return 0;
  };
  auto take = [&](int stream, AudioChoice::Reason reason, double level) {
    choice.stream = stream;
    choice.track = number_of(stream);
    choice.reason = reason;
    choice.level_db = level;
    return choice;
  };
  if (all.empty()) return choice;

  std::vector<HeardTrack> heard = audio_tracks_of(input);
  open_track_decoders(input, heard);
  hear_source(input, heard);
  // The one track is the sound whatever it holds; its level says whether it has any.
  if (all.size() == 1) {
    if (heard.empty() || !heard[0].has_sound())
      return take(all[0].stream, AudioChoice::Reason::all_silent, kAudioSilentDb);
    return take(all[0].stream, AudioChoice::Reason::only_track, heard[0].level_db());
  }
  // Default tracks compete among themselves first, so a default track at -50 dB wins over an
  // unmarked one at -12 dB.
  if (int i = loudest_heard(heard, [](const HeardTrack& t) { return t.is_default && t.has_sound(); }); i >= 0)
    return take(heard[static_cast<size_t>(i)].stream, AudioChoice::Reason::default_track,
                heard[static_cast<size_t>(i)].level_db());
  if (int i = loudest_heard(heard, [](const HeardTrack& t) { return t.has_sound(); }); i >= 0)
    return take(heard[static_cast<size_t>(i)].stream, AudioChoice::Reason::most_signal,
                heard[static_cast<size_t>(i)].level_db());
  // Searches the whole list, so a track that could not be decoded can still be taken here.
  auto marked = std::find_if(all.begin(), all.end(), [](const HeardTrack& t) { return t.is_default; });
  return take(marked != all.end() ? marked->stream : all[0].stream, AudioChoice::Reason::all_silent, kAudioSilentDb);
}

}  // namespace kestrova::internal
