/*
 * Builds an MP4 that holds a single AAC track cut from a source file. encode_aac_audio_track opens
 * the source, sets up encoder and muxer, and has the chosen range decoded to a scratch PCM file.
 * encode_pcm_audio then reads that file one encoder frame at a time, overwrites samples inside
 * censor windows with the tone, converts them and passes them to write_audio_packets, which muxes
 * whatever the encoder has ready. The header must be written before the first packet and the
 * encoder drained before the trailer.
 */
#include "rendering/audio_track.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

#include "api_support.hpp"
#include "decoding/audio_choice.hpp"
#include "decoding/audio_extract.hpp"
#include "ffmpeg_util.hpp"
#include "path_io.hpp"

namespace kestrova {
namespace {

using namespace internal;
constexpr int kRate = 48000;

// Holds one sine period, computed on the first call and reused afterwards. The crest falls between
// entries 12 and 13, so both round to 26816.
const std::array<int16_t, 50>& tone_table() {
  static const std::array<int16_t, 50> table = [] {
    std::array<int16_t, 50> t{};
    for (int i = 0; i < 50; ++i) {
      t[i] = static_cast<int16_t>(std::lround(std::sin(2 * M_PI * i / 50.0) * 0.82 * 32767));
    }
    return t;
  }();
  return table;
}

struct ChannelLayoutOwner {
  AVChannelLayout layout{};
  ~ChannelLayoutOwner() { av_channel_layout_uninit(&layout); }
};

}  // namespace

// The phase comes from the absolute position alone, so the tone does not depend on where a clip or
// read buffer starts. A block of 4800 samples is exactly 96 periods; samples 0 to 3119 sound and
// 3120 to 4799 are silent. v must not be negative, since it becomes a table index.
int16_t censor_tone_sample(int64_t v) {
  if (v % 4800 > 3119) return 0;
  return tone_table()[static_cast<size_t>(v % 50)];
}

int write_audio_packets(AVCodecContext* encoder, AVFormatContext* output, int stream_index, AVFrame* frame) {
  int rc = avcodec_send_frame(encoder, frame);
  // A null frame starts the drain, and end-of-file in reply means the encoder was already
  // draining, so that case carries on.
  if (rc < 0 && !(frame == nullptr && rc == AVERROR_EOF)) return rc;
  PacketPtr packet(av_packet_alloc());
  if (!packet) return AVERROR(ENOMEM);
  for (;;) {
    rc = avcodec_receive_packet(encoder, packet.get());
    // EAGAIN means the encoder wants more input and EOF that it is fully drained; both are a
    // normal end here.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
    if (rc < 0) return rc;
    // The muxer may replace the stream's time base when the header is written, so timestamps are
    // converted from the encoder's units for every packet.
    av_packet_rescale_ts(packet.get(), encoder->time_base, output->streams[stream_index]->time_base);
    packet->stream_index = stream_index;
    rc = av_interleaved_write_frame(output, packet.get());
    if (rc < 0) return rc;
  }
}

int32_t encode_pcm_audio(const std::string& pcm_path, const AVChannelLayout* layout, AVCodecContext* encoder,
                         AVFormatContext* output, int stream_index, double start_sec,
                         const std::vector<VideoAudioCensorWindow>& windows, const int32_t* cancel) {
  // The layout describes the interleaved samples in the PCM file; its channel count sets the read
  // size, so it must match what the extraction wrote.
  if (!layout || !av_channel_layout_check(layout) || layout->nb_channels < 1) return AVERROR(EINVAL);
  FILE* file = std::fopen(pcm_path.c_str(), "rb");
  if (!file) return AVERROR(ENOENT);
  std::unique_ptr<FILE, int (*)(FILE*)> closer(file, std::fclose);
  SwrContext* raw = nullptr;
  int rc = swr_alloc_set_opts2(&raw, &encoder->ch_layout, encoder->sample_fmt, encoder->sample_rate,
                               const_cast<AVChannelLayout*>(layout), AV_SAMPLE_FMT_S16, kRate, 0, nullptr);
  SwrPtr swr(raw);
  if (rc < 0 || !swr) return rc < 0 ? rc : AVERROR(ENOMEM);
  if ((rc = swr_init(swr.get())) < 0) return rc;

  const int channels = layout->nb_channels;
  // An encoder without a fixed frame size reports 0, and 1024 is used instead.
  const int n = encoder->frame_size > 0 ? encoder->frame_size : 1024;
  std::vector<int16_t> buffer(static_cast<size_t>(n) * channels);
  FramePtr frame(av_frame_alloc());
  if (!frame) return AVERROR(ENOMEM);
  frame->nb_samples = n;
  frame->format = encoder->sample_fmt;
  frame->sample_rate = encoder->sample_rate;
  if ((rc = av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout)) < 0) return rc;
  if ((rc = av_frame_get_buffer(frame.get(), 0)) < 0) return rc;

