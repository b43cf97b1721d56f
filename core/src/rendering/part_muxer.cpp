#include "rendering/part_muxer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

extern "C" {
#include <libavcodec/bsf.h>
}

#include "api_support.hpp"
#include "decoding/audio_choice.hpp"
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
    if (static_cast<int>(i) != keep) context->streams[i]->discard = AVDISCARD_ALL;
  }
}

// Thrown inside the loop to leave with a code whose text is already set.
struct MuxExit {
  int32_t code;
};

}  // namespace

int mux_timeout_seconds(double duration) {
  double t = duration > 0 ? duration * 0.25 : 180;
  return static_cast<int>(std::lround(std::clamp(t, 180.0, 1800.0)));
}

namespace {

// One join: the output's streams from the first part and the audio source, then the
// packets of both interleaved by time until the parts and the audio are exhausted.
class PartMuxer {
 public:
  PartMuxer(const std::string& audio_source, const std::string& output_path, const std::vector<std::string>& parts,
            const std::vector<SegmentResult>& results, AVRational frame_rate, const int32_t* cancel,
            kt_progress_fn progress, void* context, double duration, bool faststart)
      : audio_source_(audio_source),
        output_path_(output_path),
        parts_(parts),
        results_(results),
        frame_rate_(frame_rate),
        cancel_(cancel),
        progress_(progress),
        context_(context),
        duration_(duration),
        faststart_(faststart) {}

  int32_t run(std::chrono::steady_clock::time_point deadline) {
    deadline_ = deadline;
    if (int32_t code = add_video_stream()) return code;
    if (int32_t code = add_audio_stream()) return code;
    if (int32_t code = write_header()) return code;
    if (int32_t code = compute_time_limits()) return code;
    if (int32_t code = interleave()) return code;
    return finish();
  }

  // Closes the files in the order the join opened them against.
  void close() {
    video_packet_.reset();
    audio_packet_.reset();
    bsf_.reset();
    part_in_.reset();
    audio_in_.reset();
    output_.reset();
  }

  int64_t audio_packets() const { return audio_packets_; }

 private:
  static int32_t fail_ffmpeg(int rc) {
    set_last_native_error(("mux preview failed: " + ffmpeg_error_text(rc)).c_str());
    return KT_ERR_PART_JOIN_FAILED;
  }

  // Video stream from the first part.
  int32_t add_video_stream() {
    AVFormatContext* raw = nullptr;
    int rc = ffmpeg_open_input(&raw, parts_[0].c_str());
    if (rc < 0) return fail_ffmpeg(rc);
    part_in_.reset(raw);
    if ((rc = avformat_find_stream_info(part_in_.get(), nullptr)) < 0) return fail_ffmpeg(rc);
    int video_index = first_stream_of_type(part_in_.get(), AVMEDIA_TYPE_VIDEO);
    if (video_index < 0) return fail_ffmpeg(AVERROR_STREAM_NOT_FOUND);
    AVFormatContext* oc = nullptr;
    rc = avformat_alloc_output_context2(&oc, nullptr, "mp4", nullptr);
    if (rc < 0 || !oc) return fail_ffmpeg(rc < 0 ? rc : AVERROR(ENOMEM));
    output_.reset(oc);
    out_video_ = avformat_new_stream(oc, nullptr);
    if (!out_video_) return fail_ffmpeg(AVERROR(ENOMEM));
    AVStream* part_video = part_in_->streams[video_index];
    if ((rc = avcodec_parameters_copy(out_video_->codecpar, part_video->codecpar)) < 0) return fail_ffmpeg(rc);
    out_video_->codecpar->codec_tag = 0;
    out_video_->time_base = part_video->time_base;
    copy_video_stream_metadata(part_video, out_video_);
    part_in_.reset();
    return 0;
  }

