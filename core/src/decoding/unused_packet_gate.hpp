#pragma once
// Decides which video packets a sampling decoder must see. The samplers (analysis frames,
// the constant-rate segment encoder) never use a frame that lies before the next wanted
// time, so such packets need no full decode: a non-reference one may be discarded by the
// decoder, and a run of them that a key frame follows needs no decode at all, because
// decoding restarts cleanly at the key frame. Every frame at or after the wanted time
// decodes exactly as in a full decode, so the frames chosen stay the same.
#include <cstdint>
#include <deque>
#include <vector>

#include "ffmpeg_util.hpp"

namespace kestrova {

class UnusedPacketGate {
 public:
  // One packet to send to the decoder, in order. `unused`: its frame lies before the wanted
  // time, so the decoder may discard it when nothing refers to it.
  struct Ready {
    internal::PacketPtr packet;
    bool unused = false;
  };

  // `enabled` false passes every packet straight through, marked used.
  UnusedPacketGate(const AVStream* stream, bool enabled);

  // Takes the reference of one packet of the video stream, read in order, with the source
  // time (seconds from the stream start) of the next frame the sampler wants. Appends the
  // packets to send now to `ready`.
  void push(AVPacket* packet, double wanted_sec, std::vector<Ready>& ready);

  // End of the input: appends what must still be sent (held packets before the wanted
  // time are dropped).
  void finish(std::vector<Ready>& ready);

  int64_t dropped() const { return dropped_; }

 private:
  bool is_unused(const AVPacket* packet, double wanted_sec) const;
  void release(std::vector<Ready>& ready);
  void drop_before_key();

  const AVStream* stream_;
  bool enabled_;
  int64_t start_;
  std::deque<Ready> held_;
  // Index in held_ of a key frame behind held packets, waiting for the next packet to show
  // that no leading picture (one shown before the key frame but decoded after it, which may
  // refer to the held packets) follows it. -1 when none.
  int64_t pending_key_ = -1;
  int64_t pending_key_pts_ = 0;
  int64_t dropped_ = 0;
};

}  // namespace kestrova