  // Position of the clip's first sample on the source timeline: a start of 2.5 s gives 120000.
  // Clamping at zero keeps tone positions non-negative.
  const int64_t o = std::llround(std::max(start_sec, 0.0) * kRate);
  int64_t c = 0;
  // Index of the current window. It only moves forward, so the windows must be sorted by time.
  size_t k = 0;
  for (;;) {
    if (cancel_requested(cancel)) return KT_ERR_CANCELLED;
    size_t got = std::fread(buffer.data(), sizeof(int16_t) * channels, static_cast<size_t>(n), file);
    int m = static_cast<int>(got);
    if (m <= 0) break;
    for (int j = 0; j < m; ++j) {
      int64_t v = c + o + j;
      while (k < windows.size() && v * 1000 >= windows[k].end_ms * kRate) ++k;
      // Times are compared by cross-multiplying, which avoids rounding milliseconds to samples. A
      // window of 1000 to 1500 ms covers source samples 48000 to 71999, the end being exclusive.
      if (k < windows.size() && v * 1000 >= windows[k].start_ms * kRate) {
        int16_t value = censor_tone_sample(v);
        for (int ch = 0; ch < channels; ++ch) buffer[static_cast<size_t>(j) * channels + ch] = value;
      }
    }
    // The encoder may still hold a reference to the previous frame's data, so it must not be
    // overwritten in place.
    if ((rc = av_frame_make_writable(frame.get())) < 0) return rc;
    frame->nb_samples = n;
    av_samples_set_silence(frame->data, 0, n, encoder->ch_layout.nb_channels, encoder->sample_fmt);
    const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(buffer.data())};
    int converted = swr_convert(swr.get(), frame->data, n, in, m);
    if (converted < 0) return converted;
    frame->nb_samples = converted;
    // Timestamps count from the clip's start, without the source offset, so the track begins at 0.
    frame->pts = c;
    if (converted > 0 && (rc = write_audio_packets(encoder, output, stream_index, frame.get())) < 0) return rc;
    c += converted;
  }
  // A short read looks the same for end of file and for an error, so the two are told apart here.
  if (std::ferror(file)) return AVERROR(EIO);
  if (cancel_requested(cancel)) return KT_ERR_CANCELLED;
  return write_audio_packets(encoder, output, stream_index, nullptr);
}

int32_t encode_aac_audio_track(const std::string& source_path, const std::string& audio_output_path,
                               const std::string& scratch_pcm_path, double start_sec, double end_sec, int32_t bit_rate,
                               const std::vector<VideoAudioCensorWindow>& windows, const int32_t* cancel,
                               kt_progress_fn progress, void* context) {
  // A cancel seen here returns before either output path is touched.
  if (cancel_requested(cancel)) return KT_ERR_CANCELLED;
  InputPtr input;
  OutputPtr output;
  CodecContextPtr encoder;
  // Running the work in a lambda lets each early return reach the shared cleanup below.
  int32_t rc = [&]() -> int32_t {
    AVFormatContext* raw = nullptr;
    int rc = ffmpeg_open_input(&raw, source_path.c_str());
    if (rc < 0) return rc;
    input.reset(raw);
    if ((rc = avformat_find_stream_info(input.get(), nullptr)) < 0) return rc;
    const int chosen = choose_source_audio(source_path.c_str()).stream;
    if (chosen < 0 || chosen >= static_cast<int>(input->nb_streams)) return AVERROR_STREAM_NOT_FOUND;
    AVStream* source = input->streams[chosen];

    AVFormatContext* oc = nullptr;
    rc = avformat_alloc_output_context2(&oc, nullptr, "mp4", nullptr);
    if (rc < 0 || !oc) return rc < 0 ? rc : AVERROR(ENOMEM);
    output.reset(oc);
    AVStream* stream = avformat_new_stream(oc, nullptr);
    if (!stream) return AVERROR(ENOMEM);
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return AVERROR_ENCODER_NOT_FOUND;
    encoder.reset(avcodec_alloc_context3(codec));
    if (!encoder) return AVERROR(ENOMEM);
    AVCodecContext* enc = encoder.get();
    enc->sample_rate = kRate;
    enc->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
    const AVChannelLayout& src_layout = source->codecpar->ch_layout;
    // A source layout without a usable channel order is replaced by the default for its channel
    // count, or stereo if the count is unknown.
    if (src_layout.order != AV_CHANNEL_ORDER_UNSPEC && av_channel_layout_check(&src_layout) &&
        src_layout.nb_channels > 0) {
      av_channel_layout_copy(&enc->ch_layout, &src_layout);
    } else {
      av_channel_layout_default(&enc->ch_layout, src_layout.nb_channels > 0 ? src_layout.nb_channels : 2);
    }
    enc->time_base = AVRational{1, kRate};
    enc->bit_rate = bit_rate;
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((rc = avcodec_open2(enc, codec, nullptr)) < 0) return rc;
    if ((rc = avcodec_parameters_from_context(stream->codecpar, enc)) < 0) return rc;
    stream->time_base = enc->time_base;
    if (!(oc->oformat->flags & AVFMT_NOFILE)) {
      if ((rc = ffmpeg_open_output(oc, audio_output_path.c_str(), false)) < 0) return rc;
    }
    if ((rc = avformat_write_header(oc, nullptr)) < 0) return rc;

    remove_file_utf8(scratch_pcm_path.c_str());
    // Extraction is given the encoder's layout, and the same one goes to encode_pcm_audio, so both
    // agree on the interleaving.
    rc = extract_render_audio_pcm_with_layout(source_path.c_str(), scratch_pcm_path.c_str(), kRate,
                                              std::llround(start_sec * 1000.0), std::llround(end_sec * 1000.0), cancel,
                                              &enc->ch_layout);
    if (rc < 0) return rc;
    report_progress(progress, context, 0.92, "exporting audio");
    rc = encode_pcm_audio(scratch_pcm_path, &enc->ch_layout, enc, oc, stream->index, start_sec, windows, cancel);
    if (rc < 0) return rc;
    return av_write_trailer(oc);
  }();
  remove_file_utf8(scratch_pcm_path.c_str());
  encoder.reset();
  output.reset();
  input.reset();
  // The contexts are released first, then a failed run's partial output is deleted.
  if (rc < 0) remove_file_utf8(audio_output_path.c_str());
  return rc;
}

}  // namespace kestrova
