// Which packets the sampling decoders are given.
#include "decoding/unused_packet_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kestrova::UnusedPacketGate;

struct Packet {
  int64_t pts;  // milliseconds; -1: none
  bool key;
};

// Pushes the packets (in decode order) with the wanted time of each, then finishes; the
// result lists what reached the decoder as "pts" or "pts?" (marked unused).
std::string gate_output(const std::vector<Packet>& packets, const std::vector<double>& wanted, bool enabled,
                        int64_t* dropped = nullptr) {
  AVStream stream{};
  stream.time_base = AVRational{1, 1000};
  stream.start_time = 0;
  UnusedPacketGate gate(&stream, enabled);
  std::vector<UnusedPacketGate::Ready> ready;
  std::string seen;
  auto take = [&] {
    for (auto& item : ready) {
      if (!seen.empty()) seen += " ";
      seen += std::to_string(item.packet->pts) + (item.unused ? "?" : "");
    }
    ready.clear();
  };
  for (size_t i = 0; i < packets.size(); ++i) {
    AVPacket* packet = av_packet_alloc();
    packet->pts = packets[i].pts < 0 ? AV_NOPTS_VALUE : packets[i].pts;
    if (packets[i].key) packet->flags |= AV_PKT_FLAG_KEY;
    gate.push(packet, wanted[i], ready);
    av_packet_free(&packet);
    take();
  }
  gate.finish(ready);
  take();
  if (dropped) *dropped = gate.dropped();
  return seen;
}

TEST(UnusedPacketGate, Table) {
  struct Case {
    const char* name;
    std::vector<Packet> packets;
    std::vector<double> wanted;
    bool enabled;
    std::string seen;
    int64_t dropped;
  } cases[] = {
      {"wanted packets pass at once", {{0, true}, {33, false}, {66, false}}, {0, 0, 0}, true, "0 33 66", 0},
      {"packets before the wanted time are marked and sent with the next wanted one",
       {{0, true}, {33, false}, {66, false}},
       {0.06, 0.06, 0.06},
       true,
       "0? 33? 66",
       0},
      {"2 ms before the wanted time still counts as wanted", {{0, true}, {998, false}}, {1, 1}, true, "0? 998", 0},
      {"a key frame with a following picture drops what it holds back",
       {{0, true}, {100, false}, {200, true}, {300, false}},
       {0.5, 0.5, 0.5, 0.5},
       true,
       "200? 300?",
       2},
      {"a key frame on the wanted time drops the group before it",
       {{0, true}, {100, false}, {200, true}, {233, false}},
       {0.2, 0.2, 0.2, 0.2},
       true,
       "200 233",
       2},
      {"a leading picture after the key frame keeps the group",
       {{0, true}, {100, false}, {300, true}, {200, false}, {400, false}},
       {1, 1, 1, 1, 1},
       true,
       "0? 100? 300? 200? 400?",
       0},
      {"at the end, held packets are still sent", {{0, true}, {100, false}}, {5, 5}, true, "0? 100?", 0},
      {"a key frame last drops the group before it",
       {{0, true}, {100, false}, {200, true}},
       {5, 5, 5},
       true,
       "200?",
       2},
      {"packets without a time are wanted",
       {{0, true}, {-1, false}, {100, false}},
       {5, 5, 5},
       true,
       "0? " + std::to_string(AV_NOPTS_VALUE) + " 100?",
       0},
      {"disabled passes everything as wanted",
       {{0, true}, {100, false}, {200, true}, {300, false}},
       {5, 5, 5, 5},
       false,
       "0 100 200 300",
       0},
  };
  for (const Case& c : cases) {
    int64_t dropped = -1;
    EXPECT_EQ(gate_output(c.packets, c.wanted, c.enabled, &dropped), c.seen) << c.name;
    EXPECT_EQ(dropped, c.dropped) << c.name;
  }
}

}  // namespace
