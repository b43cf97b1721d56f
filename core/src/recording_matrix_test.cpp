// The media operations over recordings as users have them: every container, codec, key-frame
// spacing, rotation and audio layout of the table below, and a copy of each container cut short
// as a crashed capture leaves it. Each case makes its own few-second recording with ffmpeg and
// checks the probe, a thumbnail, analysis frames, the WAV audio, a stream-copy clip, an exact
// export and a proxy against what ffmpeg itself decodes at the same times.
#include <sys/types.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kestrova_core.h"
#include "testing/test_support.hpp"

namespace {

using kestrova::testing::ScratchTest;
using kestrova::testing::shell;
using kestrova::testing::shell_output;

struct Case {
  const char* name;
  const char* extension;  // the container, by the file name
  const char* video;      // ffmpeg's video encoder arguments
  const char* audio;      // audio inputs and encoders; empty: no audio
  int rotation = 0;       // clockwise degrees of the display flag
  bool truncated = false; // data cut at three quarters of the file
  const char* picture = "";  // extra video filters (a variable frame rate drops frames)
  double longest_frame_sec = 1.0 / 25;  // the longest a picture stays on screen
  // Of several audio tracks, the one (from 1) that has the sound, a tone with a loud burst;
  // the others are digital silence. 0: the one track, or none.
  int sound_track = 0;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr const char* kGop2 = "-c:v libx264 -preset veryfast -g 50 -keyint_min 50 -sc_threshold 0";
constexpr const char* kGopDefault = "-c:v libx264 -preset veryfast";
constexpr const char* kOpenGop = "-c:v libx264 -preset veryfast -x264-params open-gop=1:keyint=50:min-keyint=50";
constexpr const char* kHevc = "-c:v libx265 -preset ultrafast -x265-params log-level=error";
// HEVC with a key frame every 2 s: a seek lands on an open group's key frame, whose reordered
// pictures Matroska stores without decoding times.
constexpr const char* kHevcGop2 = "-c:v libx265 -preset ultrafast -x265-params log-level=error:keyint=50:min-keyint=50";
constexpr const char* kHevc10Gop2 =
    "-c:v libx265 -pix_fmt yuv420p10le -preset ultrafast -x265-params log-level=error:keyint=50:min-keyint=50";
// A key frame every 10 s (the recording's only one is its first): every clip has a long lead-in.
constexpr const char* kGop10 = "-c:v libx264 -preset veryfast -g 250 -keyint_min 250 -sc_threshold 0";
constexpr const char* kVp9 = "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 400k";
constexpr const char* kAv1 = "-c:v libsvtav1 -preset 12";
constexpr const char* kAac = "-map 1:a -c:a aac";
constexpr const char* kOpus = "-map 1:a -c:a libopus";
constexpr const char* kAc3 = "-map 1:a -c:a ac3";
constexpr const char* kMp3 = "-map 1:a -c:a libmp3lame";
// The first track (the default one) is silent, the second has the sound.
constexpr const char* kTwoTracks = "-map 2:a -map 1:a -c:a:0 aac -c:a:1 ac3";
// Two silent tracks, the first marked default, and the sound on the third.
constexpr const char* kThreeTracks = "-map 2:a -map 2:a -map 1:a -c:a aac -disposition:a:0 default";
constexpr const char* kVfr = "select='not(between(mod(n\\,10)\\,3\\,6))'";

const Case kCases[] = {
    {"Mp4H264KeyEvery2sAac", "mp4", kGop2, kAac},
    {"Mp4H264DefaultGopAac", "mp4", kGopDefault, kAac},
    {"MovH264KeyEvery2sAac", "mov", kGop2, kAac},
    {"MkvH264DefaultGopOpus", "mkv", kGopDefault, kOpus},
    {"TsH264DefaultGopAac", "ts", kGopDefault, kAac},
    {"TsH264KeyEvery2sAc3", "ts", kGop2, kAc3},
    {"TsHevcMp3", "ts", kHevc, kMp3},
    {"Mp4HevcAac", "mp4", kHevc, kAac},
    {"WebmVp9Opus", "webm", kVp9, kOpus},
    {"MkvAv1Opus", "mkv", kAv1, kOpus},
    {"Mp4H264OpenGopAac", "mp4", kOpenGop, kAac},
    {"MkvH264VariableRateAac", "mkv", kGop2, kAac, 0, false, kVfr, 0.2},
    {"Mp4H264Rotated90Aac", "mp4", kGopDefault, kAac, 90},
    {"MovH264Rotated270Aac", "mov", kGop2, kAac, 270},
    {"MkvH264TwoAudioTracks", "mkv", kGop2, kTwoTracks, 0, false, "", 1.0 / 25, 2},
    {"Mp4H264SoundOnTheThirdTrack", "mp4", kGop2, kThreeTracks, 0, false, "", 1.0 / 25, 3},
    {"MkvHevcAac", "mkv", kHevcGop2, kAac},
    {"MkvHevc10BitOpus", "mkv", kHevc10Gop2, kOpus},
    {"MkvHevcTwoAudioTracks", "mkv", kHevcGop2, kTwoTracks, 0, false, "", 1.0 / 25, 2},
    {"Mp4H264KeyEvery10sAac", "mp4", kGop10, kAac},
    {"MkvH264KeyEvery10sOpus", "mkv", kGop10, kOpus},
    {"Mp4H264NoAudio", "mp4", kGop2, ""},
    {"MkvH264Mp3", "mkv", kGopDefault, kMp3},
    {"Mp4CutShort", "mp4", kGop2, kAac, 0, true},
    {"MovCutShort", "mov", kGop2, kAac, 0, true},
    {"MkvCutShort", "mkv", kGop2, kAac, 0, true},
    {"TsCutShort", "ts", kGopDefault, kAac, 0, true},
    {"WebmCutShort", "webm", kVp9, kOpus, 0, true},
};

constexpr double kSourceSec = 6.0;
// A quiet tone (about -47 dBFS) with a loud burst (about -21 dBFS) from 4.0 to 4.6 s.
constexpr const char* kBurstTone =
    "sine=frequency=440:sample_rate=48000,volume=volume='if(between(t,4.0,4.6),1,0.05)':eval=frame";
constexpr double kBurstStartSec = 4.0;
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr double kFrameSec = 1.0 / 25;
// The picture's hue turns a quarter per second, so a picture a second off differs by far more
// than the bound; one 25 fps frame off stays well inside it.
constexpr double kSamePicture = 14.0;

std::string in_quotes(const std::string& path) { return "'" + path + "'"; }

// A command's standard output; `exited` tells whether it exited with 0.
std::string output_of(const std::string& command, bool* exited) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    *exited = false;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  *exited = pclose(pipe) == 0;
  return out;
}

// A number as ffprobe writes it; NAN where it writes none ("N/A").
double number_in(const std::string& text) {
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  return end == text.c_str() ? NAN : value;
}

// What ffprobe reports of one stream.
struct ProbedStream {
  int index = 0;
  std::string codec_type;
  int width = 0;
  int height = 0;
  double start_time = NAN;
  double duration = NAN;
  int is_default = 0;    // the default disposition
  std::string rotation;  // the display matrix's counter-clockwise angle; empty: none
};

struct ProbedPacket {
  int stream = -1;
  double pts_time = NAN;
  std::string flags;  // "K_": a key frame
};

struct ProbedFrame {
  int stream = -1;
  double best_effort_time = NAN;
};

// Which lists a probe reads beside the container and its streams.
struct ProbeParts {
  bool packets = false;
  bool frames = false;  // decodes every stream
};

// What ffprobe reports of a file, read in one run: the container's duration, every stream and,
// where asked, every stream's packets or decoded frames.
struct Probe {
  ProbeParts parts;
  double duration = NAN;
  std::vector<ProbedStream> streams;
  std::vector<ProbedPacket> packets;
  std::vector<ProbedFrame> frames;

