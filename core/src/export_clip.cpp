/*
 * Cuts a time range out of a media file by copying its packets, without decoding or encoding. The
 * audio and video streams are mirrored into a new container, the input is sought to before the
 * start, and each packet is shifted so that the start becomes time zero. Video packets from before
 * the start are held back until a packet near or after it arrives, then written first. Once the
 * header is attempted, the failure paths close the output before deleting the file.
 */
#include "export_clip.hpp"

#include <cmath>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "ffmpeg_util.hpp"
#include "kestrova_core.h"

namespace kestrova {
namespace {

using namespace internal;
constexpr const char* kOp = "export_highlight_clip";
// Packets up to 50 ms before the start are written without being held or dropped. For a start of
// 10 s, an audio packet at 9.95 s is kept and gets the time -0.05 s, while one at 9.94 s is
// dropped.
constexpr int64_t kAudioLeadUs = 50000;

// The error_code overload keeps a failed removal from throwing, so the caller still returns the
// error that led here.
void remove_file(const char* path) {
  std::error_code ec;
  std::filesystem::remove(path_from_utf8(path), ec);
}

}  // namespace

int32_t export_highlight_clip(const char* source_path, const char* output_path, double start_sec, double end_sec) {
  if (!source_path || !output_path) return fail_native(KT_ERR_INVALID_ARGUMENT, kOp, "missing paths");
  // Infinities and NaN are refused here because llround below has no defined result for them.
  // Equal start and end are refused too.
  if (!std::isfinite(start_sec) || !std::isfinite(end_sec) || !(start_sec < end_sec))
    return fail_native(KT_CLIP_ERR_RANGE, kOp, "invalid time range");
  if (!path_exists_utf8(source_path)) return fail_native(KT_CLIP_ERR_NOT_FOUND, kOp, "input not found");
  // This has to come before the output is opened, because writing over the input would destroy the
  // packets still to be read.
  if (int32_t rc = refuse_output_over_input(KT_ERR_INVALID_ARGUMENT, kOp, source_path, output_path)) return rc;

  char event[1024];
  // snprintf cuts the text to the buffer, so very long paths are shortened in the log only.
  std::snprintf(event, sizeof event, "enter start=%.3f end=%.3f in=%s out=%s", start_sec, end_sec, source_path,
                output_path);
  log_native_event(kOp, event);

  AVFormatContext* raw = nullptr;
  if (ffmpeg_open_input(&raw, source_path) < 0) return fail_native(KT_CLIP_ERR_OPEN, kOp, "open input failed");
  InputPtr input(raw);
  if (avformat_find_stream_info(input.get(), nullptr) < 0)
    return fail_native(KT_CLIP_ERR_OPEN, kOp, "find_stream_info failed");

  AVFormatContext* out_raw = nullptr;
  if (avformat_alloc_output_context2(&out_raw, nullptr, nullptr, output_path) < 0 || !out_raw)
    return fail_native(KT_CLIP_ERR_OUTPUT, kOp, "alloc output failed");
  OutputPtr output(out_raw);

  // Maps an input stream index to its output index, with -1 for streams left out. Video, subtitle,
  // audio gives 0, -1, 1.
  std::vector<int> stream_map(input->nb_streams, -1);
  std::vector<bool> is_video(input->nb_streams, false);
  int exported = 0;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* in = input->streams[i];
    AVMediaType type = in->codecpar->codec_type;
    // An attached picture is cover art stored as a video stream, not something that plays over the
    // range.
    if ((type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) || (in->disposition & AV_DISPOSITION_ATTACHED_PIC))
      continue;
    AVStream* out = avformat_new_stream(output.get(), nullptr);
    if (!out) return fail_native(KT_CLIP_ERR_OUTPUT, kOp, "new stream failed");
    if (avcodec_parameters_copy(out->codecpar, in->codecpar) < 0)
      return fail_native(KT_CLIP_ERR_OUTPUT, kOp, "copy codecpar failed");
    // The source container's tag may not be valid in the output's container; zero lets the muxer
    // choose its own.
    out->codecpar->codec_tag = 0;
    // Only a request: writing the header may change it, which is why write_packet reads the
    // output's time base again for each packet.
    out->time_base = in->time_base;
    stream_map[i] = exported++;
    is_video[i] = type == AVMEDIA_TYPE_VIDEO;
  }
  if (exported == 0) return fail_native(KT_CLIP_ERR_NO_STREAM, kOp, "no exportable streams");

  // Formats with AVFMT_NOFILE do their own I/O, so no file is opened for them.
  if (!(output->oformat->flags & AVFMT_NOFILE)) {
    if (int32_t rc = create_output_folder(KT_CLIP_ERR_OUTPUT, kOp, output_path)) return rc;
    if (ffmpeg_open_output(output.get(), output_path, false) < 0)
      return fail_native(KT_CLIP_ERR_OUTPUT, kOp, "open output failed");
  }
  if (int rc = avformat_write_header(output.get(), nullptr); rc < 0) {
    output.reset();
    remove_file(output_path);
    return fail_native(KT_CLIP_ERR_HEADER, kOp, "write_header failed: " + ffmpeg_error_text(rc));
  }

