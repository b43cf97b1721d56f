#include "decoding/unused_packet_gate.hpp"

namespace kestrova {
namespace {

// The samplers take a frame when its time plus 1 ms reaches the wanted time; a frame
// 2 ms or more before it is never chosen. (Its time is the packet's presentation
// timestamp: FFmpeg's best-effort timestamp is that one for any stream whose presentation
// timestamps rise.) A wider margin would keep the frame just before a key frame that lies
// on a sample, and with it the whole group of pictures before that key frame.
constexpr double kUnusedMarginSec = 0.002;
// Held packets are sent anyway beyond this many, so that a source without key frames
// cannot make the gate hold the whole file.
constexpr size_t kMaxHeld = 1024;

}  // namespace

UnusedPacketGate::UnusedPacketGate(const AVStream* stream, bool enabled)
    : stream_(stream),
      enabled_(enabled),
      start_(stream && stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0) {}

bool UnusedPacketGate::is_unused(const AVPacket* packet, double wanted_sec) const {
  if (packet->pts == AV_NOPTS_VALUE) return false;
  double t = static_cast<double>(packet->pts - start_) * av_q2d(stream_->time_base);
  return t + kUnusedMarginSec < wanted_sec;
}

void UnusedPacketGate::release(std::vector<Ready>& ready) {
  for (Ready& item : held_) ready.push_back(std::move(item));
  held_.clear();
  pending_key_ = -1;
}

void UnusedPacketGate::drop_before_key() {
  for (int64_t i = 0; i < pending_key_; ++i) held_.pop_front();
  dropped_ += pending_key_;
  pending_key_ = -1;
}

void UnusedPacketGate::push(AVPacket* packet, double wanted_sec, std::vector<Ready>& ready) {
  Ready item{internal::PacketPtr(av_packet_alloc()), false};
  if (!item.packet) {
    // No room to hold it: send what is held and this packet as it is.
    release(ready);
    ready.push_back(Ready{internal::PacketPtr(av_packet_clone(packet)), false});
    av_packet_unref(packet);
    return;
  }
  av_packet_move_ref(item.packet.get(), packet);
  AVPacket* p = item.packet.get();
  if (!enabled_) {
    ready.push_back(std::move(item));
    return;
  }
  item.unused = is_unused(p, wanted_sec);

  // The packet after a held key frame: when it is shown after the key frame, no leading
  // picture follows, and the held packets before the key frame are not needed.
  if (pending_key_ >= 0) {
    if (p->pts != AV_NOPTS_VALUE && p->pts > pending_key_pts_) drop_before_key();
    pending_key_ = -1;
  }
  bool held_all_unused = true;
  for (const Ready& h : held_) held_all_unused = held_all_unused && h.unused;
  if (!held_all_unused) release(ready);

  bool key = (p->flags & AV_PKT_FLAG_KEY) != 0 && p->pts != AV_NOPTS_VALUE;
  bool behind_unused = !held_.empty();
  int64_t key_pts = p->pts;
  bool unused = item.unused;
  held_.push_back(std::move(item));
  if (key && behind_unused) {
    pending_key_ = static_cast<int64_t>(held_.size()) - 1;
    pending_key_pts_ = key_pts;
    return;
  }
  if (!unused || held_.size() > kMaxHeld) release(ready);
}

void UnusedPacketGate::finish(std::vector<Ready>& ready) {
  // Nothing follows a pending key frame, so no leading picture can refer to what it holds
  // back; the rest is sent, so that a sampler whose wanted time lies beyond the last frame
  // still sees the frames it decodes.
  if (pending_key_ >= 0) drop_before_key();
  release(ready);
}

}  // namespace kestrova
