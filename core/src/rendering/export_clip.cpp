#include "rendering/export_clip.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ffmpeg_util.hpp"
#include "decoding/audio_choice.hpp"
#include "decoding/video_decoder.hpp"
#include "rendering/mp4_edit_end.hpp"
#include "kestrova_core.h"

namespace kestrova {
namespace {

using namespace internal;
constexpr const char* kExportOp = "export_highlight_clip";
constexpr int64_t kAudioLeadUs = 50000;
// How far past the end the reading goes at most for the reordered pictures shown before it.
constexpr int64_t kReadPastEndUs = 2000000;

// One clip copied without re-encoding: the source's video and audio streams, from the key
// frame before the start to the end.
class ClipExporter {
 public:
  ClipExporter(const char* source_path, const char* output_path, double start_sec, double end_sec)
      : source_path_(source_path),
        output_path_(output_path),
        start_us_(std::llround(start_sec * 1000000.0)),
        end_us_(std::llround(end_sec * 1000000.0)) {}

  int32_t run() {
    AVFormatContext* raw = nullptr;
    if (ffmpeg_open_input(&raw, source_path_) < 0) return fail_native(KT_CLIP_ERR_OPEN, kExportOp, "open input failed");
    input_.reset(raw);
    if (avformat_find_stream_info(input_.get(), nullptr) < 0)
      return fail_native(KT_CLIP_ERR_OPEN, kExportOp, "find_stream_info failed");
    AVFormatContext* out_raw = nullptr;
    if (avformat_alloc_output_context2(&out_raw, nullptr, nullptr, output_path_) < 0 || !out_raw)
      return fail_native(KT_CLIP_ERR_OUTPUT, kExportOp, "alloc output failed");
    output_.reset(out_raw);
    if (int32_t rc = add_streams(); rc != 0) return rc;
    if (int32_t rc = open_output(); rc != 0) return rc;
    seek_to_start();
    packet_.reset(av_packet_alloc());
    if (!packet_) return discard(KT_CLIP_ERR_OUTPUT, "packet alloc failed");
    if (int32_t rc = copy_range(); rc != 0) return rc;
    return finish();
  }

 private:
  // Removes the partly written file and stores the failure.
  int32_t discard(int32_t code, const std::string& message) {
    output_.reset();
    remove_file_utf8(output_path_);
    return fail_native(code, kExportOp, message);
  }

  // A failed write (a full disk) names the file it could not write.
  int32_t fail_write() {
    const int32_t code = discard(KT_CLIP_ERR_WRITE, "write_frame failed: " + ffmpeg_error_text(write_rc_));
    name_output_in_last_error(output_path_);
    return code;
  }

  // Every video stream but attached pictures, in the source's order, then the audio track that
  // carries the sound (the one the analysis listened to), marked default, then the other audio
  // tracks: a player that takes the first or the default track plays the sound.
  int32_t add_streams() {
    stream_map_.assign(input_->nb_streams, -1);
    is_video_.assign(input_->nb_streams, false);
    started_.assign(input_->nb_streams, false);
    last_dts_.assign(input_->nb_streams, AV_NOPTS_VALUE);
    done_.assign(input_->nb_streams, false);
    const AudioChoice sound = choose_audio_stream(input_.get());
    log_native_event(kExportOp, "audio " + sound.describe());
    std::vector<unsigned> order;
    for (unsigned i = 0; i < input_->nb_streams; ++i)
      if (is_exported_type(i, AVMEDIA_TYPE_VIDEO)) order.push_back(i);
    if (sound.stream >= 0) order.push_back(static_cast<unsigned>(sound.stream));
    for (unsigned i = 0; i < input_->nb_streams; ++i)
      if (is_exported_type(i, AVMEDIA_TYPE_AUDIO) && static_cast<int>(i) != sound.stream) order.push_back(i);
    int exported = 0;
    for (unsigned i : order) {
      AVStream* in = input_->streams[i];
      AVStream* out = avformat_new_stream(output_.get(), nullptr);
      if (!out) return fail_native(KT_CLIP_ERR_OUTPUT, kExportOp, "new stream failed");
      if (avcodec_parameters_copy(out->codecpar, in->codecpar) < 0)
        return fail_native(KT_CLIP_ERR_OUTPUT, kExportOp, "copy codecpar failed");
      out->codecpar->codec_tag = 0;
      out->time_base = in->time_base;
      if (!copy_display_matrix(in, out))
        return fail_native(KT_CLIP_ERR_OUTPUT, kExportOp, "copy display matrix failed");
      is_video_[i] = in->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
      if (!is_video_[i]) mark_audio_default(out, static_cast<int>(i) == sound.stream);
      stream_map_[i] = exported++;
    }
    if (exported == 0) return fail_native(KT_CLIP_ERR_NO_STREAM, kExportOp, "no exportable streams");
    return 0;
  }