  // Audio stream of the audio source, when it has one.
  int32_t add_audio_stream() {
    AVFormatContext* raw = nullptr;
    int rc = ffmpeg_open_input(&raw, audio_source_.c_str());
    if (rc < 0) return fail_ffmpeg(rc);
    audio_in_.reset(raw);
    if ((rc = avformat_find_stream_info(audio_in_.get(), nullptr)) < 0) return fail_ffmpeg(rc);
    audio_index_ = choose_source_audio(audio_source_.c_str()).stream;
    skip_other_streams(audio_in_.get(), audio_index_);
    char event[128];
    std::snprintf(event, sizeof event, "source audio_idx=%d require_audio=%d", audio_index_, audio_index_ >= 0 ? 1 : 0);
    log_native_event(kMux, event);
    src_audio_ = audio_index_ >= 0 ? audio_in_->streams[audio_index_] : nullptr;
    if (!src_audio_) return 0;
    out_audio_ = avformat_new_stream(output_.get(), nullptr);
    if (!out_audio_) return fail_ffmpeg(AVERROR(ENOMEM));
    if ((rc = avcodec_parameters_copy(out_audio_->codecpar, src_audio_->codecpar)) < 0) return fail_ffmpeg(rc);
    out_audio_->codecpar->codec_tag = 0;
    out_audio_->time_base = src_audio_->time_base;
    out_audio_->disposition = src_audio_->disposition;
    mark_audio_default(out_audio_, true);
    av_dict_copy(&out_audio_->metadata, src_audio_->metadata, 0);
    if (src_audio_->codecpar->codec_id == AV_CODEC_ID_AAC) add_adts_filter();
    av_seek_frame(audio_in_.get(), audio_index_, audio_start(), AVSEEK_FLAG_BACKWARD);
    return 0;
  }

  // ADTS AAC becomes MP4's form; without the filter the packets are copied as they are.
  void add_adts_filter() {
    const AVBitStreamFilter* filter = av_bsf_get_by_name("aac_adtstoasc");
    AVBSFContext* b = nullptr;
    if (!filter || av_bsf_alloc(filter, &b) < 0) return;
    bsf_.reset(b);
    bool ok = avcodec_parameters_copy(b->par_in, src_audio_->codecpar) >= 0;
    b->time_base_in = src_audio_->time_base;
    ok = ok && av_bsf_init(b) >= 0;
    ok = ok && avcodec_parameters_copy(out_audio_->codecpar, b->par_out) >= 0;
    if (!ok) {
      bsf_.reset();
      avcodec_parameters_copy(out_audio_->codecpar, src_audio_->codecpar);
    }
    out_audio_->codecpar->codec_tag = 0;
  }

  int64_t audio_start() const { return src_audio_->start_time != AV_NOPTS_VALUE ? src_audio_->start_time : 0; }

  int32_t write_header() {
    AVFormatContext* oc = output_.get();
    int rc = 0;
    if (!(oc->oformat->flags & AVFMT_NOFILE)) {
      rc = ffmpeg_open_output(oc, output_path_.c_str(), false);
      if (rc < 0) return fail_ffmpeg(rc);
      if (faststart_) ffmpeg_allow_output_reopen(oc, output_path_.c_str());
    }
    AVDictionary* header = nullptr;
    if (faststart_) av_dict_set(&header, "movflags", "+faststart", 0);
    rc = avformat_write_header(oc, &header);
    av_dict_free(&header);
    return rc < 0 ? fail_ffmpeg(rc) : 0;
  }

  // One frame's length in the video time base, and the audio's end at the duration.
  int32_t compute_time_limits() {
    if (frame_rate_.num < 1 || frame_rate_.den < 1) return fail_ffmpeg(AVERROR(EINVAL));
    video_tb_ = out_video_->time_base;
    frame_ticks_ = std::max<int64_t>(1, av_rescale_q(1, AVRational{frame_rate_.den, frame_rate_.num}, video_tb_));
    if (src_audio_) {
      int64_t limit =
          audio_start() + av_rescale_q(std::llround(duration_ * 1000000.0), AV_TIME_BASE_Q, src_audio_->time_base);
      audio_limit_ = av_rescale_q(limit, src_audio_->time_base, out_audio_->time_base);
    }
    return 0;
  }

  int32_t interleave() {
    report_progress(progress_, context_, 0.88, "muxing preview");
    log_native_event(kMux, "interleaved start");
    last_report_ = std::chrono::steady_clock::now();
    video_packet_.reset(av_packet_alloc());
    audio_packet_.reset(av_packet_alloc());
    if (!video_packet_ || !audio_packet_) return fail_ffmpeg(AVERROR(ENOMEM));
    audio_done_ = src_audio_ == nullptr;
    try {
      for (;;) {
        if (cancel_requested(cancel_)) {
          set_last_native_error("mux preview cancelled");
          return KT_ERR_CANCELLED;
        }
        if (std::chrono::steady_clock::now() > deadline_) {
          set_last_native_error("mux preview timed out");
          return KT_ERR_PART_JOIN_TIMEOUT;
        }
        if (!video_pending_) video_pending_ = next_video();
        if (!audio_pending_ && !audio_done_) {
          audio_pending_ = next_audio();
          if (!audio_pending_) audio_done_ = true;
        }
        if (!video_pending_ && !audio_pending_) return 0;
        if (int32_t code = write_earlier_packet()) return code;
      }
    } catch (const MuxExit& exit) {
      return exit.code;
    }
  }