  // Microseconds are the unit av_seek_frame expects when the stream index is -1; 1.5 s becomes
  // 1500000.
  const int64_t start_us = std::llround(start_sec * 1000000.0);
  const int64_t end_us = std::llround(end_sec * 1000000.0);
  av_seek_frame(input.get(), -1, start_us, AVSEEK_FLAG_BACKWARD);
  avformat_flush(input.get());
  PacketPtr packet(av_packet_alloc());
  if (!packet) {
    output.reset();
    remove_file(output_path);
    return fail_native(KT_CLIP_ERR_OUTPUT, kOp, "packet alloc failed");
  }

  // Video packets before the start are kept from the key frame at or before it, so the
  // clip starts decodable: they are held until the start is reached (a later key frame
  // before the start replaces them) and written with negative times, which MP4 records as
  // an edit list.
  std::vector<PacketPtr> lead_in;
  // Set per input stream by its first write. For video it lets later packets with early times
  // through.
  std::vector<bool> started(input->nb_streams, false);
  int64_t written = 0;
  int write_rc = 0;  // the last write's code, for the message of a failure
  // Moves a packet to the output's time base and makes the start its zero. With a time base of
  // 1/90000 and a start of 2 s the offset is 180000, so a pts of 171000 becomes -9000, or -0.1 s.
  // Missing time stamps stay missing instead of being shifted into false values.
  auto write_packet = [&](AVPacket* p) -> bool {
    int in_index = p->stream_index;
    AVStream* in = input->streams[in_index];
    AVStream* out = output->streams[stream_map[in_index]];
    int64_t offset = av_rescale_q(start_us, AVRational{1, 1000000}, out->time_base);
    av_packet_rescale_ts(p, in->time_base, out->time_base);
    if (p->pts != AV_NOPTS_VALUE) p->pts -= offset;
    if (p->dts != AV_NOPTS_VALUE) p->dts -= offset;
    p->stream_index = stream_map[in_index];
    // The byte position refers to the source file and means nothing in the output.
    p->pos = -1;
    started[in_index] = true;
    // The muxer takes over the packet's reference and may buffer it to interleave the streams by
    // dts, so the packet must not be read after this call.
    write_rc = av_interleaved_write_frame(output.get(), p);
    if (write_rc < 0) return false;
    ++written;
    return true;
  };
  // Reports write_rc, so that must hold the failing call's code before this runs.
  auto fail_write = [&]() {
    output.reset();
    remove_file(output_path);
    return fail_native(KT_CLIP_ERR_WRITE, kOp, "write_frame failed: " + ffmpeg_error_text(write_rc));
  };

  while (av_read_frame(input.get(), packet.get()) >= 0) {
    int in_index = packet->stream_index;
    // Some demuxers add streams while reading, so an index can lie beyond the map built earlier.
    if (in_index < 0 || in_index >= static_cast<int>(stream_map.size()) || stream_map[in_index] < 0) {
      av_packet_unref(packet.get());
      continue;
    }
    int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    // Without a pts or dts the packet cannot be placed in or out of the range.
    if (ts == AV_NOPTS_VALUE) {
      av_packet_unref(packet.get());
      continue;
    }
    int64_t ts_us = av_rescale_q(ts, input->streams[in_index]->time_base, AVRational{1, 1000000});
    // A packet exactly at the end is kept. The first exported stream to pass it ends the reading
    // for all of them.
    if (ts_us > end_us) break;
    // Once a video stream has started, reordered frames before the start belong to the
    // written group of pictures and stay.
    bool keep_video = is_video[in_index] && started[in_index];
    if (ts_us < start_us - kAudioLeadUs && !keep_video) {
      if (is_video[in_index]) {
        // A newer key frame makes this stream's held packets unnecessary; those of other video
        // streams stay.
        if (packet->flags & AV_PKT_FLAG_KEY) {
          std::erase_if(lead_in, [&](const PacketPtr& held) { return held->stream_index == in_index; });
        }
        // Packets that arrive before any key frame of their stream are dropped, as nothing held
        // could decode them.
        bool have_key = false;
        for (auto& held : lead_in) have_key |= held->stream_index == in_index;
        if (have_key || (packet->flags & AV_PKT_FLAG_KEY)) {
          // The clone keeps its own reference to the data, since the reading packet is released
          // below.
          lead_in.emplace_back(av_packet_clone(packet.get()));
          if (!lead_in.back()) {
            output.reset();
            remove_file(output_path);
            return fail_native(KT_CLIP_ERR_OUTPUT, kOp, "packet alloc failed");
          }
        }
      }
      av_packet_unref(packet.get());
      continue;
    }
    // The first packet in range, of whichever stream, releases the held ones ahead of it. With a
    // start of 10 s and key frames at 6 s and 8 s, the video begins with the one at 8 s, written
    // at -2 s.
    for (auto& held : lead_in)
      if (!write_packet(held.get())) return fail_write();
    lead_in.clear();
    bool ok = write_packet(packet.get());
    av_packet_unref(packet.get());
    if (!ok) return fail_write();
  }
  // Leaving the loop at the end of the range leaves a packet still filled.
  av_packet_unref(packet.get());
  if (written > 0 && (write_rc = av_write_trailer(output.get())) < 0) {
    // A failed trailer leaves an unusable file.
    return fail_write();
  }
  output.reset();
  input.reset();
  // Packets still held in lead_in were never written, so a range that no packet reaches ends here
  // as empty.
  if (written == 0) {
    remove_file(output_path);
    return fail_native(KT_CLIP_ERR_EMPTY, kOp, "no packets written");
  }
  log_native_event(kOp, "exit ok");
  return 0;
}

}  // namespace kestrova