  // A video or audio stream of `type` that is copied (attached pictures are not).
  bool is_exported_type(unsigned i, AVMediaType type) const {
    const AVStream* in = input_->streams[i];
    return in->codecpar->codec_type == type && !(in->disposition & AV_DISPOSITION_ATTACHED_PIC);
  }

  int32_t open_output() {
    if (!(output_->oformat->flags & AVFMT_NOFILE)) {
      if (int32_t rc = create_output_folder(KT_CLIP_ERR_OUTPUT, kExportOp, output_path_)) return rc;
      if (ffmpeg_open_output(output_.get(), output_path_, false) < 0)
        return fail_native(KT_CLIP_ERR_OUTPUT, kExportOp, "open output failed");
    }
    if (int rc = avformat_write_header(output_.get(), nullptr); rc < 0) {
      const int32_t code = discard(KT_CLIP_ERR_HEADER, "write_header failed: " + ffmpeg_error_text(rc));
      name_output_in_last_error(output_path_);
      return code;
    }
    return 0;
  }

  // Times are taken on the source's time line, which begins at its video stream's start time
  // (an MPEG-TS recording starts wherever the broadcast clock stood); the seek goes to the key
  // frame at or before the start, so the clip never begins without a picture.
  void seek_to_start() {
    const int video = first_exported_video();
    const AVStream* reference = video >= 0 ? input_->streams[video] : nullptr;
    if (reference && reference->start_time != AV_NOPTS_VALUE) {
      origin_us_ = av_rescale_q(reference->start_time, reference->time_base, AVRational{1, 1000000});
    } else if (input_->start_time != AV_NOPTS_VALUE) {
      origin_us_ = input_->start_time;
    }
    if (video >= 0) {
      AVStream* stream = input_->streams[video];
      int64_t target = av_rescale_q(origin_us_ + start_us_, AVRational{1, 1000000}, stream->time_base);
      seek_to_key_frame(input_.get(), video, target);
    } else {
      av_seek_frame(input_.get(), -1, origin_us_ + start_us_, AVSEEK_FLAG_BACKWARD);
    }
    avformat_flush(input_.get());
  }

  int first_exported_video() const {
    for (unsigned i = 0; i < input_->nb_streams; ++i)
      if (stream_map_[i] >= 0 && is_video_[i]) return static_cast<int>(i);
    return -1;
  }

  int32_t copy_range() {
    AVPacket* packet = packet_.get();
    while (av_read_frame(input_.get(), packet) >= 0) {
      int in_index = packet->stream_index;
      if (in_index < 0 || in_index >= static_cast<int>(stream_map_.size()) || stream_map_[in_index] < 0) {
        av_packet_unref(packet);
        continue;
      }
      int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      if (ts == AV_NOPTS_VALUE) {
        av_packet_unref(packet);
        continue;
      }
      int64_t ts_us = av_rescale_q(ts, input_->streams[in_index]->time_base, AVRational{1, 1000000}) - origin_us_;
      if (ts_us >= end_us_) {
        reached_end_ = true;
        if (!needed_after_end(packet)) {
          av_packet_unref(packet);
          if (all_streams_done() || ts_us > end_us_ + kReadPastEndUs) break;
          continue;
        }
        // Shown after the end, but pictures shown before it are decoded from it.
        packet->flags |= AV_PKT_FLAG_DISCARD;
        pictures_after_end_ = true;
      }
      if (is_video_[in_index]) note_video_end(packet, ts_us);
      // Once a video stream has started, reordered frames before the start belong to the
      // written group of pictures and stay.
      bool keep_video = is_video_[in_index] && started_[in_index];
      if (ts_us < start_us_ - kAudioLeadUs && !keep_video) {
        if (is_video_[in_index] && !hold_lead_in(packet)) return discard(KT_CLIP_ERR_OUTPUT, "packet alloc failed");
        av_packet_unref(packet);
        continue;
      }
      for (auto& held : lead_in_)
        if (!write_packet(held.get())) return fail_write();
      lead_in_.clear();
      bool ok = write_packet(packet);
      av_packet_unref(packet);
      if (!ok) return fail_write();
    }
    av_packet_unref(packet);
    return refuse_missing_data();
  }