  // Writes whichever pending packet comes first (video on a tie or an unknown time).
  int32_t write_earlier_packet() {
    bool write_video = video_pending_;
    if (video_pending_ && audio_pending_) {
      int64_t a = time_us(audio_packet_.get(), out_audio_->time_base);
      int64_t v = time_us(video_packet_.get(), video_tb_);
      write_video = a == AV_NOPTS_VALUE || v == AV_NOPTS_VALUE || a >= v;
    }
    AVPacket* packet = write_video ? video_packet_.get() : audio_packet_.get();
    AVRational tb = write_video ? video_tb_ : out_audio_->time_base;
    int64_t t = time_us(packet, tb);
    int rc = av_interleaved_write_frame(output_.get(), packet);
    if (rc < 0) return fail_ffmpeg(rc);
    if (write_video) {
      video_pending_ = false;
    } else {
      audio_pending_ = false;
      ++audio_packets_;
    }
    if (t != AV_NOPTS_VALUE) progress_step(static_cast<double>(t) / 1000000.0);
    return 0;
  }

  static int64_t time_us(const AVPacket* p, AVRational tb) {
    int64_t ts = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
    return ts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(ts, tb, AV_TIME_BASE_Q);
  }

  // At most one report per 2 s unless the share moved by 2 points.
  void progress_step(double seconds) {
    if (!progress_) return;
    double d = duration_ > 0 ? duration_ : 1;
    double p = 0.88 + 0.11 * std::clamp(seconds / d, 0.0, 1.0);
    auto now = std::chrono::steady_clock::now();
    if (!reported_ || now - last_report_ > std::chrono::nanoseconds(1999999999) || std::fabs(p - last_share_) >= 0.02) {
      reported_ = true;
      last_share_ = p;
      last_report_ = now;
      report_progress(progress_, context_, p, "muxing preview");
    }
  }

  int64_t frames_of_part() const { return part_ < results_.size() ? results_[part_].frames_written : 0; }

  void open_part() {
    AVFormatContext* p = nullptr;
    int rc = ffmpeg_open_input(&p, parts_[part_].c_str());
    if (rc < 0) throw MuxExit{fail_ffmpeg(rc)};
    part_in_.reset(p);
    if ((rc = avformat_find_stream_info(part_in_.get(), nullptr)) < 0) throw MuxExit{fail_ffmpeg(rc)};
    part_video_index_ = first_stream_of_type(part_in_.get(), AVMEDIA_TYPE_VIDEO);
    if (part_video_index_ < 0) throw MuxExit{fail_ffmpeg(AVERROR_STREAM_NOT_FOUND)};
    part_packets_ = 0;
  }

  // Next video packet, opening parts as needed; false when all parts are done. Each part
  // follows the frames the previous ones wrote (their packets when the count is unknown).
  bool next_video() {
    AVPacket* packet = video_packet_.get();
    for (;;) {
      if (!part_in_) {
        if (part_ >= parts_.size()) return false;
        open_part();
      }
      int rc = av_read_frame(part_in_.get(), packet);
      if (rc == AVERROR_EOF) {
        int64_t frames = frames_of_part();
        offset_ += (frames > 0 ? frames : part_packets_) * frame_ticks_;
        part_in_.reset();
        ++part_;
        continue;
      }
      if (rc < 0) throw MuxExit{fail_ffmpeg(rc)};
      if (packet->stream_index != part_video_index_) {
        av_packet_unref(packet);
        continue;
      }
      ++part_packets_;
      av_packet_rescale_ts(packet, part_in_->streams[part_video_index_]->time_base, video_tb_);
      if (packet->pts != AV_NOPTS_VALUE) packet->pts += offset_;
      if (packet->dts != AV_NOPTS_VALUE) packet->dts += offset_;
      int64_t frames = frames_of_part();
      if (part_ + 1 == parts_.size() && frames > 0 && part_packets_ == frames) packet->duration = frame_ticks_;
      packet->stream_index = 0;
      packet->pos = -1;
      return true;
    }
  }

