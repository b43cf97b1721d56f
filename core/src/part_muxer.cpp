/*
 * Joins encoded video parts into one MP4 with the audio stream of a source file, copying packets
 * without re-encoding. The first part supplies the description of the output's video stream; then
 * the parts are read in order from the first, each shifted by the length of those before it. The
 * write loop holds at most one waiting packet per stream and writes the one with the earlier time.
 * A refusal before the join starts leaves the output path alone, while a failure inside the join
 * ends in one cleanup that releases the contexts and removes the output.
 */
#include "part_muxer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

extern "C" {
#include <libavcodec/bsf.h>
}

#include "api_support.hpp"
#include "ffmpeg_util.hpp"
#include "path_io.hpp"

namespace kestrova {
namespace {

using namespace internal;
constexpr const char* kMux = "transcode_mux";

// Only the audio stream of the audio source is read: the demuxer then skips the other
// streams' data (a source video's pictures) instead of reading it to throw it away.
void skip_other_streams(AVFormatContext* context, int keep) {
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    // A keep of -1 equals no index, so a source without audio has all its streams discarded.
    if (static_cast<int>(i) != keep) context->streams[i]->discard = AVDISCARD_ALL;
  }
}

// Thrown inside the loop to leave with a code whose text is already set.
struct MuxExit {
  // The packet readers return bool for "packet or end", so a failure has to leave them as an
  // exception.
  int32_t code;
};

}  // namespace

// A quarter of the duration in seconds, held between 180 and 1800: 60 s gives 15 and is raised to
// 180, 1200 s gives 300, 7200 s gives 1800. A zero or negative duration gives 180.
int mux_timeout_seconds(double duration) {
  double t = duration > 0 ? duration * 0.25 : 180;
  return static_cast<int>(std::lround(std::clamp(t, 180.0, 1800.0)));
}