  // The stream `-select_streams v:0` picks; null when there is no video.
  const ProbedStream* first_video() const {
    auto found =
        std::find_if(streams.begin(), streams.end(), [](const ProbedStream& s) { return s.codec_type == "video"; });
    return found == streams.end() ? nullptr : &*found;
  }
  int first_video_index() const { return first_video() ? first_video()->index : -1; }
};

template <typename T>
T& item_at(std::vector<T>& items, size_t item) {
  if (items.size() <= item) items.resize(item + 1);
  return items[item];
}

void read_stream_field(ProbedStream& stream, const std::string& field, const std::string& value) {
  if (field == "index") stream.index = std::atoi(value.c_str());
  if (field == "codec_type") stream.codec_type = value;
  if (field == "width") stream.width = std::atoi(value.c_str());
  if (field == "height") stream.height = std::atoi(value.c_str());
  if (field == "start_time") stream.start_time = number_in(value);
  if (field == "duration") stream.duration = number_in(value);
  if (field == "disposition.default") stream.is_default = std::atoi(value.c_str());
  if (field.starts_with("side_data_list.") && field.ends_with(".rotation") && stream.rotation.empty())
    stream.rotation = value;
}

// One line of ffprobe's flat output, "<list>.<section>.<item>.<field>=<value>" (as in
// "streams.stream.1.codec_type="audio"") or "format.duration=...".
void read_flat_line(Probe& probe, const std::string& line) {
  const size_t equals = line.find('=');
  if (equals == std::string::npos) return;
  const std::string key = line.substr(0, equals);
  std::string value = line.substr(equals + 1);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  if (key == "format.duration") probe.duration = number_in(value);
  const size_t first = key.find('.');
  const size_t second = first == std::string::npos ? first : key.find('.', first + 1);
  const size_t third = second == std::string::npos ? second : key.find('.', second + 1);
  if (third == std::string::npos) return;
  const std::string section = key.substr(first + 1, second - first - 1);
  const size_t item = std::strtoul(key.c_str() + second + 1, nullptr, 10);
  const std::string field = key.substr(third + 1);
  if (section == "stream") read_stream_field(item_at(probe.streams, item), field, value);
  if (section == "packet" && field == "stream_index") item_at(probe.packets, item).stream = std::atoi(value.c_str());
  if (section == "packet" && field == "pts_time") item_at(probe.packets, item).pts_time = number_in(value);
  if (section == "packet" && field == "flags") item_at(probe.packets, item).flags = value;
  if (section == "frame" && field == "stream_index") item_at(probe.frames, item).stream = std::atoi(value.c_str());
  if (section == "frame" && field == "best_effort_timestamp_time")
    item_at(probe.frames, item).best_effort_time = number_in(value);
}

Probe probe_of(const std::string& file, ProbeParts parts) {
  std::string entries =
      "format=duration:stream=index,codec_type,width,height,start_time,duration"
      ":stream_disposition=default:stream_side_data=rotation";
  if (parts.packets) entries += ":packet=stream_index,pts_time,flags";
  if (parts.frames) entries += ":frame=stream_index,best_effort_timestamp_time";
  const std::string text =
      shell_output("ffprobe -v error -show_entries " + entries + " -of flat " + in_quotes(file) + " 2>/dev/null");
  Probe probe;
  probe.parts = parts;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    read_flat_line(probe, text.substr(at, end - at));
    at = end + 1;
  }
  return probe;
}

