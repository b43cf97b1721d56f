#include <algorithm>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "api_support.hpp"
#include "ffmpeg_util.hpp"
#include "proxy/proxy_pipeline.hpp"
#include "rendering/segment_encoder.hpp"

namespace kestrova {

namespace {

using namespace internal;

// Graph, encode and checkpoint of one selected frame.
int encode_selected(Pipeline& p, AVFrame* frame, int64_t& index, double next_time, FramePtr& filtered) {
  int rc = loaded_filter_library().buffersrc_add_frame_flags(p.source, frame, AV_BUFFERSRC_FLAG_KEEP_REF);
  if (rc < 0) return rc;
  rc = loaded_filter_library().buffersink_get_frame(p.sink, filtered.get());
  if (rc < 0) return rc;
  rc = encode_filtered_frame(filtered.get(), p.encoder, p.output, index);
  av_frame_unref(filtered.get());
  if (rc < 0) return rc;
  ++index;
  if (p.state_path) save_transcode_checkpoint(p.state_path, *p.state, next_time, index);
  return 0;
}
// Fills the output's frame slots in one forward pass over the source: every decoded frame
// is the picture of the slots it is the first frame at or after; slots after the last frame
// repeat it while it is still on screen (for its own duration), and the proxy ends there, never
// filling the rest of a stated length the pictures do not reach (a capture cut short, a tail
// that does not decode). Decoding forward reads each packet once, where a seek for every slot
// decoded from the key frame before it again and again (several times per slot with key
// frames seconds apart).
//
//   int rc = ForwardSampler(pipeline, duration).run();
class ForwardSampler {
 public:
  ForwardSampler(Pipeline& p, double duration)
      : p_(p), duration_(duration), step_(1.0 / p.rate), stream_(p.input->streams[p.video_index]) {}

  int run() {
    if (int rc = allocate(); rc < 0) return rc;
    for (bool eof = false; !eof && !slots_done();) {
      if (cancel_requested(p_.cancel)) return KT_ERR_CANCELLED;
      int rc = av_read_frame(p_.input, packet_.get());
      eof = rc < 0;
      if (!eof && packet_->stream_index != p_.video_index) {
        av_packet_unref(packet_.get());
        continue;
      }
      // A damaged packet is skipped, as a player skips it; the slots it would have filled
      // take the next good picture.
      avcodec_send_packet(p_.decoder, eof ? nullptr : packet_.get());
      av_packet_unref(packet_.get());
      if ((rc = receive_frames()) < 0) return rc;
    }
    if (!have_last_) return AVERROR_EOF;
    while (!slots_done() && slot_time() + 0.0005 < last_end_) {
      if (cancel_requested(p_.cancel)) return KT_ERR_CANCELLED;
      if (int rc = encode_slot(last_.get()); rc < 0) return rc;
    }
    if (last_end_ < duration_ - kCutShortSec) log_early_end();
    return 0;
  }

 private:
  int allocate() {
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    scratch_.reset(av_frame_alloc());
    filtered_.reset(av_frame_alloc());
    last_.reset(av_frame_alloc());
    if (!packet_ || !frame_ || !scratch_ || !filtered_ || !last_) return AVERROR(ENOMEM);
    return 0;
  }

  double slot_time() const { return static_cast<double>(slot_) * step_; }
  bool slots_done() const { return !(slot_time() < duration_ - 0.001); }

  // Each frame the decoder has ready fills the slots up to its time.
  int receive_frames() {
    for (;;) {
      int rc = avcodec_receive_frame(p_.decoder, frame_.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
      if (rc < 0) return 0;  // a picture that does not decode: the next one fills its slots
      const double t = frame_time_sec(frame_.get(), stream_);
      last_end_ = std::max(last_end_, t + shown_for(frame_.get()));
      if (t + 0.0005 < slot_time() || slots_done()) {
        av_frame_unref(frame_.get());
        continue;
      }
      if (ensure_software_frame(frame_.get(), scratch_.get()) < 0) {
        av_frame_unref(frame_.get());
        continue;
      }
      av_frame_unref(last_.get());
      av_frame_move_ref(last_.get(), frame_.get());
      have_last_ = true;
      while (!slots_done() && t + 0.0005 >= slot_time()) {
        if ((rc = encode_slot(last_.get())) < 0) return rc;
      }
    }
  }

  // How long a frame stays on screen: its own duration, else one frame of the stream's rate,
  // else one slot.
  double shown_for(const AVFrame* frame) const {
    if (frame->pkt_duration > 0) return static_cast<double>(frame->pkt_duration) * av_q2d(stream_->time_base);
    const AVRational rate = stream_->avg_frame_rate;
    if (rate.num > 0 && rate.den > 0) return av_q2d(av_inv_q(rate));
    return step_;
  }

  void log_early_end() const {
    char event[192];
    std::snprintf(event, sizeof event,
                  "the source's pictures end at %.2f s of the planned %.2f s: the proxy ends at its last frame "
                  "(%lld frames)",
                  last_end_, duration_, static_cast<long long>(index_));
    log_native_event(kTranscodeVideoOp, event);
  }

  int encode_slot(AVFrame* frame) {
    const double next = slot_time() + step_;
    int rc = encode_selected(p_, frame, index_, next, filtered_);
    if (rc < 0) return rc;
    ++slot_;
    report_progress(p_.progress, p_.context, std::min(next / duration_, 0.99), "transcoding");
    return 0;
  }

  Pipeline& p_;
  const double duration_;
  const double step_;
  AVStream* const stream_;
  PacketPtr packet_;
  FramePtr frame_, scratch_, filtered_, last_;
  int64_t slot_ = 0;   // the next slot to fill
  int64_t index_ = 0;  // frames encoded
  bool have_last_ = false;
  double last_end_ = 0;  // when the latest picture decoded leaves the screen
};
}  // namespace

int sample_forward(Pipeline& p, double duration) { return ForwardSampler(p, duration).run(); }

int transcode_by_pts_skip(Pipeline& p) {
  AVStream* stream = p.input->streams[p.video_index];
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc()), scratch(av_frame_alloc()), filtered(av_frame_alloc());
  if (!packet || !frame || !scratch || !filtered) return AVERROR(ENOMEM);
  const double step = 1.0 / p.rate;
  double duration = estimate_duration_sec(0, stream);
  double s = 0;
  int64_t index = 0, decoded = 0;
  for (bool eof = false; !eof;) {
    if (cancel_requested(p.cancel)) return KT_ERR_CANCELLED;
    int rc = av_read_frame(p.input, packet.get());
    eof = rc < 0;
    if (!eof && packet->stream_index != p.video_index) {
      av_packet_unref(packet.get());
      continue;
    }
    rc = avcodec_send_packet(p.decoder, eof ? nullptr : packet.get());
    av_packet_unref(packet.get());
    if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) return rc;
    for (;;) {
      rc = avcodec_receive_frame(p.decoder, frame.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
      if (rc < 0) return rc;
      ++decoded;
      if ((rc = ensure_software_frame(frame.get(), scratch.get())) < 0) return rc;
      double t = frame_time_sec(frame.get(), stream);
      if (t + 0.001 < s) {
        av_frame_unref(frame.get());
        continue;
      }
      s += step;
      rc = encode_selected(p, frame.get(), index, s, filtered);
      av_frame_unref(frame.get());
      if (rc < 0) return rc;
      double fraction = duration > 0 ? t / duration : static_cast<double>(index) / decoded;
      report_progress(p.progress, p.context, std::min(fraction, 0.99), "transcoding");
    }
  }
  return 0;
}

}  // namespace kestrova
