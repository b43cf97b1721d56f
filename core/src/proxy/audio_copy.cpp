extern "C" {
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "decoding/audio_choice.hpp"
#include "ffmpeg_util.hpp"
#include "proxy/proxy_pipeline.hpp"

namespace kestrova {

namespace {

using namespace internal;

// Copies the source's audio packets into an output stream from the start, AAC through the
// ADTS-to-MP4 filter when it can be set up:
//
//   int rc = AudioStreamCopy(input, audio_index, output, output_index).run();
class AudioStreamCopy {
 public:
  AudioStreamCopy(AVFormatContext* input, int audio_index, AVFormatContext* output, int output_index)
      : input_(input),
        audio_index_(audio_index),
        output_(output),
        output_index_(output_index),
        source_(input->streams[audio_index]),
        target_(output->streams[output_index]) {}

  int run() {
    open_filter();
    const int64_t start = source_->start_time != AV_NOPTS_VALUE ? source_->start_time : 0;
    av_seek_frame(input_, audio_index_, start, AVSEEK_FLAG_BACKWARD);
    packet_.reset(av_packet_alloc());
    if (!packet_) return AVERROR(ENOMEM);
    for (bool eof = false; !eof;) {
      int rc = av_read_frame(input_, packet_.get());
      eof = rc < 0;
      if (!eof && packet_->stream_index != audio_index_) {
        av_packet_unref(packet_.get());
        continue;
      }
      if (!bsf_) {
        if (eof) break;
        rc = write_packet();
      } else {
        rc = filter_packet(eof);
      }
      if (rc < 0) return rc;
    }
    return written_ > 0 ? 0 : AVERROR_EOF;
  }

 private:
  // The filter for AAC; without it (another codec, or a filter that does not open) packets
  // are copied as they are.
  void open_filter() {
    if (source_->codecpar->codec_id != AV_CODEC_ID_AAC) return;
    const AVBitStreamFilter* filter = av_bsf_get_by_name("aac_adtstoasc");
    AVBSFContext* b = nullptr;
    if (!filter || av_bsf_alloc(filter, &b) < 0) return;
    bsf_.reset(b);
    if (avcodec_parameters_copy(b->par_in, source_->codecpar) < 0 ||
        (b->time_base_in = source_->time_base, av_bsf_init(b) < 0)) {
      bsf_.reset();
    }
  }

  // The packet read (or, at the end, the flush) through the filter, and what comes out.
  int filter_packet(bool eof) {
    int rc = av_bsf_send_packet(bsf_.get(), eof ? nullptr : packet_.get());
    av_packet_unref(packet_.get());
    if (rc < 0) return rc;
    while ((rc = av_bsf_receive_packet(bsf_.get(), packet_.get())) == 0) {
      if ((rc = write_packet()) < 0) return rc;
    }
    return rc == AVERROR(EAGAIN) || rc == AVERROR_EOF ? 0 : rc;
  }

  int write_packet() {
    av_packet_rescale_ts(packet_.get(), source_->time_base, target_->time_base);
    packet_->stream_index = output_index_;
    packet_->pos = -1;
    const int rc = av_interleaved_write_frame(output_, packet_.get());
    if (rc >= 0) ++written_;
    av_packet_unref(packet_.get());
    return rc;
  }

  AVFormatContext* const input_;
  const int audio_index_;
  AVFormatContext* const output_;
  const int output_index_;
  AVStream* const source_;
  AVStream* const target_;
  BsfPtr bsf_;
  PacketPtr packet_;
  int64_t written_ = 0;  // packets written
};

}  // namespace

int add_audio_output_stream(AVStream* const* streams, int audio_index, AVFormatContext* output) {
  AVStream* source = streams[audio_index];
  AVStream* stream = avformat_new_stream(output, nullptr);
  if (!stream) return AVERROR(ENOMEM);
  int rc = avcodec_parameters_copy(stream->codecpar, source->codecpar);
  if (rc < 0) return rc;
  stream->codecpar->codec_tag = 0;
  stream->time_base = source->time_base;
  stream->disposition = source->disposition;
  mark_audio_default(stream, true);  // the one track, the chosen one
  av_dict_copy(&stream->metadata, source->metadata, 0);
  return stream->index;
}

int copy_audio_stream(AVFormatContext* input, int audio_index, AVFormatContext* output, int output_index) {
  return AudioStreamCopy(input, audio_index, output, output_index).run();
}

}  // namespace kestrova