using Picture = std::vector<unsigned char>;
constexpr size_t kPictureBytes = 32 * 24 * 3;

// ffmpeg's arguments that write what it decodes from the input, turned as its flag says, as
// small RGB pictures on a 25 fps grid: the picture shown at t is at index round(t x 25).
constexpr const char* kPicturesOut = " -map 0:v:0 -vf fps=25,scale=32:24:flags=area,format=rgb24 -f rawvideo -";

std::vector<Picture> pictures_in(const std::string& bytes) {
  std::vector<Picture> pictures;
  for (size_t at = 0; at + kPictureBytes <= bytes.size(); at += kPictureBytes)
    pictures.emplace_back(bytes.begin() + at, bytes.begin() + at + kPictureBytes);
  return pictures;
}

// What the checks of one case read of each file it makes: its pictures and its probe, each
// asked of ffmpeg and ffprobe once and kept beside the file's name.
class MediaFacts {
 public:
  const std::vector<Picture>& pictures(const std::string& file) {
    auto found = pictures_.find(file);
    if (found != pictures_.end()) return found->second;
    const std::string bytes =
        shell_output("ffmpeg -nostdin -v error -threads 2 -i " + in_quotes(file) + kPicturesOut + " 2>/dev/null");
    return pictures_[file] = pictures_in(bytes);
  }

  // Whether the file plays: ffmpeg decodes the streams it picks by default to the end. The same
  // run decodes the pictures.
  bool plays(const std::string& file) {
    bool exited = false;
    const std::string bytes = output_of(
        "ffmpeg -nostdin -v error -threads 2 -i " + in_quotes(file) + kPicturesOut + " -f null - 2>/dev/null", &exited);
    pictures_[file] = pictures_in(bytes);
    return exited;
  }

  // The file's probe with at least the lists asked for; asked again only for a list it lacks.
  const Probe& probe(const std::string& file, ProbeParts parts = {}) {
    auto found = probes_.find(file);
    if (found != probes_.end() && (found->second.parts.packets || !parts.packets) &&
        (found->second.parts.frames || !parts.frames))
      return found->second;
    if (found != probes_.end()) {
      parts.packets |= found->second.parts.packets;
      parts.frames |= found->second.parts.frames;
    }
    return probes_[file] = probe_of(file, parts);
  }

 private:
  std::map<std::string, std::vector<Picture>> pictures_;
  std::map<std::string, Probe> probes_;
};

