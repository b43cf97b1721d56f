#include "decoding/media_probe.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "decoding/audio_choice.hpp"
#include "ffmpeg_util.hpp"

namespace kestrova {
namespace {

using Reason = internal::AudioChoice::Reason;
static_assert(static_cast<int>(Reason::no_audio) == KT_AUDIO_CHOICE_NONE &&
              static_cast<int>(Reason::only_track) == KT_AUDIO_CHOICE_ONLY_TRACK &&
              static_cast<int>(Reason::default_track) == KT_AUDIO_CHOICE_DEFAULT &&
              static_cast<int>(Reason::most_signal) == KT_AUDIO_CHOICE_MOST_SIGNAL &&
              static_cast<int>(Reason::all_silent) == KT_AUDIO_CHOICE_ALL_SILENT);

using namespace internal;
constexpr const char* kProbeOp = "probe_media";
constexpr const char* kChooseOp = "choose_audio_track";

int32_t fail_probe_ffmpeg(int32_t code, const char* step, int ffmpeg_code, const char* op = kProbeOp) {
  std::string message = step;
  message += " failed ffmpeg_rc=" + std::to_string(ffmpeg_code);
  message += " ffmpeg_error=" + ffmpeg_error_text(ffmpeg_code, 63);
  std::string previous = copy_last_native_error();
  if (!previous.empty()) message += " | " + previous;
  return fail_native(code, op, message);
}

// A file that names other files or addresses is told apart from one that cannot be opened.
int32_t open_failure_code(int ffmpeg_code) {
  return ffmpeg_code == kInputNamesOtherResources ? KT_PROBE_ERR_NAMES_OTHER_FILES : KT_PROBE_ERR_OPEN;
}

std::string general(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

bool is_main_video(const AVStream* stream) {
  return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

// The container and its streams as the metadata log line names them; the first video stream
// that is not an attached picture is the main one.
const AVStream* log_container_metadata(const char* path, const AVFormatContext* input, int info_rc) {
  std::string extension = path_from_utf8(path).extension().string();
  std::string metadata = "extension=" + extension;
  metadata += " size_bytes=" + std::to_string(path_file_size_utf8(path));
  metadata += " container=";
  metadata += (input->iformat && input->iformat->name) ? input->iformat->name : "unknown";
  metadata += " stream_count=" + std::to_string(input->nb_streams);
  metadata += " stream_info_rc=" + std::to_string(info_rc);
  int video_streams = 0, audio_streams = 0;
  const AVStream* main_video = nullptr;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    const char* codec = avcodec_get_name(stream->codecpar->codec_id);
    std::string index = std::to_string(i);
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      ++audio_streams;
      metadata += " audio_codec[" + index + "]=" + codec;
    } else if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      ++video_streams;
      bool attached = stream->disposition & AV_DISPOSITION_ATTACHED_PIC;
      metadata += " video_codec[" + index + "]=" + codec;
      metadata += " attached_picture[" + index + "]=" + (attached ? "1" : "0");
      if (!main_video && is_main_video(stream)) main_video = stream;
    }
  }
  metadata += " video_streams=" + std::to_string(video_streams);
  metadata += " audio_streams=" + std::to_string(audio_streams);
  log_native_event("probe_media_metadata", metadata);
  return main_video;
}

// The main video's frame rate, bit rate (the stream's, else the container's) and length (the
// stream's, else the container's); each stays 0 when unknown.
void read_video_timing(AVFormatContext* input, const AVStream* main_video, kt_media_info* info) {
  const AVCodecParameters* par = main_video->codecpar;
  AVRational rate = av_guess_frame_rate(input, const_cast<AVStream*>(main_video), nullptr);
  if (rate.num > 0 && rate.den > 0) {
    double fps = static_cast<double>(rate.num) / rate.den;
    if (std::isfinite(fps) && fps > 0) info->frame_rate = fps;
  }
  if (par->bit_rate > 0) {
    info->bitrate_bps = par->bit_rate;
  } else if (input->bit_rate > 0) {
    info->bitrate_bps = input->bit_rate;
  }
  double duration = 0;
  if (main_video->duration > 0) {
    duration = static_cast<double>(main_video->duration) * main_video->time_base.num / main_video->time_base.den;
  } else if (input->duration > 0) {
    duration = static_cast<double>(input->duration) / 1000000.0;
  }
  if (!std::isfinite(duration) || duration < 0) duration = 0;
  info->duration_sec = duration;
}

// The track the sound is taken from, as the analysis and the clips take it.
void read_sound_choice(AVFormatContext* input, kt_media_info* info) {
  const AudioChoice sound = choose_audio_stream(input);
  info->audio_tracks = sound.tracks;
  info->audio_track = sound.track;
  info->audio_choice = static_cast<int32_t>(sound.reason);
  info->audio_level_db = sound.level_db;
  if (sound.tracks > 1) log_native_event("probe_media_audio", sound.describe());
}

void log_probe_result(const kt_media_info* info) {
  std::string result = "duration_sec=" + general(info->duration_sec);
  result += " width=" + std::to_string(info->width);
  result += " height=" + std::to_string(info->height);
  result += " frame_rate=" + general(info->frame_rate);
  result += " bitrate_bps=" + std::to_string(info->bitrate_bps);
  result += " rotation=" + std::to_string(info->rotation);
  log_native_event("probe_media_result", result);
}

}  // namespace