  // A packet that starts at or after the end: a stream is done with its first such packet,
  // unless it is a video stream whose pictures are reordered, where pictures shown before the
  // end may still follow in decoding order (a B-frame comes after the later picture it refers
  // to); such a stream is done once its decoding time reaches the end. True when the packet is
  // one of those later pictures, written so that the pictures before the end decode.
  bool needed_after_end(const AVPacket* packet) {
    const int in_index = packet->stream_index;
    if (done_[in_index]) return false;
    const AVStream* in = input_->streams[in_index];
    if (is_video_[in_index] && started_[in_index] && in->codecpar->video_delay > 0 && packet->dts != AV_NOPTS_VALUE &&
        av_rescale_q(packet->dts, in->time_base, AVRational{1, 1000000}) - origin_us_ < end_us_)
      return true;
    done_[in_index] = true;
    return false;
  }

  bool all_streams_done() const {
    for (unsigned i = 0; i < input_->nb_streams; ++i)
      if (stream_map_[i] >= 0 && !done_[i]) return false;
    return true;
  }

  void note_video_end(const AVPacket* packet, int64_t ts_us) {
    int64_t duration_us =
        av_rescale_q(std::max<int64_t>(packet->duration, 0), input_->streams[packet->stream_index]->time_base,
                     AVRational{1, 1000000});
    video_end_us_ = std::max(video_end_us_, ts_us + duration_us);
  }

  // A recording cut short (a crashed capture) states a longer duration than its data holds:
  // a range that reaches into the missing part fails and says where the data ends.
  int32_t refuse_missing_data() {
    constexpr int64_t kMissingUs = 250000;
    const int64_t stated_us = input_->duration > 0 ? input_->duration : 0;
    if (reached_end_ || video_end_us_ <= 0 || stated_us <= video_end_us_ + kMissingUs ||
        end_us_ <= video_end_us_ + kMissingUs)
      return 0;
    char text[256];
    std::snprintf(text, sizeof text,
                  "the source's data ends at %.2f s of its stated %.2f s, before the end of the range %.2f-%.2f s "
                  "(the recording was cut short)",
                  video_end_us_ / 1e6, stated_us / 1e6, start_us_ / 1e6, end_us_ / 1e6);
    return discard(KT_ERR_CUT_SHORT, text);
  }

  // Video packets before the start are kept from the key frame at or before it, so the
  // clip starts decodable: they are held until the start is reached (a later key frame
  // before the start replaces them) and written with negative times, which MP4 records as
  // an edit list. False when the copy cannot be made.
  bool hold_lead_in(const AVPacket* packet) {
    const int in_index = packet->stream_index;
    if (packet->flags & AV_PKT_FLAG_KEY) {
      std::erase_if(lead_in_, [&](const PacketPtr& held) { return held->stream_index == in_index; });
    }
    bool have_key = false;
    for (auto& held : lead_in_) have_key |= held->stream_index == in_index;
    if (!have_key && !(packet->flags & AV_PKT_FLAG_KEY)) return true;
    lead_in_.emplace_back(av_packet_clone(packet));
    return lead_in_.back() != nullptr;
  }

  // Writes a packet shifted so that the start is time 0; keeps the code for the message.
  bool write_packet(AVPacket* p) {
    int in_index = p->stream_index;
    AVStream* in = input_->streams[in_index];
    AVStream* out = output_->streams[stream_map_[in_index]];
    int64_t offset = av_rescale_q(origin_us_ + start_us_, AVRational{1, 1000000}, out->time_base);
    av_packet_rescale_ts(p, in->time_base, out->time_base);
    if (p->pts != AV_NOPTS_VALUE) p->pts -= offset;
    if (p->dts != AV_NOPTS_VALUE) p->dts -= offset;
    if (is_video_[in_index]) give_decoding_time(p, out, last_dts_[in_index]);
    if (!started_[in_index] && is_video_[in_index]) log_first_picture(p->pts != AV_NOPTS_VALUE ? p->pts : p->dts, out);
    p->stream_index = stream_map_[in_index];
    p->pos = -1;
    started_[in_index] = true;
    write_rc_ = av_interleaved_write_frame(output_.get(), p);
    if (write_rc_ < 0) return false;
    ++written_;
    return true;
  }