// Mean absolute difference of two pictures; large when either is missing or of another size.
double difference(const Picture& a, const Picture& b) {
  if (a.empty() || a.size() != b.size()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / static_cast<double>(a.size());
}

// The smallest difference from the pictures shown within a frame either side of the time.
double difference_near(const Picture& picture, const std::vector<Picture>& pictures, double time,
                       double frame_sec = kFrameSec) {
  double best = 1e9;
  long at = std::lround(time / kFrameSec);
  long reach = std::lround(frame_sec / kFrameSec);
  for (long i = at - reach; i <= at + reach; ++i)
    if (i >= 0 && i < static_cast<long>(pictures.size())) best = std::min(best, difference(picture, pictures[i]));
  return best;
}

// The one picture of an image file.
Picture picture_of_image(MediaFacts& facts, const std::string& file) {
  const auto& pictures = facts.pictures(file);
  return pictures.empty() ? Picture{} : pictures.front();
}

std::pair<int, int> image_size(MediaFacts& facts, const std::string& file) {
  const ProbedStream* video = facts.probe(file).first_video();
  return video ? std::pair{video->width, video->height} : std::pair{0, 0};
}

// The times of the video's key frames, on the stream's time line (from its start time), as
// the demuxer flags them.
std::vector<double> key_frame_times(MediaFacts& facts, const std::string& file) {
  const Probe& probe = facts.probe(file, {.packets = true});
  const ProbedStream* video = probe.first_video();
  const double start = video ? video->start_time : NAN;
  std::vector<double> times;
  for (const ProbedPacket& packet : probe.packets) {
    if (packet.stream == probe.first_video_index() && !std::isnan(packet.pts_time) && packet.flags.starts_with('K'))
      times.push_back(packet.pts_time - (std::isnan(start) ? 0.0 : start));
  }
  std::sort(times.begin(), times.end());
  return times;
}

// The pictures a player shows: those the decoder gives at or after the edit list's start. The
// lead-in from the key frame before the start is decoded with negative times; some decoders
// (H.264's) drop it themselves, others (dav1d's, for AV1) hand it on, so a plain frame count
// would differ by codec.
size_t shown_pictures(MediaFacts& facts, const std::string& file) {
  const Probe& probe = facts.probe(file, {.frames = true});
  size_t count = 0;
  for (const ProbedFrame& frame : probe.frames)
    if (frame.stream == probe.first_video_index() && frame.best_effort_time >= -kFrameSec / 2) ++count;
  return count;
}

int displayed_rotation(MediaFacts& facts, const std::string& file) {
  const ProbedStream* video = facts.probe(file).first_video();
  if (!video || video->rotation.empty()) return 0;
  // ffprobe gives the counter-clockwise angle.
  int counter = std::atoi(video->rotation.c_str());
  return ((-counter) % 360 + 360) % 360;
}

class RecordingMatrix : public ScratchTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    source_ = make_recording(GetParam());
    facts_.pictures(source_);
  }

  std::string make_recording(const Case& c) {
    std::string encoded = path(std::string("encoded.") + c.extension);
    char picture[256];
    std::snprintf(picture, sizeof picture, "testsrc2=size=%dx%d:rate=25,hue=h=t*90%s%s", kWidth, kHeight,
                  *c.picture ? "," : "", c.picture);
    // Beside the sound, a silent input for the tracks without it.
    std::string audio_in = !*c.audio            ? ""
                           : c.sound_track == 0 ? " -f lavfi -i sine=frequency=440:sample_rate=48000"
                                                : " -f lavfi -i \"" + std::string(kBurstTone) +
                                                      "\" -f lavfi -i anullsrc=r=48000:cl=stereo";
    std::string command = "ffmpeg -nostdin -y -v error -threads 2 -f lavfi -i \"" + std::string(picture) + "\"" +
                          audio_in + " -t " + std::to_string(kSourceSec) + " -map 0:v " + c.video + " " + c.audio +
                          (*c.picture ? " -fps_mode vfr" : "") +
                          (c.truncated && std::string(c.extension) != "ts" ? " -movflags +faststart" : "") + " " +
                          in_quotes(encoded);
    if (!shell(command)) {
      ADD_FAILURE() << "could not make the recording: " << command;
      return encoded;
    }
    std::string made = encoded;
    if (c.rotation != 0) {
      made = path(std::string("rotated.") + c.extension);
      EXPECT_TRUE(shell("ffmpeg -nostdin -y -v error -i " + in_quotes(encoded) + " -map 0 -c copy -metadata:s:v:0 rotate=" +
                        std::to_string((360 - c.rotation) % 360) + " " + in_quotes(made)));
    }
    if (c.truncated) {
      made = path(std::string("cut-short.") + c.extension);
      std::filesystem::copy_file(encoded, made);
      auto size = std::filesystem::file_size(made);
      std::filesystem::resize_file(made, size * 3 / 4);
    }
    return made;
  }

  std::pair<int, int> displayed_size() const {
    int r = GetParam().rotation;
    return r == 90 || r == 270 ? std::pair{kHeight, kWidth} : std::pair{kWidth, kHeight};
  }
  bool has_audio() const { return *GetParam().audio != '\0'; }
  // The native log's lines after the first `earlier` ones.
  std::vector<std::string> log_lines_after(size_t earlier) const {
    auto lines = log_lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(earlier, lines.size())));
    return lines;
  }
  // Times inside the part of the data every copy holds.
  double sample_time() const { return GetParam().truncated ? 1.2 : 3.2; }
  // A cut-short copy whose container still states the whole length (MPEG-TS states none: the
  // probe measures the data that is there, and nothing is missing from what it reports).
  bool states_more_than_its_data() const {
    if (!GetParam().truncated) return false;
    kt_media_info info{};
    return kt_probe_media(source_.c_str(), &info) == 0 && info.duration_sec >= 5.0;
  }

  void ProbeReportsTheStoredSizeRotationAndDuration();
  void AThumbnailIsTheTurnedPictureAtItsTime();
  void AnalysisFramesAreTheTurnedPicturesAtTheirTimes();
  void TheAnalysisAudioHoldsTheWholeSoundTrack();
  void AStreamCopyClipStartsWithAPictureAndKeepsTheFlag();
  void AnExactExportHoldsItsRangeWithItsAudio();
  void ARangePastTheEndOfTheDataFailsAndSaysWhereItEnds();
  void AProxyPlaysAsTheSourceDoes();

  // What ffmpeg shows of the source.
  const std::vector<Picture>& shown() { return facts_.pictures(source_); }

  std::string source_;
  MediaFacts facts_;  // of the source and of every file the operations make from it
};