int32_t probe_media(const char* path, kt_media_info* info) {
  if (!path || !info) return fail_native(KT_ERR_INVALID_ARGUMENT, kProbeOp, "missing input or output");
  std::memset(info, 0, sizeof *info);

  AVFormatContext* raw = nullptr;
  int rc = ffmpeg_open_input(&raw, path);
  if (rc < 0) return fail_probe_ffmpeg(open_failure_code(rc), "open input", rc);
  InputPtr input(raw);
  int info_rc = avformat_find_stream_info(input.get(), nullptr);
  const AVStream* main_video = log_container_metadata(path, input.get(), info_rc);

  if (info_rc < 0) {
    input.reset();
    return fail_probe_ffmpeg(KT_PROBE_ERR_STREAM_INFO, "find stream info", info_rc);
  }
  if (!main_video) {
    input.reset();
    return fail_native(KT_PROBE_ERR_NO_VIDEO, kProbeOp, "video stream not found");
  }
  const AVCodecParameters* par = main_video->codecpar;
  // A picture without a size cannot be shown, cut or analysed: the stream information is unusable.
  if (par->width <= 0 || par->height <= 0) {
    input.reset();
    return fail_native(
        KT_PROBE_ERR_STREAM_INFO, kProbeOp,
        "video stream has no frame size (" + std::to_string(par->width) + "x" + std::to_string(par->height) + ")");
  }
  info->width = par->width;
  info->height = par->height;
  info->rotation = display_rotation(main_video);
  read_video_timing(input.get(), main_video, info);
  read_sound_choice(input.get(), info);
  log_probe_result(info);
  return 0;
}

int32_t choose_audio_track(const char* path, kt_audio_choice* choice) {
  if (!path || !choice) return fail_native(KT_ERR_INVALID_ARGUMENT, kChooseOp, "missing input or output");
  const AudioChoice none;
  *choice = {none.stream, none.track, none.tracks, static_cast<int32_t>(none.reason), none.level_db};
  AVFormatContext* raw = nullptr;
  int rc = ffmpeg_open_input(&raw, path);
  if (rc < 0) return fail_probe_ffmpeg(open_failure_code(rc), "open input", rc, kChooseOp);
  InputPtr input(raw);
  rc = avformat_find_stream_info(input.get(), nullptr);
  if (rc < 0) return fail_probe_ffmpeg(KT_PROBE_ERR_STREAM_INFO, "find stream info", rc, kChooseOp);
  const AudioChoice sound = choose_audio_stream(input.get());
  *choice = {sound.stream, sound.track, sound.tracks, static_cast<int32_t>(sound.reason), sound.level_db};
  if (sound.tracks > 1) log_native_event(kChooseOp, sound.describe());
  return 0;
}

}  // namespace kestrova