// Returns 0 or an error code with the last error text set. results runs parallel to parts but may
// be shorter; a part without an entry is measured by the packets read from it. duration is in
// seconds and sets the time limit, the audio cut and the progress scale. has_audio may be null and
// becomes true only on success.
int32_t mux_parallel_output(const std::string& audio_source, const std::string& output_path,
                            const std::vector<std::string>& parts, const std::vector<SegmentResult>& results,
                            AVRational frame_rate, const int32_t* cancel, kt_progress_fn progress, void* context,
                            double duration, bool* has_audio, bool faststart) {
  if (has_audio) *has_audio = false;
  if (parts.empty()) return fail_native(KT_ERR_INVALID_WINDOWS, kMux, "no part files");
  if (cancel_requested(cancel)) return fail_native(KT_ERR_CANCELLED, kMux, "cancelled");
  const int timeout = mux_timeout_seconds(duration);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  char event[2048];
  std::snprintf(event, sizeof event, "enter parts=%zu duration=%.1fs timeout=%ds out=%s", parts.size(), duration,
                timeout, output_path.c_str());
  log_native_event(kMux, event);

  // Declared outside the lambda so that each early return inside it reaches the same release and
  // file removal at the end.
  OutputPtr output;
  InputPtr audio_in;
  InputPtr part_in;
  BsfPtr bsf;
  int64_t audio_packets = 0;

  // Folds any FFmpeg code into the one join error; the detail survives only in the last error
  // text, which replaces what a lower call reported.
  auto fail_ffmpeg = [&](int rc) -> int32_t {
    set_last_native_error(("mux preview failed: " + ffmpeg_error_text(rc)).c_str());
    return KT_ERR_PART_JOIN_FAILED;
  };

  int32_t code = [&]() -> int32_t {
    // Video stream from the first part.
    AVFormatContext* raw = nullptr;
    int rc = ffmpeg_open_input(&raw, parts[0].c_str());
    if (rc < 0) return fail_ffmpeg(rc);
    part_in.reset(raw);
    if ((rc = avformat_find_stream_info(part_in.get(), nullptr)) < 0) return fail_ffmpeg(rc);
    int video_index = first_stream_of_type(part_in.get(), AVMEDIA_TYPE_VIDEO);
    if (video_index < 0) return fail_ffmpeg(AVERROR_STREAM_NOT_FOUND);
    AVFormatContext* oc = nullptr;
    rc = avformat_alloc_output_context2(&oc, nullptr, "mp4", nullptr);
    if (rc < 0 || !oc) return fail_ffmpeg(rc < 0 ? rc : AVERROR(ENOMEM));
    output.reset(oc);
    AVStream* out_video = avformat_new_stream(oc, nullptr);
    if (!out_video) return fail_ffmpeg(AVERROR(ENOMEM));
    AVStream* part_video = part_in->streams[video_index];
    if ((rc = avcodec_parameters_copy(out_video->codecpar, part_video->codecpar)) < 0) return fail_ffmpeg(rc);
    // A tag copied from another container may not be valid in MP4; zero lets the muxer pick its
    // own.
    out_video->codecpar->codec_tag = 0;
    out_video->time_base = part_video->time_base;
    copy_video_stream_metadata(part_video, out_video);
    // next_video takes a non-null part_in for a part already being read, so the first part must be
    // closed here for it to be opened again from its beginning.
    part_in.reset();

    // Audio stream of the audio source, when it has one.
    raw = nullptr;
    rc = ffmpeg_open_input(&raw, audio_source.c_str());
    if (rc < 0) return fail_ffmpeg(rc);
    audio_in.reset(raw);
    if ((rc = avformat_find_stream_info(audio_in.get(), nullptr)) < 0) return fail_ffmpeg(rc);
    int audio_index = first_stream_of_type(audio_in.get(), AVMEDIA_TYPE_AUDIO);
    skip_other_streams(audio_in.get(), audio_index);
    std::snprintf(event, sizeof event, "source audio_idx=%d require_audio=%d", audio_index, audio_index >= 0 ? 1 : 0);
    log_native_event(kMux, event);
    AVStream* out_audio = nullptr;
    AVStream* src_audio = audio_index >= 0 ? audio_in->streams[audio_index] : nullptr;
    // The audio stream is added after the video stream, which keeps video at output index 0, the
    // index next_video writes into its packets.
    if (src_audio) {
      out_audio = avformat_new_stream(oc, nullptr);
      if (!out_audio) return fail_ffmpeg(AVERROR(ENOMEM));
      if ((rc = avcodec_parameters_copy(out_audio->codecpar, src_audio->codecpar)) < 0) return fail_ffmpeg(rc);
      out_audio->codecpar->codec_tag = 0;
      out_audio->time_base = src_audio->time_base;
      out_audio->disposition = src_audio->disposition;
      av_dict_copy(&out_audio->metadata, src_audio->metadata, 0);
      if (src_audio->codecpar->codec_id == AV_CODEC_ID_AAC) {
        // MP4 stores AAC without ADTS headers and keeps the decoder configuration in the stream
        // description. This filter strips such headers and supplies that configuration.
        const AVBitStreamFilter* filter = av_bsf_get_by_name("aac_adtstoasc");
        AVBSFContext* b = nullptr;
        if (filter && av_bsf_alloc(filter, &b) >= 0) {
          bsf.reset(b);
          bool ok = avcodec_parameters_copy(b->par_in, src_audio->codecpar) >= 0;
          // The filter reads its input parameters and time base during init, so both are set
          // before it.
          b->time_base_in = src_audio->time_base;
          ok = ok && av_bsf_init(b) >= 0;
          ok = ok && avcodec_parameters_copy(out_audio->codecpar, b->par_out) >= 0;
          // A failed setup drops the filter and restores the source parameters, which the last
          // copy may have left half replaced; packets are then copied unfiltered.
          if (!ok) {
            bsf.reset();
            avcodec_parameters_copy(out_audio->codecpar, src_audio->codecpar);
          }
          out_audio->codecpar->codec_tag = 0;
        }
      }
      // Seeks to the stream's own start, which need not be 0. The result is not checked: after a
      // failed seek, reading goes on from where the demuxer stands.
      int64_t start = src_audio->start_time != AV_NOPTS_VALUE ? src_audio->start_time : 0;
      av_seek_frame(audio_in.get(), audio_index, start, AVSEEK_FLAG_BACKWARD);
    }

    if (!(oc->oformat->flags & AVFMT_NOFILE)) {
      rc = ffmpeg_open_output(oc, output_path.c_str(), false);
      if (rc < 0) return fail_ffmpeg(rc);
      // With faststart the muxer moves the index to the front while writing the trailer and opens
      // the output a second time to read it back, which this permits.
      if (faststart) ffmpeg_allow_output_reopen(oc, output_path.c_str());
    }
    AVDictionary* header = nullptr;
    if (faststart) av_dict_set(&header, "movflags", "+faststart", 0);
    rc = avformat_write_header(oc, &header);
    // The muxer leaves options it did not use in the dictionary, so it is freed before the result
    // is looked at.
    av_dict_free(&header);
    if (rc < 0) return fail_ffmpeg(rc);

    if (frame_rate.num < 1 || frame_rate.den < 1) return fail_ffmpeg(AVERROR(EINVAL));
    // Read only after the header is written, because the muxer may replace the time base asked
    // for. The audio limit below uses the final audio time base for the same reason.
    const AVRational video_tb = out_video->time_base;
    // Length of one frame in output ticks, at least 1 so that parts still advance in a coarse time
    // base. At 30 fps with a time base of 1/15360 it is 512.
    const int64_t F = std::max<int64_t>(1, av_rescale_q(1, AVRational{frame_rate.den, frame_rate.num}, video_tb));
    int64_t L = INT64_MAX;
    if (src_audio) {
      int64_t start = src_audio->start_time != AV_NOPTS_VALUE ? src_audio->start_time : 0;
      // The audio ends at the stream's start plus the duration. With start 0, 10 s and a 1/48000
      // time base the limit is 480000.
      int64_t limit = start + av_rescale_q(std::llround(duration * 1000000.0), AV_TIME_BASE_Q, src_audio->time_base);
      L = av_rescale_q(limit, src_audio->time_base, out_audio->time_base);
    }

    report_progress(progress, context, 0.88, "muxing preview");
    log_native_event(kMux, "interleaved start");
    bool reported = false;
    double last_p = 0;
    auto last_time = std::chrono::steady_clock::now();
    // Maps written time onto 0.88 to 0.99: 50 s of 100 s gives 0.935. A report goes out the first
    // time, after about two seconds of silence, or when the value has moved by 0.02, so the
    // callback is not run for each packet.
    auto progress_step = [&](double x) {
      if (!progress) return;
      double d = duration > 0 ? duration : 1;
      double p = 0.88 + 0.11 * std::clamp(x / d, 0.0, 1.0);
      auto now = std::chrono::steady_clock::now();
      if (!reported || now - last_time > std::chrono::nanoseconds(1999999999) || std::fabs(p - last_p) >= 0.02) {
        reported = true;
        last_p = p;
        last_time = now;
        report_progress(progress, context, p, "muxing preview");
      }
    };

    PacketPtr video_packet(av_packet_alloc());
    PacketPtr audio_packet(av_packet_alloc());
    if (!video_packet || !audio_packet) return fail_ffmpeg(AVERROR(ENOMEM));
    bool video_pending = false, audio_pending = false;
    bool audio_done = src_audio == nullptr, bsf_drained = false;
    size_t part = 0;
    int part_video_index = -1;
    int64_t offset = 0, part_packets = 0;

    // Next video packet, opening parts as needed; false when all parts are done.
    auto next_video = [&]() -> bool {
      for (;;) {
        if (!part_in) {
          if (part >= parts.size()) return false;
          AVFormatContext* p = nullptr;
          int rc = ffmpeg_open_input(&p, parts[part].c_str());
          if (rc < 0) throw MuxExit{fail_ffmpeg(rc)};
          part_in.reset(p);
          if ((rc = avformat_find_stream_info(part_in.get(), nullptr)) < 0) throw MuxExit{fail_ffmpeg(rc)};
          part_video_index = first_stream_of_type(part_in.get(), AVMEDIA_TYPE_VIDEO);
          if (part_video_index < 0) throw MuxExit{fail_ffmpeg(AVERROR_STREAM_NOT_FOUND)};
          part_packets = 0;
        }
        int rc = av_read_frame(part_in.get(), video_packet.get());
        if (rc == AVERROR_EOF) {
          // The next part starts after this one's frame count, not after its last timestamp. With
          // F at 512, a first part of 250 frames puts the second at 128000. The packets counted
          // here stand in when no written count is known.
          int64_t frames = part < results.size() ? results[part].frames_written : 0;
          offset += (frames > 0 ? frames : part_packets) * F;
          part_in.reset();
          ++part;
          continue;
        }
        if (rc < 0) throw MuxExit{fail_ffmpeg(rc)};
        if (video_packet->stream_index != part_video_index) {
          av_packet_unref(video_packet.get());
          continue;
        }
        ++part_packets;
        // Parts may have time bases of their own, so timestamps are converted before the offset,
        // which is in output ticks, is added.
        av_packet_rescale_ts(video_packet.get(), part_in->streams[part_video_index]->time_base, video_tb);
        if (video_packet->pts != AV_NOPTS_VALUE) video_packet->pts += offset;
        if (video_packet->dts != AV_NOPTS_VALUE) video_packet->dts += offset;
        int64_t frames = part < results.size() ? results[part].frames_written : 0;
        // No packet follows the final one to show how long it lasts, so its duration is set to one
        // frame. This is done only when the packet count confirms that it is the last.
        if (part + 1 == parts.size() && frames > 0 && part_packets == frames) video_packet->duration = F;
        video_packet->stream_index = 0;
        video_packet->pos = -1;
        return true;
      }
    };
    auto next_audio = [&]() -> bool {
      for (;;) {
        // The filter is asked for output first and fed only when it answers EAGAIN, since one
        // input need not give exactly one output.
        if (bsf) {
          int rc = av_bsf_receive_packet(bsf.get(), audio_packet.get());
          if (rc == 0) {
            // filtered packets carry the source time base
          } else if (rc == AVERROR_EOF) {
            return false;
          } else if (rc != AVERROR(EAGAIN)) {
            throw MuxExit{fail_ffmpeg(rc)};
          } else {
            if (bsf_drained) return false;
            rc = av_read_frame(audio_in.get(), audio_packet.get());
            if (rc == AVERROR_EOF) {
              bsf_drained = true;
              // A null packet marks the end of input; the loop then collects what the filter still
              // holds until it reports EOF.
              av_bsf_send_packet(bsf.get(), nullptr);
              continue;
            }
            if (rc < 0) throw MuxExit{fail_ffmpeg(rc)};
            if (audio_packet->stream_index != audio_index) {
              av_packet_unref(audio_packet.get());
              continue;
            }
            // On success the filter takes over the packet's data and leaves audio_packet blank,
            // ready for the next receive.
            if ((rc = av_bsf_send_packet(bsf.get(), audio_packet.get())) < 0) throw MuxExit{fail_ffmpeg(rc)};
            continue;
          }
        } else {
          int rc = av_read_frame(audio_in.get(), audio_packet.get());
          if (rc == AVERROR_EOF) return false;
          if (rc < 0) throw MuxExit{fail_ffmpeg(rc)};
          if (audio_packet->stream_index != audio_index) {
            av_packet_unref(audio_packet.get());
            continue;
          }
        }
        av_packet_rescale_ts(audio_packet.get(), src_audio->time_base, out_audio->time_base);
        int64_t ts = audio_packet->dts != AV_NOPTS_VALUE ? audio_packet->dts : audio_packet->pts;
        // Compares the packet's start with the limit: with L at 480000, a packet at 479232 is kept
        // whole and one at 480256 is dropped. Dropping continues until the source ends.
        if (ts != AV_NOPTS_VALUE && ts >= L) {
          av_packet_unref(audio_packet.get());
          continue;
        }
        audio_packet->stream_index = out_audio->index;
        audio_packet->pos = -1;
        return true;
      }
    };
    // Decode time is preferred because the muxer needs packets in that order. Microseconds make
    // the two streams comparable despite different time bases.
    auto time_us = [&](const AVPacket* p, AVRational tb) -> int64_t {
      int64_t ts = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
      return ts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(ts, tb, AV_TIME_BASE_Q);
    };

    try {
      for (;;) {
        // Cancel and deadline are looked at once per written packet; a read or write already under
        // way is not interrupted.
        if (cancel_requested(cancel)) {
          set_last_native_error("mux preview cancelled");
          return KT_ERR_CANCELLED;
        }
        if (std::chrono::steady_clock::now() > deadline) {
          set_last_native_error("mux preview timed out");
          return KT_ERR_PART_JOIN_TIMEOUT;
        }
        // Only the slot emptied by the last write is refilled. After the last part next_video
        // keeps returning false, so video needs no done flag.
        if (!video_pending) video_pending = next_video();
        if (!audio_pending && !audio_done) {
          audio_pending = next_audio();
          if (!audio_pending) audio_done = true;
        }
        if (!video_pending && !audio_pending) break;
        bool write_video = video_pending;
        if (video_pending && audio_pending) {
          int64_t a = time_us(audio_packet.get(), out_audio->time_base);
          int64_t v = time_us(video_packet.get(), video_tb);
          // Video goes first on a tie or when either time is unknown. Audio at 21333 and video at
          // 33333 microseconds writes the audio.
          write_video = a == AV_NOPTS_VALUE || v == AV_NOPTS_VALUE || a >= v;
        }
        AVPacket* packet = write_video ? video_packet.get() : audio_packet.get();
        AVRational tb = write_video ? video_tb : out_audio->time_base;
        // Taken before the write, which hands the packet's data to the muxer and leaves the packet
        // blank.
        int64_t t = time_us(packet, tb);
        int rc = av_interleaved_write_frame(oc, packet);
        if (rc < 0) return fail_ffmpeg(rc);
        if (write_video) {
          video_pending = false;
        } else {
          audio_pending = false;
          ++audio_packets;
        }
        if (t != AV_NOPTS_VALUE) progress_step(static_cast<double>(t) / 1000000.0);
      }
    } catch (const MuxExit& exit) {
      return exit.code;
    }

    // A source with an audio stream must contribute at least one packet; a silent result counts as
    // a failed join.
    if (src_audio && audio_packets == 0) {
      set_last_native_error("mux preview produced no audio packets");
      return KT_ERR_PART_JOIN_FAILED;
    }
    // Writes out the packets still queued for interleaving and then the index, without which the
    // MP4 cannot be played.
    if ((rc = av_write_trailer(oc)) < 0) return fail_ffmpeg(rc);
    if (has_audio) *has_audio = audio_packets > 0;
    log_native_event(kMux, "interleaved done");
    report_progress(progress, context, 0.99, "muxing preview");
    std::snprintf(event, sizeof event, "exit ok audio_packets=%lld", static_cast<long long>(audio_packets));
    log_native_event(kMux, event);
    return 0;
  }();

  // The contexts are let go before the file is removed, on success and failure alike.
  bsf.reset();
  part_in.reset();
  audio_in.reset();
  output.reset();
  if (code != 0) {
    std::error_code ec;
    std::filesystem::remove(path_from_utf8(output_path.c_str()), ec);
    // Success has already logged its own exit line inside the lambda.
    log_native_exit(kMux, code);
  }
  return code;
}

}  // namespace kestrova