  // MP4 needs a decoding time on every packet, rising from packet to packet. Matroska and a few
  // others leave it out on the first packets after a seek when pictures are reordered (the
  // demuxer cannot know it before it has seen later ones), and the times it gives afterwards
  // may then lie below what the muxer would have guessed. A missing time is taken as the
  // picture's own less the stream's reordering delay (the first packet) or one frame after the
  // previous one, never after the picture's time; a time not above the previous one is moved
  // just after it, and a picture due before its decoding time is shown at that time, as
  // ffmpeg's own stream copy does.
  void give_decoding_time(AVPacket* p, const AVStream* out, int64_t& last_dts) {
    const int64_t frame = p->duration > 0 ? p->duration : 1;
    if (p->dts == AV_NOPTS_VALUE) {
      if (last_dts == AV_NOPTS_VALUE) {
        const int64_t delay = std::max(out->codecpar->video_delay, 2) * frame;
        p->dts = p->pts != AV_NOPTS_VALUE ? p->pts - delay : 0;
      } else {
        p->dts = last_dts + frame;
      }
      if (p->pts != AV_NOPTS_VALUE) p->dts = std::min(p->dts, p->pts);
    }
    if (last_dts != AV_NOPTS_VALUE && p->dts <= last_dts) p->dts = last_dts + 1;
    if (p->pts != AV_NOPTS_VALUE && p->pts < p->dts) p->pts = p->dts;
    last_dts = p->dts;
  }

  // The clip's video begins at the key frame at or before the start; the line says where.
  void log_first_picture(int64_t shifted, const AVStream* out) {
    const double key_sec = static_cast<double>(start_us_) / 1e6 + shifted * av_q2d(out->time_base);
    char line[160];
    std::snprintf(line, sizeof line, "video starts at key frame %.3f for start %.3f (lead-in %.3f s)", key_sec,
                  start_us_ / 1e6, std::max(0.0, start_us_ / 1e6 - key_sec));
    log_native_event(kExportOp, line);
  }

  int32_t finish() {
    if (written_ > 0 && (write_rc_ = av_write_trailer(output_.get())) < 0) {
      // A failed trailer leaves an unusable file.
      return fail_write();
    }
    const bool edits_end = output_->oformat && std::string_view(output_->oformat->name).find("mp4") != std::string_view::npos;
    output_.reset();
    input_.reset();
    if (written_ > 0 && pictures_after_end_ && edits_end) end_pictures_at_range_end();
    if (written_ == 0) {
      remove_file_utf8(output_path_);
      return fail_native(KT_CLIP_ERR_EMPTY, kExportOp, "no packets written");
    }
    log_native_event(kExportOp, "exit ok");
    return 0;
  }

  // The pictures after the end that the copy carries as references are cut from what the
  // file shows by its edit list.
  void end_pictures_at_range_end() {
    const double length = static_cast<double>(end_us_ - start_us_) / 1e6;
    char line[128];
    std::snprintf(line, sizeof line, "pictures after the end kept as references; shown to %.3f s: %s", length,
                  end_video_edits_in_file(output_path_, length) ? "yes" : "no edit list");
    log_native_event(kExportOp, line);
  }

  const char* const source_path_;
  const char* const output_path_;
  const int64_t start_us_;
  const int64_t end_us_;
  InputPtr input_;
  OutputPtr output_;
  PacketPtr packet_;
  std::vector<int> stream_map_;  // source stream to output stream, -1: not exported
  std::vector<bool> is_video_;
  std::vector<bool> started_;  // a packet of the stream was written
  std::vector<int64_t> last_dts_;  // the decoding time of the stream's last written packet
  std::vector<bool> done_;         // the stream has nothing more to give before the end
  std::vector<PacketPtr> lead_in_;
  int64_t origin_us_ = 0;     // the source's time line starts here
  int64_t video_end_us_ = 0;  // end of the last video packet read, on that time line
  bool reached_end_ = false;  // a packet after the range was read
  bool pictures_after_end_ = false;  // reordered pictures past the end were written as references
  int64_t written_ = 0;
  int write_rc_ = 0;  // the last write's code, for the message of a failure
};

}  // namespace

int32_t export_highlight_clip(const char* source_path, const char* output_path, double start_sec, double end_sec) {
  if (!source_path || !output_path) return fail_native(KT_ERR_INVALID_ARGUMENT, kExportOp, "missing paths");
  if (!std::isfinite(start_sec) || !std::isfinite(end_sec) || !(start_sec < end_sec))
    return fail_native(KT_CLIP_ERR_RANGE, kExportOp, "invalid time range");
  if (!path_exists_utf8(source_path)) return fail_native(KT_CLIP_ERR_NOT_FOUND, kExportOp, "input not found");
  constexpr WriterPaths kPaths{
      .operation = kExportOp, .same_file_code = KT_ERR_INVALID_ARGUMENT, .folder_code = KT_CLIP_ERR_OUTPUT};
  if (int32_t rc = check_writer_paths(kPaths, source_path, output_path)) return rc;

  char event[1024];
  std::snprintf(event, sizeof event, "enter start=%.3f end=%.3f in=%s out=%s", start_sec, end_sec, source_path,
                output_path);
  log_native_event(kExportOp, event);
  ClipExporter exporter(source_path, output_path, start_sec, end_sec);
  return exporter.run();
}

}  // namespace kestrova
