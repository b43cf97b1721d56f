/*
 * Exercises audio extraction and track choice on small media files that ffmpeg generates, and
 * checks the output bytes, the return codes with their error text, and the log lines. Most tests
 * go through the C interface; the header builder, the checkpoint reader and the explicit channel
 * layout are called directly in C++. WAV output is read back through wav_samples, and sound is
 * told from silence by a sample threshold or by RMS. The resume tests build on the checkpoint file
 * next to the output, so the order of runs, cancellation and checkpoint reads matters there.
 */
#include <chrono>
#include <cmath>
#include <cstring>
#include <atomic>
#include <thread>

#include "decoding/audio_extract.hpp"
#include "kestrova_core.h"
#include "testing/test_support.hpp"

#include <sys/stat.h>

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace {

using kestrova::testing::read_text;
using kestrova::testing::ScratchTest;
using kestrova::testing::SharedMedia;
using kestrova::testing::shell_output;

// Skips the 44-byte header and copies the rest as host-order 16-bit integers, which fits the
// little-endian WAV data on a little-endian machine. A file shorter than the header gives an empty
// vector, and an odd last byte is dropped by the division.
std::vector<int16_t> wav_samples(const std::string& path) {
  std::string bytes = read_text(path);
  std::vector<int16_t> samples;
  if (bytes.size() < 44) return samples;
  samples.resize((bytes.size() - 44) / 2);
  std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
  return samples;
}

// Returns the container's duration in seconds as ffprobe prints it. std::stod throws when the
// output does not start with a number, so a failed probe ends the test with an exception. The path
// is wrapped in single quotes for the shell and must not contain one itself.
double probe_duration(const std::string& path) {
  return std::stod(shell_output("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "'"));
}

class AudioExtractTest : public ScratchTest {};

TEST_F(AudioExtractTest, MonoWavFollowsTheSourceDurationAndHeader) {
  std::string source = SharedMedia::get(
      "av-10s.mp4",
      "-f lavfi -i testsrc2=size=160x90:rate=30:duration=10 -f lavfi -i sine=frequency=440:duration=10 "
      "-c:v libx264 -preset ultrafast -c:a aac -shortest");
  std::string out = path("audio/analysis.wav");
  ASSERT_EQ(kt_extract_audio_wav(source.c_str(), out.c_str(), 16000, nullptr), 0) << kt_last_error();
  std::string bytes = read_text(out);
  ASSERT_GE(bytes.size(), 44u);
  // The expected header is rebuilt from the number of bytes really on disk, so a header whose
  // sizes were not brought up to date after the last write fails here.
  EXPECT_EQ(bytes.substr(0, 44), kestrova::wav_header(1, 16000, static_cast<uint32_t>(bytes.size() - 44)));
  double samples = (bytes.size() - 44) / 2.0;
  // The 0.03 s allowed here is 480 samples at 16 kHz.
  EXPECT_NEAR(samples / 16000.0, probe_duration(source), 0.03);
  // ffprobe of the WAV agrees with its own header.
  EXPECT_NEAR(probe_duration(out), samples / 16000.0, 0.001);
  bool timeline_logged = false;
  for (auto& line : log_lines())
    timeline_logged |= line.find("extract_audio_wav_timeline: silence_samples=") != std::string::npos;
  EXPECT_TRUE(timeline_logged);
}

TEST_F(AudioExtractTest, LateAudioStartsWithSilence) {
  // -itsoffset shifts only the input that follows it, so the picture starts at 0 while the 3.5 s
  // tone runs from 0.5 s to 4 s.
  std::string source =
      SharedMedia::get("late-audio.mp4",
                       "-f lavfi -i testsrc2=size=160x90:rate=30:duration=4 -itsoffset 0.5 -f lavfi "
                       "-i sine=frequency=440:duration=3.5 -map 0:v -map 1:a -c:v libx264 -preset ultrafast -c:a aac");
  std::string out = path("late.wav");
  ASSERT_EQ(kt_extract_audio_wav(source.c_str(), out.c_str(), 16000, nullptr), 0) << kt_last_error();
  auto samples = wav_samples(out);
  ASSERT_GT(samples.size(), 16000u * 3);
  // Stays at -1 when no sample passes the threshold, which is 8001 away from the expected 8000, so
  // an all-silent file fails the check below as well.
  int first_loud = -1;
  for (size_t i = 0; i < samples.size(); ++i)
    if (std::abs(samples[i]) > 200) {
      first_loud = static_cast<int>(i);
      break;
    }
  // 0.5 s of silence, give or take the encoder's priming of one frame.
  EXPECT_NEAR(first_loud, 8000, 400);
  // The leading silence counts towards the length: 0.5 s of it plus 3.5 s of tone make 4 s.
  EXPECT_NEAR(samples.size() / 16000.0, 4.0, 0.05);
}

// The RMS of 16-bit samples from `from_sec` to `to_sec` at 16 kHz, as a share of full scale.
double rms_between(const std::vector<int16_t>& samples, double from_sec, double to_sec) {
  // The end is clamped to the samples present but the start is not; a start past the end skips the
  // loop and gives 0. For example, 5 to 7 s covers samples 80000 up to but not including 112000.
  size_t from = static_cast<size_t>(from_sec * 16000), to = std::min(samples.size(), size_t(to_sec * 16000));
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += (samples[i] / 32768.0) * (samples[i] / 32768.0);
  return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0;
}

// With several audio tracks the sound comes from the default track when it has sound, else
// from the track with the most signal; a silent track is never taken while another has sound.
// The probe names the choice, and the analysis audio carries that track's sound.
TEST_F(AudioExtractTest, TheSoundComesFromTheTrackThatHasIt) {
  // These pieces are joined into one ffmpeg command line. The order of the inputs sets the numbers
  // that -map refers to, with the picture as input 0, and an -itsoffset must stand directly before
  // the input it delays.
  const std::string picture = "-f lavfi -i testsrc2=size=160x90:rate=30:duration=8 ";
  const std::string silence = "-f lavfi -i anullsrc=r=48000:cl=stereo:d=8 ";
  const std::string tone = "-f lavfi -i sine=frequency=440:duration=8 ";
  // Half the amplitude of the plain tone, about 6 dB less. Marked as default beside the louder
  // first track, it shows that the default flag wins over signal strength.
  const std::string quiet = "-f lavfi -i sine=frequency=880:duration=8,volume=0.5 ";
  // -t 8 ends each file at 8 s, also where the tone is delayed by 3 s and would otherwise run to
  // 11 s.
  const std::string encode = "-c:v libx264 -preset ultrafast -c:a aac -t 8 ";
  struct Case {
    const char* name;
    std::string arguments;
    // The expected track number, counted from 1 among the audio tracks, then the number of audio
    // tracks, then the reason for the choice.
    int32_t track, tracks, choice;
    bool sound;  // whether the analysis audio is loud in the middle
  } cases[] = {
      {"sound-on-second.mp4", picture + silence + tone + "-map 0:v -map 1:a -map 2:a " + encode, 2, 2,
       KT_AUDIO_CHOICE_MOST_SIGNAL, true},
      {"quiet-default-second.mkv",
       picture + tone + quiet + "-map 0:v -map 1:a -map 2:a -disposition:a:0 0 -disposition:a:1 default " + encode, 2,
       2, KT_AUDIO_CHOICE_DEFAULT, true},
      {"all-silent.mp4", picture + silence + silence + "-map 0:v -map 1:a -map 2:a " + encode, 1, 2,
       KT_AUDIO_CHOICE_ALL_SILENT, false},
      {"second-starts-late.mp4", picture + silence + "-itsoffset 3 " + tone + "-map 0:v -map 1:a -map 2:a " + encode, 2,
       2, KT_AUDIO_CHOICE_MOST_SIGNAL, true},
      {"one-track.mp4", picture + tone + "-map 0:v -map 1:a " + encode, 1, 1, KT_AUDIO_CHOICE_ONLY_TRACK, true},
      // A source's one track is heard like the others: silence is said as such.
      {"one-silent-track.mp4", picture + silence + "-map 0:v -map 1:a " + encode, 1, 1, KT_AUDIO_CHOICE_ALL_SILENT,
       false},
  };
  for (const auto& c : cases) {
    std::string source = SharedMedia::get(std::string("tracks-") + c.name, c.arguments);
    kt_media_info info{};
    ASSERT_EQ(kt_probe_media(source.c_str(), &info), 0) << c.name << ": " << kt_last_error();
    EXPECT_EQ(info.audio_track, c.track) << c.name;
    EXPECT_EQ(info.audio_tracks, c.tracks) << c.name;
    EXPECT_EQ(info.audio_choice, c.choice) << c.name;
    // The choice on its own names the same track, with its stream (the video is stream 0).
    kt_audio_choice choice{};
    ASSERT_EQ(kt_choose_audio_track(source.c_str(), &choice), 0) << c.name << ": " << kt_last_error();
    EXPECT_EQ(choice.track, c.track) << c.name;
    EXPECT_EQ(choice.stream, c.track) << c.name;
    EXPECT_EQ(choice.tracks, c.tracks) << c.name;
    EXPECT_EQ(choice.reason, c.choice) << c.name;
    // The probe and the separate choice must report the same level up to rounding, not merely
    // similar ones.
    EXPECT_DOUBLE_EQ(choice.level_db, info.audio_level_db) << c.name;
    // The level is measured whenever the chosen track has sound (the tone is at -21 dBFS).
    if (c.sound)
      EXPECT_GT(info.audio_level_db, -40) << c.name;
    else
      EXPECT_EQ(info.audio_level_db, -200) << c.name;
    std::string out = path(std::string("tracks-") + c.name + ".wav");
    ASSERT_EQ(kt_extract_audio_wav(source.c_str(), out.c_str(), 16000, nullptr), 0) << c.name << ": " << kt_last_error();
    // From 5 to 7 s the tone that starts 3 s late is already sounding and the 8 s end is not yet
    // reached. A tone at -21 dBFS has an RMS near 0.09 and the halved one near 0.045, so both
    // clear the 0.03 limit.
    const double middle = rms_between(wav_samples(out), 5, 7);
    if (c.sound)
      EXPECT_GT(middle, 0.03) << c.name << ": the analysis audio is silent";
    else
      EXPECT_LT(middle, 0.001) << c.name;
  }
  // Three of the cases choose the second of two tracks, and a log line from one of them is enough.
  bool logged = false;
  for (auto& line : log_lines()) logged |= line.find("source_audio: track=2/2 stream=2 reason=") != std::string::npos;
  EXPECT_TRUE(logged);
}

// The track choice on its own: a source without sound answers no audio, and one that cannot be
// read fails with the probe's codes, the record left at no audio.
TEST_F(AudioExtractTest, TheTrackChoiceAnswersNoAudioAndRefusesWhatItCannotRead) {
  std::string video_only = SharedMedia::get(
      "video-only.mp4", "-f lavfi -i testsrc2=size=160x90:rate=30:duration=1 -c:v libx264 -preset ultrafast");
  std::string text = path("not-a-video.txt");
  std::ofstream(text) << "plain text, not a container";
  struct {
    const char* source;
    int32_t code;
    std::string error_start;
  } cases[] = {
      {video_only.c_str(), 0, ""},
      {"/no/such.mp4", KT_PROBE_ERR_OPEN, "choose_audio_track: open input failed ffmpeg_rc="},
      {text.c_str(), KT_PROBE_ERR_OPEN, "choose_audio_track: open input failed ffmpeg_rc="},
      {nullptr, KT_ERR_INVALID_ARGUMENT, "choose_audio_track: missing input or output"},
  };
  for (const auto& c : cases) {
    const std::string name = c.source ? c.source : "(null)";
    kt_audio_choice choice;
    // Fills the record with a non-zero pattern, so the values checked below can only come from the
    // call writing them and not from zeroed memory.
    std::memset(&choice, 0x5a, sizeof choice);
    EXPECT_EQ(kt_choose_audio_track(c.source, &choice), c.code) << name;
    // rfind from position 0 tests for a prefix, which leaves the number after ffmpeg_rc= open.
    EXPECT_EQ(std::string(kt_last_error()).rfind(c.error_start, 0), 0u) << name << ": " << kt_last_error();
    // For a null source only the code and the message are checked, not the contents of the record.
    if (!c.source) continue;
    EXPECT_EQ(choice.stream, -1) << name;
    EXPECT_EQ(choice.track, 0) << name;
    EXPECT_EQ(choice.tracks, 0) << name;
    EXPECT_EQ(choice.reason, KT_AUDIO_CHOICE_NONE) << name;
    EXPECT_EQ(choice.level_db, -200.0) << name;
  }
  EXPECT_EQ(kt_choose_audio_track(video_only.c_str(), nullptr), KT_ERR_INVALID_ARGUMENT);
}

TEST_F(AudioExtractTest, RenderRangeHasExactLengthEvenPastTheAudioEnd) {
  std::string source =
      SharedMedia::get("short-audio.mp4",
                       "-f lavfi -i testsrc2=size=160x90:rate=30:duration=4 -f lavfi -i sine=frequency=300:duration=2 "
                       "-map 0:v -map 1:a -c:v libx264 -preset ultrafast -c:a aac");
  std::string out = path("render.pcm");
  // The range is 2.5 s long, which at 48 kHz with 2 channels of 2 bytes each gives 2.5 * 48000 * 4
  // = 480000 bytes. The source's audio ends at 2 s, so the last 1.5 s must be filled with silence
  // to reach that length.
  ASSERT_EQ(kt_extract_render_audio_pcm(source.c_str(), out.c_str(), 48000, 1000, 3500, nullptr), 0) << kt_last_error();
  std::string bytes = read_text(out);
  EXPECT_EQ(bytes.size(), 480000u);  // 120,000 stereo sample frames
  // Sound up to about 2 s of the source (1 s into the range), silence after.
  std::vector<int16_t> pcm(bytes.size() / 2);
  std::memcpy(pcm.data(), bytes.data(), bytes.size());
  // Samples are interleaved, so frame f has its two channels at 2f and 2f + 1; either one above
  // the threshold makes the frame loud.
  auto loud = [&](size_t frame) { return std::abs(pcm[frame * 2]) > 200 || std::abs(pcm[frame * 2 + 1]) > 200; };
  bool early_sound = false;
  // Frames 0 to 24000 are 1.0 to 1.5 s of the source, well inside the tone.
  for (size_t f = 0; f < 24000; ++f) early_sound |= loud(f);
  bool late_sound = false;
  // Frames 72000 to 120000 are 2.5 to 3.5 s of the source. The half second on either side of the
  // tone's end at frame 48000 is not tested, which leaves room for codec padding.
  for (size_t f = 72000; f < 120000; ++f) late_sound |= loud(f);
  EXPECT_TRUE(early_sound);
  EXPECT_FALSE(late_sound);
}

TEST_F(AudioExtractTest, Failures) {
  std::string source = SharedMedia::get(
      "av-10s.mp4",
      "-f lavfi -i testsrc2=size=160x90:rate=30:duration=10 -f lavfi -i sine=frequency=440:duration=10 "
      "-c:v libx264 -preset ultrafast -c:a aac -shortest");
  std::string silent = SharedMedia::get(
      "video-only.mp4", "-f lavfi -i testsrc2=size=160x90:rate=30:duration=1 -c:v libx264 -preset ultrafast");
  // A regular file used as a parent directory below, so creating the output directory under it has
  // to fail.
  std::string blocker = path("blocker");
  std::ofstream(blocker) << "x";
  // A WAV whose header declares 410 MHz: the resampler for it would need gigabytes.
  std::string absurd_rate = path("absurd-rate.wav");
  {
    // Writes the lowest byte first, as RIFF requires: 16 becomes the bytes 16, 0, 0, 0.
    auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    const uint32_t rate = 410216816;
    // The sizes agree with each other, so the rate is the odd value: the RIFF size is 44 + 400 - 8
    // = 436, and the byte rate is the rate times 2 for mono 16-bit. The temporary stream is closed
    // at the end of the statement, before the file is read.
    std::ofstream(absurd_rate, std::ios::binary)
        << "RIFF" << u32(36 + 400) << "WAVEfmt " << u32(16) << u16(1) << u16(1) << u32(rate) << u32(rate * 2) << u16(2)
        << u16(16) << "data" << u32(400) << std::string(400, '\x11');
  }
  struct {
    const char* source;
    std::string out;
    int32_t rate;
    int64_t start, end;
    int32_t code;
    const char* error;
  } cases[] = {
      {nullptr, path("a.wav"), 16000, -1, -1, -1, "extract_audio_wav: missing paths"},
      {source.c_str(), path("a.wav"), 7999, -1, -1, -2, "extract_audio_wav: invalid sample rate"},
      {source.c_str(), path("a.wav"), 48001, -1, -1, -2, "extract_audio_wav: invalid sample rate"},
      {source.c_str(), path("a.pcm"), 48000, 2000, 2000, -2, "extract_render_audio_pcm: invalid audio range"},
      {source.c_str(), path("a.pcm"), 48000, -5, 2000, -2, "extract_render_audio_pcm: invalid audio range"},
      {"/no/such.mp4", path("a.wav"), 16000, -1, -1, -3, "extract_audio_wav: input not found"},
      {silent.c_str(), path("a.wav"), 16000, -1, -1, -5, "extract_audio_wav: input has no audio stream"},
      {source.c_str(), blocker + "/a.wav", 16000, -1, -1, -8, "extract_audio_wav: cannot create audio directory"},
      {absurd_rate.c_str(), path("a.wav"), 16000, -1, -1, -6,
       "extract_audio_wav: cannot open audio decoder: invalid sample rate"},
      {absurd_rate.c_str(), path("a.pcm"), 48000, 0, 1000, -6,
       "extract_render_audio_pcm: cannot open audio decoder: invalid sample rate"},
  };
  for (auto& c : cases) {
    // A start and end of -1 mark the cases for the WAV call, which takes no range; the others go
    // to the render call. The row with a start of -5 therefore still reaches the render call's
    // range check.
    int32_t rc = (c.start == -1 && c.end == -1)
                     ? kt_extract_audio_wav(c.source, c.out.c_str(), c.rate, nullptr)
                     : kt_extract_render_audio_pcm(c.source, c.out.c_str(), c.rate, c.start, c.end, nullptr);
    EXPECT_EQ(rc, c.code) << c.error;
    EXPECT_STREQ(kt_last_error(), c.error);
  }
  // A zeroed layout has no channels, and the output's channel count is taken from the layout, so
  // the call is refused as an invalid argument.
  AVChannelLayout empty{};
  EXPECT_EQ(kestrova::extract_render_audio_pcm_with_layout(source.c_str(), path("x.pcm").c_str(), 48000, 0, 1000,
                                                           nullptr, &empty),
            -2);
}

class AudioResumeTest : public ScratchTest {};

TEST_F(AudioResumeTest, CancelledPastACheckpointResumesToTheSameBytesAndTouchRestarts) {
  // Ten minutes of noise: the first checkpoint comes after 8 MiB (262 s at 16 kHz).
  std::string source = path("long.m4a");
  // The fixed seed makes the noise repeatable. Noise also shows a resume at the wrong sample,
  // which a steady tone could hide when the shift is a whole number of periods.
  ASSERT_TRUE(kestrova::testing::shell(
      "ffmpeg -nostdin -y -loglevel error -f lavfi -i anoisesrc=color=pink:sample_rate=22050:duration=600:seed=7 "
      "-c:a aac -b:a 48k '" +
      source + "'"));
  std::string whole = path("whole.wav");
  ASSERT_EQ(kt_extract_audio_wav(source.c_str(), whole.c_str(), 16000, nullptr), 0) << kt_last_error();
  std::string expected = read_text(whole);
  EXPECT_TRUE(std::filesystem::exists(whole + ".resume"));

  std::string out = path("resumed.wav");
  int32_t cancel = 0;
  // Lets the canceller stop waiting when the extraction returns without having left a checkpoint;
  // otherwise the join below would never finish.
  std::atomic<bool> returned{false};
  std::thread canceller([&] {
    // Cancel once the first checkpoint exists, however long the machine takes to reach it.
    while (!returned.load() && !std::filesystem::exists(out + ".resume"))
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    // The extraction polls this plain integer from another thread, so it is written with an atomic
    // store.
    __atomic_store_n(&cancel, 1, __ATOMIC_RELEASE);
  });
  int32_t rc = kt_extract_audio_wav(source.c_str(), out.c_str(), 16000, &cancel);
  returned = true;
  canceller.join();
  // Also proves that the cancel arrived in time: a run that had finished first would return 0 and
  // leave nothing to resume.
  ASSERT_EQ(rc, -203);
  EXPECT_STREQ(kt_last_error(), "extract_audio_wav: cancelled");
  auto checkpoint = read_text(out + ".resume");
  EXPECT_EQ(checkpoint.rfind("KESTROVA_AUDIO_CHECKPOINT_V2\n16000\n", 0), 0u) << checkpoint;
  EXPECT_LT(std::filesystem::file_size(out), expected.size());

  ASSERT_EQ(kt_extract_audio_wav(source.c_str(), out.c_str(), 16000, nullptr), 0) << kt_last_error();
  EXPECT_TRUE(read_text(out) == expected) << "resumed output differs from an uninterrupted run";
  int resumes = 0;
  // The leading 8 fits the first checkpoint at 8 MiB, which is 8388608 bytes; a resume from the
  // second, near 16.8 million, would not match. A count of 1 also shows that the two earlier runs
  // began from zero.
  for (auto& line : log_lines()) resumes += line.find("extract_audio_wav_resume: bytes=8") != std::string::npos;
  EXPECT_EQ(resumes, 1);

  // A touched source invalidates the checkpoint: the next call starts from zero.
  auto stamp = std::filesystem::last_write_time(source);
  // Only the modification time moves; the size and content stay as they were, so the time alone
  // must make the checkpoint stale.
  std::filesystem::last_write_time(source, stamp + std::chrono::seconds(5));
  auto stale = kestrova::read_audio_checkpoint(source, out, 16000);
  EXPECT_FALSE(stale.has_value());
  // The log still holds the resume line of the earlier run, so only lines added after this point
  // are searched.
  size_t lines_before = log_lines().size();
  ASSERT_EQ(kt_extract_audio_wav(source.c_str(), out.c_str(), 16000, nullptr), 0) << kt_last_error();
  auto lines = log_lines();
  for (size_t i = lines_before; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].find("extract_audio_wav_resume"), std::string::npos) << lines[i];
  // Compare before reading the checkpoint again: a valid read cuts the output back to its covered
  // bytes, and the file would then no longer equal the whole run.
  EXPECT_TRUE(read_text(out) == expected);
  // The new checkpoint carries the new modification time.
  EXPECT_TRUE(kestrova::read_audio_checkpoint(source, out, 16000).has_value());
}

TEST_F(AudioResumeTest, CheckpointRules) {
  // Plain text will do as the source, since the checkpoint is matched against the file's size and
  // modification time and nothing is decoded.
  std::string source = path("src.bin");
  std::ofstream(source) << "source bytes";
  std::string out = path("o.wav");
  {
    std::ofstream wav(out, std::ios::binary);
    std::string header = kestrova::wav_header(1, 16000, 1000);
    wav << header << std::string(1000, 'a');
  }
  struct stat st {};
  ::stat(source.c_str(), &st);
  // The modification time in nanoseconds, as the checkpoint stores it. The LL suffix keeps the
  // product in 64 bits.
  long long mtime = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  // Writes one field per line: format name, sample rate, source size, source modification time,
  // covered bytes and timeline sample. Size and time always match the source here, so a refusal
  // comes from one of the three parameters. The stream closes at the end of the statement, so the
  // text is on disk before it is read.
  auto write_checkpoint = [&](const std::string& magic, int rate, long long covered) {
    std::ofstream(out + ".resume") << magic << "\n"
                                   << rate << "\n"
                                   << st.st_size << "\n"
                                   << mtime << "\n"
                                   << covered << "\n12345\n";
  };
  // Of the refused byte counts, 401 splits a 16-bit sample, 0 covers nothing and 2000 exceeds the
  // 1000 data bytes.
  struct {
    std::string magic;
    int rate;
    long long covered;
    bool valid;
  } cases[] = {
      {"KESTROVA_AUDIO_CHECKPOINT_V1", 16000, 400, false},  {"KESTROVA_AUDIO_CHECKPOINT_V2", 22050, 400, false},
      {"KESTROVA_AUDIO_CHECKPOINT_V2", 16000, 401, false},  {"KESTROVA_AUDIO_CHECKPOINT_V2", 16000, 0, false},
      {"KESTROVA_AUDIO_CHECKPOINT_V2", 16000, 2000, false},  // more than the output holds
      {"KESTROVA_AUDIO_CHECKPOINT_V2", 16000, 400, true},
  };
  // The valid case has to come last, because reading it shortens the output to 44 + 400 bytes.
  // After that, 401 would be refused for exceeding the output and no longer for being odd.
  for (auto& c : cases) {
    write_checkpoint(c.magic, c.rate, c.covered);
    auto checkpoint = kestrova::read_audio_checkpoint(source, out, 16000);
    EXPECT_EQ(checkpoint.has_value(), c.valid) << c.magic << " " << c.rate << " " << c.covered;
    if (checkpoint) {
      EXPECT_EQ(checkpoint->covered_bytes, 400u);
      EXPECT_EQ(checkpoint->timeline_sample, 12345);
      EXPECT_EQ(std::filesystem::file_size(out), 444u);  // cut back to what it covers
    }
  }
}

}  // namespace