void RecordingMatrix::ProbeReportsTheStoredSizeRotationAndDuration() {
  kt_media_info info{};
  ASSERT_EQ(kt_probe_media(source_.c_str(), &info), 0) << kt_last_error();
  EXPECT_EQ(info.width, kWidth);
  EXPECT_EQ(info.height, kHeight);
  EXPECT_EQ(info.rotation, GetParam().rotation);
  if (!GetParam().truncated) {
    EXPECT_NEAR(info.duration_sec, kSourceSec, 0.25);
  }
  EXPECT_GT(info.frame_rate, 0);
}

void RecordingMatrix::AThumbnailIsTheTurnedPictureAtItsTime() {
  std::string out = path("thumb.jpg");
  const double t = sample_time();
  ASSERT_EQ(kt_extract_thumbnail(source_.c_str(), out.c_str(), t, 0), 0) << kt_last_error();
  EXPECT_EQ(image_size(facts_, out), displayed_size());
  EXPECT_LT(difference_near(picture_of_image(facts_, out), shown(), t, GetParam().longest_frame_sec), kSamePicture);
}

void RecordingMatrix::AnalysisFramesAreTheTurnedPicturesAtTheirTimes() {
  std::string dir = path("frames");
  int32_t count = 0;
  int32_t rc = kt_extract_analysis_frames(source_.c_str(), dir.c_str(), 1.0, 240, 0, nullptr, nullptr, nullptr, &count);
  ASSERT_EQ(rc, 0) << kt_last_error();
  EXPECT_GE(count, GetParam().truncated ? 2 : 5);
  auto [w, h] = displayed_size();
  for (int ms : {1000, 2000}) {
    char name[64];
    std::snprintf(name, sizeof name, "/frame-%012dms.jpg", ms);
    std::string frame = dir + name;
    ASSERT_TRUE(std::filesystem::exists(frame)) << frame;
    EXPECT_EQ(image_size(facts_, frame), (std::pair{static_cast<int>(std::lround(240.0 * w / h)) & ~1, 240}));
    EXPECT_LT(difference_near(picture_of_image(facts_, frame), shown(), ms / 1000.0, GetParam().longest_frame_sec),
              kSamePicture)
        << name;
  }
}

void RecordingMatrix::TheAnalysisAudioHoldsTheWholeSoundTrack() {
  std::string out = path("audio.wav");
  int32_t rc = kt_extract_audio_wav(source_.c_str(), out.c_str(), 16000, nullptr);
  if (!has_audio()) {
    EXPECT_EQ(rc, KT_AUDIO_ERR_NO_AUDIO);
    return;
  }
  // A cut-short copy gives the sound its data holds (shorter than stated, never padded).
  ASSERT_EQ(rc, 0) << kt_last_error();
  double seconds = (static_cast<double>(std::filesystem::file_size(out)) - 44) / (2 * 16000);
  if (GetParam().truncated) {
    EXPECT_GT(seconds, 2.0);
  } else {
    EXPECT_NEAR(seconds, kSourceSec, 0.2);
  }
}