  // Next audio packet before the time limit; false at the end of the audio.
  bool next_audio() {
    AVPacket* packet = audio_packet_.get();
    for (;;) {
      if (bsf_) {
        if (!next_filtered_audio()) return false;
      } else {
        int rc = av_read_frame(audio_in_.get(), packet);
        if (rc == AVERROR_EOF) return false;
        if (rc < 0) throw MuxExit{fail_ffmpeg(rc)};
        if (packet->stream_index != audio_index_) {
          av_packet_unref(packet);
          continue;
        }
      }
      av_packet_rescale_ts(packet, src_audio_->time_base, out_audio_->time_base);
      int64_t ts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
      if (ts != AV_NOPTS_VALUE && ts >= audio_limit_) {
        av_packet_unref(packet);
        continue;
      }
      packet->stream_index = out_audio_->index;
      packet->pos = -1;
      return true;
    }
  }

  // Next packet out of the filter, feeding it source packets; false once it is drained.
  // Filtered packets carry the source time base.
  bool next_filtered_audio() {
    AVPacket* packet = audio_packet_.get();
    for (;;) {
      int rc = av_bsf_receive_packet(bsf_.get(), packet);
      if (rc == 0) return true;
      if (rc == AVERROR_EOF) return false;
      if (rc != AVERROR(EAGAIN)) throw MuxExit{fail_ffmpeg(rc)};
      if (bsf_drained_) return false;
      rc = av_read_frame(audio_in_.get(), packet);
      if (rc == AVERROR_EOF) {
        bsf_drained_ = true;
        av_bsf_send_packet(bsf_.get(), nullptr);
        continue;
      }
      if (rc < 0) throw MuxExit{fail_ffmpeg(rc)};
      if (packet->stream_index != audio_index_) {
        av_packet_unref(packet);
        continue;
      }
      if ((rc = av_bsf_send_packet(bsf_.get(), packet)) < 0) throw MuxExit{fail_ffmpeg(rc)};
    }
  }

  int32_t finish() {
    if (src_audio_ && audio_packets_ == 0) {
      set_last_native_error("mux preview produced no audio packets");
      return KT_ERR_PART_JOIN_FAILED;
    }
    if (int rc = av_write_trailer(output_.get()); rc < 0) return fail_ffmpeg(rc);
    log_native_event(kMux, "interleaved done");
    report_progress(progress_, context_, 0.99, "muxing preview");
    char event[128];
    std::snprintf(event, sizeof event, "exit ok audio_packets=%lld", static_cast<long long>(audio_packets_));
    log_native_event(kMux, event);
    return 0;
  }

  const std::string& audio_source_;
  const std::string& output_path_;
  const std::vector<std::string>& parts_;
  const std::vector<SegmentResult>& results_;
  const AVRational frame_rate_;
  const int32_t* const cancel_;
  const kt_progress_fn progress_;
  void* const context_;
  const double duration_;
  const bool faststart_;
  std::chrono::steady_clock::time_point deadline_;

  OutputPtr output_;
  InputPtr audio_in_;
  InputPtr part_in_;
  BsfPtr bsf_;
  PacketPtr video_packet_;
  PacketPtr audio_packet_;
  AVStream* out_video_ = nullptr;
  AVStream* out_audio_ = nullptr;
  AVStream* src_audio_ = nullptr;
  int audio_index_ = -1;
  AVRational video_tb_{0, 1};
  int64_t frame_ticks_ = 1;          // one frame in the video time base
  int64_t audio_limit_ = INT64_MAX;  // audio packets from here on are dropped

  // --- Interleaving state.
  bool video_pending_ = false;
  bool audio_pending_ = false;
  bool audio_done_ = false;
  bool bsf_drained_ = false;
  size_t part_ = 0;
  int part_video_index_ = -1;
  int64_t offset_ = 0;
  int64_t part_packets_ = 0;
  int64_t audio_packets_ = 0;
  bool reported_ = false;
  double last_share_ = 0;
  std::chrono::steady_clock::time_point last_report_;
};

}  // namespace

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

  PartMuxer muxer(audio_source, output_path, parts, results, frame_rate, cancel, progress, context, duration,
                  faststart);
  const int32_t code = muxer.run(deadline);
  if (code == 0 && has_audio) *has_audio = muxer.audio_packets() > 0;
  muxer.close();
  if (code != 0) {
    remove_file_utf8(output_path.c_str());
    log_native_exit(kMux, code);
  }
  return code;
}

}  // namespace kestrova
