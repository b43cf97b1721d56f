/*
 * Writes a source's chosen audio track as 16-bit samples, either as a WAV or as raw PCM.
 * AudioExtraction does the work: it checks its arguments, opens decoder and resampler, seeks, then
 * converts frame by frame and settles the length at the end. Frames are placed by their timestamps
 * on an output timeline that starts with the picture or at the requested range, with silence put
 * into gaps and overlaps dropped. The bytes written so far give the position on that timeline, so
 * the steps have to keep that count exact. A full WAV run also leaves checkpoints; if a later run
 * cannot pick up at one, extract_audio_wav starts again from the beginning.
 */
#include "decoding/audio_extract.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <sys/stat.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include "api_support.hpp"
#include "decoding/audio_choice.hpp"
#include "ffmpeg_util.hpp"
#include "rendering/segment_encoder.hpp"
#include "decoding/video_decoder.hpp"

namespace kestrova {
namespace {

using namespace internal;
// Each operation reports its failures under its own name.
constexpr const char* kWavOp = "extract_audio_wav";
constexpr const char* kPcmOp = "extract_render_audio_pcm";
// First word of a checkpoint file. It is read back with a stream extraction, so it must not
// contain spaces; a file with another word is ignored.
constexpr const char* kCheckpointMagic = "KESTROVA_AUDIO_CHECKPOINT_V2";
// Bytes of sound between two checkpoints. For mono at 16000 Hz, 32000 bytes a second, that is
// about 262 s of sound.
constexpr uint64_t kCheckpointEvery = 8388608;
constexpr uint64_t kMaxWavData = 4294967295ull;
// Samples per channel in one write of silence.
constexpr int kSilenceBlock = 16384;
// Length of what wav_header builds; sample data starts at this offset.
constexpr int kWavHeaderSize = 44;
constexpr int kMaxSourceRate = 768000;  // the highest rate of real audio formats

// Least significant byte first, as WAV wants it, whatever the byte order of the machine:
// 0x01020304 becomes 04 03 02 01.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
uint32_t get_u32(const unsigned char* p) {
  // The top byte is widened to unsigned before the shift, since a value from 0x80 up would not fit
  // a signed int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t get_u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Computes a * b / denominator to the nearest integer, halves away from zero, without overflow in
// the product. Sample 1000 at 44100 Hz is 362.8 at 16000 Hz and becomes 363.
int64_t round_div(int64_t numerator_a, int64_t b_mul, int64_t denominator) {
  return av_rescale_rnd(numerator_a, b_mul, denominator,
                        static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

// Size and modification time of the source, by which a checkpoint tells whether it still belongs
// to the same file.
struct SourceStamp {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  bool ok = false;
};

SourceStamp source_stamp(const std::string& path) {
  SourceStamp stamp;
  struct stat st {};
  // On failure ok stays false: no checkpoint is then written, and an existing one is not accepted.
  if (::stat(path.c_str(), &st) != 0) return stamp;
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  stamp.ok = true;
  return stamp;
}

// The error is dropped on purpose of the callers' use: a file that is not there needs no removal.
void remove_quietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// More of the audio asked for than this past the end of the data counts as missing.
constexpr double kAudioCutShortSec = 0.25;

// Where the data of a recording cut short (a crashed capture) ends, when it ends more than a
// quarter second before `end_sec` (the range's end, or the source's stated length): the last
// packet of its picture and of its sound, whichever lasts longer, so a sound track that
// outlasts the picture is no cut. Reads a second handle of the source, so the extraction's
// own position is untouched; none when the data is there or cannot be examined.
std::optional<double> cut_short_at(const std::string& source, int audio_index, double end_sec) {
  AVFormatContext* raw = nullptr;
  if (ffmpeg_open_input(&raw, source.c_str()) < 0) return std::nullopt;
  InputPtr input(raw);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return std::nullopt;
  double data_end = 0;
  // A source without picture gives a negative index here, which the loop skips, leaving the sound
  // alone to decide.
  for (int index : {av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0), audio_index}) {
    if (index < 0 || index >= static_cast<int>(input->nb_streams)) continue;
    auto end = data_ends_before(input.get(), index, end_sec);
    if (!end) return std::nullopt;  // this stream reaches the end
    data_end = std::max(data_end, *end);
  }
  // With an end at 60 s, data up to 59.8 s passes as complete and data up to 59.5 s counts as cut
  // short. Zero means that no stream gave an end.
  if (data_end <= 0 || data_end >= end_sec - kAudioCutShortSec) return std::nullopt;
  return data_end;
}

// One extraction, meant for a single call of run(). Positions and lengths on the output timeline
// count samples per channel, and bytes_ divided by bytes_per_frame_ is how far the file reaches on
// it. The cancel flag and the layout are borrowed from the caller and have to outlive the run.
class AudioExtraction {
 public:
  // Null paths become empty strings here, and the two has_ flags remember them so that validate()
  // can report them.
  AudioExtraction(const char* source, const char* output, int32_t rate, int32_t channels, int64_t start_ms,
                  int64_t end_ms, const int32_t* cancel, bool resume, bool wav, const AVChannelLayout* layout)
      : source_(source ? source : ""),
        output_(output ? output : ""),
        out_rate_(rate),
        channels_(channels),
        start_ms_(start_ms),
        end_ms_(end_ms),
        cancel_(cancel),
        resume_(resume),
        wav_(wav),
        layout_(layout),
        has_source_(source),
        has_output_(output) {}

  ~AudioExtraction() {
    // Still open when a run ends early and its output is kept for resuming.
    if (file_) std::fclose(file_);
    av_channel_layout_uninit(&out_layout_);
  }

  // A failure removes the output this run wrote (a full disk leaves no partial or empty file),
  // unless a checkpoint the next run resumes from covers it.
  int32_t run() {
    // Refused arguments return before the output is stamped or touched, so a file already there
    // stays as it was.
    if (int32_t rc = validate(); rc != 0) return rc;
    // Taken before the output can be opened, so remove_partial_output gets the state the file had
    // before this run.
    const FileStamp before = file_stamp_utf8(output_.c_str());
    const int32_t rc = extract();
    if (rc == KT_AUDIO_ERR_WRITE) name_output_in_last_error(output_.c_str());
    if (rc != 0 && !resumable()) {
      if (file_) std::fclose(file_);
      // Cleared so that the destructor does not close it a second time.
      file_ = nullptr;
      remove_partial_output(output_.c_str(), before);
    }
    return rc;
  }

 private:
  // The steps after the checks of the arguments and paths.
  int32_t extract() {
    // The steps up to refuse_missing_data leave the output alone, so a source that cannot be used
    // does not cost an existing file. compute_origin needs the source rate from open_decoder, and
    // seek_start needs the origin.
    if (int32_t rc = open_decoder(); rc != 0) return rc;
    if (int32_t rc = prepare_resampler(); rc != 0) return rc;
    if (int32_t rc = refuse_missing_data(); rc != 0) return rc;
    out_path_ = path_from_utf8(output_.c_str());
    if (out_path_.has_parent_path() && !create_directories_utf8(out_path_.parent_path().c_str()))
      return fail_native(KT_AUDIO_ERR_OUTPUT, op(), "cannot create audio directory");
    std::optional<AudioCheckpoint> checkpoint;
    // Checkpoints are used for a whole WAV only; a range or raw PCM starts from the beginning of
    // its output.
    if (resume_ && wav_ && !ranged_) checkpoint = read_audio_checkpoint(source_, output_, out_rate_);
    // Without this a stale checkpoint could be taken for one that describes the new output.
    if (!checkpoint) remove_quietly(audio_checkpoint_path(output_));

    compute_origin();
    if (int32_t rc = seek_start(checkpoint); rc != 0) return rc;
    if (int32_t rc = open_file(checkpoint); rc != 0) return rc;
    if (int32_t rc = decode_all(); rc != 0) return rc;
    return finish_timeline();
  }

  // Whether what the output holds is resumed by the next run: a WAV with its checkpoint.
  bool resumable() const { return resume_ && wav_ && path_exists_utf8(audio_checkpoint_path(output_).c_str()); }

  const char* op() const { return wav_ ? kWavOp : kPcmOp; }

  // The arguments, the range and the paths.
  int32_t validate() {
    if (!has_source_ || !has_output_) return fail_native(KT_ERR_INVALID_ARGUMENT, op(), "missing paths");
    if (out_rate_ < 8000 || out_rate_ > 48000) return fail_native(KT_AUDIO_ERR_ARGUMENT, op(), "invalid sample rate");
    if (channels_ < 1 || channels_ > 64) return fail_native(KT_AUDIO_ERR_ARGUMENT, op(), "invalid channel count");
    // The resampler writes as many channels as the layout has, while sizes are computed from
    // channels_, so the two must agree.
    if (layout_ && (!av_channel_layout_check(layout_) || layout_->nb_channels != channels_))
      return fail_native(KT_AUDIO_ERR_ARGUMENT, op(), "invalid output channel layout");
    // Both limits negative means the whole track. A range of -1 to 5000 therefore counts as a
    // range and is refused below, as is an empty one.
    ranged_ = !(start_ms_ < 0 && end_ms_ < 0);
    if (ranged_ && !(start_ms_ >= 0 && start_ms_ < end_ms_))
      return fail_native(KT_AUDIO_ERR_ARGUMENT, op(), "invalid audio range");
    if (!path_exists_utf8(source_.c_str())) return fail_native(KT_AUDIO_ERR_NOT_FOUND, op(), "input not found");
    // The checkpoint and its temporary are written and removed like the output.
    const std::string checkpoint = audio_checkpoint_path(output_);
    const WriterPaths paths{
        .operation = op(), .same_file_code = KT_ERR_INVALID_ARGUMENT, .folder_code = KT_AUDIO_ERR_OUTPUT};
    if (int32_t refused =
            check_writer_paths(paths, source_.c_str(), output_.c_str(), {checkpoint, checkpoint + ".tmp"}))
      return refused;
    return 0;
  }

  int32_t open_decoder() {
    AVFormatContext* raw = nullptr;
    int rc = ffmpeg_open_input(&raw, source_.c_str());
    if (rc < 0) return fail_native(KT_AUDIO_ERR_OPEN, op(), "cannot open input: " + ffmpeg_error_text(rc));
    input_.reset(raw);
    rc = avformat_find_stream_info(input_.get(), nullptr);
    if (rc < 0) return fail_native(KT_AUDIO_ERR_OPEN, op(), "cannot inspect input: " + ffmpeg_error_text(rc));
    // The probe uses its own handle, so input_ has not moved and decoding can begin at the start
    // of the file. The index holds for both handles, as they open the same path.
    const AudioChoice sound = choose_source_audio(source_.c_str());
    index_ = sound.stream;
    if (index_ < 0 || index_ >= static_cast<int>(input_->nb_streams))
      return fail_native(KT_AUDIO_ERR_NO_AUDIO, op(), "input has no audio stream");
    log_native_event("source_audio", sound.describe());
    stream_ = input_->streams[index_];
    const AVCodec* codec = avcodec_find_decoder(stream_->codecpar->codec_id);
    if (!codec) return fail_native(KT_AUDIO_ERR_DECODER, op(), "no decoder for the audio stream");
    decoder_.reset(avcodec_alloc_context3(codec));
    if (!decoder_) return fail_native(KT_AUDIO_ERR_DECODER, op(), "cannot allocate audio decoder");
    if (avcodec_parameters_to_context(decoder_.get(), stream_->codecpar) < 0)
      return fail_native(KT_AUDIO_ERR_DECODER, op(), "cannot configure audio decoder");
    rc = avcodec_open2(decoder_.get(), codec, nullptr);
    if (rc < 0) return fail_native(KT_AUDIO_ERR_DECODER, op(), "cannot open audio decoder: " + ffmpeg_error_text(rc));
    // The decoder's rate is the unit of origin_, residue_ and the frame positions.
    in_rate_ = decoder_->sample_rate;
    // A damaged header can declare any rate; the resampler's filter grows with the ratio to
    // the output rate (hundreds of MHz took gigabytes), so rates no recording has are refused.
    if (in_rate_ <= 0 || in_rate_ > kMaxSourceRate)
      return fail_native(KT_AUDIO_ERR_DECODER, op(), "cannot open audio decoder: invalid sample rate");
    return 0;
  }

  // A recording cut short states a longer duration than its data holds: audio asked for by
  // range past the end of the data is refused and the message says where the data ends, never
  // filled with silence. Nothing is written then. The whole sound track of such a recording is
  // what its data holds (a capture that crashed is still analysed up to where it ends).
  int32_t refuse_missing_data() {
    if (!ranged_) return 0;
    const double stated = estimate_duration_sec(input_->duration, stream_);
    // A range may reach past the stated length without being a cut: with 60 s stated and a range
    // to 70 s, data is required up to 60 s and the rest is padded with silence at the end. Without
    // a stated length the range's own end counts.
    const double end = stated > 0 ? std::min(stated, end_ms_ / 1000.0) : end_ms_ / 1000.0;
    if (!(end > 0)) return 0;
    auto data_end = cut_short_at(source_, index_, end);
    if (!data_end) return 0;
    char text[256];
    std::snprintf(text, sizeof text,
                  "the source's data ends at %.2f s, before the end of the range %.2f-%.2f s "
                  "(the recording was cut short)",
                  *data_end, start_ms_ / 1000.0, end_ms_ / 1000.0);
    return fail_native(KT_ERR_CUT_SHORT, op(), text);
  }

  int32_t prepare_resampler() {
    // The copy is owned by this object and released in the destructor. Without a given layout the
    // library's default for the channel count is used, stereo for 2.
    if (layout_) {
      if (av_channel_layout_copy(&out_layout_, layout_) < 0)
        return fail_native(KT_AUDIO_ERR_RESAMPLER, op(), "cannot copy output channel layout");
    } else {
      av_channel_layout_default(&out_layout_, channels_);
    }
    return init_resampler();
  }

  // Seeks before the checkpoint's sample, or before the range's start.
  int32_t seek_start(const std::optional<AudioCheckpoint>& checkpoint) {
    if (checkpoint) {
      resuming_ = true;
      resume_sample_ = checkpoint->timeline_sample;
      // From output to source rate: sample 160000 at 16000 Hz is sample 480000 at 48000 Hz.
      int64_t in_resume = av_rescale(resume_sample_, in_rate_, out_rate_);
      // Aims two seconds early so that the decoder has settled by the checkpoint's sample;
      // process_frame drops the frames before it.
      int64_t target = origin_ + in_resume - residue_ - 2LL * in_rate_;
      int64_t seek_ts = av_rescale_q(target, AVRational{1, in_rate_}, stream_->time_base);
      // Nothing has been written yet, so the caller can start over without resuming.
      if (av_seek_frame(input_.get(), index_, seek_ts, AVSEEK_FLAG_BACKWARD) < 0) return kAudioResumeUnavailable;
      avcodec_flush_buffers(decoder_.get());
      log_native_event("extract_audio_wav_resume", "bytes=" + std::to_string(checkpoint->covered_bytes) +
                                                       " timeline_sample=" + std::to_string(resume_sample_));
    } else if (ranged_ && start_ms_ > 0) {
      // origin_ already includes the range's start. Frames decoded before it get negative
      // positions and are trimmed, which also covers a seek that fails and leaves the reader at
      // the beginning.
      int64_t target = origin_ - residue_ - 2LL * in_rate_;
      int64_t seek_ts = av_rescale_q(target, AVRational{1, in_rate_}, stream_->time_base);
      av_seek_frame(input_.get(), index_, seek_ts, AVSEEK_FLAG_BACKWARD);
      avcodec_flush_buffers(decoder_.get());
    }
    return 0;
  }

  // Opens the output (kept when resuming) and writes the WAV header.
  int32_t open_file(const std::optional<AudioCheckpoint>& checkpoint) {
    // Resuming must keep the data already there, while a fresh run empties the file.
    file_ = std::fopen(output_.c_str(), checkpoint ? "r+be" : "w+be");
    if (!file_) return fail_native(KT_AUDIO_ERR_OUTPUT, op(), "cannot open audio output");
    bytes_ = checkpoint ? checkpoint->covered_bytes : 0;
    checkpoint_bytes_ = bytes_;
    if (wav_) {
      // Holds the place of the header until the final size is known; finish_file writes it again
      // with the size reached.
      std::string header = wav_header(channels_, out_rate_, static_cast<uint32_t>(bytes_));
      if (!write_bytes(reinterpret_cast<const uint8_t*>(header.data()), header.size()))
        return fail_native(KT_AUDIO_ERR_WRITE, op(), with_system_error("cannot finalize audio output", errno));
    }
    // When resuming, the header write leaves the position right after the header, so without this
    // seek the new samples would overwrite the covered ones.
    if (std::fseek(file_, static_cast<long>((wav_ ? kWavHeaderSize : 0) + bytes_), SEEK_SET) != 0)
      return fail_native(KT_AUDIO_ERR_WRITE, op(), with_system_error("cannot finalize audio output", errno));
    return 0;
  }

  int32_t decode_all() {
    PacketPtr packet(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!packet || !frame_) return fail_native(KT_AUDIO_ERR_WRITE, op(), "cannot allocate decode buffers");
    // Two bytes per sample and channel. It has to be set before any sample or silence is written,
    // as the sizes there depend on it.
    bytes_per_frame_ = channels_ * 2;
    // The exact length of a range: 1500 ms at 48000 Hz is 72000 samples.
    range_samples_ = ranged_ ? av_rescale(end_ms_ - start_ms_, out_rate_, 1000) : 0;

    int rc = 0;
    while (!done_ && av_read_frame(input_.get(), packet.get()) >= 0) {
      if (cancel_requested(cancel_)) {
        av_packet_unref(packet.get());
        return fail_native(KT_ERR_CANCELLED, op(), "cancelled");
      }
      if (packet->stream_index != index_) {
        av_packet_unref(packet.get());
        continue;
      }
      rc = avcodec_send_packet(decoder_.get(), packet.get());
      av_packet_unref(packet.get());
      // A refused packet is left out. The hole shows in the timestamp of a later frame, and
      // process_frame fills it with silence.
      if (rc < 0) continue;
      rc = process_frames();
      // Passed on unchanged, without a reported failure, because extract_audio_wav answers it with
      // a new run.
      if (rc == kAudioResumeUnavailable) return rc;
      if (rc < 0) return fail_native(KT_AUDIO_ERR_WRITE, op(), "audio conversion failed: " + ffmpeg_error_text(rc));
    }
    if (!done_) {
      // An empty packet makes the decoder hand out the frames it still holds. After the end of a
      // range they are not needed.
      avcodec_send_packet(decoder_.get(), nullptr);
      rc = process_frames();
      if (rc == kAudioResumeUnavailable) return rc;
      if (rc < 0) return fail_native(KT_AUDIO_ERR_WRITE, op(), "audio flush failed: " + ffmpeg_error_text(rc));
    }
    return 0;
  }

  // Pads or trims the samples to the timeline and closes the file.
  int32_t finish_timeline() {
    // Still waiting for the checkpoint's sample at the end of the source: no frame began there, so
    // nothing was added.
    if (resuming_) return kAudioResumeUnavailable;
    int rc = flush_resampler();
    if (rc < 0) return fail_native(KT_AUDIO_ERR_WRITE, op(), "audio resampler flush failed: " + ffmpeg_error_text(rc));

    // Stays -1 when no frame had a timestamp; the length is then whatever was written.
    int64_t target = -1;
    if (ranged_) {
      target = range_samples_;
    } else if (largest_end_seen_) {
      // A track that lies wholly before the origin has a negative end, which counts as an empty
      // timeline.
      target = std::max<int64_t>(largest_end_, 0);
    }
    // With a range of 72000 samples, 70000 held means 2000 of silence are added, and 72300 held
    // means the last 300 are cut off once the file is closed.
    int64_t held = static_cast<int64_t>(bytes_ / bytes_per_frame_);
    bool cut = false;
    if (target >= 0 && held < target) {
      rc = write_silence(target - held);
      if (rc < 0)
        return fail_native(KT_AUDIO_ERR_WRITE, op(), "audio timeline padding failed: " + ffmpeg_error_text(rc));
    } else if (target >= 0 && held > target) {
      cut = true;
    }
    if (!finish_file())
      return fail_native(KT_AUDIO_ERR_WRITE, op(), with_system_error("cannot finalize audio output", errno));
    // Asked before the close, after which the handle can no longer be used.
    bool stream_ok = std::ferror(file_) == 0;
    bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!stream_ok || !closed || bytes_ == 0)
      return fail_native(KT_AUDIO_ERR_NO_SAMPLES, op(), "no audio samples decoded");
    if (cut) {
      uint64_t size = static_cast<uint64_t>(target) * bytes_per_frame_ + (wav_ ? kWavHeaderSize : 0);
      std::error_code ec;
      std::filesystem::resize_file(out_path_, size, ec);
      if (ec) return fail_native(KT_AUDIO_ERR_WRITE, op(), "cannot trim audio timeline overlap");
      // The header written by finish_file still states the longer size.
      if (wav_) rewrite_header_at_close(out_path_, static_cast<uint64_t>(target) * bytes_per_frame_);
      trimmed_ += held - target;
      bytes_ = static_cast<uint64_t>(target) * bytes_per_frame_;
    }
    log_native_event(wav_ ? "extract_audio_wav_timeline" : "extract_render_audio_pcm_timeline",
                     "silence_samples=" + std::to_string(silence_) + " trimmed_samples=" + std::to_string(trimmed_) +
                         " output_samples=" + std::to_string(bytes_ / bytes_per_frame_));
    return 0;
  }

  int32_t init_resampler() {
    SwrContext* swr = nullptr;
    int rc = swr_alloc_set_opts2(&swr, &out_layout_, AV_SAMPLE_FMT_S16, out_rate_, &decoder_->ch_layout,
                                 decoder_->sample_fmt, in_rate_, 0, nullptr);
    if (rc < 0 || !swr) return fail_native(KT_AUDIO_ERR_RESAMPLER, op(), "cannot initialize audio resampler");
    // Handed to its owner before swr_init, so a failed init does not leak it.
    resampler_.reset(swr);
    rc = swr_init(swr);
    if (rc < 0)
      return fail_native(KT_AUDIO_ERR_RESAMPLER, op(), "cannot initialize audio resampler: " + ffmpeg_error_text(rc));
    return 0;
  }

  // Drops samples and filter state but keeps the settings, so the next frame starts without sound
  // left from before a gap or checkpoint.
  int reinit_resampler() {
    swr_close(resampler_.get());
    return swr_init(resampler_.get());
  }

  // Finds the source sample that becomes output sample 0: the start of the picture, or of the
  // sound without a picture, plus the range's start. A picture starting at 0.5 s and a range from
  // 2000 ms give 24000 + 96000 = 120000 at 48000 Hz. Sound that begins before this point is
  // trimmed; sound that begins later is preceded by silence.
  void compute_origin() {
    int video = av_find_best_stream(input_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVStream* reference = video >= 0 ? input_->streams[video] : stream_;
    int64_t start = reference->start_time != AV_NOPTS_VALUE
                        ? av_rescale_q(reference->start_time, reference->time_base, AVRational{1, in_rate_})
                        : 0;
    origin_ = start;
    if (ranged_) origin_ += av_rescale(start_ms_, in_rate_, 1000);
    // The part of the encoder's padding that is lost when it is expressed in the stream's time
    // base. A padding of 1024 at 48000 Hz is 21 ms in a time base of 1/1000, which is 1008 samples
    // back, so residue_ is 16. In a time base of one sample it is 0.
    int64_t padding = stream_->codecpar->initial_padding;
    int64_t there = av_rescale_q(padding, AVRational{1, in_rate_}, stream_->time_base);
    residue_ = padding - av_rescale_q(there, stream_->time_base, AVRational{1, in_rate_});
  }

  bool write_bytes(const uint8_t* data, size_t size) {
    // Cleared so that write_failure does not report the code of an older error; it falls back to
    // EIO when a short write sets none.
    errno = 0;
    return std::fwrite(data, 1, size, file_) == size;
  }
  // The code of the write that just failed.
  static int write_failure() { return AVERROR(errno != 0 ? errno : EIO); }

  // Writes converted samples, first dropping what the timeline says to trim.
  int write_samples(const uint8_t* data, int samples) {
    // The trim may span several calls. With 3000 to drop and blocks of 1024, two blocks go
    // entirely, then 952 samples of the third, and its last 72 are written.
    int skip = static_cast<int>(std::min<int64_t>(to_trim_, samples));
    to_trim_ -= skip;
    trimmed_ += skip;
    int rest = samples - skip;
    if (rest <= 0) return 0;
    uint64_t size = static_cast<uint64_t>(rest) * bytes_per_frame_;
    // Checked before the write, so bytes_ does not pass what the header's 32-bit size can state.
    // Raw PCM has no such limit.
    if (wav_ && bytes_ + size > kMaxWavData) return AVERROR(EFBIG);
    if (!write_bytes(data + static_cast<size_t>(skip) * bytes_per_frame_, size)) return write_failure();
    bytes_ += size;
    return 0;
  }

  // Writes zeros in blocks, so a long gap needs little memory: 40000 samples go out as 16384,
  // 16384 and 7232. bytes_ follows every block, as it marks the position on the timeline.
  int write_silence(int64_t samples) {
    if (samples <= 0) return 0;
    if (wav_ && bytes_ + static_cast<uint64_t>(samples) * bytes_per_frame_ > kMaxWavData) return AVERROR(EFBIG);
    if (silence_block_.empty()) silence_block_.assign(static_cast<size_t>(kSilenceBlock) * bytes_per_frame_, 0);
    int64_t left = samples;
    while (left > 0) {
      int64_t n = std::min<int64_t>(left, kSilenceBlock);
      if (!write_bytes(silence_block_.data(), static_cast<size_t>(n) * bytes_per_frame_)) return write_failure();
      bytes_ += static_cast<uint64_t>(n) * bytes_per_frame_;
      left -= n;
    }
    silence_ += samples;
    return 0;
  }

  int convert(const uint8_t** input, int in_samples) {
    // Samples the resampler still holds come out along with the new ones, so both count for the
    // room needed. Holding 16 and given 1024, 48000 to 16000 Hz, that is 346.7, rounded up to 347.
    int64_t delay = swr_get_delay(resampler_.get(), in_rate_);
    int capacity = static_cast<int>(av_rescale_rnd(delay + in_samples, out_rate_, in_rate_, AV_ROUND_UP));
    capacity = std::max(capacity, 1);
    buffer_.assign(static_cast<size_t>(capacity) * bytes_per_frame_, 0);
    uint8_t* out = buffer_.data();
    int produced = swr_convert(resampler_.get(), &out, capacity, input, in_samples);
    if (produced < 0) return produced;
    return write_samples(buffer_.data(), produced);
  }

  // Draws out what the resampler still holds by converting without input. The samples pass through
  // write_samples, so a trim still pending applies to them. Where conversion goes on afterwards,
  // the resampler has to be started anew first.
  int flush_resampler() {
    for (;;) {
      int64_t delay = swr_get_delay(resampler_.get(), out_rate_);
      if (delay == 0) return 0;
      if (delay < 0) return AVERROR(EINVAL);
      int capacity = static_cast<int>(delay);
      buffer_.assign(static_cast<size_t>(capacity) * bytes_per_frame_, 0);
      uint8_t* out = buffer_.data();
      int produced = swr_convert(resampler_.get(), &out, capacity, nullptr, 0);
      if (produced < 0) return produced;
      // Ends the loop when a delay is still reported but no samples come out.
      if (produced == 0) return 0;
      int rc = write_samples(buffer_.data(), produced);
      if (rc < 0) return rc;
    }
  }

  // Rewrites the WAV header with the current size and flushes, keeping the position.
  bool finish_file() {
    // The position is restored because this also runs in the middle of an extraction, before a
    // checkpoint, and the next samples must go on at the end of the data.
    long position = std::ftell(file_);
    if (position < 0) return false;
    if (wav_) {
      std::string header = wav_header(channels_, out_rate_, static_cast<uint32_t>(bytes_));
      if (std::fseek(file_, 0, SEEK_SET) != 0 ||
          !write_bytes(reinterpret_cast<const uint8_t*>(header.data()), header.size()))
        return false;
      if (std::fseek(file_, position, SEEK_SET) != 0) return false;
    }
    // Hands the buffered data to the system, so that a checkpoint written next does not cover
    // bytes still held in this process.
    return std::fflush(file_) == 0;
  }

  // Used after the file was closed and shortened, which is why it opens the path again instead of
  // using file_.
  void rewrite_header_at_close(const std::filesystem::path& path, uint64_t data_bytes) {
    std::FILE* f = std::fopen(path.c_str(), "r+be");
    if (!f) return;
    std::string header = wav_header(channels_, out_rate_, static_cast<uint32_t>(data_bytes));
    std::fwrite(header.data(), 1, header.size(), f);
    std::fclose(f);
  }

  // Records that the first bytes_ of data are complete and that the next frame starts at
  // timeline_sample. Call it after finish_file, so those bytes have left the buffer. The order of
  // the fields is the one read_audio_checkpoint reads.
  bool write_checkpoint(int64_t timeline_sample) {
    SourceStamp stamp = source_stamp(source_);
    if (!stamp.ok || bytes_ == 0) return false;
    std::string path = audio_checkpoint_path(output_);
    // Written under a temporary name and then renamed, so a run stopped halfway leaves no
    // half-written checkpoint under the real name.
    std::string temp = path + ".tmp";
    std::ostringstream text;
    text << kCheckpointMagic << '\n'
         << out_rate_ << '\n'
         << stamp.size << '\n'
         << stamp.mtime_ns << '\n'
         << bytes_ << '\n'
         << timeline_sample << '\n';
    std::string body = text.str();
    std::FILE* f = std::fopen(temp.c_str(), "wbe");
    if (!f) return false;
    bool ok = std::fwrite(body.data(), 1, body.size(), f) == body.size();
    // The close comes first in the condition so that it happens even after a failed write.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
      remove_quietly(temp);
      return false;
    }
    remove_quietly(path);
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
      remove_quietly(temp);
      return false;
    }
    return true;
  }

  int process_frames() {
    for (;;) {
      int rc = avcodec_receive_frame(decoder_.get(), frame_.get());
      // The decoder wants more packets or is fully drained; both are normal ends of this loop.
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
      if (rc < 0) return rc;
      rc = process_frame(frame_.get());
      av_frame_unref(frame_.get());
      if (rc < 0 || done_) return rc;
    }
  }

  // Places one frame at samples b to d of the output timeline, then decides in a fixed order: past
  // the range, before the resume point, time for a checkpoint, gap or overlap, and last the
  // conversion. A checkpoint has to come before this frame's samples, because it names b as the
  // place to go on from.
  int process_frame(AVFrame* frame) {
    bool positioned = frame->best_effort_timestamp != AV_NOPTS_VALUE;
    // Without a timestamp the frame cannot be placed, which a range or a resume needs. Otherwise
    // it is simply appended to what came before.
    if (!positioned) {
      if (ranged_) return AVERROR_INVALIDDATA;
      if (resuming_) return kAudioResumeUnavailable;
    }
    int64_t b = 0, d = 0;
    if (positioned) {
      int64_t ts = av_rescale_q(frame->best_effort_timestamp, stream_->time_base, AVRational{1, in_rate_});
      int64_t w = ts - origin_ + residue_;
      // Both ends are rounded from the exact source position, so rounding does not add up over a
      // long track. Frames of 1024 from 44100 to 16000 Hz end at 372 and 743, lengths of 372 and
      // 371.
      b = round_div(w, out_rate_, in_rate_);
      d = round_div(w + frame->nb_samples, out_rate_, in_rate_);
      // A frame that starts inside the range but ends past it is still converted whole;
      // finish_timeline cuts the excess.
      if (ranged_ && b >= range_samples_) {
        done_ = true;
        return 0;
      }
    }
    if (resuming_) {
      // Part of the run-up from the early seek; its sound is already in the file.
      if (b < resume_sample_) return 0;
      // The checkpoint was written at the start of a frame, so that same start has to come up
      // again. Going past it means the frames fall differently now and the join would not be
      // exact.
      if (b > resume_sample_) return kAudioResumeUnavailable;
      resuming_ = false;
    }
    bool adjust = false;
    if (resume_ && positioned && bytes_ - checkpoint_bytes_ >= kCheckpointEvery) {
      // The order matters: first the resampler's remaining sound goes into the file, then header
      // and data are flushed, and then the checkpoint names them. The restart of the resampler
      // gives this run the same state at b that a resumed run has.
      int rc = flush_resampler();
      if (rc < 0) return rc;
      if (!finish_file()) return AVERROR(EIO);
      if (!write_checkpoint(b)) return AVERROR(EIO);
      checkpoint_bytes_ = bytes_;
      rc = reinit_resampler();
      if (rc < 0) return rc;
      adjust = true;
    }
    // A difference of one sample is taken as rounding, not as a gap. The first frame with a
    // timestamp has nothing to compare with and so is aligned below.
    bool continuous = !positioned || (have_expected_ && std::llabs(b - expected_next_) < 2);
    if (adjust || !continuous) {
      // After a checkpoint the resampler has already been flushed and restarted.
      if (!adjust) {
        int rc = flush_resampler();
        if (rc < 0) return rc;
        rc = reinit_resampler();
        if (rc < 0) return rc;
      }
      // Counted anew from the file's actual position, so an unfinished trim from before must not
      // be added.
      to_trim_ = 0;
      int64_t held = static_cast<int64_t>(bytes_ / bytes_per_frame_);
      // With 16000 samples held, a frame at 16800 gets 800 of silence in front and a frame at
      // 15900 loses its first 100. A negative b is trimmed the same way, up to the origin.
      if (held < b) {
        int rc = write_silence(b - held);
        if (rc < 0) return rc;
      } else if (held > b) {
        to_trim_ = held - b;
      }
    }
    int rc = convert(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    if (rc < 0) return rc;
    if (positioned) {
      expected_next_ = d;
      have_expected_ = true;
      // The furthest end is kept because timestamps may step back. The first value is taken as it
      // is, since it can be negative.
      largest_end_ = largest_end_seen_ ? std::max(largest_end_, d) : d;
      largest_end_seen_ = true;
    }
    return 0;
  }

  std::string source_, output_;
  std::filesystem::path out_path_;
  int32_t out_rate_, channels_;
  int64_t start_ms_, end_ms_;
  const int32_t* cancel_;
  bool resume_, wav_;
  const AVChannelLayout* layout_;
  bool has_source_, has_output_;

  // Set by validate(); later steps choose between range and whole track by it.
  bool ranged_ = false;
  InputPtr input_;
  CodecContextPtr decoder_;
  SwrPtr resampler_;
  FramePtr frame_;
  AVStream* stream_ = nullptr;
  int index_ = -1;
  int in_rate_ = 0;
  AVChannelLayout out_layout_{};
  // Both in samples at the source's rate, unlike the positions below.
  int64_t origin_ = 0, residue_ = 0;
  std::FILE* file_ = nullptr;
  int bytes_per_frame_ = 2;
  int64_t range_samples_ = 0;

  // Sample data in the output without the WAV header, including what a resumed run found there.
  uint64_t bytes_ = 0;
  // Samples per channel: silence added, samples dropped, and samples still to drop from the next
  // converted ones.
  int64_t silence_ = 0, trimmed_ = 0, to_trim_ = 0;
  int64_t expected_next_ = 0;
  bool have_expected_ = false;
  int64_t largest_end_ = 0;
  bool largest_end_seen_ = false;
  bool resuming_ = false;
  int64_t resume_sample_ = 0;
  // Value of bytes_ at the last checkpoint, from which the distance to the next one is measured.
  uint64_t checkpoint_bytes_ = 0;
  bool done_ = false;
  std::vector<uint8_t> buffer_;
  std::vector<uint8_t> silence_block_;
};

}  // namespace

std::string wav_header(int32_t channels, int32_t sample_rate, uint32_t data_bytes) {
  std::string h;
  h.reserve(kWavHeaderSize);
  h += "RIFF";
  // The size that follows "RIFF" leaves out the first 8 bytes: 44 - 8 = 36 of header plus the
  // data.
  put_u32(h, data_bytes + 36);
  h += "WAVEfmt ";
  put_u32(h, 16);
  // Format 1 is plain integer PCM. For mono at 16000 Hz the fields after it give 1 channel, 16000
  // samples and 32000 bytes a second, and 2 bytes per frame.
  put_u16(h, 1);
  put_u16(h, static_cast<uint16_t>(channels));
  put_u32(h, static_cast<uint32_t>(sample_rate));
  put_u32(h, static_cast<uint32_t>(sample_rate * channels * 2));
  put_u16(h, static_cast<uint16_t>(channels * 2));
  put_u16(h, 16);
  h += "data";
  put_u32(h, data_bytes);
  return h;
}

std::string audio_checkpoint_path(const std::string& output_path) { return output_path + ".resume"; }

// Gives a checkpoint only if it fits the rate, the unchanged source and a mono 16-bit WAV that
// holds at least the covered data. It is not a pure read: data past the covered part is cut off
// the output.
std::optional<AudioCheckpoint> read_audio_checkpoint(const std::string& source_path, const std::string& output_path,
                                                     int32_t sample_rate) {
  std::ifstream in(audio_checkpoint_path(output_path));
  if (!in) return std::nullopt;
  std::string magic;
  long long rate = 0, covered = 0, timeline = 0;
  unsigned long long size = 0;
  long long mtime = 0;
  if (!(in >> magic >> rate >> size >> mtime >> covered >> timeline)) return std::nullopt;
  // An odd count would end in the middle of a 16-bit sample.
  if (magic != kCheckpointMagic || rate != sample_rate || covered <= 0 || covered % 2 != 0) return std::nullopt;
  SourceStamp stamp = source_stamp(source_path);
  if (!stamp.ok || stamp.size != size || stamp.mtime_ns != mtime) return std::nullopt;

  std::error_code ec;
  uint64_t file_size = std::filesystem::file_size(output_path, ec);
  // 45 is the header and at least one byte of data.
  if (ec || file_size < 45) return std::nullopt;
  uint64_t data = file_size - kWavHeaderSize;
  if (data % 2 != 0 || data > kMaxWavData) return std::nullopt;
  unsigned char header[kWavHeaderSize];
  {
    std::ifstream wav(output_path, std::ios::binary);
    if (!wav.read(reinterpret_cast<char*>(header), kWavHeaderSize)) return std::nullopt;
  }
  if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVEfmt ", 8) != 0 ||
      std::memcmp(header + 36, "data", 4) != 0)
    return std::nullopt;
  // Offsets in the 44-byte header: 20 is the format, 22 the channels, 24 the rate and 34 the bits
  // per sample.
  if (get_u16(header + 20) != 1 || get_u16(header + 22) != 1 ||
      get_u32(header + 24) != static_cast<uint32_t>(sample_rate) || get_u16(header + 34) != 16)
    return std::nullopt;
  if (data < static_cast<uint64_t>(covered)) return std::nullopt;
  // Written after the last checkpoint by a run that did not finish. The resumed run produces that
  // sound again, so it must not stay.
  if (data > static_cast<uint64_t>(covered)) {
    std::filesystem::resize_file(output_path, kWavHeaderSize + static_cast<uint64_t>(covered), ec);
    if (ec) return std::nullopt;
  }
  return AudioCheckpoint{static_cast<uint64_t>(covered), static_cast<int64_t>(timeline)};
}

int32_t extract_audio_impl(const char* source_path, const char* output_path, int32_t sample_rate, int32_t channels,
                           int64_t start_ms, int64_t end_ms, const int32_t* cancel, bool resume, bool wav,
                           const AVChannelLayout* layout) {
  AudioExtraction extraction(source_path, output_path, sample_rate, channels, start_ms, end_ms, cancel, resume, wav,
                             layout);
  return extraction.run();
}

int32_t extract_audio_wav(const char* source_path, const char* output_path, int32_t sample_rate,
                          const int32_t* cancel) {
  // Mono, the whole track, with resuming allowed.
  int32_t rc = extract_audio_impl(source_path, output_path, sample_rate, 1, -1, -1, cancel, true, true, nullptr);
  if (rc != kAudioResumeUnavailable) return rc;
  log_native_event("extract_audio_wav_restart", "resume timeline unavailable; restarting from the beginning");
  // With resume off the checkpoint is removed and the output emptied, so this run does not depend
  // on the earlier one.
  rc = extract_audio_impl(source_path, output_path, sample_rate, 1, -1, -1, cancel, false, true, nullptr);
  return rc == kAudioResumeUnavailable ? fail_native(KT_AUDIO_ERR_WRITE, kWavOp, "audio resume failed") : rc;
}

int32_t extract_render_audio_pcm(const char* source_path, const char* output_path, int32_t sample_rate,
                                 int64_t start_ms, int64_t end_ms, const int32_t* cancel) {
  // Two channels in the default layout, without header or checkpoint.
  return extract_audio_impl(source_path, output_path, sample_rate, 2, start_ms, end_ms, cancel, false, false, nullptr);
}

int32_t extract_render_audio_pcm_with_layout(const char* source_path, const char* output_path, int32_t sample_rate,
                                             int64_t start_ms, int64_t end_ms, const int32_t* cancel,
                                             const AVChannelLayout* layout) {
  // Refused here because extract_audio_impl takes a null layout to mean the default one for the
  // channel count.
  if (!layout || layout->nb_channels <= 0)
    return fail_native(KT_AUDIO_ERR_ARGUMENT, kPcmOp, "invalid render audio channel layout");
  return extract_audio_impl(source_path, output_path, sample_rate, layout->nb_channels, start_ms, end_ms, cancel, false,
                            false, layout);
}

}  // namespace kestrova