// A clip plays, starts within a frame of its range with the source's picture and has the
// source's audio.
void expect_clip_of(MediaFacts& facts, const std::string& clip, const std::vector<Picture>& source, double start,
                    double end, bool audio, double frame_sec) {
  // Plays: ffmpeg decodes it to the end (leading pictures of an open group may be reported).
  EXPECT_TRUE(facts.plays(clip)) << clip;
  const auto& shown = facts.pictures(clip);
  ASSERT_GT(shown.size(), 25u) << clip;
  EXPECT_LT(difference_near(shown[0], source, start, frame_sec), kSamePicture) << "first picture of " << clip;
  EXPECT_LT(difference_near(shown[25], source, start + 1.0, frame_sec), kSamePicture) << "picture at 1 s of " << clip;
  const Probe& probe = facts.probe(clip);
  EXPECT_NEAR(probe.duration, end - start, 0.2);
  std::string streams;  // each stream's codec type, a line each
  for (const ProbedStream& stream : probe.streams) streams += stream.codec_type + "\n";
  EXPECT_EQ(streams.find("audio") != std::string::npos, audio) << streams;
}

// The RMS level a measure logs under its name ("[astats@m0 @ 0x...] RMS level dB: -21.0"); -200
// silent, NAN where it logs none.
double level_logged_by(const std::string& text, const std::string& name) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t level = line.find("RMS level dB:");
    if (line.find(name) == std::string::npos || level == std::string::npos) continue;
    const std::string value = line.substr(level + 13, 16);
    return value.find("-inf") != std::string::npos ? -200 : std::strtod(value.c_str(), nullptr);
  }
  return NAN;
}

struct Range {
  double from = 0;
  double to = 0;
};

// The RMS levels, dBFS, of a file's first audio track over each range, measured in one run;
// -200 silent, NAN where ffmpeg measured none.
std::vector<double> first_track_levels_db(const std::string& file, const std::vector<Range>& ranges) {
  std::string graph = "[0:a:0]asplit=" + std::to_string(ranges.size());
  std::string outputs;
  for (size_t i = 0; i < ranges.size(); ++i) graph += "[s" + std::to_string(i) + "]";
  for (size_t i = 0; i < ranges.size(); ++i) {
    char branch[200];
    std::snprintf(branch, sizeof branch, ";[s%zu]atrim=%.3f:%.3f,astats@m%zu=measure_perchannel=none[o%zu]", i,
                  ranges[i].from, ranges[i].to, i, i);
    graph += branch;
    outputs += " -map '[o" + std::to_string(i) + "]' -f null -";
  }
  const std::string text = shell_output("ffmpeg -nostdin -v info -i " + in_quotes(file) + " -filter_complex '" + graph +
                                        "'" + outputs + " 2>&1");
  std::vector<double> levels;
  for (size_t i = 0; i < ranges.size(); ++i)
    levels.push_back(level_logged_by(text, "[astats@m" + std::to_string(i) + " @"));
  return levels;
}

// A clip of a recording whose sound is on one of several tracks: its first audio track is that
// one, marked default (a player takes it), loud at the burst and quiet before it; any other is
// not default.
void expect_sound_first(MediaFacts& facts, const std::string& clip, double clip_start) {
  std::string defaults;    // each audio track's index and default flag, a line each
  std::vector<int> marks;  // each audio track's default flag, in order
  for (const ProbedStream& stream : facts.probe(clip).streams) {
    if (stream.codec_type != "audio") continue;
    defaults += std::to_string(stream.index) + "," + std::to_string(stream.is_default) + "\n";
    marks.push_back(stream.is_default);
  }
  ASSERT_FALSE(defaults.empty()) << clip;
  ASSERT_FALSE(marks.empty()) << defaults;
  EXPECT_EQ(marks[0], 1) << "the first audio track is the default one: " << defaults;
  EXPECT_EQ(std::count(marks.begin(), marks.end(), 1), 1) << "one default audio track: " << defaults;
  // The tone is at -21 dBFS in the burst and 26 dB lower around it.
  const double burst = kBurstStartSec - clip_start;
  const auto levels = first_track_levels_db(clip, {{burst + 0.1, burst + 0.5}, {burst - 0.6, burst - 0.2}});
  EXPECT_GT(levels[0], -25) << "the burst is heard on the first track";
  EXPECT_LT(levels[1], -40) << "the tone before it is quiet";
}

// The clip's log line names the key frame its video starts at and the lead-in before the
// start: a key frame of the source at or before the start, the latest one before it (a key
// frame within the audio's 50 ms lead before the start comes after the lead-in's), on the
// stream's time line (an MPEG-TS stream starts wherever the broadcast clock stood).
void expect_key_frame_line(const std::vector<std::string>& lines, const std::vector<double>& key_frames, double start) {
  constexpr const char* kLine = "video starts at key frame ";
  auto found = std::find_if(lines.rbegin(), lines.rend(),
                            [&](const std::string& line) { return line.find(kLine) != std::string::npos; });
  ASSERT_NE(found, lines.rend()) << "no key frame line";
  double key = NAN, named_start = NAN, lead_in = NAN;
  ASSERT_EQ(std::sscanf(found->c_str() + found->find(kLine),
                        "video starts at key frame %lf for start %lf (lead-in %lf s)", &key, &named_start, &lead_in),
            3)
      << *found;
  EXPECT_NEAR(named_start, start, 0.0005) << *found;
  EXPECT_NEAR(lead_in, start - key, 0.0015) << *found;
  ASSERT_FALSE(key_frames.empty());
  auto near_key =
      std::find_if(key_frames.begin(), key_frames.end(), [&](double t) { return std::abs(t - key) < 0.002; });
  EXPECT_NE(near_key, key_frames.end()) << *found << " names no key frame of the source";
  EXPECT_LE(key, start + 0.0005) << *found;
  for (double t : key_frames) {
    EXPECT_FALSE(t > key + 0.002 && t < start - 0.05) << *found << ": the key frame at " << t << " is nearer the start";
  }
}

void RecordingMatrix::AStreamCopyClipStartsWithAPictureAndKeepsTheFlag() {
  std::string out = path("clip.mp4");
  const double start = sample_time();
  const size_t earlier = log_lines().size();
  ASSERT_EQ(kt_export_highlight_clip(source_.c_str(), out.c_str(), start, start + 2.0), 0) << kt_last_error();
  const auto lines = log_lines_after(earlier);
  expect_key_frame_line(lines, key_frame_times(facts_, source_), start);
  // The clip's one probe lists its frames where the pictures it shows are counted below.
  const bool every_frame_shown = GetParam().longest_frame_sec == kFrameSec;
  const Probe& probe = facts_.probe(out, {.frames = every_frame_shown});
  expect_clip_of(facts_, out, shown(), start, start + 2.0, has_audio(), GetParam().longest_frame_sec);
  if (GetParam().sound_track > 0) expect_sound_first(facts_, out, start);
  EXPECT_EQ(displayed_rotation(facts_, out), GetParam().rotation);
  // As long as asked within one frame: every picture of the range is shown, none after it
  // (pictures after the end that earlier ones are decoded from are carried, not shown).
  EXPECT_NEAR(probe.first_video() ? probe.first_video()->duration : NAN, 2.0, kFrameSec + 0.001);
  if (every_frame_shown) {
    EXPECT_NEAR(static_cast<double>(shown_pictures(facts_, out)), 2.0 / kFrameSec, 1.0) << "pictures of a 2 s clip";
    const auto& pictures = facts_.pictures(out);
    ASSERT_GE(pictures.size(), 49u);
    EXPECT_LT(difference_near(pictures[49], shown(), start + 49 * kFrameSec), kSamePicture) << "the last picture";
  }
}

void RecordingMatrix::AnExactExportHoldsItsRangeWithItsAudio() {
  std::string out = path("exact.mp4");
  const double start = sample_time();
  ASSERT_EQ(kt_export_highlight_video_exact(source_.c_str(), out.c_str(), start, start + 2.0, 0, 0, nullptr, nullptr),
            0)
      << kt_last_error();
  expect_clip_of(facts_, out, shown(), start, start + 2.0, has_audio(), GetParam().longest_frame_sec);
  if (GetParam().sound_track > 0) expect_sound_first(facts_, out, start);
}

// A range that reaches past where the data of a cut-short copy ends fails and says where.
void RecordingMatrix::ARangePastTheEndOfTheDataFailsAndSaysWhereItEnds() {
  if (!states_more_than_its_data()) return;
  std::string copy = path("late.mp4");
  // One refusal, one code, from every operation.
  EXPECT_EQ(kt_export_highlight_clip(source_.c_str(), copy.c_str(), 3.5, 5.9), KT_ERR_CUT_SHORT);
  EXPECT_NE(std::string(kt_last_error()).find("data ends at"), std::string::npos) << kt_last_error();
  EXPECT_FALSE(std::filesystem::exists(copy));
  std::string exact = path("late-exact.mp4");
  EXPECT_EQ(kt_export_highlight_video_exact(source_.c_str(), exact.c_str(), 3.5, 5.9, 0, 0, nullptr, nullptr),
            KT_ERR_CUT_SHORT);
  EXPECT_NE(std::string(kt_last_error()).find("data ends at"), std::string::npos) << kt_last_error();
  EXPECT_FALSE(std::filesystem::exists(exact));
  // The render's sound of the same range, and of a range within the data.
  std::string pcm = path("late.pcm");
  EXPECT_EQ(kt_extract_render_audio_pcm(source_.c_str(), pcm.c_str(), 48000, 3500, 5900, nullptr),
            KT_ERR_CUT_SHORT);
  EXPECT_NE(std::string(kt_last_error()).find("data ends at"), std::string::npos) << kt_last_error();
  EXPECT_FALSE(std::filesystem::exists(pcm));
  std::string early = path("early.pcm");
  ASSERT_EQ(kt_extract_render_audio_pcm(source_.c_str(), early.c_str(), 48000, 500, 2500, nullptr), 0)
      << kt_last_error();
  EXPECT_EQ(std::filesystem::file_size(early), 2u * 48000 * 2 * 2) << "two seconds of 16-bit stereo";
}

// The low-resolution proxy (5 fps, short side 120) shows what the source shows at a time, and
// as long as the source's pictures last: a cut-short copy's proxy ends at its last frame, never
// repeating it up to the stated length, and its log says where the data ends.
void RecordingMatrix::AProxyPlaysAsTheSourceDoes() {
  std::string out = path("proxy.mp4");
  kt_transcode_options options{5.0, 120, nullptr, 0, nullptr};
  const size_t earlier = log_lines().size();
  ASSERT_EQ(kt_transcode(source_.c_str(), out.c_str(), &options, nullptr, nullptr), 0) << kt_last_error();
  const auto lines = log_lines_after(earlier);
  const auto& pictures = facts_.pictures(out);
  // Within a proxy frame (five pictures of the 25 fps grid) and one picture of rounding.
  EXPECT_NEAR(static_cast<double>(pictures.size()), static_cast<double>(shown().size()), 6.0)
      << "pictures of the proxy against the source's";
  if (states_more_than_its_data()) {
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("transcode_video") != std::string::npos && line.find("data ends at") != std::string::npos &&
             line.find("the proxy ends at its last frame") != std::string::npos;
    })) << "no line says where the data ends";
  }
  const double t = sample_time();
  ASSERT_GT(pictures.size(), static_cast<size_t>(std::lround(t / kFrameSec)));
  // A proxy frame stays a fifth of a second.
  EXPECT_LT(
      difference_near(pictures[std::lround(t / kFrameSec)], shown(), t, std::max(0.2, GetParam().longest_frame_sec)),
      kSamePicture);
  EXPECT_EQ(displayed_rotation(facts_, out), GetParam().rotation);
  if (GetParam().sound_track > 0) expect_sound_first(facts_, out, 0);
}

TEST_P(RecordingMatrix, EveryOperationServesTheRecording) {
  {
    SCOPED_TRACE("ProbeReportsTheStoredSizeRotationAndDuration");
    ProbeReportsTheStoredSizeRotationAndDuration();
  }
  {
    SCOPED_TRACE("AThumbnailIsTheTurnedPictureAtItsTime");
    AThumbnailIsTheTurnedPictureAtItsTime();
  }
  {
    SCOPED_TRACE("AnalysisFramesAreTheTurnedPicturesAtTheirTimes");
    AnalysisFramesAreTheTurnedPicturesAtTheirTimes();
  }
  {
    SCOPED_TRACE("TheAnalysisAudioHoldsTheWholeSoundTrack");
    TheAnalysisAudioHoldsTheWholeSoundTrack();
  }
  {
    SCOPED_TRACE("AStreamCopyClipStartsWithAPictureAndKeepsTheFlag");
    AStreamCopyClipStartsWithAPictureAndKeepsTheFlag();
  }
  {
    SCOPED_TRACE("AnExactExportHoldsItsRangeWithItsAudio");
    AnExactExportHoldsItsRangeWithItsAudio();
  }
  {
    SCOPED_TRACE("ARangePastTheEndOfTheDataFailsAndSaysWhereItEnds");
    ARangePastTheEndOfTheDataFailsAndSaysWhereItEnds();
  }
  {
    SCOPED_TRACE("AProxyPlaysAsTheSourceDoes");
    AProxyPlaysAsTheSourceDoes();
  }
}

INSTANTIATE_TEST_SUITE_P(Recordings, RecordingMatrix, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
